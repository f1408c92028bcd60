/*
 * Opens a Tlx file, checks its layout before any block is read, and then hands out the blocks as
 * raw bytes or as points in host coordinates. Open runs its steps in a fixed order: file start,
 * TOC locator, TOC, then the blocks or the empty case, each step relying on numbers the earlier
 * ones have checked. The descriptor, the size at opening, the header and the TOC are the state
 * that later reads share. Faults leave as TTlxReadError through Fail, while departures from the
 * writer's conventions that do not hinder reading are gathered as text.
 */
#include "TlxFileReader.h"

#include "FileKind.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <fcntl.h>
#include <iterator>
#include <locale>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tlx {

// The records are copied to and from disk byte for byte.
static_assert(std::endian::native == std::endian::little);

namespace {

constexpr uint64_t kTocEntrySize = sizeof(TTlxTocEntry);

std::string ErrnoText(int aErrno) { return std::strerror(aErrno); }

// The reserved stretches are scanned in pieces of this size.
constexpr size_t kScanChunk = 4096;

// Locale-independent and exact, so a message shows the value that is on disk.
std::string VectorText(const TVertexPosD &aVector) {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text.precision(17);
  text << '(' << aVector.X << ", " << aVector.Y << ", " << aVector.Z << ')';
  return text.str();
}

} // namespace

const char *TlxReadFaultName(TTlxReadFault aFault) {
  switch (aFault) {
  case TTlxReadFault::OpenFailed: return "OpenFailed";
  case TTlxReadFault::ReadFailed: return "ReadFailed";
  case TTlxReadFault::FileTooShort: return "FileTooShort";
  case TTlxReadFault::WrongVersion: return "WrongVersion";
  case TTlxReadFault::UnknownCloudType: return "UnknownCloudType";
  case TTlxReadFault::Unfinished: return "Unfinished";
  case TTlxReadFault::TocBeyondFile: return "TocBeyondFile";
  case TTlxReadFault::TocEndBeyondFile: return "TocEndBeyondFile";
  case TTlxReadFault::FileSizeMismatch: return "FileSizeMismatch";
  case TTlxReadFault::EmptyTocMisplaced: return "EmptyTocMisplaced";
  case TTlxReadFault::FirstBlockMisplaced: return "FirstBlockMisplaced";
  case TTlxReadFault::PointCountOutOfRange: return "PointCountOutOfRange";
  case TTlxReadFault::BlocksNotAdjacent: return "BlocksNotAdjacent";
  case TTlxReadFault::TocMisplaced: return "TocMisplaced";
  case TTlxReadFault::TotalPointsMismatch: return "TotalPointsMismatch";
  case TTlxReadFault::BlockIndexOutOfRange: return "BlockIndexOutOfRange";
  case TTlxReadFault::RecordTypeMismatch: return "RecordTypeMismatch";
  case TTlxReadFault::RecordRangeOutOfBlock: return "RecordRangeOutOfBlock";
  }
  return "Unknown";
}

// Separates damaged contents from faults of access, of an unfinished file or of a wrong request by
// the caller. Those are listed by name and all others count as corrupt, so a new fault belongs to
// the corrupt ones until it is added to the list.
bool TTlxReadError::IsCorrupt() const {
  switch (FFault) {
  case TTlxReadFault::OpenFailed:
  case TTlxReadFault::ReadFailed:
  case TTlxReadFault::Unfinished:
  case TTlxReadFault::BlockIndexOutOfRange:
  case TTlxReadFault::RecordTypeMismatch:
  case TTlxReadFault::RecordRangeOutOfBlock: return false;
  default: return true;
  }
}

// ------------------------------------------------------------------ lifetime

TTlxFileReader::TTlxFileReader(TTlxFileReader &&aOther) noexcept
    : FPath(std::move(aOther.FPath)), FFd(std::exchange(aOther.FFd, -1)),
      FFileSize(aOther.FFileSize), FFileVersion(aOther.FFileVersion),
      FFileGuid(aOther.FFileGuid), FHeader(aOther.FHeader), FTocInfo(aOther.FTocInfo),
      FRecordSize(aOther.FRecordSize), FToc(std::move(aOther.FToc)) {}

TTlxFileReader &TTlxFileReader::operator=(TTlxFileReader &&aOther) noexcept {
  // Without this test a self-move would close the descriptor and leave the reader without a file.
  if (this != &aOther) {
    if (FFd >= 0) ::close(FFd);
    FPath = std::move(aOther.FPath);
    // The source keeps -1, so its destructor does not close the descriptor that now belongs here.
    FFd = std::exchange(aOther.FFd, -1);
    FFileSize = aOther.FFileSize;
    FFileVersion = aOther.FFileVersion;
    FFileGuid = aOther.FFileGuid;
    FHeader = aOther.FHeader;
    FTocInfo = aOther.FTocInfo;
    FRecordSize = aOther.FRecordSize;
    FToc = std::move(aOther.FToc);
  }
  return *this;
}

TTlxFileReader::~TTlxFileReader() {
  if (FFd >= 0) ::close(FFd);
}

// ------------------------------------------------------------------ opening

TTlxFileReader TTlxFileReader::Open(const std::string &aPath) {
  // Built first so that a failing check finds FPath for its message, and so that the exception
  // unwinds a reader whose destructor closes the descriptor.
  TTlxFileReader reader;
  reader.FPath = aPath;
  const TOpenedFile opened = OpenRegularFileForReading(aPath);
  if (opened.Fd < 0) reader.Fail(TTlxReadFault::OpenFailed, opened.Failure);
  reader.FFd = opened.Fd;
  struct stat status {};
  if (::fstat(reader.FFd, &status) != 0)
    reader.Fail(TTlxReadFault::OpenFailed, "cannot query the file: " + ErrnoText(errno));
  reader.FFileSize = static_cast<uint64_t>(status.st_size);

  // The order matters: the file start supplies locator and record size, ValidateLocator proves
  // that the TOC fits into the file, and only then may ReadToc allocate for EntryCount entries.
  // The last checks need the loaded entries.
  reader.ReadFileStart();
  reader.ValidateLocator();
  reader.ReadToc();
  if (reader.FToc.empty())
    reader.ValidateEmptyToc();
  else
    reader.ValidateBlocks();
  return reader;
}

// Does not return. Callers use it as a guard and go on to compute with the tested value, so a
// version that came back would let bad numbers through.
void TTlxFileReader::Fail(TTlxReadFault aFault, const std::string &aDetail) const {
  throw TTlxReadError(aFault, "Tlx file '" + FPath + "': " + aDetail);
}

// Delivers exactly aCount bytes or throws. pread takes the position as an argument and leaves the
// file offset alone, so reads do not depend on each other's order.
void TTlxFileReader::ReadExact(uint64_t aPosition, void *aTarget, size_t aCount) const {
  auto *target = static_cast<uint8_t *>(aTarget);
  size_t done = 0;
  while (done < aCount) {
    const ssize_t got = ::pread(FFd, target + done, aCount - done,
                                static_cast<off_t>(aPosition + done));
    if (got < 0) {
      const int error = errno;
      // A signal came before any byte was read; the same stretch is asked for again.
      if (error == EINTR) continue;
      Fail(TTlxReadFault::ReadFailed, "read of " + std::to_string(aCount) + " bytes at " +
                                          std::to_string(aPosition) + " failed: " +
                                          ErrnoText(error));
    }
    // Zero means end of file; without this branch the loop would repeat without end.
    if (got == 0) {
      // Opening checked every block against the size; a file that ends sooner
      // now was cut short since, and its size then and now say so.
      struct stat status {};
      const std::string now = ::fstat(FFd, &status) == 0 ? std::to_string(status.st_size) + " bytes" : "shorter";
      Fail(TTlxReadFault::ReadFailed, "the file ended while reading " + std::to_string(aCount) + " bytes at " +
                                          std::to_string(aPosition) + ": it held " + std::to_string(FFileSize) +
                                          " bytes when opened and is now " + now +
                                          ", so it was truncated or rewritten while being read");
    }
    // One call may deliver less than asked: if 1000 of 4096 bytes arrive, the next call asks for
    // 3096 at aPosition + 1000.
    done += static_cast<size_t>(got);
  }
}

void TTlxFileReader::ReadFileStart() {
  if (FFileSize < kFileStartSize) {
    Fail(TTlxReadFault::FileTooShort,
         "file shorter than the file start: " + std::to_string(FFileSize) +
             " bytes, the file start alone takes " + std::to_string(kFileStartSize));
  }
  ReadExact(kVersionOffset, &FFileVersion, sizeof(FFileVersion));
  ReadExact(kGuidOffset, FFileGuid.data(), FFileGuid.size());
  ReadExact(kHeaderOffset, &FHeader, sizeof(FHeader));
  ReadExact(kTocInfoOffset, &FTocInfo, sizeof(FTocInfo));

  if (FFileVersion != kTlxFileVersion) {
    Fail(TTlxReadFault::WrongVersion, "file version is " + std::to_string(FFileVersion) +
                                          ", expected " + std::to_string(kTlxFileVersion));
  }
  // Kept for all later block arithmetic. Zero stands for an unknown type and must stop here, or
  // each block would count as empty in size.
  FRecordSize = PointRecordSize(FHeader.CloudType);
  if (FRecordSize == 0) {
    Fail(TTlxReadFault::UnknownCloudType,
         "cloud type is " + std::to_string(FHeader.CloudType) + ", expected 0 to 3");
  }
}

void TTlxFileReader::ValidateLocator() const {
  const uint64_t tocPos = FTocInfo.SeekPos;
  const uint64_t entryCount = FTocInfo.EntryCount;
  // No real TOC can start at 0, where the version lies. Tested first, since a file in this state
  // would otherwise be reported as damaged.
  if (tocPos == 0) {
    Fail(TTlxReadFault::Unfinished,
         "unfinished file: the TOC locator SeekPos is 0 (EntryCount " +
             std::to_string(entryCount) + "); the writer has not finished it");
  }
  // Must precede the next test, whose FFileSize - tocPos would wrap around for a larger tocPos.
  if (tocPos > FFileSize) {
    Fail(TTlxReadFault::TocBeyondFile, "TOC position " + std::to_string(tocPos) +
                                           " lies beyond the end of the file (" +
                                           std::to_string(FFileSize) + " bytes)");
  }
  // Compared as a remainder, so neither a huge position nor a huge count overflows.
  const uint64_t tocBytes = entryCount * kTocEntrySize;
  // With 5000 bytes and a TOC at 4940, 60 bytes remain: one entry fits, two would need 120 and
  // fail.
  if (tocBytes > FFileSize - tocPos) {
    Fail(TTlxReadFault::TocEndBeyondFile,
         "TOC end " + std::to_string(tocPos) + " + 60 x " + std::to_string(entryCount) + " = " +
             std::to_string(tocPos + tocBytes) + " lies beyond the end of the file (" +
             std::to_string(FFileSize) + " bytes)");
  }
  // The TOC ends the file, so bytes after it are refused too. Past the test above, a longer file
  // is the one way left to differ.
  if (tocPos + tocBytes != FFileSize) {
    Fail(TTlxReadFault::FileSizeMismatch,
         "file size " + std::to_string(FFileSize) + " is not the end of the TOC " +
             std::to_string(tocPos) + " + 60 x " + std::to_string(entryCount) + " = " +
             std::to_string(tocPos + tocBytes));
  }
}

void TTlxFileReader::ReadToc() {
  // Bounded by the file size, which ValidateLocator has checked.
  FToc.resize(FTocInfo.EntryCount);
  // Entries are packed to 60 bytes, so the vector's memory matches the file and one read fills it.
  if (!FToc.empty()) ReadExact(FTocInfo.SeekPos, FToc.data(), FToc.size() * kTocEntrySize);
}

void TTlxFileReader::ValidateEmptyToc() const {
  // An empty file keeps both reserved gaps with no data between them: 4205 + 123 = 4328, and 4328
  // + 123 = 4451.
  if (FTocInfo.SeekPos != kEmptyFileTocPos) {
    Fail(TTlxReadFault::EmptyTocMisplaced,
         "EntryCount is 0, so the TOC must start at " + std::to_string(kEmptyFileTocPos) +
             " (4328 + 123), but the TOC position is " + std::to_string(FTocInfo.SeekPos));
  }
  if (FHeader.TotalPointsCount != 0) {
    Fail(TTlxReadFault::TotalPointsMismatch,
         "TotalPointsCount is " + std::to_string(FHeader.TotalPointsCount) +
             " but the file has no blocks (sum of PointCount 0)");
  }
}

// Follows the blocks from 4328 and keeps the expected end as it goes. Example for 12-byte points:
// blocks of 100 and 50 end at 5528 and 6128, the TOC must start at 6251, and its two entries end
// the file at 6371.
void TTlxFileReader::ValidateBlocks() const {
  // front needs at least one entry, which Open ensures. With block 0 settled here, the adjacency
  // test below can fail at k = 1 or later, so k - 1 names a real block.
  if (FToc.front().SeekPos != kFirstDataSeekPos) {
    Fail(TTlxReadFault::FirstBlockMisplaced,
         "first block SeekPos is " + std::to_string(FToc.front().SeekPos) + ", expected " +
             std::to_string(kFirstDataSeekPos));
  }
  // Positions stay small: each is checked before the next is derived from it.
  uint64_t expectedSeekPos = kFirstDataSeekPos;
  uint64_t pointSum = 0;
  for (size_t k = 0; k < FToc.size(); ++k) {
    const TTlxTocEntry &entry = FToc[k];
    // Checked before it enters the sums: a block adds at most 1250000 x 28 = 35000000 bytes to the
    // expected position.
    if (entry.PointCount < 1 || entry.PointCount > kMaxPointsPerBlock) {
      Fail(TTlxReadFault::PointCountOutOfRange,
           "block " + std::to_string(k) + " PointCount is " + std::to_string(entry.PointCount) +
               ", expected 1 to " + std::to_string(kMaxPointsPerBlock));
    }
    if (entry.SeekPos != expectedSeekPos) {
      Fail(TTlxReadFault::BlocksNotAdjacent,
           "blocks not adjacent: block " + std::to_string(k) + " SeekPos is " +
               std::to_string(entry.SeekPos) + ", but block " + std::to_string(k - 1) +
               " ends at " + std::to_string(expectedSeekPos));
    }
    expectedSeekPos += uint64_t{entry.PointCount} * FRecordSize;
    pointSum += entry.PointCount;
  }
  const uint64_t expectedTocPos = expectedSeekPos + kReservedGapSize;
  if (FTocInfo.SeekPos != expectedTocPos) {
    Fail(TTlxReadFault::TocMisplaced,
         "TOC position is " + std::to_string(FTocInfo.SeekPos) + ", expected end of last block " +
             std::to_string(expectedSeekPos) + " + 123 = " + std::to_string(expectedTocPos));
  }
  if (pointSum != FHeader.TotalPointsCount) {
    Fail(TTlxReadFault::TotalPointsMismatch,
         "TotalPointsCount is " + std::to_string(FHeader.TotalPointsCount) +
             " but the sum of PointCount over " + std::to_string(FToc.size()) + " blocks is " +
             std::to_string(pointSum));
  }
}

// ------------------------------------------------------------------ blocks

const TTlxTocEntry &TTlxFileReader::Entry(size_t aBlockIndex) const {
  // The bounds check for the reads by block index; the index comes from the caller, hence a fault
  // that IsCorrupt does not count as damage.
  if (aBlockIndex >= FToc.size()) {
    Fail(TTlxReadFault::BlockIndexOutOfRange, "block " + std::to_string(aBlockIndex) +
                                                  " requested, the file has " +
                                                  std::to_string(FToc.size()) + " blocks");
  }
  return FToc[aBlockIndex];
}

void TTlxFileReader::RequireRecordType(uint8_t aCloudType, size_t aRecordSize) const {
  if (aCloudType != FHeader.CloudType || aRecordSize != FRecordSize) {
    Fail(TTlxReadFault::RecordTypeMismatch,
         "records of cloud type " + std::to_string(aCloudType) + " (" +
             std::to_string(aRecordSize) + " bytes) requested, the file holds cloud type " +
             std::to_string(FHeader.CloudType) + " (" + std::to_string(FRecordSize) + " bytes)");
  }
}

std::vector<uint8_t> TTlxFileReader::ReadBlockBytes(size_t aBlockIndex) const {
  const TTlxTocEntry &entry = Entry(aBlockIndex);
  std::vector<uint8_t> bytes(size_t{entry.PointCount} * FRecordSize);
  ReadExact(entry.SeekPos, bytes.data(), bytes.size());
  return bytes;
}

void TTlxFileReader::ReadRecordsInto(size_t aBlockIndex, uint64_t aFirst, uint64_t aCount, void *aTarget) const {
  const TTlxTocEntry &entry = Entry(aBlockIndex);
  // The order keeps the subtraction from wrapping. With 100 points, first 90 and count 20 fail
  // because 10 remain; first 100 with count 0 passes as an empty range.
  if (aFirst > entry.PointCount || aCount > entry.PointCount - aFirst) {
    Fail(TTlxReadFault::RecordRangeOutOfBlock,
         "records " + std::to_string(aFirst) + " to " + std::to_string(aFirst + aCount) + " of block " +
             std::to_string(aBlockIndex) + " requested, the block holds " + std::to_string(entry.PointCount));
  }
  if (aCount > 0) ReadExact(entry.SeekPos + aFirst * FRecordSize, aTarget, static_cast<size_t>(aCount * FRecordSize));
}

namespace {

// One body for the four stored records: the requires tests see at compile time which fields TS
// has, and fields it lacks keep the values that THostPoint{} gave them.
template <class TS>
void AppendHostPoints(const std::vector<TS> &aStored, const TVertexPosD &aTranslation,
                      std::vector<TTlxFileReader::THostPoint> &aHostPoints) {
  aHostPoints.reserve(aStored.size());
  for (const TS &stored : aStored) {
    TTlxFileReader::THostPoint point{};
    // Widened before the subtraction, so the result is not rounded to float again.
    point.X = static_cast<double>(stored.X) - aTranslation.X;
    point.Y = static_cast<double>(stored.Y) - aTranslation.Y;
    point.Z = static_cast<double>(stored.Z) - aTranslation.Z;
    if constexpr (requires { stored.I; }) {
      point.I = stored.I;
      point.HasI = true;
    }
    if constexpr (requires { stored.R; }) {
      point.R = stored.R;
      point.G = stored.G;
      point.B = stored.B;
      point.HasRGB = true;
    }
    aHostPoints.push_back(point);
  }
}

} // namespace

std::vector<TTlxFileReader::THostPoint>
TTlxFileReader::ReadBlockInHostCoordinates(size_t aBlockIndex) const {
  std::vector<THostPoint> points;
  const TVertexPosD translation = FHeader.TranslateOrgVec3;
  switch (FHeader.CloudType) {
  case 0: AppendHostPoints(ReadBlock<TVertexPosS>(aBlockIndex), translation, points); break;
  case 1: AppendHostPoints(ReadBlock<TVertexPosIntS>(aBlockIndex), translation, points); break;
  case 2: AppendHostPoints(ReadBlock<TVertexPosColS>(aBlockIndex), translation, points); break;
  // Stands for type 3, as ReadFileStart lets through 0 to 3 and nothing else.
  default: AppendHostPoints(ReadBlock<TVertexPosIntColS>(aBlockIndex), translation, points); break;
  }
  return points;
}

// Goes through the blocks in file order with one buffer. The next block overwrites it, so a
// visitor that wants to keep bytes must copy them.
void TTlxFileReader::VisitBlocks(const TBlockVisitor &aVisitor) const {
  std::vector<uint8_t> bytes;
  for (size_t k = 0; k < FToc.size(); ++k) {
    bytes.resize(size_t{FToc[k].PointCount} * FRecordSize);
    ReadExact(FToc[k].SeekPos, bytes.data(), bytes.size());
    aVisitor(k, FToc[k], bytes);
  }
}

// ------------------------------------------------------------------ conventions

std::string TTlxFileReader::FirstNonZeroByteIn(uint64_t aBegin, uint64_t aEnd) const {
  uint8_t chunk[kScanChunk];
  for (uint64_t position = aBegin; position < aEnd;) {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(kScanChunk, aEnd - position));
    ReadExact(position, chunk, count);
    for (size_t i = 0; i < count; ++i) {
      if (chunk[i] != 0) {
        return "reserved bytes " + std::to_string(aBegin) + " to " + std::to_string(aEnd - 1) +
               " are not zero: byte " + std::to_string(position + i) + " is " +
               std::to_string(chunk[i]);
      }
    }
    position += count;
  }
  return {};
}

// Collects all departures instead of stopping at the first. A read error still throws
// TTlxReadError.
std::vector<std::string> TTlxFileReader::CheckWriterConventions() const {
  std::vector<std::string> findings;
  auto note = [&findings](std::string aFinding) {
    if (!aFinding.empty()) findings.push_back(std::move(aFinding));
  };
  // Cannot wrap, as opening has placed the TOC at 4451 or later.
  const uint64_t endOfBlocks = FTocInfo.SeekPos - kReservedGapSize;
  note(FirstNonZeroByteIn(kFileStartSize, kFirstDataSeekPos));
  note(FirstNonZeroByteIn(endOfBlocks, FTocInfo.SeekPos));

  const TVertexPosD &minPoint = FHeader.MinPointVaro;
  // A NaN differs from 0.0 and is reported as well; -0.0 passes.
  if (minPoint.X != 0.0 || minPoint.Y != 0.0 || minPoint.Z != 0.0)
    note("MinPointVaro is " + VectorText(minPoint) + ", expected (0, 0, 0)");
  if (FHeader.ToCEntryCount != 0)
    note("header ToCEntryCount is " + std::to_string(FHeader.ToCEntryCount) + ", expected 0");
  const uint64_t additional[] = {FHeader.AdditionalInfo1, FHeader.AdditionalInfo2,
                                 FHeader.AdditionalInfo3, FHeader.AdditionalInfo4,
                                 FHeader.AdditionalInfo5};
  for (size_t i = 0; i < std::size(additional); ++i) {
    if (additional[i] != 0)
      note("AdditionalInfo" + std::to_string(i + 1) + " is " + std::to_string(additional[i]) +
           ", expected 0");
  }
  for (size_t k = 0; k < FToc.size(); ++k) {
    const TSpecificSubBlockIndex &index = FToc[k].SpecificSubBlockIndex;
    if (index.IndexX != 0 || index.IndexY != 0 || index.IndexZ != 0) {
      note("block " + std::to_string(k) + " SpecificSubBlockIndex is (" +
           std::to_string(index.IndexX) + ", " + std::to_string(index.IndexY) + ", " +
           std::to_string(index.IndexZ) + "), expected zeros");
    }
  }
  return findings;
}

// Returns an empty list for a file without findings. If opening or a scan fails, that one message
// is the whole result and findings gathered so far are lost; other exceptions, such as a failed
// allocation, pass through.
std::vector<std::string> VerifyTlxFile(const std::string &aPath) {
  try {
    return TTlxFileReader::Open(aPath).CheckWriterConventions();
  } catch (const TTlxReadError &error) {
    return {error.what()};
  }
}

} // namespace tlx
