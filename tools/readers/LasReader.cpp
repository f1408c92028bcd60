// Uncompressed LAS 1.0 to 1.4, point formats 0 to 10.
#include "DecodingReader.h"
#include "FormatReaders.h"
#include "Scalars.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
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

// Records decoded per call with a pool, and per positioned read of one thread:
// large enough that handing out the ranges costs little, small enough that a
// thread's bytes stay in its cache between reading and decoding.
constexpr std::size_t kMaxBlockRecords = 1 << 20;
constexpr std::size_t kMinRecordsPerPart = 32768;
constexpr std::size_t kRecordsPerRead = 4096;

constexpr const char *kLazMessage = "LAZ (compressed LAS) is not supported; decompress it first, e.g. with laszip";

struct TLasHeader {
  unsigned Major = 0, Minor = 0;
  uint16_t HeaderSize = 0;
  uint32_t DataOffset = 0;
  uint32_t VlrCount = 0;
  uint8_t PointFormat = 0;
  uint16_t RecordLength = 0;
  uint64_t PointCount = 0;
  double Scale[3] = {};
  double Offset[3] = {};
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
  }
  if (header.Major != 1 || header.Minor > 4)
    aFile.Fail("LAS version " + std::to_string(header.Major) + "." + std::to_string(header.Minor) +
               " is not supported (1.0 to 1.4 are)");
  if (header.Minor >= 4) {
    if (header.HeaderSize < kHeaderSize14 || aSize < kHeaderSize14)
      aFile.Fail("LAS 1.4 header of " + std::to_string(header.HeaderSize) + " bytes, " +
                 std::to_string(kHeaderSize14) + " expected");
    const uint64_t count64 = LoadLE<uint64_t>(aBytes + 247);
    if (count64 != 0)
      header.PointCount = count64;
  }
  return header;
}

// laszip marks the point format with its high bits, and also leaves a VLR.
bool HasLaszipRecord(TInputFile &aFile, const TLasHeader &aHeader) {
  aFile.Seek(aHeader.HeaderSize);
  for (uint32_t i = 0; i < aHeader.VlrCount && aFile.Tell() + kVlrHeaderSize <= aHeader.DataOffset; ++i) {
    const uint8_t *vlr = aFile.Take(kVlrHeaderSize);
    if (vlr == nullptr)
      return false;
    if (std::memcmp(vlr + 2, "laszip encoded", 14) == 0)
      return true;
    // Reserved (2), user ID (16), record ID (2), then the length after the header.
    if (!aFile.Skip(LoadLE<uint16_t>(vlr + 20)))
      return false;
  }
  return false;
}

void CheckLayout(TInputFile &aFile, const TLasHeader &aHeader) {
  if ((aHeader.PointFormat & 0xC0) != 0 || HasLaszipRecord(aFile, aHeader))
    aFile.Fail(kLazMessage);
  if (aHeader.PointFormat > kLastPointFormat)
    aFile.Fail("LAS point format " + std::to_string(aHeader.PointFormat) + " is not supported (0 to 10 are)");
  const uint16_t needed = kMinimumRecordLength[aHeader.PointFormat];
  if (aHeader.RecordLength < needed)
    aFile.Fail("point record length " + std::to_string(aHeader.RecordLength) + " is too short for point format " +
               std::to_string(aHeader.PointFormat) + " (" + std::to_string(needed) + " bytes)");
  if (aHeader.HeaderSize < kLegacyHeaderSize || aHeader.DataOffset < aHeader.HeaderSize)
    aFile.Fail("header size " + std::to_string(aHeader.HeaderSize) + " and point data offset " +
               std::to_string(aHeader.DataOffset) + " are inconsistent");
  static const char *const kAxes[] = {"X", "Y", "Z"};
  for (int axis = 0; axis < 3; ++axis)
    if (!std::isfinite(aHeader.Scale[axis]) || aHeader.Scale[axis] == 0 || !std::isfinite(aHeader.Offset[axis]))
      aFile.Fail(std::string("unusable ") + kAxes[axis] + " scale or offset in the header");
}

class TLasReader final : public TDecodingReader {
public:
  TLasReader(TInputFile &&aFile, const TLasHeader &aHeader, TWorkerPool *aPool)
      : TDecodingReader(std::move(aFile), aPool), FHeader(aHeader) {
    FColorOffset = kColorOffset[aHeader.PointFormat];
    const uint64_t dataBytes = FFile.Size() - std::min<uint64_t>(FFile.Size(), aHeader.DataOffset);
    FCompleteRecords = std::min<uint64_t>(aHeader.PointCount, dataBytes / aHeader.RecordLength);
    if (FPool != nullptr) {
      FScratch.resize(FPool->Threads());
      FFile.AdviseSequential();
    }
    FInfo.Format = "LAS " + std::to_string(aHeader.Major) + "." + std::to_string(aHeader.Minor) + " point format " +
                   std::to_string(aHeader.PointFormat);
    FInfo.DeclaredCount = aHeader.PointCount;
    RewindRaw();
  }

  bool HasColorFields() const { return FColorOffset != 0; }

protected:
  std::size_t ReadRaw(TInputPoint *aOut, std::size_t aMax) override {
    std::size_t count = 0;
    while (count < aMax && FRead < FHeader.PointCount) {
      const uint8_t *record = FFile.Take(FHeader.RecordLength);
      if (record == nullptr)
        FailTruncated(FHeader.PointCount, FRead);
      Decode(FHeader, FColorOffset, record, aOut[count++]);
      ++FRead;
    }
    return count;
  }

  void RewindRaw() override {
    FFile.Seek(FHeader.DataOffset);
    FRead = 0;
  }

private:
  // How many records the next block on the pool holds; 0 when the records are
  // better read one by one: no pool, few left, or a block that would reach past
  // the end of the file, which the one-by-one path reports at the same record
  // with the same words.
  std::size_t NextBlock(std::size_t aMax) const override {
    const std::size_t block =
        static_cast<std::size_t>(std::min<uint64_t>({aMax, kMaxBlockRecords, FHeader.PointCount - FRead}));
    const bool worth = FPool != nullptr && block >= 2 * kMinRecordsPerPart && FRead + block <= FCompleteRecords;
    return worth ? block : 0;
  }

  // Reads and decodes the records [aBegin, aEnd) of the block at the current
  // record, through the part's own small buffer.
  TRangeDecoder BlockDecoder(TInputPoint *aOut) override {
    const uint64_t start = FHeader.DataOffset + FRead * FHeader.RecordLength;
    return [this, aOut, start](unsigned aPart, std::size_t aBegin, std::size_t aEnd) {
      // Local copies, which the stores into the points cannot alias.
      const TLasHeader header = FHeader;
      const uint16_t colorOffset = FColorOffset;
      const std::size_t length = header.RecordLength;
      std::vector<uint8_t> &scratch = FScratch[aPart];
      scratch.resize(kRecordsPerRead * length);
      for (std::size_t at = aBegin; at < aEnd; at += kRecordsPerRead) {
        const std::size_t records = std::min(kRecordsPerRead, aEnd - at);
        if (FFile.ReadAt(start + at * length, scratch.data(), records * length) != records * length)
          FailTruncated(header.PointCount, FRead + at); // the file shrank while being read
        for (std::size_t k = 0; k < records; ++k)
          Decode(header, colorOffset, scratch.data() + k * length, aOut[at + k]);
      }
    };
  }

  void EndBlock(std::size_t aCount) override {
    FRead += aCount;
    FFile.Seek(FHeader.DataOffset + FRead * FHeader.RecordLength);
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
  uint64_t FRead = 0;
  uint64_t FCompleteRecords = 0; // records the file holds in full
  std::vector<std::vector<uint8_t>> FScratch; // one per thread of the pool
};

} // namespace

std::unique_ptr<TPointReader> OpenLasReader(TInputFile &&aFile, TWorkerPool *aPool) {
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
  const TLasHeader header = ParseHeader(aFile, copy.data(), available);
  CheckLayout(aFile, header);
  auto reader = std::make_unique<TLasReader>(std::move(aFile), header, aPool);
  reader->Settle(reader->HasColorFields() ? TColorEncoding::Bits16 : TColorEncoding::None,
                 TIntensityPresence::IfAnyNonZero);
  return reader;
}

} // namespace tlxtool
