// The Tlx file reader against files built here byte by byte: valid files of every
// cloud type come back with the host's coordinates, and every broken layout rule,
// truncation or single-byte change of a checked field is rejected with its reason.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

#include "PointCloudTypeDefs.h"
#include "TlxFileLayout.h"
#include "TlxFileReader.h"

namespace {

using tlx::TTlxFileReader;
using tlx::TTlxReadError;
using tlx::TTlxReadFault;
using Bytes = std::vector<uint8_t>;

// ------------------------------------------------------------------ test files

constexpr uint64_t kFirstBlock = 4328;
// The same zero-filled gap stands before the first block and before the TOC: the file start ends
// at byte 4205, and 4205 + 123 = 4328.
constexpr uint64_t kGap = 123;
// Distance between two TOC entries. EntryFor's struct is copied whole into each slot, so the
// packed struct has to be exactly this long.
constexpr uint64_t kEntrySize = 60;
// Indexed by cloud type: three floats of position, then one more for intensity, three more for
// colour, or all four. Type 3 gives 12 + 4 + 12 = 28.
constexpr uint32_t kStoredSize[4] = {12, 16, 24, 28};

// All sixteen bytes differ, so a GUID read back from the wrong offset or in another byte order
// cannot compare equal.
const tlx::TFileGuid kGuid = {0xA1, 0xB2, 0xC3, 0xD4, 0x01, 0x02, 0x03, 0x04,
                              0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C};

// A host corner far from the origin: float32 cannot hold it, so restoring the
// host's coordinates in single precision would visibly fail.
const TVertexPosD kFarHostMin = {4500000.25, -3000000.75, 1234567.125};
// A corner with a zero component, which translates by -0.0.
const TVertexPosD kNearHostMin = {0.0, -5.0, 2.5};

// Describes a whole file: BuildFinishedFile derives the bytes from it and the tests derive the
// expected points from it through HostPointAt. CloudType indexes kStoredSize and so must be 0 to
// 3.
struct TTestCloud {
  uint8_t CloudType;
  TVertexPosD HostMin;
  // One entry per block in file order. An empty list gives a file without blocks, while a count of
  // 0 gives a TOC entry that the reader must refuse.
  std::vector<uint32_t> BlockCounts;
};

// A point as the host knows it, before translation. The attributes are always filled in, even for
// cloud types whose records do not store them.
struct THostPointIn {
  double X, Y, Z;
  float I, R, G, B;
};

// Offsets from the corner are small multiples of 1/8, exact in float32 and in
// the double sums, so the restored point must equal the host's point exactly.
THostPointIn HostPointAt(const TTestCloud &aCloud, size_t aBlock, uint32_t aIndex) {
  const double step = static_cast<double>(aIndex);
  // Blocks lie 1000 apart in X, so a point read from the wrong block shows up in its coordinates
  // as well as in R. Point 1 of block 1 is offset by (1000.25, 0.5, 0.125) and has I = 1.5, R = 2,
  // G = 1, B = 254.
  return {aCloud.HostMin.X + step * 0.25 + static_cast<double>(aBlock) * 1000.0,
          aCloud.HostMin.Y + step * 0.5,
          aCloud.HostMin.Z + step * 0.125,
          static_cast<float>(aIndex % 4096) + 0.5f,
          static_cast<float>(aBlock + 1),
          static_cast<float>(aIndex % 256),
          static_cast<float>(255 - aIndex % 256)};
}

TVertexPosD TranslationOf(const TTestCloud &aCloud) {
  // The translation is what is added to a host point to get the stored one, so it is the negated
  // corner. Multiplying by -1.0 also turns a 0.0 component into -0.0, which
  // NegativeZeroTranslationRestoresTheZeroCorner depends on.
  return aCloud.HostMin * (-1.0);
}

// Fields of packed records may be misaligned; gtest binds references, so they
// are copied out first.
template <class T>
T Loaded(T aValue) { return aValue; }

// Writes exactly sizeof(T) bytes in the machine's own byte order, at any alignment. There is no
// bounds check, so the buffer must already be long enough. Callers that pass a plain literal name
// T, because a bare 9 would be written as an int whatever the width of the field.
template <class T>
void PutAt(Bytes &aBytes, uint64_t aOffset, T aValue) {
  std::memcpy(aBytes.data() + aOffset, &aValue, sizeof(T));
}
// The counterpart of PutAt, with the same precondition: aOffset + sizeof(T) must lie within the
// buffer.
template <class T>
T GetAt(const Bytes &aBytes, uint64_t aOffset) {
  T value;
  std::memcpy(&value, aBytes.data() + aOffset, sizeof(T));
  return value;
}

// Writes one stored record field by field at the offsets of its cloud type.
void PutStoredRecord(Bytes &aBytes, uint64_t aOffset, uint8_t aCloudType,
                     const THostPointIn &aPoint, const TVertexPosD &aTranslation) {
  // The sum is made in double and only then narrowed. Near 4500000 neighbouring float32 values are
  // 0.5 apart, so narrowing the host coordinate first would lose its .25 and the restored point
  // would no longer match.
  PutAt<float>(aBytes, aOffset + 0, static_cast<float>(aPoint.X + aTranslation.X));
  PutAt<float>(aBytes, aOffset + 4, static_cast<float>(aPoint.Y + aTranslation.Y));
  PutAt<float>(aBytes, aOffset + 8, static_cast<float>(aPoint.Z + aTranslation.Z));
  const bool hasIntensity = aCloudType == 1 || aCloudType == 3;
  const bool hasColour = aCloudType == 2 || aCloudType == 3;
  // Colour follows intensity when both are stored, so it starts at byte 16 for type 3 but at byte
  // 12 for type 2.
  uint64_t next = aOffset + 12;
  if (hasIntensity) {
    PutAt<float>(aBytes, next, aPoint.I);
    next += 4;
  }
  if (hasColour) {
    PutAt<float>(aBytes, next + 0, aPoint.R);
    PutAt<float>(aBytes, next + 4, aPoint.G);
    PutAt<float>(aBytes, next + 8, aPoint.B);
  }
}

TTlxTocEntry EntryFor(size_t aBlock, uint64_t aSeekPos, uint32_t aPointCount) {
  // Value-initialised so that the fields not set below, such as the sub-block index, stay zero.
  // CheckWriterConventions reports a nonzero index, and the valid files must yield no findings.
  TTlxTocEntry entry{};
  entry.SeekPos = aSeekPos;
  entry.PointCount = aPointCount;
  entry.StartPos = {static_cast<double>(aBlock) * 1000.0, 0.5, -0.25};
  entry.DimX = 1000.0f;
  // Differs from block to block by 1, so the valid-file test notices entries that are mixed up.
  entry.DimY = 625000.0f + static_cast<float>(aBlock);
  entry.DimZ = 0.125f;
  return entry;
}

// A file image and where its TOC lies, so corruptions can patch it.
struct TImage {
  // TocPos and EntryCount say where the entries really are in Data, whatever the locator in the
  // file claims. SetLocator changes only the claim, while ShiftFrom moves both.
  Bytes Data;
  uint64_t TocPos;
  uint32_t EntryCount;
};

// Lays the file out as start, gap, blocks, gap, TOC and nothing behind it. For type 1 with blocks
// of 2, 1 and 3 points the blocks start at 4328, 4360 and 4376 and end at 4424, the TOC starts at
// 4547 and the file is 4547 + 3 * 60 = 4727 bytes long. Counts are not checked, so forbidden ones
// can be built too.
TImage BuildFinishedFile(const TTestCloud &aCloud) {
  const uint32_t recordSize = kStoredSize[aCloud.CloudType];
  uint64_t totalPoints = 0;
  for (uint32_t count : aCloud.BlockCounts) totalPoints += count;
  const uint64_t tocPos = kFirstBlock + totalPoints * recordSize + kGap;
  const uint32_t entryCount = static_cast<uint32_t>(aCloud.BlockCounts.size());

  // Zeroed first, because the header fields left alone here are ones the convention check wants to
  // be zero.
  TTlxHeader header{};
  header.TotalPointsCount = totalPoints;
  header.CloudType = aCloud.CloudType;
  header.TranslateOrgVec3 = TranslationOf(aCloud);
  header.MaxPointVaro = {5000.0, 700000.0, 160000.0};
  header.E57Info = TE57Info::CreateDummy();
  Bytes data = tlx::BuildFileStart(10, kGuid, header, TTlxTocInfo::Create(tocPos, entryCount));
  // Growing the buffer once fills both gaps with zeros and makes room for every later PutAt. The
  // locator was already written by BuildFileStart, which is why tocPos had to be computed
  // beforehand.
  data.resize(tocPos + kEntrySize * entryCount, 0);

  uint64_t blockPos = kFirstBlock;
  for (size_t block = 0; block < aCloud.BlockCounts.size(); ++block) {
    const uint32_t count = aCloud.BlockCounts[block];
    for (uint32_t i = 0; i < count; ++i) {
      PutStoredRecord(data, blockPos + uint64_t{i} * recordSize, aCloud.CloudType,
                      HostPointAt(aCloud, block, i), header.TranslateOrgVec3);
    }
    PutAt(data, tocPos + kEntrySize * block, EntryFor(block, blockPos, count));
    blockPos += uint64_t{count} * recordSize;
  }
  return {std::move(data), tocPos, entryCount};
}

// What a writer leaves behind before it finishes: blocks but a zero locator.
TImage BuildUnfinishedFile(const TTestCloud &aCloud) {
  TImage image = BuildFinishedFile(aCloud);
  // Cuts behind the last block, dropping the gap and the TOC. TocPos and EntryCount keep their old
  // values, so ShiftFrom and EntryField must not be used on this image: they would reach past the
  // end of Data.
  image.Data.resize(image.TocPos - kGap);
  PutAt(image.Data, 4193, TTlxTocInfo::Create(0, 0));
  return image;
}

// Inserts (aDelta > 0) or removes (aDelta < 0) bytes at aPosition and moves
// every position that points at or behind it, so the file stays consistent
// except for the one distance that changed.
void ShiftFrom(TImage &aImage, uint64_t aPosition, int64_t aDelta) {
  auto move = [&](uint64_t aValue) {
    // A negative delta becomes a huge unsigned number, and the wrapping addition then subtracts:
    // 4376 with a delta of -16 gives 4360. A value equal to aPosition moves too, so the block or
    // TOC starting there travels with its bytes.
    return aValue >= aPosition ? aValue + static_cast<uint64_t>(aDelta) : aValue;
  };
  // The entries are patched while they are still at the old TocPos. Moving the bytes first would
  // make these offsets point into the wrong place.
  for (uint32_t k = 0; k < aImage.EntryCount; ++k) {
    const uint64_t at = aImage.TocPos + kEntrySize * k;
    PutAt<uint64_t>(aImage.Data, at, move(GetAt<uint64_t>(aImage.Data, at)));
  }
  PutAt<uint64_t>(aImage.Data, 4193, move(GetAt<uint64_t>(aImage.Data, 4193)));
  aImage.TocPos = move(aImage.TocPos);
  if (aDelta > 0) {
    aImage.Data.insert(aImage.Data.begin() + static_cast<std::ptrdiff_t>(aPosition),
                       static_cast<size_t>(aDelta), 0);
  } else {
    const auto first = aImage.Data.begin() + static_cast<std::ptrdiff_t>(aPosition);
    // aDelta is negative here, so first - aDelta lies that many bytes further on and the range
    // [aPosition, aPosition - aDelta) is removed.
    aImage.Data.erase(first, first - aDelta);
  }
}

// Offset of an entry's first byte, which is also its SeekPos. PointCount follows at + 8 and the
// three sub-block index values start at + 36.
uint64_t EntryField(const TImage &aImage, uint32_t aEntry) {
  return aImage.TocPos + kEntrySize * aEntry;
}

// ------------------------------------------------------------------ fixture

class TlxReaderTest : public testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so it needs a writable string. Every test gets a
    // directory of its own, which lets tests run in parallel although they all write the same file
    // name.
    std::string pattern = (std::filesystem::temp_directory_path() / "tlx_reader_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    FDir = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload reports instead of throwing, so a failed clean-up does not turn into
    // a test failure.
    std::filesystem::remove_all(FDir, ignored);
  }

  std::string WriteFile(const Bytes &aBytes, const std::string &aName = "cloud.tlx") {
    const std::string path = (FDir / aName).string();
    // Truncating matters because some tests call this hundreds of times with the same name: a
    // shorter image must not keep the tail of a longer one.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(aBytes.data()),
              static_cast<std::streamsize>(aBytes.size()));
    // Closed before the check, since buffered data may only reach the disk here and a failure of
    // that shows in the stream state afterwards.
    out.close();
    EXPECT_TRUE(out.good()) << "writing " << path;
    return path;
  }

  // The error Open() raises for a file, or a test failure if it accepts it.
  TTlxReadError OpenError(const Bytes &aBytes) {
    const std::string path = WriteFile(aBytes);
    try {
      TTlxFileReader::Open(path);
    } catch (const TTlxReadError &error) {
      return error;
    }
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // and a placeholder error is returned. The caller goes on, but the test has already failed.
    // Exceptions of other types are not caught and also fail the test.
    ADD_FAILURE() << "Open accepted a file of " << aBytes.size() << " bytes";
    return TTlxReadError(TTlxReadFault::OpenFailed, "accepted");
  }

  std::filesystem::path FDir;
};

// Compares every point with HostPointAt exactly, without a tolerance. An assertion that fails in
// here leaves only this helper, so the calling test still runs its remaining checks.
void ExpectRestoredCloud(const TTlxFileReader &aReader, const TTestCloud &aCloud) {
  const bool hasIntensity = aCloud.CloudType == 1 || aCloud.CloudType == 3;
  const bool hasColour = aCloud.CloudType == 2 || aCloud.CloudType == 3;
  ASSERT_EQ(aReader.Toc().size(), aCloud.BlockCounts.size());
  for (size_t block = 0; block < aCloud.BlockCounts.size(); ++block) {
    const auto points = aReader.ReadBlockInHostCoordinates(block);
    ASSERT_EQ(points.size(), aCloud.BlockCounts[block]) << "block " << block;
    for (uint32_t i = 0; i < points.size(); ++i) {
      const THostPointIn expected = HostPointAt(aCloud, block, i);
      const auto &actual = points[i];
      ASSERT_EQ(actual.X, expected.X) << "block " << block << " point " << i;
      ASSERT_EQ(actual.Y, expected.Y) << "block " << block << " point " << i;
      ASSERT_EQ(actual.Z, expected.Z) << "block " << block << " point " << i;
      ASSERT_EQ(actual.HasI, hasIntensity);
      ASSERT_EQ(actual.HasRGB, hasColour);
      // Attributes the cloud type does not store must come back as 0 along with a false flag, not
      // as leftover or neighbouring bytes.
      ASSERT_EQ(actual.I, hasIntensity ? expected.I : 0.0f) << "point " << i;
      ASSERT_EQ(actual.R, hasColour ? expected.R : 0.0f) << "point " << i;
      ASSERT_EQ(actual.G, hasColour ? expected.G : 0.0f) << "point " << i;
      ASSERT_EQ(actual.B, hasColour ? expected.B : 0.0f) << "point " << i;
    }
  }
}

// ------------------------------------------------------------------ valid files

struct TValidCase {
  // Also becomes part of the test's name, so it must be unique within its suite and consist of
  // letters, digits and underscores.
  const char *Name;
  TTestCloud Cloud;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of a byte dump of
// the parameter. It must therefore stay in the same namespace as the type.
void PrintTo(const TValidCase &aCase, std::ostream *aOut) { *aOut << aCase.Name; }

class TlxReaderValidFile : public TlxReaderTest,
                           public testing::WithParamInterface<TValidCase> {};

// Checks one file at three levels: the header and TOC fields, the raw bytes of each block against
// the image, and the points in host coordinates. The expected positions are computed again from
// the block counts rather than taken from the reader.
TEST_P(TlxReaderValidFile, OpensAndRestoresHostCoordinates) {
  const TTestCloud &cloud = GetParam().Cloud;
  const TImage image = BuildFinishedFile(cloud);
  const TTlxFileReader reader = TTlxFileReader::Open(WriteFile(image.Data));

  const uint32_t recordSize = kStoredSize[cloud.CloudType];
  uint64_t totalPoints = 0;
  for (uint32_t count : cloud.BlockCounts) totalPoints += count;
  EXPECT_EQ(reader.FileVersion(), 10u);
  EXPECT_EQ(reader.FileGuid(), kGuid);
  EXPECT_EQ(reader.FileSize(), image.Data.size());
  EXPECT_EQ(reader.CloudType(), cloud.CloudType);
  EXPECT_EQ(reader.RecordSize(), recordSize);
  EXPECT_EQ(Loaded(reader.Header().TotalPointsCount), totalPoints);
  EXPECT_EQ(Loaded(reader.Header().MaxPointVaro.Y), 700000.0);
  // The year set by TE57Info::CreateDummy, read from deep inside the header, so it also shows that
  // the nested structure is at its right offset.
  EXPECT_EQ(Loaded(reader.Header().E57Info.StartTime.Year), 1900);
  EXPECT_EQ(Loaded(reader.TocInfo().SeekPos), kFirstBlock + totalPoints * recordSize + kGap);
  EXPECT_EQ(Loaded(reader.TocInfo().EntryCount), cloud.BlockCounts.size());

  uint64_t blockPos = kFirstBlock;
  for (size_t k = 0; k < cloud.BlockCounts.size(); ++k) {
    const TTlxTocEntry &entry = reader.Toc()[k];
    EXPECT_EQ(Loaded(entry.SeekPos), blockPos) << "block " << k;
    EXPECT_EQ(Loaded(entry.PointCount), cloud.BlockCounts[k]) << "block " << k;
    EXPECT_EQ(Loaded(entry.StartPos.X), static_cast<double>(k) * 1000.0);
    EXPECT_EQ(Loaded(entry.DimY), 625000.0f + static_cast<float>(k));
    const Bytes stored = reader.ReadBlockBytes(k);
    const Bytes expected(image.Data.begin() + static_cast<std::ptrdiff_t>(blockPos),
                         image.Data.begin() +
                             static_cast<std::ptrdiff_t>(blockPos + stored.size()));
    // The expected slice above takes its length from the bytes that were read, so this check is
    // the one that catches a block of the wrong length.
    EXPECT_EQ(stored.size(), uint64_t{cloud.BlockCounts[k]} * recordSize);
    EXPECT_EQ(stored, expected) << "block " << k;
    blockPos += uint64_t{cloud.BlockCounts[k]} * recordSize;
  }
  ExpectRestoredCloud(reader, cloud);
  EXPECT_TRUE(reader.CheckWriterConventions().empty());
  // Opens the file a second time by its path. No findings means that it neither failed to open nor
  // broke a convention.
  EXPECT_TRUE(tlx::VerifyTlxFile(reader.Path()).empty());
}

// Covers each cloud type with one block and with several, and both corners. The two blocks of nine
// points in PosSeveralBlocks have equal counts, so only their positions and contents tell them
// apart.
const TValidCase kValidCases[] = {
    {"PosOnePoint", {0, kFarHostMin, {1}}},
    {"PosSeveralBlocks", {0, kNearHostMin, {5, 1, 9, 9}}},
    {"PosIntOneBlock", {1, kFarHostMin, {7}}},
    {"PosIntSeveralBlocks", {1, kNearHostMin, {3, 4}}},
    {"PosColOneBlock", {2, kNearHostMin, {6}}},
    {"PosColSeveralBlocks", {2, kFarHostMin, {2, 2, 2}}},
    {"PosIntColOneBlock", {3, kFarHostMin, {11}}},
    {"PosIntColSeveralBlocks", {3, kNearHostMin, {1, 8, 1}}},
};

INSTANTIATE_TEST_SUITE_P(CloudTypes, TlxReaderValidFile, testing::ValuesIn(kValidCases),
                         [](const auto &aInfo) { return std::string(aInfo.param.Name); });

TEST_F(TlxReaderTest, EmptyFileOf4451BytesIsValid) {
  const TImage image = BuildFinishedFile({2, kNearHostMin, {}});
  // Without blocks the two gaps meet: 4205 + 123 + 123 = 4451. The TOC then starts exactly at the
  // end of the file, which is allowed because it has no entries.
  ASSERT_EQ(image.Data.size(), 4451u);
  const TTlxFileReader reader = TTlxFileReader::Open(WriteFile(image.Data));
  EXPECT_TRUE(reader.Toc().empty());
  EXPECT_EQ(Loaded(reader.TocInfo().SeekPos), 4451u);
  EXPECT_EQ(Loaded(reader.Header().TotalPointsCount), 0u);
  size_t visits = 0;
  reader.VisitBlocks([&](size_t, const TTlxTocEntry &, const Bytes &) { ++visits; });
  EXPECT_EQ(visits, 0u);
  EXPECT_TRUE(reader.CheckWriterConventions().empty());
}

TEST_F(TlxReaderTest, NegativeZeroTranslationRestoresTheZeroCorner) {
  const TTestCloud cloud{3, kNearHostMin, {4}};
  const TTlxFileReader reader = TTlxFileReader::Open(WriteFile(BuildFinishedFile(cloud).Data));
  // Comparing with 0.0 would not do, because -0.0 == 0.0 holds. Only the sign bit proves that the
  // negative zero survived the file.
  ASSERT_TRUE(std::signbit(Loaded(reader.Header().TranslateOrgVec3.X)));
  // The first stored point is (0, 0, 0): it must come back as the declared corner.
  const auto points = reader.ReadBlockInHostCoordinates(0);
  EXPECT_EQ(points[0].X, 0.0);
  EXPECT_EQ(points[0].Y, -5.0);
  EXPECT_EQ(points[0].Z, 2.5);
}

TEST_F(TlxReaderTest, TypedReadReturnsTheStoredRecordsOfItsOwnCloudTypeOnly) {
  const TTestCloud cloud{1, kFarHostMin, {3, 2}};
  const TTlxFileReader reader = TTlxFileReader::Open(WriteFile(BuildFinishedFile(cloud).Data));
  // Typed reads return the records as stored, still relative to the corner. That is why X is about
  // 1000 below and not about 4501000.
  const auto records = reader.ReadBlock<TVertexPosIntS>(1);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(Loaded(records[1].X), 1000.25f); // block 1, point 1: offset 1 * 0.25 + 1000
  EXPECT_EQ(Loaded(records[1].Y), 0.5f);
  EXPECT_EQ(Loaded(records[1].I), 1.5f);

  // The call has to throw a TTlxReadError with this fault. If it returns, the line after it
  // records a failure, and an exception of another type fails the test.
  auto expectFault = [](TTlxReadFault aFault, const std::function<void()> &aCall) {
    try {
      aCall();
      ADD_FAILURE() << "no error, expected " << tlx::TlxReadFaultName(aFault);
    } catch (const TTlxReadError &error) {
      EXPECT_EQ(error.Fault(), aFault) << error.what();
      EXPECT_FALSE(error.IsCorrupt()) << "a caller's mistake is not damage to the file";
    }
  };
  expectFault(TTlxReadFault::RecordTypeMismatch, [&] { reader.ReadBlock<TVertexPosS>(0); });
  expectFault(TTlxReadFault::RecordTypeMismatch, [&] { reader.ReadBlock<TVertexPosColS>(0); });
  expectFault(TTlxReadFault::RecordTypeMismatch, [&] { reader.ReadBlock<TVertexPosIntColS>(0); });
  // With two blocks, 2 is the first index past the end.
  expectFault(TTlxReadFault::BlockIndexOutOfRange, [&] { reader.ReadBlockBytes(2); });
  // The largest index catches a bounds check that adds before comparing: index + 1 would wrap to 0
  // and pass.
  expectFault(TTlxReadFault::BlockIndexOutOfRange,
              [&] { reader.ReadBlockInHostCoordinates(std::numeric_limits<size_t>::max()); });
}

TEST_F(TlxReaderTest, VisitorSeesEveryBlockInTocOrder) {
  const TTestCloud cloud{2, kNearHostMin, {4, 1, 6}};
  const TTlxFileReader reader = TTlxFileReader::Open(WriteFile(BuildFinishedFile(cloud).Data));
  std::vector<size_t> visited;
  reader.VisitBlocks([&](size_t aBlock, const TTlxTocEntry &aEntry, const Bytes &aBytes) {
    visited.push_back(aBlock);
    EXPECT_EQ(Loaded(aEntry.SeekPos), Loaded(reader.Toc()[aBlock].SeekPos));
    // Reads through the same reader while the visit is still running, so a nested read must
    // neither fail nor disturb the blocks that follow.
    EXPECT_EQ(aBytes, reader.ReadBlockBytes(aBlock)) << "block " << aBlock;
  });
  EXPECT_EQ(visited, (std::vector<size_t>{0, 1, 2}));
}

// The most points one block may hold is accepted; one more is not.
TEST_F(TlxReaderTest, BlockOfExactlyTheLimitIsAcceptedAndOneMoreIsNot) {
  // The small block in front makes the large one start at 4328 + 2 * 12 = 4352, so its position
  // also depends on the block before it.
  const TTestCloud atLimit{0, kFarHostMin, {2, 1250000}};
  const TTlxFileReader reader = TTlxFileReader::Open(WriteFile(BuildFinishedFile(atLimit).Data));
  const auto points = reader.ReadBlockInHostCoordinates(1);
  ASSERT_EQ(points.size(), 1250000u);
  // The last point is the one most exposed to rounding: X is 4500000.25 + 312499.75 + 1000 =
  // 4813500, and its offset of 313499.75 still fits float32 exactly.
  const THostPointIn last = HostPointAt(atLimit, 1, 1249999);
  EXPECT_EQ(points.back().X, last.X);
  EXPECT_EQ(points.back().Y, last.Y);
  EXPECT_EQ(points.back().Z, last.Z);

  // The positions, the total and the TOC of this file all agree with 1250001 points, so the limit
  // per block is the only rule it breaks.
  const TTestCloud overLimit{0, kFarHostMin, {2, 1250001}};
  const TTlxReadError error = OpenError(BuildFinishedFile(overLimit).Data);
  EXPECT_EQ(error.Fault(), TTlxReadFault::PointCountOutOfRange) << error.what();
  EXPECT_NE(std::string(error.what()).find("PointCount is 1250001"), std::string::npos)
      << error.what();
}

// ------------------------------------------------------------------ unfinished files

TEST_F(TlxReaderTest, UnfinishedFilesAreToldApartFromCorruptOnes) {
  const TTestCloud cloud{3, kFarHostMin, {5, 2}};
  // Only the file start exists yet, and then with blocks appended but no TOC.
  const Bytes withBlocks = BuildUnfinishedFile(cloud).Data;
  // Cut from the unfinished image, not the finished one, because its locator is already zero. A
  // finished file cut here would name a TOC past its end and be reported as TocBeyondFile, as
  // EveryTruncationIsRejected shows.
  const Bytes fileStartOnly(withBlocks.begin(), withBlocks.begin() + 4205);
  for (const Bytes &bytes : {fileStartOnly, withBlocks}) {
    const TTlxReadError error = OpenError(bytes);
    EXPECT_EQ(error.Fault(), TTlxReadFault::Unfinished) << error.what();
    EXPECT_TRUE(error.IsUnfinished());
    // The two flags exclude each other here: a file still being written must not be reported as
    // damaged.
    EXPECT_FALSE(error.IsCorrupt());
    EXPECT_NE(std::string(error.what()).find("unfinished"), std::string::npos) << error.what();
  }
}

// ------------------------------------------------------------------ corruptions

struct TCorruptionCase {
  const char *Name;
  TTestCloud Cloud;
  std::function<void(TImage &)> Corrupt;
  TTlxReadFault Fault;
  const char *MessagePart;
};

// Blocks at 4328, 4360 and 4376, TOC at 4547, 4727 bytes in all. Both clouds are copied into the
// case table below when it is initialised, so they have to be defined above it.
const TTestCloud kMultiBlock{1, kFarHostMin, {2, 1, 3}};
const TTestCloud kNoBlocks{0, kNearHostMin, {}};

// Rewrites the TOC position and the entry count together and leaves aImage.TocPos alone, so the
// image still knows where the real TOC is.
void SetLocator(TImage &aImage, uint64_t aSeekPos, uint32_t aEntryCount) {
  PutAt(aImage.Data, 4193, TTlxTocInfo::Create(aSeekPos, aEntryCount));
}
// The total follows the 4-byte version and the 16-byte GUID, hence offset 20.
void SetTotalPoints(TImage &aImage, uint64_t aTotal) { PutAt<uint64_t>(aImage.Data, 20, aTotal); }

// Where an edit breaks more than one rule, the expected fault also fixes which check comes first.
// An entry count of 2 ends the TOC at 4547 + 120 = 4667 and also loses three of the six points,
// but must be reported as FileSizeMismatch. ShiftFrom keeps the other positions consistent so that
// a single distance is wrong. EmptyBlock needs no edit, because its cloud already holds the
// forbidden count.
const TCorruptionCase kCorruptionCases[] = {
    {"ShorterThanFileStart", kMultiBlock, [](TImage &f) { f.Data.resize(4204); },
     TTlxReadFault::FileTooShort, "shorter than the file start: 4204 bytes"},
    {"VersionNine", kMultiBlock, [](TImage &f) { PutAt<uint32_t>(f.Data, 0, 9); },
     TTlxReadFault::WrongVersion, "file version is 9, expected 10"},
    {"VersionEleven", kMultiBlock, [](TImage &f) { PutAt<uint32_t>(f.Data, 0, 11); },
     TTlxReadFault::WrongVersion, "file version is 11"},
    {"CloudTypeFour", kMultiBlock, [](TImage &f) { PutAt<uint8_t>(f.Data, 28, 4); },
     TTlxReadFault::UnknownCloudType, "cloud type is 4, expected 0 to 3"},
    {"CloudType255", kMultiBlock, [](TImage &f) { PutAt<uint8_t>(f.Data, 28, 255); },
     TTlxReadFault::UnknownCloudType, "cloud type is 255"},
    {"LocatorZero", kMultiBlock, [](TImage &f) { SetLocator(f, 0, 0); },
     TTlxReadFault::Unfinished, "unfinished"},
    {"LocatorZeroWithEntryCount", kMultiBlock, [](TImage &f) { SetLocator(f, 0, 3); },
     TTlxReadFault::Unfinished, "unfinished"},
    {"TocPositionPastEnd", kMultiBlock,
     [](TImage &f) { SetLocator(f, f.Data.size() + 1, 3); }, TTlxReadFault::TocBeyondFile,
     "beyond the end of the file"},
    {"TocPositionHuge", kMultiBlock,
     [](TImage &f) { SetLocator(f, std::numeric_limits<uint64_t>::max(), 3); },
     TTlxReadFault::TocBeyondFile, "TOC position 18446744073709551615"},
    {"TocEndPastEnd", kMultiBlock, [](TImage &f) { SetLocator(f, f.TocPos, 4); },
     TTlxReadFault::TocEndBeyondFile, "TOC end"},
    {"EntryCountHuge", kMultiBlock, [](TImage &f) { SetLocator(f, f.TocPos, 0xFFFFFFFFu); },
     TTlxReadFault::TocEndBeyondFile, "60 x 4294967295"},
    {"TrailingByte", kMultiBlock, [](TImage &f) { f.Data.push_back(0); },
     TTlxReadFault::FileSizeMismatch, "is not the end of the TOC"},
    {"EntryCountOneShort", kMultiBlock, [](TImage &f) { SetLocator(f, f.TocPos, 2); },
     TTlxReadFault::FileSizeMismatch, "file size"},
    {"FirstBlockOneByteLate", kMultiBlock, [](TImage &f) { ShiftFrom(f, kFirstBlock, 1); },
     TTlxReadFault::FirstBlockMisplaced, "first block SeekPos is 4329, expected 4328"},
    {"GapBetweenBlocks", kMultiBlock,
     [](TImage &f) { ShiftFrom(f, GetAt<uint64_t>(f.Data, EntryField(f, 1)), 1); },
     TTlxReadFault::BlocksNotAdjacent, "blocks not adjacent: block 1"},
    {"OverlappingBlocks", kMultiBlock,
     [](TImage &f) { ShiftFrom(f, GetAt<uint64_t>(f.Data, EntryField(f, 2)), -16); },
     TTlxReadFault::BlocksNotAdjacent, "blocks not adjacent: block 2"},
    {"EntriesSwapped", kMultiBlock,
     [](TImage &f) {
       // Kept aside before its slot is overwritten. After the swap entry 1 points at 4376, while
       // block 0 ends at 4328 + 2 * 16 = 4360.
       const TTlxTocEntry second = GetAt<TTlxTocEntry>(f.Data, EntryField(f, 1));
       PutAt(f.Data, EntryField(f, 1), GetAt<TTlxTocEntry>(f.Data, EntryField(f, 2)));
       PutAt(f.Data, EntryField(f, 2), second);
     },
     TTlxReadFault::BlocksNotAdjacent, "blocks not adjacent"},
    {"TocGapTooLong", kMultiBlock, [](TImage &f) { ShiftFrom(f, f.TocPos, 1); },
     TTlxReadFault::TocMisplaced, "+ 123"},
    {"TocGapTooShort", kMultiBlock, [](TImage &f) { ShiftFrom(f, f.TocPos - 1, -1); },
     TTlxReadFault::TocMisplaced, "TOC position is"},
    {"EmptyBlock", {1, kFarHostMin, {2, 0, 3}}, [](TImage &) {}, TTlxReadFault::PointCountOutOfRange, "block 1 PointCount is 0"},
    {"TotalOneTooMany", kMultiBlock, [](TImage &f) { SetTotalPoints(f, 7); },
     TTlxReadFault::TotalPointsMismatch, "TotalPointsCount is 7"},
    {"TotalOneTooFew", kMultiBlock, [](TImage &f) { SetTotalPoints(f, 5); },
     TTlxReadFault::TotalPointsMismatch, "sum of PointCount over 3 blocks is 6"},
    {"NoBlocksTocOneByteLate", kNoBlocks, [](TImage &f) { ShiftFrom(f, f.TocPos, 1); },
     TTlxReadFault::EmptyTocMisplaced, "the TOC position is 4452"},
    {"NoBlocksNoGap", kNoBlocks, [](TImage &f) { ShiftFrom(f, kFirstBlock, -123); },
     TTlxReadFault::EmptyTocMisplaced, "must start at 4451"},
    {"NoBlocksButTotal", kNoBlocks, [](TImage &f) { SetTotalPoints(f, 5); },
     TTlxReadFault::TotalPointsMismatch, "TotalPointsCount is 5"},
};

void PrintTo(const TCorruptionCase &aCase, std::ostream *aOut) { *aOut << aCase.Name; }

class TlxReaderCorruptFile : public TlxReaderTest,
                             public testing::WithParamInterface<TCorruptionCase> {};

TEST_P(TlxReaderCorruptFile, IsRejectedNamingTheBrokenRule) {
  TImage image = BuildFinishedFile(GetParam().Cloud);
  GetParam().Corrupt(image);
  const TTlxReadError error = OpenError(image.Data);
  EXPECT_EQ(error.Fault(), GetParam().Fault)
      << "got " << tlx::TlxReadFaultName(error.Fault()) << ": " << error.what();
  EXPECT_NE(std::string(error.what()).find(GetParam().MessagePart), std::string::npos)
      << error.what();
  // Among these cases only the zero locators are not corruption, so the expected flag follows from
  // the expected fault.
  EXPECT_EQ(error.IsCorrupt(), GetParam().Fault != TTlxReadFault::Unfinished);
  // VerifyTlxFile reports the same reason.
  const auto findings = tlx::VerifyTlxFile((FDir / "cloud.tlx").string());
  // An assertion and not an expectation, because the next line indexes the list.
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0], error.what());
}

INSTANTIATE_TEST_SUITE_P(Rules, TlxReaderCorruptFile, testing::ValuesIn(kCorruptionCases),
                         [](const auto &aInfo) { return std::string(aInfo.param.Name); });

// Every prefix of a finished file is rejected, and for the reason its length implies.
TEST_F(TlxReaderTest, EveryTruncationIsRejected) {
  for (const TTestCloud &cloud : {kMultiBlock, kNoBlocks}) {
    const TImage image = BuildFinishedFile(cloud);
    // Starts at 0, the empty file, and stops one byte short of the complete one. Every round
    // overwrites the same file.
    for (size_t length = 0; length < image.Data.size(); ++length) {
      const Bytes prefix(image.Data.begin(),
                         image.Data.begin() + static_cast<std::ptrdiff_t>(length));
      // From 4205 bytes on the locator can be read and is compared with the length. For
      // kMultiBlock, 4205 to 4546 bytes leave the TOC position past the end, and 4547 to 4726 cut
      // into the entries. For kNoBlocks the TOC starts at the full length of 4451, so the last
      // choice is never reached.
      const TTlxReadFault expected = length < 4205           ? TTlxReadFault::FileTooShort
                                     : length < image.TocPos ? TTlxReadFault::TocBeyondFile
                                                             : TTlxReadFault::TocEndBeyondFile;
      const TTlxReadError error = OpenError(prefix);
      ASSERT_EQ(error.Fault(), expected) << "length " << length << ": " << error.what();
    }
  }
}

// Version, point count, cloud type, locator and the position fields of every
// entry are all tied together, so no single changed byte in them goes unnoticed.
TEST_F(TlxReaderTest, EverySingleByteChangeOfACheckedFieldIsRejected) {
  const TImage image = BuildFinishedFile(kMultiBlock);
  // Leaves out the GUID at bytes 4 to 19 and everything in an entry behind its first 12 bytes, the
  // SeekPos and PointCount.
  std::vector<uint64_t> offsets;
  for (uint64_t at = 0; at < 4; ++at) offsets.push_back(at);
  for (uint64_t at = 20; at < 29; ++at) offsets.push_back(at);
  for (uint64_t at = 4193; at < 4205; ++at) offsets.push_back(at);
  for (uint32_t k = 0; k < image.EntryCount; ++k)
    for (uint64_t at = 0; at < 12; ++at) offsets.push_back(EntryField(image, k) + at);

  for (uint64_t offset : offsets) {
    // Flips the lowest bit, the highest bit or all bits, and as no mask is zero the byte always
    // changes. Cloud type 1 becomes the valid type 0 under 0x01, but with 12-byte records block 1
    // would have to start at 4352 and not at 4360.
    for (uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
      Bytes changed = image.Data;
      changed[offset] ^= mask;
      const TTlxReadError error = OpenError(changed);
      // Asks for corruption, not just any error. The TOC position 4547 is 0x11C3 with two nonzero
      // bytes, so changing one byte cannot make it zero and let the file pass for unfinished.
      ASSERT_TRUE(error.IsCorrupt())
          << "offset " << offset << " mask " << int{mask} << ": " << error.what();
    }
  }
}

TEST_F(TlxReaderTest, FileShrunkAfterOpenFailsTheBlockRead) {
  const std::string path = WriteFile(BuildFinishedFile(kMultiBlock).Data);
  const TTlxFileReader reader = TTlxFileReader::Open(path);
  // Open has already accepted the layout, so only the read itself can notice this. Block 2 starts
  // at 4376, behind the new end at 4330.
  ASSERT_EQ(::truncate(path.c_str(), 4330), 0);
  try {
    reader.ReadBlockBytes(2);
    FAIL() << "a short read went unnoticed";
  } catch (const TTlxReadError &error) {
    EXPECT_EQ(error.Fault(), TTlxReadFault::ReadFailed) << error.what();
  }
}

TEST_F(TlxReaderTest, PathsThatAreNoFilesFailToOpen) {
  // A directory is its own case: on Linux opening one for reading can succeed, so a test for a
  // failed open alone would not cover it.
  for (const std::string &path : {(FDir / "missing.tlx").string(), FDir.string()}) {
    try {
      TTlxFileReader::Open(path);
      ADD_FAILURE() << "opened " << path;
    } catch (const TTlxReadError &error) {
      EXPECT_EQ(error.Fault(), TTlxReadFault::OpenFailed) << error.what();
      EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
    }
  }
}

// ------------------------------------------------------------------ writer conventions

struct TConventionCase {
  const char *Name;
  std::function<void(TImage &)> Break;
  const char *MessagePart;
};

// The edits touch only bytes that BuildFinishedFile leaves zero and that play no part in finding
// or restoring points. ToCEntryCount is reported at 3 even though the file does have three
// entries, and 29 + 16 is the third double of MinPointVaro. The gap before the TOC runs from 4424,
// the end of the blocks, to 4546.
const TConventionCase kConventionCases[] = {
    {"GapAfterFileStart", [](TImage &f) { f.Data[4300] = 7; }, "reserved bytes 4205 to 4327"},
    {"GapBeforeToc", [](TImage &f) { f.Data[f.TocPos - 1] = 1; },
     "reserved bytes 4424 to 4546 are not zero: byte 4546 is 1"},
    {"MinPointVaro", [](TImage &f) { PutAt<double>(f.Data, 29 + 16, 0.5); }, "MinPointVaro"},
    {"ToCEntryCount", [](TImage &f) { PutAt<int32_t>(f.Data, 101, 3); }, "ToCEntryCount is 3"},
    {"AdditionalInfo3", [](TImage &f) { PutAt<uint64_t>(f.Data, 4169, 9); },
     "AdditionalInfo3 is 9"},
    {"SubBlockIndex", [](TImage &f) { PutAt<int32_t>(f.Data, EntryField(f, 2) + 40, -1); },
     "block 2 SpecificSubBlockIndex is (0, -1, 0)"},
};

void PrintTo(const TConventionCase &aCase, std::ostream *aOut) { *aOut << aCase.Name; }

class TlxReaderConvention : public TlxReaderTest,
                            public testing::WithParamInterface<TConventionCase> {};

// Shows the line between the two kinds of check: Open accepts the file and every point is still
// exact, while the breach appears only as a finding.
TEST_P(TlxReaderConvention, BreachIsReportedButTheFileStillReads) {
  TImage image = BuildFinishedFile(kMultiBlock);
  GetParam().Break(image);
  const TTlxFileReader reader = TTlxFileReader::Open(WriteFile(image.Data));
  ExpectRestoredCloud(reader, kMultiBlock);
  const auto findings = reader.CheckWriterConventions();
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_NE(findings[0].find(GetParam().MessagePart), std::string::npos) << findings[0];
  // For a file that opens, VerifyTlxFile returns the convention findings; for one that does not,
  // it returns the error text, as the corruption test checks.
  EXPECT_EQ(tlx::VerifyTlxFile(reader.Path()), findings);
}

INSTANTIATE_TEST_SUITE_P(Breaches, TlxReaderConvention, testing::ValuesIn(kConventionCases),
                         [](const auto &aInfo) { return std::string(aInfo.param.Name); });

} // namespace
