// LAS 1.0 to 1.4, point formats 0 to 10, stored plainly or compressed (LAZ).
#include "CopcHierarchy.h"
#include "DecodingReader.h"
#include "FormatReaders.h"
#include "LasCoordinateSystem.h"
#include "LasPositions.h"
#include "LasRecords.h"
#include "Scalars.h"
#include "TextFields.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

namespace tlxtool {

namespace {

constexpr std::size_t kLegacyHeaderSize = 227;
constexpr std::size_t kHeaderSize14 = 375;
constexpr std::size_t kVlrHeaderSize = 54;
constexpr uint8_t kLastPointFormat = 10;

// Smallest record of each point format, and where its RGB starts (0: none).
constexpr std::array<uint16_t, kLastPointFormat + 1> kMinimumRecordLength = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};
constexpr std::array<uint16_t, kLastPointFormat + 1> kColorOffset = {0, 0, 20, 28, 0, 28, 0, 30, 30, 0, 30};

const char *const kAxes[] = {"X", "Y", "Z"};

// How many of the file's steps a point may lie beyond the header's box before
// it counts as outside: writers round the box, some in single precision.
constexpr double kBoxSlackSteps = 3;

// Records decoded per call with a pool, and per positioned read of one thread:
// large enough that handing out the ranges costs little, small enough that a
// thread's bytes stay in its cache between reading and decoding.
constexpr std::size_t kMaxBlockRecords = 1 << 20;
constexpr std::size_t kMinRecordsPerPart = 16384;
constexpr std::size_t kRecordsPerRead = 4096;

struct TLasHeader {
  unsigned Major = 0, Minor = 0;
  uint16_t HeaderSize = 0;
  uint32_t DataOffset = 0;
  uint32_t VlrCount = 0;
  uint8_t PointFormat = 0;
  uint16_t RecordLength = 0;
  uint64_t PointCount = 0;
  // Where the point records end: the waveform data (1.3) or the extended
  // VLRs (1.4) that may follow them, else the end of the file.
  uint64_t PointDataEnd = 0;
  uint64_t EvlrStart = 0; // LAS 1.4: the extended VLRs after the points, 0 when none
  uint32_t EvlrCount = 0;
  double Scale[3] = {};
  double Offset[3] = {};
  double BoxLow[3] = {}, BoxHigh[3] = {}; // as the header declares them
};

// The fields of the public header block; offsets are those of every LAS version,
// the 64-bit count being the 1.4 addition at 247.
TLasHeader ParseHeader(const TInputFile &aFile, const uint8_t *aBytes, std::size_t aSize) {
  TLasHeader header;
  header.Major = aBytes[24];
  header.Minor = aBytes[25];
  header.HeaderSize = LoadLE<uint16_t>(aBytes + 94);
  header.DataOffset = LoadLE<uint32_t>(aBytes + 96);
  header.VlrCount = LoadLE<uint32_t>(aBytes + 100);
  header.PointFormat = aBytes[104];
  header.RecordLength = LoadLE<uint16_t>(aBytes + 105);
  header.PointCount = LoadLE<uint32_t>(aBytes + 107);
  for (int axis = 0; axis < 3; ++axis) {
    header.Scale[axis] = LoadLE<double>(aBytes + 131 + 8 * axis);
    header.Offset[axis] = LoadLE<double>(aBytes + 155 + 8 * axis);
    header.BoxHigh[axis] = LoadLE<double>(aBytes + 179 + 16 * axis);
    header.BoxLow[axis] = LoadLE<double>(aBytes + 187 + 16 * axis);
  }
  if (header.Major != 1 || header.Minor > 4)
    aFile.Fail("LAS version " + std::to_string(header.Major) + "." + std::to_string(header.Minor) +
               " is not supported (1.0 to 1.4 are)");
  header.PointDataEnd = aFile.Size();
  const auto endAt = [&](std::size_t aOffset) {
    const uint64_t start = LoadLE<uint64_t>(aBytes + aOffset);
    if (aOffset + 8 <= aSize && start > header.DataOffset)
      header.PointDataEnd = std::min(header.PointDataEnd, start);
  };
  if (header.Minor >= 3)
    endAt(227); // start of the waveform data packet record
  if (header.Minor >= 4)
    endAt(235); // start of the first extended VLR
  if (header.Minor >= 4) {
    if (header.HeaderSize < kHeaderSize14)
      aFile.Fail("LAS 1.4 header of " + std::to_string(header.HeaderSize) + " bytes, " +
                 std::to_string(kHeaderSize14) + " expected");
    if (aSize < kHeaderSize14)
      aFile.Fail("truncated: the LAS 1.4 header needs " + std::to_string(kHeaderSize14) + " bytes, the file has " +
                 std::to_string(aSize));
    header.EvlrCount = LoadLE<uint32_t>(aBytes + 243);
    if (header.EvlrCount != 0)
      header.EvlrStart = LoadLE<uint64_t>(aBytes + 235);
    const uint64_t count64 = LoadLE<uint64_t>(aBytes + 247);
    if (count64 != 0)
      header.PointCount = count64;
  }
  return header;
}

constexpr uint16_t kLaszipRecordId = 22204;

// laszip marks the point format with its high bits, and leaves a VLR that
// describes the compression: its payload, when there is one.
std::optional<std::vector<uint8_t>> FindLaszipRecord(TInputFile &aFile, const TLasHeader &aHeader) {
  aFile.Seek(aHeader.HeaderSize);
  for (uint32_t i = 0; i < aHeader.VlrCount && aFile.Tell() + kVlrHeaderSize <= aHeader.DataOffset; ++i) {
    const uint8_t *vlr = aFile.Take(kVlrHeaderSize);
    if (vlr == nullptr)
      return std::nullopt;
    // Reserved (2), user ID (16), record ID (2), then the length after the header.
    const uint16_t length = LoadLE<uint16_t>(vlr + 20);
    if (std::memcmp(vlr + 2, "laszip encoded", 14) == 0 && LoadLE<uint16_t>(vlr + 18) == kLaszipRecordId) {
      std::vector<uint8_t> payload(length);
      if (aFile.ReadSome(payload.data(), length) != length)
        aFile.Fail("the file ends within the laszip record");
      return payload;
    }
    if (!aFile.Skip(length))
      return std::nullopt;
  }
  return std::nullopt;
}

void CheckLayout(TInputFile &aFile, const TLasHeader &aHeader) {
  if (aHeader.PointFormat > kLastPointFormat)
    aFile.Fail("LAS point format " + std::to_string(aHeader.PointFormat) + " is not supported (0 to 10 are)");
  const uint16_t needed = kMinimumRecordLength[aHeader.PointFormat];
  if (aHeader.RecordLength < needed)
    aFile.Fail("point record length " + std::to_string(aHeader.RecordLength) + " is too short for point format " +
               std::to_string(aHeader.PointFormat) + " (" + std::to_string(needed) + " bytes)");
  if (aHeader.HeaderSize < kLegacyHeaderSize || aHeader.DataOffset < aHeader.HeaderSize)
    aFile.Fail("header size " + std::to_string(aHeader.HeaderSize) + " and point data offset " +
               std::to_string(aHeader.DataOffset) + " are inconsistent");
  for (int axis = 0; axis < 3; ++axis)
    if (!std::isfinite(aHeader.Scale[axis]) || aHeader.Scale[axis] == 0 || !std::isfinite(aHeader.Offset[axis]))
      aFile.Fail(std::string("unusable ") + kAxes[axis] + " scale or offset in the header");
}

// The records as the file stores them, read in runs of whole records.
class TPlainLasRecords final : public TLasRecordSource {
public:
  TPlainLasRecords(TInputFile &aFile, const TLasHeader &aHeader) : FFile(aFile), FHeader(aHeader) { Rewind(); }

  std::size_t Next(const uint8_t *&aRecords, std::size_t aMax) override {
    if (FRead >= FHeader.PointCount)
      return 0;
    const std::size_t count =
        static_cast<std::size_t>(std::min<uint64_t>({aMax, RunLength(), FHeader.PointCount - FRead}));
    aRecords = FFile.Take(count * FHeader.RecordLength);
    if (aRecords == nullptr)
      FFile.Fail("truncated: " + CountOf(FHeader.PointCount, "point") + " declared, " +
                 std::to_string(FRead + (FFile.Size() - std::min<uint64_t>(FFile.Size(), FPosition)) /
                                            FHeader.RecordLength) +
                 " read");
    FRead += count;
    FPosition += count * FHeader.RecordLength;
    return count;
  }

  void Rewind() override {
    FFile.Seek(FHeader.DataOffset);
    FPosition = FHeader.DataOffset;
    FRead = 0;
  }

  // The most records Next hands out at once: those the file's buffer holds.
  std::size_t RunLength() const { return std::max<std::size_t>(1, TInputFile::kBufferSize / FHeader.RecordLength); }
  // Records handed out so far, by Next or decoded in blocks and passed by Skip.
  uint64_t Read() const { return FRead; }
  // Moves on behind aCount records the caller has read itself at their offsets.
  void Skip(std::size_t aCount) {
    FRead += aCount;
    FPosition += static_cast<uint64_t>(aCount) * FHeader.RecordLength;
    FFile.Seek(FPosition);
  }

private:
  TInputFile &FFile;
  const TLasHeader FHeader;
  uint64_t FRead = 0;
  uint64_t FPosition = 0;
};

// "1,065": counts in the box warning.
std::string GroupedDigits(uint64_t aValue) {
  const std::string digits = std::to_string(aValue);
  std::string grouped;
  for (std::size_t k = 0; k < digits.size(); ++k) {
    if (k > 0 && (digits.size() - k) % 3 == 0)
      grouped += ',';
    grouped += digits[k];
  }
  return grouped;
}

// "1.6e7", "350", "0.42": a distance to two or three figures.
std::string ShortDistance(double aValue) {
  char text[32];
  if (aValue < 1e5) {
    std::snprintf(text, sizeof(text), aValue >= 100 ? "%.0f" : "%.2g", aValue);
    return text;
  }
  std::snprintf(text, sizeof(text), "%.1e", aValue); // "1.6e+07"
  std::string shown = text;
  const std::size_t e = shown.find('e');
  const int exponent = std::atoi(shown.c_str() + e + 1);
  return shown.substr(0, e + 1) + std::to_string(exponent);
}

TLasRecordArea RecordAreaOf(const TLasHeader &aHeader) {
  return {aHeader.HeaderSize, aHeader.VlrCount, aHeader.DataOffset, aHeader.EvlrStart, aHeader.EvlrCount};
}

// A record integer near aValue, kept well inside int64 whatever the value.
int64_t IntegerNear(double aValue) {
  constexpr double kLimit = 1e15; // far beyond the 32-bit records
  return static_cast<int64_t>(std::clamp(aValue, -kLimit, kLimit));
}

// A COPC node's cube in the records' integers, widened by what a writer's
// rounding of scaled positions can move a point across its node's face.
TLazChunkBox ChunkBoxOf(const TCopcNode &aNode, const TLasHeader &aHeader) {
  constexpr int64_t kSlack = 2;
  TLazChunkBox box{aNode.Offset, aNode.Bytes, aNode.Points, {}, {}, "COPC " + aNode.Name(), ""};
  for (int axis = 0; axis < 3; ++axis) {
    double low = (aNode.Low[axis] - aHeader.Offset[axis]) / aHeader.Scale[axis];
    double high = (aNode.High[axis] - aHeader.Offset[axis]) / aHeader.Scale[axis];
    if (low > high)
      std::swap(low, high);
    const bool usable = !std::isnan(low) && !std::isnan(high);
    box.Low[axis] = usable ? IntegerNear(std::floor(low)) - kSlack : INT64_MIN;
    box.High[axis] = usable ? IntegerNear(std::ceil(high)) + kSlack : INT64_MAX;
    box.Extent += std::string(axis == 0 ? "" : ", ") + kAxes[axis] + " " + PositionNumber(aNode.Low[axis]) + " .. " +
                  PositionNumber(aNode.High[axis]);
  }
  return box;
}

// The boxes the chunks of a COPC file must lie in; none for other files, or
// when the hierarchy cannot be used, which aWarnings then says.
std::vector<TLazChunkBox> CopcChunkBoxes(TInputFile &aFile, const TLasHeader &aHeader,
                                         std::vector<std::string> &aWarnings) {
  const TCopcHierarchy hierarchy = ReadCopcHierarchy(aFile, RecordAreaOf(aHeader));
  if (hierarchy.Present && !hierarchy.Unusable.empty())
    aWarnings.push_back("the COPC hierarchy is unusable (" + hierarchy.Unusable +
                        "); the points are read without checking them against its nodes");
  std::vector<TLazChunkBox> boxes;
  boxes.reserve(hierarchy.Nodes.size());
  for (const TCopcNode &node : hierarchy.Nodes)
    boxes.push_back(ChunkBoxOf(node, aHeader));
  return boxes;
}

// Who decodes LAZ chunks: the shared workers, else Threads of the file's own.
struct TLazDecoding {
  std::shared_ptr<TLazChunkWorkers> Shared;
  unsigned Threads = 0;
};

// The records of the file, decompressed when there is a laszip record; what
// the decompressor notices but reads past goes to aWarnings.
std::unique_ptr<TLasRecordSource> OpenRecords(TInputFile &aFile, const TLasHeader &aHeader,
                                              const std::optional<std::vector<uint8_t>> &aLaszip,
                                              const TLazDecoding &aDecoding, std::vector<std::string> &aWarnings) {
  if (!aLaszip)
    return std::make_unique<TPlainLasRecords>(aFile, aHeader);
  TLazLayout layout;
  layout.PointDataOffset = aHeader.DataOffset;
  layout.PointDataEnd =
      aHeader.EvlrStart > aHeader.DataOffset ? std::min(aHeader.EvlrStart, aFile.Size()) : aFile.Size();
  layout.PointCount = aHeader.PointCount;
  layout.RecordLength = aHeader.RecordLength;
  layout.PointFormat = aHeader.PointFormat;
  layout.LaszipRecord = *aLaszip;
  layout.ChunkBoxes = CopcChunkBoxes(aFile, aHeader, aWarnings);
  std::copy(std::begin(aHeader.Scale), std::end(aHeader.Scale), layout.Scale);
  std::copy(std::begin(aHeader.Offset), std::end(aHeader.Offset), layout.Offset);
  auto records = OpenLazRecords(aFile, layout, aDecoding.Shared, aDecoding.Threads);
  const std::vector<std::string> noticed = records->Warnings();
  aWarnings.insert(aWarnings.end(), noticed.begin(), noticed.end());
  return records;
}

// The header, checked, and the laszip record when the points are compressed.
TLasHeader ReadHeader(TInputFile &aFile, std::optional<std::vector<uint8_t>> &aLaszip) {
  aFile.Seek(0);
  const std::size_t available = static_cast<std::size_t>(std::min<uint64_t>(aFile.Size(), kHeaderSize14));
  const uint8_t *bytes = aFile.Take(available);
  if (bytes == nullptr || available < 4 || std::memcmp(bytes, "LASF", 4) != 0)
    aFile.Fail("not a LAS file (no LASF signature)");
  if (available < kLegacyHeaderSize)
    aFile.Fail("truncated: the LAS header needs " + std::to_string(kLegacyHeaderSize) + " bytes, the file has " +
               std::to_string(available));
  std::array<uint8_t, kHeaderSize14> copy{};
  std::memcpy(copy.data(), bytes, available);
  TLasHeader header = ParseHeader(aFile, copy.data(), available);
  aLaszip = FindLaszipRecord(aFile, header);
  if ((header.PointFormat & 0xC0) != 0) {
    if (!aLaszip)
      aFile.Fail("LAZ point format mark (" + std::to_string(header.PointFormat) + ") without a laszip record");
    header.PointFormat &= 0x3F; // the compressed records are those of the format itself
  }
  CheckLayout(aFile, header);
  return header;
}

// The LAZ workers beside aPool's threads: 0 (one per core) without a pool.
unsigned LazWorkersBeside(const TWorkerPool *aPool) {
  if (aPool == nullptr)
    return 0;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return cores > aPool->Threads() ? cores - aPool->Threads() : 1;
}

class TLasReader final : public TDecodingReader {
public:
  // aPool decodes plain records in blocks. LAZ chunks are decoded by
  // aLazWorkers when given, else by the decompressor's own workers, so a LAZ
  // reader leaves aPool to the tool's other work, and its own workers take the
  // cores that aPool leaves free.
  TLasReader(TInputFile &&aFile, const TLasHeader &aHeader, const std::optional<std::vector<uint8_t>> &aLaszip,
             TWorkerPool *aPool, const std::shared_ptr<TLazChunkWorkers> &aLazWorkers)
      : TDecodingReader(std::move(aFile), aLaszip ? nullptr : aPool), FHeader(aHeader) {
    FColorOffset = kColorOffset[aHeader.PointFormat];
    const std::string version = std::to_string(aHeader.Major) + "." + std::to_string(aHeader.Minor);
    const std::string format = " point format " + std::to_string(aHeader.PointFormat);
    FRecords = OpenRecords(FFile, FHeader, aLaszip, {aLazWorkers, LazWorkersBeside(aPool)}, FInfo.Warnings);
    if (!aLaszip)
      FPlain = static_cast<TPlainLasRecords *>(FRecords.get());
    const uint64_t dataBytes = FFile.Size() - std::min<uint64_t>(FFile.Size(), aHeader.DataOffset);
    FCompleteRecords = std::min<uint64_t>(aHeader.PointCount, dataBytes / aHeader.RecordLength);
    if (FPool != nullptr) {
      FScratch.resize(FPool->Threads());
      FFile.AdviseSequential();
    }
    FInfo.Format = aLaszip ? "LAZ (LAS " + version + format + ", " + FRecords->Describe() + ")" : "LAS " + version + format;
    FInfo.DeclaredCount = aHeader.PointCount;
    for (int axis = 0; axis < 3; ++axis)
      FInfo.Resolution[axis] = std::fabs(aHeader.Scale[axis]);
    NoteScaling();
    WarnAboutUndeclaredRecords();
    DeclareHeaderBox();
    ListDropped();
    FInfo.CoordinateSystem = ReadLasCoordinateSystem(FFile, RecordAreaOf(aHeader));
    RewindRaw();
  }

  bool HasColorFields() const { return FColorOffset != 0; }

protected:
  std::size_t ReadRaw(TInputPoint *aOut, std::size_t aMax) override {
    const uint8_t *records = nullptr;
    const std::size_t count = FRecords->Next(records, aMax);
    for (std::size_t i = 0; i < count; ++i)
      Decode(FHeader, FColorOffset, records + i * FHeader.RecordLength, aOut[i]);
    if (FCheckRecords && count > 0)
      CheckRecords(records, aOut, count);
    else if (FCheckRecords)
      RefuseCollapsedPositions();
    return count;
  }

  void RewindRaw() override {
    FRecords->Rewind();
    FRecordIndex = 0;
    FRecordRange = {};
  }

  void CheckFirstPass(const TPointBounds &aTrue, const TBoxExcess &aOutside) override {
    WarnAboutPointsOutsideTheBox(aTrue, aOutside);
  }

private:
  // How many plain records the next block on the pool holds; 0 when the
  // records are better taken from the record source: no pool, LAZ, few left,
  // or a block that would reach past the end of the file, which the source
  // reports at the same record with the same words. Blocks are whole runs of
  // the source, so that a file cut short delivers the same points before its
  // error as without a pool.
  std::size_t NextBlock(std::size_t aMax) const override {
    if (FPool == nullptr || FPlain == nullptr || FCheckRecords)
      return 0;
    const uint64_t read = FPlain->Read();
    const std::size_t run = FPlain->RunLength();
    std::size_t block =
        static_cast<std::size_t>(std::min<uint64_t>({aMax, kMaxBlockRecords, FHeader.PointCount - read}));
    if (block > run)
      block -= block % run;
    const bool worth = block >= 2 * kMinRecordsPerPart && read + block <= FCompleteRecords;
    return worth ? block : 0;
  }

  // Reads and decodes the records [aBegin, aEnd) of the block at the current
  // record, through the part's own small buffer.
  TRangeDecoder BlockDecoder(TInputPoint *aOut) override {
    const uint64_t read = FPlain->Read();
    const uint64_t start = FHeader.DataOffset + read * FHeader.RecordLength;
    return [this, aOut, start, read](unsigned aPart, std::size_t aBegin, std::size_t aEnd) {
      // Local copies, which the stores into the points cannot alias.
      const TLasHeader header = FHeader;
      const uint16_t colorOffset = FColorOffset;
      const std::size_t length = header.RecordLength;
      std::vector<uint8_t> &scratch = FScratch[aPart];
      scratch.resize(kRecordsPerRead * length);
      for (std::size_t at = aBegin; at < aEnd; at += kRecordsPerRead) {
        const std::size_t records = std::min(kRecordsPerRead, aEnd - at);
        if (FFile.ReadAt(start + at * length, scratch.data(), records * length) != records * length)
          FailTruncated(header.PointCount, read + at); // the file shrank while being read
        for (std::size_t k = 0; k < records; ++k)
          Decode(header, colorOffset, scratch.data() + k * length, aOut[at + k]);
      }
    };
  }

  void EndBlock(std::size_t aCount) override { FPlain->Skip(aCount); }

  // A header count smaller than the body is read as the header says, but the
  // user learns that the file holds more.
  void WarnAboutUndeclaredRecords() {
    if (FHeader.PointDataEnd <= FHeader.DataOffset)
      return;
    const uint64_t records = (FHeader.PointDataEnd - FHeader.DataOffset) / FHeader.RecordLength;
    if (records > FHeader.PointCount)
      FInfo.Warnings.push_back("the file holds " + CountOf(records, "point record") + " but its header declares " +
                               std::to_string(FHeader.PointCount) + "; only the first " +
                               std::to_string(FHeader.PointCount) + " are read");
  }

  // The header's box, with the slack of a few of the file's steps, unless it
  // declares none: some writers leave every bound 0.
  void DeclareHeaderBox() {
    TDeclaredBox box;
    bool declared = false;
    for (int axis = 0; axis < 3; ++axis) {
      box.Low[axis] = FHeader.BoxLow[axis];
      box.High[axis] = FHeader.BoxHigh[axis];
      box.Slack[axis] = kBoxSlackSteps * std::fabs(FHeader.Scale[axis]);
      if (!std::isfinite(box.Low[axis]) || !std::isfinite(box.High[axis]))
        return;
      declared = declared || box.Low[axis] != 0 || box.High[axis] != 0;
    }
    if (declared)
      DeclareBox(box);
  }

  // A scale and offset that make positions overflow, or coarser than the
  // file's step, have every record looked at (on the reading thread: such a
  // file is a damaged one, not a large one).
  void NoteScaling() {
    for (int axis = 0; axis < 3; ++axis) {
      const TLasAxisScaling scaling{FHeader.Scale[axis], FHeader.Offset[axis]};
      FMayOverflow[axis] = scaling.MayOverflow();
      FCoarseSpacing[axis] = scaling.CoarseSpacing();
      FCheckRecords = FCheckRecords || FMayOverflow[axis] || FCoarseSpacing[axis] > 0;
      if (FCoarseSpacing[axis] > 0)
        FInfo.Warnings.push_back(std::string("the ") + kAxes[axis] + " offset " + HeaderNumber(scaling.Offset) +
                                 " is too large for the " + kAxes[axis] + " scale " + HeaderNumber(scaling.Scale) +
                                 ": doubles there are " + HeaderNumber(FCoarseSpacing[axis]) + " apart, so " +
                                 kAxes[axis] + " keeps steps of " + HeaderNumber(FCoarseSpacing[axis]) + ", not " +
                                 HeaderNumber(std::fabs(scaling.Scale)) + "; the header's " + kAxes[axis] +
                                 " scale or offset may be damaged");
    }
  }

  // A position beyond double's range is no position: LAS has no way to mark
  // a point invalid, so it can only come from a damaged scale or offset.
  void CheckRecords(const uint8_t *aRecords, const TInputPoint *aPoints, std::size_t aCount) {
    FRecordRange.Positions.AddPoints(aPoints, aCount); // finite: the loop below refuses any other
    for (std::size_t i = 0; i < aCount; ++i) {
      const double positions[3] = {aPoints[i].X, aPoints[i].Y, aPoints[i].Z};
      for (int axis = 0; axis < 3; ++axis) {
        const int32_t value = LoadLE<int32_t>(aRecords + i * FHeader.RecordLength + 4 * axis);
        FRecordRange.Low[axis] = std::min(FRecordRange.Low[axis], value);
        FRecordRange.High[axis] = std::max(FRecordRange.High[axis], value);
        if (FMayOverflow[axis] && !std::isfinite(positions[axis]))
          Fail("record " + std::to_string(FRecordIndex + i) + ": " + kAxes[axis] + " = " + std::to_string(value) +
               " x " + HeaderNumber(FHeader.Scale[axis]) + " + " + HeaderNumber(FHeader.Offset[axis]) +
               " lies beyond the range of double; the header's " + kAxes[axis] + " scale or offset is damaged");
      }
    }
    FRecordIndex += aCount;
  }

  // At the end of a pass: different integers that all came out as one
  // position. The file's positions are lost then, not merely coarse. (Equal
  // integers lose nothing: a file may hold one point far out, at its offset.)
  void RefuseCollapsedPositions() const {
    const TPointBounds &positions = FRecordRange.Positions;
    for (int axis = 0; axis < 3; ++axis)
      if (FCoarseSpacing[axis] > 0 && FRecordRange.Low[axis] < FRecordRange.High[axis] &&
          positions.Low[axis] == positions.High[axis])
        Fail(std::string("the records' ") + kAxes[axis] + " runs from " + std::to_string(FRecordRange.Low[axis]) +
             " to " + std::to_string(FRecordRange.High[axis]) + ", but every " + kAxes[axis] + " comes out as " +
             HeaderNumber(positions.Low[axis]) + ": doubles there are " + HeaderNumber(FCoarseSpacing[axis]) +
             " apart; the header's " + kAxes[axis] + " scale or offset is damaged");
  }

  // Points beyond the header's box are either damaged or the header is wrong;
  // LAZ holds no checksum, so the box is the one declaration that can tell.
  void WarnAboutPointsOutsideTheBox(const TPointBounds &aTrue, const TBoxExcess &aOutside) {
    if (aOutside.Count == 0)
      return;
    if (BoxHoldsUnscaledIntegers(aTrue)) {
      FInfo.Warnings.push_back("the box the header declares holds the records' unscaled integers, not coordinates; "
                               "the points lie within it once scaled, so only the header is wrong");
      return;
    }
    FInfo.Warnings.push_back(GroupedDigits(aOutside.Count) + " of " + GroupedDigits(aTrue.Count) + " points " +
                             (aOutside.Count == 1 ? "lies" : "lie") + " up to " + ShortDistance(aOutside.Farthest) +
                             " outside the box the header declares; the file may be damaged");
  }

  // Some writers (of LAS 1.3 among others) store the box of the records'
  // integers: the true box, unscaled, within a step of rounding.
  bool BoxHoldsUnscaledIntegers(const TPointBounds &aTrue) const {
    for (int axis = 0; axis < 3; ++axis) {
      double low = (aTrue.Low[axis] - FHeader.Offset[axis]) / FHeader.Scale[axis];
      double high = (aTrue.High[axis] - FHeader.Offset[axis]) / FHeader.Scale[axis];
      if (low > high)
        std::swap(low, high);
      if (!(std::fabs(FHeader.BoxLow[axis] - low) <= 1 && std::fabs(FHeader.BoxHigh[axis] - high) <= 1))
        return false;
    }
    return true;
  }

  // Every record carries these; only position, intensity and colour are passed on.
  void ListDropped() {
    const uint8_t format = FHeader.PointFormat;
    FInfo.DroppedAttributes = {"returns", "classification", "scan angle", "user data", "point source ID"};
    if (format != 0 && format != 2)
      FInfo.DroppedAttributes.push_back("GPS time");
    if (format == 8 || format == 10)
      FInfo.DroppedAttributes.push_back("NIR");
    if (format == 4 || format == 5 || format == 9 || format == 10)
      FInfo.DroppedAttributes.push_back("wave packets");
    const uint16_t extra = FHeader.RecordLength - kMinimumRecordLength[format];
    if (extra > 0)
      FInfo.DroppedAttributes.push_back("extra bytes (" + std::to_string(extra) + " per point)");
  }

  static void Decode(const TLasHeader &aHeader, uint16_t aColorOffset, const uint8_t *aRecord, TInputPoint &aPoint) {
    // Scale and offset in double: the integers reach 2^31 and the offsets are
    // often large, so float would lose the survey's precision.
    aPoint.X = LoadLE<int32_t>(aRecord) * aHeader.Scale[0] + aHeader.Offset[0];
    aPoint.Y = LoadLE<int32_t>(aRecord + 4) * aHeader.Scale[1] + aHeader.Offset[1];
    aPoint.Z = LoadLE<int32_t>(aRecord + 8) * aHeader.Scale[2] + aHeader.Offset[2];
    aPoint.I = LoadLE<uint16_t>(aRecord + 12);
    if (aColorOffset != 0) {
      aPoint.R = LoadLE<uint16_t>(aRecord + aColorOffset);
      aPoint.G = LoadLE<uint16_t>(aRecord + aColorOffset + 2);
      aPoint.B = LoadLE<uint16_t>(aRecord + aColorOffset + 4);
    } else {
      aPoint.R = aPoint.G = aPoint.B = 0;
    }
  }

  TLasHeader FHeader;
  uint16_t FColorOffset = 0;
  std::unique_ptr<TLasRecordSource> FRecords; // reads through FFile
  TPlainLasRecords *FPlain = nullptr;         // FRecords when the records are plain
  uint64_t FCompleteRecords = 0;              // records the file holds in full
  std::vector<std::vector<uint8_t>> FScratch; // one per thread of the pool
  // The axes whose scaling has every record looked at (see NoteScaling).
  bool FMayOverflow[3] = {};
  double FCoarseSpacing[3] = {};
  bool FCheckRecords = false;
  // Of the pass so far, when the records are looked at: the next record's
  // index, the integers' range on each axis and the positions' box.
  struct TRecordRange {
    int32_t Low[3] = {INT32_MAX, INT32_MAX, INT32_MAX}, High[3] = {INT32_MIN, INT32_MIN, INT32_MIN};
    TPointBounds Positions;
  };
  uint64_t FRecordIndex = 0;
  TRecordRange FRecordRange;
};

} // namespace

std::unique_ptr<TPointReader> OpenLasReader(TInputFile &&aFile, TWorkerPool *aPool,
                                            const std::shared_ptr<TLazChunkWorkers> &aLazWorkers) {
  std::optional<std::vector<uint8_t>> laszip;
  const TLasHeader header = ReadHeader(aFile, laszip);
  auto reader = std::make_unique<TLasReader>(std::move(aFile), header, laszip, aPool, aLazWorkers);
  reader->Settle(reader->HasColorFields() ? TColorEncoding::Bits16 : TColorEncoding::None,
                 TIntensityPresence::IfAnyNonZero);
  return reader;
}

TLasRecordFile::TLasRecordFile(const std::string &aPath, unsigned aThreads) : FFile(aPath) {
  std::optional<std::vector<uint8_t>> laszip;
  const TLasHeader header = ReadHeader(FFile, laszip);
  FRecordLength = header.RecordLength;
  FPointCount = header.PointCount;
  FPointFormat = header.PointFormat;
  FCompressed = laszip.has_value();
  std::vector<std::string> warnings; // the tests and benchmarks of the decompressor ask for records only
  FRecords = OpenRecords(FFile, header, laszip, {nullptr, aThreads}, warnings);
}

TLasRecordFile::~TLasRecordFile() = default;

} // namespace tlxtool
