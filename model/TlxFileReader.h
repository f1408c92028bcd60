// Reads a finished Tlx file for tests, tools and hosts.
//
// Open() validates the whole administrative part of the file (file start, locator,
// table of contents) against the file's size before anything else is read, so a
// corrupt or truncated file is rejected with a message that names the broken rule
// and never makes the reader allocate or read beyond the file. After a successful
// Open() every block can be read without further checks of the layout.
//
// The reader stands alone: it uses POSIX file calls only and none of the
// converter's internal utilities, because tools link it without the converter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "PointCloudTypeDefs.h"
#include "TlxFileLayout.h"

namespace tlx {

// Which rule a file broke, so callers can react without parsing messages.
enum class TTlxReadFault {
  OpenFailed,            // the path cannot be opened or is not a regular file
  ReadFailed,            // a read returned an error or fewer bytes than the file promised
  FileTooShort,          // shorter than the 4205-byte file start
  WrongVersion,          // file version is not 10
  UnknownCloudType,      // cloud type is not 0..3
  Unfinished,            // locator SeekPos is 0: the writer never finished the file
  TocBeyondFile,         // locator SeekPos lies past the end of the file
  TocEndBeyondFile,      // SeekPos + 60 x EntryCount lies past the end of the file
  FileSizeMismatch,      // the file does not end where the TOC ends
  EmptyTocMisplaced,     // no entries, but the TOC is not at 4451
  FirstBlockMisplaced,   // the first block does not start at 4328
  PointCountOutOfRange,  // a block holds 0 or more than 1,250,000 points
  BlocksNotAdjacent,     // a block does not start where the previous one ends
  TocMisplaced,          // the TOC does not start 123 bytes after the last block
  TotalPointsMismatch,   // the header's TotalPointsCount differs from the sum of the blocks
  BlockIndexOutOfRange,  // caller asked for a block the TOC does not have
  RecordTypeMismatch,    // caller asked for records of another cloud type
  RecordRangeOutOfBlock, // caller asked for records past the end of a block
};

const char *TlxReadFaultName(TTlxReadFault aFault);

class TTlxReadError : public std::runtime_error {
public:
  TTlxReadError(TTlxReadFault aFault, const std::string &aMessage)
      : std::runtime_error(aMessage), FFault(aFault) {}

  TTlxReadFault Fault() const { return FFault; }
  // An unfinished file is a normal state on disk (a job still running or one that
  // stopped with an error), not damage; callers usually report it differently.
  bool IsUnfinished() const { return FFault == TTlxReadFault::Unfinished; }
  // The file exists and was read but breaks a layout rule.
  bool IsCorrupt() const;

private:
  TTlxReadFault FFault;
};

// The single-precision record type stored for a cloud type, and back.
template <class TS>
struct TTlxStoredRecord;
template <>
struct TTlxStoredRecord<TVertexPosS> { static constexpr uint8_t CloudType = 0; };
template <>
struct TTlxStoredRecord<TVertexPosIntS> { static constexpr uint8_t CloudType = 1; };
template <>
struct TTlxStoredRecord<TVertexPosColS> { static constexpr uint8_t CloudType = 2; };
template <>
struct TTlxStoredRecord<TVertexPosIntColS> { static constexpr uint8_t CloudType = 3; };

class TTlxFileReader {
public:
  // A stored point moved back into the host's frame. Attributes the cloud type
  // does not carry are 0 and flagged absent.
  struct THostPoint {
    double X, Y, Z;
    float I, R, G, B;
    bool HasI, HasRGB;
  };

  using TBlockVisitor =
      std::function<void(size_t aBlockIndex, const TTlxTocEntry &aEntry,
                         const std::vector<uint8_t> &aRecordBytes)>;

  // Throws TTlxReadError naming the first rule the file breaks.
  static TTlxFileReader Open(const std::string &aPath);

  TTlxFileReader(TTlxFileReader &&aOther) noexcept;
  TTlxFileReader &operator=(TTlxFileReader &&aOther) noexcept;
  TTlxFileReader(const TTlxFileReader &) = delete;
  TTlxFileReader &operator=(const TTlxFileReader &) = delete;
  ~TTlxFileReader();

  const std::string &Path() const { return FPath; }
  uint64_t FileSize() const { return FFileSize; }
  uint32_t FileVersion() const { return FFileVersion; }
  const TFileGuid &FileGuid() const { return FFileGuid; }
  const TTlxHeader &Header() const { return FHeader; }
  uint8_t CloudType() const { return FHeader.CloudType; }
  const TTlxTocInfo &TocInfo() const { return FTocInfo; }
  const std::vector<TTlxTocEntry> &Toc() const { return FToc; }
  uint32_t RecordSize() const { return FRecordSize; }

  // The stored records of block k exactly as on disk (PointCount x RecordSize bytes).
  std::vector<uint8_t> ReadBlockBytes(size_t aBlockIndex) const;

  // Records [aFirst, aFirst + aCount) of block k as on disk, into aTarget (aCount x
  // RecordSize bytes). The range must lie inside the block. One positioned read
  // on the file's descriptor: several threads may read one reader at once.
  void ReadRecordsInto(size_t aBlockIndex, uint64_t aFirst, uint64_t aCount, void *aTarget) const;

  // The stored records of block k; TS must be the record of the file's cloud type.
  template <class TS>
  std::vector<TS> ReadBlock(size_t aBlockIndex) const {
    static_assert(std::is_trivially_copyable_v<TS>);
    RequireRecordType(TTlxStoredRecord<TS>::CloudType, sizeof(TS));
    const std::vector<uint8_t> bytes = ReadBlockBytes(aBlockIndex);
    std::vector<TS> records(bytes.size() / sizeof(TS));
    if (!records.empty())
      std::memcpy(records.data(), bytes.data(), records.size() * sizeof(TS));
    return records;
  }

  // The points of block k in the host's frame: each stored float32 coordinate
  // widened to double, minus TranslateOrgVec3, in double precision.
  std::vector<THostPoint> ReadBlockInHostCoordinates(size_t aBlockIndex) const;

  // Calls aVisitor for every block in TOC order, reusing one buffer.
  void VisitBlocks(const TBlockVisitor &aVisitor) const;

  // Rules the writer follows that a reader does not need: the two reserved
  // stretches are zero, MinPointVaro is (0, 0, 0), ToCEntryCount and the
  // AdditionalInfo fields are 0, every SpecificSubBlockIndex is zero. A breach
  // does not stop the file from being read, so Open() accepts it; this returns
  // one sentence per breach (empty when the file follows every convention).
  std::vector<std::string> CheckWriterConventions() const;

private:
  TTlxFileReader() = default;

  void ReadExact(uint64_t aPosition, void *aTarget, size_t aCount) const;
  void ReadFileStart();
  void ValidateLocator() const;
  void ReadToc();
  void ValidateEmptyToc() const;
  void ValidateBlocks() const;
  void RequireRecordType(uint8_t aCloudType, size_t aRecordSize) const;
  const TTlxTocEntry &Entry(size_t aBlockIndex) const;
  [[noreturn]] void Fail(TTlxReadFault aFault, const std::string &aDetail) const;
  std::string FirstNonZeroByteIn(uint64_t aBegin, uint64_t aEnd) const;

  std::string FPath;
  int FFd = -1;
  uint64_t FFileSize = 0;
  uint32_t FFileVersion = 0;
  TFileGuid FFileGuid{};
  TTlxHeader FHeader{};
  TTlxTocInfo FTocInfo{};
  uint32_t FRecordSize = 0;
  std::vector<TTlxTocEntry> FToc;
};

// Opens the file and checks the writer's conventions as well. Returns an empty
// list for a good file; otherwise the reason Open() rejected it, or one sentence
// per convention the file breaks.
std::vector<std::string> VerifyTlxFile(const std::string &aPath);

} // namespace tlx
