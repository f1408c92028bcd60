// The exported Tlx reader, used as a host uses it: through the symbols of the
// loaded library. Files are made by real jobs and checked against the bytes on
// disk and the points the host handed over; damaged files are made from them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>

#include "TestHost.h"

namespace tlxtest {
namespace {

// Converts small clouds with real jobs, reads the files back through the function table of the
// loaded library, and compares the answers with the raw bytes and the host's points. TReader owns
// the opened handles. Load and Store work on a byte copy of a file at fixed offsets, either to
// look up an expected value or to change the copy before it is written under another name.
// Failures show as -1 or a null handle; the reason must then be fetched in the same thread, from
// OpenError or from Error, before a later call replaces it.
const TTlxReaderFunctions &Api() { return Library().Reader; }

// Closes the handle at the end of the scope.
class TReader {
public:
  // A refused file leaves FHandle null and nothing is thrown, so a test has to check Get() before
  // it uses the reader.
  explicit TReader(const std::string &aPath) : FHandle(Api().Open(aPath.c_str())) {}
  // Takes over a handle opened elsewhere, as with OpenW; the caller must not close it too.
  explicit TReader(TTlxReader *aHandle) : FHandle(aHandle) {}
  // Runs for a null handle as well, which Close has to accept.
  ~TReader() { Api().Close(FHandle); }
  // A copy would close the same handle a second time.
  TReader(const TReader &) = delete;
  TReader &operator=(const TReader &) = delete;
  TTlxReader *Get() const { return FHandle; }
  // Copies the text into a string, because a later call in this thread can change what the library
  // reports.
  std::string Error() const { return Api().Error(FHandle); }
  // Uses EXPECT because ASSERT can only stand in functions that return void. After a failure the
  // caller goes on with a zeroed structure.
  TTlxFileInfo Info() const {
    TTlxFileInfo info{};
    EXPECT_EQ(Api().GetInfo(FHandle, &info), 0) << Error();
    return info;
  }
  TTlxBlockInfo Block(uint64_t aBlock) const {
    TTlxBlockInfo block{};
    EXPECT_EQ(Api().GetBlock(FHandle, aBlock, &block), 0) << Error();
    return block;
  }

private:
  TTlxReader *FHandle;
};

// Copies the bytes instead of casting the pointer, since fields lie at odd offsets such as 4193.
// Nothing checks the range: aOffset + sizeof(T) must not pass the end of aBytes.
template <typename T>
T Load(const std::vector<uint8_t> &aBytes, uint64_t aOffset) {
  T value;
  std::memcpy(&value, aBytes.data() + aOffset, sizeof(T));
  return value;
}

// Callers name T explicitly because it fixes how many bytes are overwritten: Store<uint32_t>
// changes four and leaves the next field alone. The range is the caller's duty, as in Load.
template <typename T>
void Store(std::vector<uint8_t> &aBytes, uint64_t aOffset, T aValue) {
  std::memcpy(aBytes.data() + aOffset, &aValue, sizeof(T));
}

void WriteBytes(const std::string &aPath, const std::vector<uint8_t> &aBytes) {
  std::ofstream out(aPath, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(aBytes.data()), static_cast<std::streamsize>(aBytes.size()));
  ASSERT_TRUE(out.good()) << aPath;
}

// A finished file of a few blocks: points spread over the whole box.
void ConvertSpreadCloud(TTestHost &aHost, size_t aPoints, uint64_t aSeed) {
  // The box lies away from zero and its extents 10, 12 and 4 differ, so a forgotten translation or
  // swapped axes show up in the values. All corners are exact in binary, which lets the tests
  // compare them with ==.
  aHost.MinCorner = {-1000.25, 250.5, 17.0};
  aHost.MaxCorner = {-990.25, 262.5, 21.0};
  aHost.Points = UniformPoints(aPoints, aHost.MinCorner, aHost.MaxCorner, aSeed);
  ASSERT_TRUE(aHost.RunJob());
  ASSERT_EQ(aHost.Codes().back(), TLX_CODE_FINISHED) << aHost.LastError();
}

// ------------------------------------------------------------------ a good file

class ReaderApiCloudType : public ::testing::TestWithParam<uint8_t> {};

// What the reader tells of the file is what lies on disk and what the host declared.
TEST_P(ReaderApiCloudType, InfoAndBlocksAreTheFileStartAndTheTableOfContents) {
  TTestHost host(GetParam(), TPullMode::Array);
  ConvertSpreadCloud(host, 4000, 3 + GetParam());
  const std::vector<uint8_t> bytes = ReadWholeFile(host.OutputFile);
  const TReader reader(host.OutputFile);
  ASSERT_NE(reader.Get(), nullptr) << Api().OpenError();
  EXPECT_STREQ(Api().OpenError(), "");

  const TTlxFileInfo info = reader.Info();
  EXPECT_EQ(info.FileVersion, 10u);
  EXPECT_EQ(info.CloudType, GetParam());
  EXPECT_EQ(info.RecordSize, StoredRecordSize(GetParam()));
  EXPECT_EQ(Unpacked(info.PointCount), Load<uint64_t>(bytes, 20));
  EXPECT_EQ(Unpacked(info.PointCount), 4000u);
  EXPECT_EQ(std::memcmp(info.Identifier, bytes.data() + 4, 16), 0);
  const TVertexPosD translation = host.Translation();
  EXPECT_EQ(Unpacked(info.Translation.X), translation.X);
  EXPECT_EQ(Unpacked(info.Translation.Y), translation.Y);
  EXPECT_EQ(Unpacked(info.Translation.Z), translation.Z);
  // The declared corners, back in the host's frame through the stored extent.
  EXPECT_EQ(Unpacked(info.MinPoint.X), host.MinCorner.X);
  EXPECT_EQ(Unpacked(info.MinPoint.Z), host.MinCorner.Z);
  // Does the same two operations in the same order as the way into the file and back, so any
  // rounding of that round trip is on both sides of the comparison.
  EXPECT_EQ(Unpacked(info.MaxPoint.X), (host.MaxCorner.X + translation.X) - translation.X);
  EXPECT_EQ(Unpacked(info.MaxPoint.Y), (host.MaxCorner.Y + translation.Y) - translation.Y);
  EXPECT_EQ(std::vector<uint8_t>(info.Reserved, info.Reserved + 7), std::vector<uint8_t>(7, 0));

  // The eight bytes at 4193 give the position of the table of contents, and the four bytes right
  // after them, at 4201, its number of entries.
  const uint64_t tocPos = Load<uint64_t>(bytes, 4193);
  ASSERT_EQ(Unpacked(info.BlockCount), Load<uint32_t>(bytes, 4201));
  // With a single block the loop would only look at offset 0 of the table and could not reveal a
  // wrong distance between entries.
  ASSERT_GT(Unpacked(info.BlockCount), 1u);
  uint64_t points = 0;
  for (uint64_t k = 0; k < info.BlockCount; ++k) {
    // Entries are 60 bytes apart without padding, so entry 2 begins at tocPos + 120.
    const TTlxTocEntry entry = Load<TTlxTocEntry>(bytes, tocPos + 60 * k);
    const TTlxBlockInfo block = reader.Block(k);
    EXPECT_EQ(Unpacked(block.FileOffset), Unpacked(entry.SeekPos)) << "block " << k;
    EXPECT_EQ(Unpacked(block.PointCount), Unpacked(entry.PointCount)) << "block " << k;
    EXPECT_EQ(Unpacked(block.BoxMin.X), Unpacked(entry.StartPos.X)) << "block " << k;
    EXPECT_EQ(Unpacked(block.BoxMin.Y), Unpacked(entry.StartPos.Y)) << "block " << k;
    EXPECT_EQ(Unpacked(block.BoxMin.Z), Unpacked(entry.StartPos.Z)) << "block " << k;
    EXPECT_EQ(Unpacked(block.BoxSize.X), Unpacked(entry.DimX)) << "block " << k;
    EXPECT_EQ(Unpacked(block.BoxSize.Y), Unpacked(entry.DimY)) << "block " << k;
    EXPECT_EQ(Unpacked(block.BoxSize.Z), Unpacked(entry.DimZ)) << "block " << k;
    points += block.PointCount;
  }
  EXPECT_EQ(points, Unpacked(info.PointCount));
  TTlxBlockInfo beyond{};
  // Blocks count from 0, so BlockCount is the first index that must be refused, and the text has
  // to name the index asked for.
  EXPECT_EQ(Api().GetBlock(reader.Get(), info.BlockCount, &beyond), -1);
  EXPECT_NE(reader.Error().find("block " + std::to_string(info.BlockCount)), std::string::npos) << reader.Error();
}

// Records are the bytes of the block; host points are those bytes widened,
// minus the translation, and together they are the host's cloud.
TEST_P(ReaderApiCloudType, RecordsAreTheBlockBytesAndPointsAreTheHostsOwn) {
  const uint8_t cloudType = GetParam();
  TTestHost host(cloudType, TPullMode::SinglePoints);
  ConvertSpreadCloud(host, 3000, 11 + cloudType);
  const std::vector<uint8_t> bytes = ReadWholeFile(host.OutputFile);
  const TReader reader(host.OutputFile);
  ASSERT_NE(reader.Get(), nullptr) << Api().OpenError();
  const TTlxFileInfo info = reader.Info();
  // Only the position grows, from three floats to three doubles, so a wide record is 12 bytes
  // longer than a stored one: 16 becomes 28 for a position with intensity.
  const uint32_t stored = StoredRecordSize(cloudType), wide = HostRecordSize(cloudType);
  const TVertexPosD t = host.Translation();

  std::vector<TStoredPoint> restored, expected;
  for (uint64_t k = 0; k < info.BlockCount; ++k) {
    const TTlxBlockInfo block = reader.Block(k);
    // Both buffers have exactly the size of the block's records, so a reader that asked for spare
    // room would fail here.
    std::vector<uint8_t> records(block.PointCount * stored), points(block.PointCount * wide);
    ASSERT_EQ(Api().ReadRecords(reader.Get(), k, 0, block.PointCount, records.data(), records.size()),
              static_cast<int64_t>(block.PointCount))
        << reader.Error();
    EXPECT_EQ(reader.Error(), "");
    // FileOffset counts from the start of the file, not from the end of the header, so it indexes
    // the whole byte copy directly.
    ASSERT_TRUE(std::equal(records.begin(), records.end(), bytes.begin() + block.FileOffset)) << "block " << k;
    ASSERT_EQ(Api().ReadPointsD(reader.Get(), k, 0, block.PointCount, points.data(), points.size()),
              static_cast<int64_t>(block.PointCount))
        << reader.Error();
    for (uint64_t p = 0; p < block.PointCount; ++p) {
      const float *s = reinterpret_cast<const float *>(records.data() + p * stored);
      const uint8_t *d = points.data() + p * wide;
      // Load is needed because a wide record need not start on a multiple of 8: with 28 bytes per
      // record, record 1 begins at byte 28.
      const double position[3] = {Load<double>(points, p * wide), Load<double>(points, p * wide + 8),
                                  Load<double>(points, p * wide + 16)};
      // The stored float is widened first and the translation is taken off in double precision, so
      // the results must be equal without tolerance. A stored x of 5 with the translation 1000.25
      // gives -995.25.
      ASSERT_EQ(position[0], static_cast<double>(s[0]) - t.X) << "block " << k << " point " << p;
      ASSERT_EQ(position[1], static_cast<double>(s[1]) - t.Y) << "block " << k << " point " << p;
      ASSERT_EQ(position[2], static_cast<double>(s[2]) - t.Z) << "block " << k << " point " << p;
      // The attributes follow the position unchanged, in the D record's places.
      ASSERT_EQ(std::memcmp(d + 24, s + 3, wide - 24), 0) << "block " << k << " point " << p;
      TStoredPoint point;
      std::memcpy(&point, s, stored);
      if (cloudType == TLX_CLOUD_POS_COL) { // R G B sit where I would
        point.R = s[3], point.G = s[4], point.B = s[5], point.I = 0;
      }
      restored.push_back(point);
    }
  }
  for (const TCloudPoint &point : host.Points) expected.push_back(ExpectedStoredPoint(cloudType, point, t));
  // Blocks return the points in another order than the host gave them, so both lists are sorted by
  // their bits first. Together with the size check this also finds a point that was lost or stored
  // twice.
  std::sort(restored.begin(), restored.end(), BitsLess);
  std::sort(expected.begin(), expected.end(), BitsLess);
  ASSERT_EQ(restored.size(), expected.size());
  for (size_t k = 0; k < restored.size(); ++k)
    ASSERT_TRUE(SameBits(restored[k], expected[k])) << Describe(restored[k]) << " vs " << Describe(expected[k]);
}

INSTANTIATE_TEST_SUITE_P(AllCloudTypes, ReaderApiCloudType, ::testing::Values(0, 1, 2, 3));

// ------------------------------------------------------------------ ranges

struct TRangeCase {
  const char *Name;
  // With FromEnd a 3 means PointCount - 3, and 0 means the position just behind the last record.
  uint64_t First; // from the block's end when FromEnd
  bool FromEnd;
  uint64_t Count;
  int64_t BufferRecords; // the buffer's size in records (-1: NULL buffer of 0 bytes)
  int64_t Expected;      // records copied, or -1
  const char *ErrorPart; // in TlxReaderError after a failure
};
void PrintTo(const TRangeCase &aCase, std::ostream *aStream) { *aStream << aCase.Name; }

class ReaderApiRange : public ::testing::TestWithParam<TRangeCase> {
protected:
  // One conversion serves all the cases, which is possible because they only read the file.
  static void SetUpTestSuite() {
    Host = new TTestHost(TLX_CLOUD_POS_INT, TPullMode::Array);
    ConvertSpreadCloud(*Host, 2000, 5);
  }
  static void TearDownTestSuite() { delete Host; }
  static TTestHost *Host;
};
TTestHost *ReaderApiRange::Host = nullptr;

// Both reads cut a range at the block's end and refuse what they cannot copy,
// leaving the buffer past the copied records untouched.
TEST_P(ReaderApiRange, CopiesTheRangeCutAtTheBlockEnd) {
  const TRangeCase &c = GetParam();
  const TReader reader(Host->OutputFile);
  ASSERT_NE(reader.Get(), nullptr) << Api().OpenError();
  const TTlxBlockInfo block = reader.Block(0);
  const std::vector<uint8_t> bytes = ReadWholeFile(Host->OutputFile);
  // RunsPastTheEnd starts at PointCount - 3 and asks for 10 records, so 3 are left to copy.
  const uint64_t first = c.FromEnd ? block.PointCount - c.First : c.First;
  using TRead = int64_t (*)(const TTlxReader *, uint64_t, uint64_t, uint64_t, void *, uint64_t);
  // Both functions share one signature, so each case runs through both; the record size alone sets
  // the buffer's length and the distance between its records.
  const struct {
    TRead Read;
    uint32_t RecordSize;
  } reads[] = {{Api().ReadRecords, 16}, {Api().ReadPointsD, 28}};
  for (const auto &read : reads) {
    SCOPED_TRACE(read.RecordSize == 16 ? "ReadRecords" : "ReadPointsD");
    const uint64_t bufferBytes = c.BufferRecords < 0 ? 0 : c.BufferRecords * read.RecordSize;
    // The 64 extra bytes are not part of the size told to the reader. Their fill of 0xA5 reveals a
    // write beyond the end it was given.
    std::vector<uint8_t> buffer(bufferBytes + 64, 0xA5);
    void *target = c.BufferRecords < 0 ? nullptr : buffer.data();
    const int64_t got = read.Read(reader.Get(), 0, first, c.Count, target, bufferBytes);
    ASSERT_EQ(got, c.Expected) << reader.Error();
    if (got < 0) {
      EXPECT_NE(reader.Error().find(c.ErrorPart), std::string::npos) << reader.Error();
      // A refused read must not copy a first part either: in BufferOneShort five of the six
      // records would fit, yet the buffer has to stay as it was.
      EXPECT_EQ(buffer, std::vector<uint8_t>(bufferBytes + 64, 0xA5));
      continue;
    }
    EXPECT_EQ(reader.Error(), "");
    const uint64_t copied = static_cast<uint64_t>(got) * read.RecordSize;
    // The fill must also survive in the unused part of the declared size: AtTheEnd offers room for
    // four records and receives none.
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + copied, buffer.end()),
              std::vector<uint8_t>(buffer.size() - copied, 0xA5));
    for (int64_t k = 0; k < got; ++k) {
      // Records in the file are 16 bytes apart for both functions. For the wide record the
      // intensity is compared, which follows three doubles at byte 24 in the buffer but three
      // floats at byte 12 in the file.
      const uint64_t source = block.FileOffset + (first + k) * 16;
      if (read.RecordSize == 16)
        ASSERT_EQ(std::memcmp(buffer.data() + k * 16, bytes.data() + source, 16), 0) << "record " << k;
      else
        ASSERT_EQ(Load<float>(buffer, k * 28 + 24), Load<float>(bytes, source + 12)) << "record " << k;
    }
  }
}

// HugeCountIsCut needs the count cut to the block before it is added to the start, multiplied by
// the record size or compared with the buffer, as UINT64_MAX would wrap or never fit. NothingAsked
// shows that a null buffer is accepted when no record is to be copied. BufferOneShort relies on
// block 0 holding at least 6 records; with fewer, the cut would make the request fit.
INSTANTIATE_TEST_SUITE_P(
    Ranges, ReaderApiRange,
    ::testing::Values(TRangeCase{"Middle", 7, false, 5, 5, 5, ""},
                      TRangeCase{"RunsPastTheEnd", 3, true, 10, 10, 3, ""},
                      TRangeCase{"HugeCountIsCut", 2, true, UINT64_MAX, 2, 2, ""},
                      TRangeCase{"AtTheEnd", 0, true, 4, 4, 0, ""},
                      TRangeCase{"NothingAsked", 3, false, 0, -1, 0, ""},
                      TRangeCase{"BufferOneShort", 0, false, 6, 5, -1, "cannot hold 6 records"},
                      TRangeCase{"NoBuffer", 0, false, 1, -1, -1, "no buffer"}),
    [](const auto &aInfo) { return std::string(aInfo.param.Name); });

TEST(ReaderApi, AWholeBlockAndOnePastItsEnd) {
  TTestHost host(TLX_CLOUD_POS, TPullMode::Array);
  ConvertSpreadCloud(host, 500, 9);
  const TReader reader(host.OutputFile);
  ASSERT_NE(reader.Get(), nullptr) << Api().OpenError();
  const TTlxBlockInfo block = reader.Block(0);
  // Has room for one record more than the block, so the result of the first read is set by the
  // block's end and not by the buffer.
  std::vector<TVertexPosS> records(block.PointCount + 1);
  EXPECT_EQ(Api().ReadRecords(reader.Get(), 0, 0, UINT64_MAX, records.data(), records.size() * 12),
            static_cast<int64_t>(block.PointCount));
  // A start equal to PointCount is allowed and copies nothing, as the range case AtTheEnd shows;
  // one further is an error.
  EXPECT_EQ(Api().ReadRecords(reader.Get(), 0, block.PointCount + 1, 1, records.data(), 12), -1);
  EXPECT_NE(reader.Error().find("record " + std::to_string(block.PointCount + 1)), std::string::npos)
      << reader.Error();
  // 1u << 20 is 1048576, more blocks than 500 points can fill when no block is empty.
  EXPECT_EQ(Api().ReadRecords(reader.Get(), 1u << 20, 0, 1, records.data(), 12), -1);
  EXPECT_NE(reader.Error().find("block 1048576"), std::string::npos) << reader.Error();
}

// A file cut short after it was opened: a block that now ends early and one
// that now lies wholly beyond the end both fail, saying how long the file was
// and is, not that it "ended" where the read began.
TEST(ReaderApi, AFileTruncatedWhileOpenFailsSayingItsSizesThenAndNow) {
  TTestHost host(TLX_CLOUD_POS, TPullMode::Array);
  ConvertSpreadCloud(host, 3000, 5);
  const TReader reader(host.OutputFile);
  ASSERT_NE(reader.Get(), nullptr) << Api().OpenError();
  const TTlxFileInfo info = reader.Info();
  ASSERT_GT(info.BlockCount, 1u);
  const TTlxBlockInfo first = reader.Block(0), last = reader.Block(info.BlockCount - 1);
  // Records are 12 bytes here, so the cut leaves exactly the first record of block 0. That block
  // still starts inside the file and ends too early, while the last block begins beyond the new
  // end.
  const uint64_t before = std::filesystem::file_size(host.OutputFile), cut = first.FileOffset + 12;
  std::filesystem::resize_file(host.OutputFile, cut);
  // Large enough for either block, so the -1 below cannot come from a buffer that is too small.
  std::vector<TVertexPosS> records(std::max(first.PointCount, last.PointCount));
  for (uint64_t block : {uint64_t{0}, info.BlockCount - 1}) {
    EXPECT_EQ(Api().ReadRecords(reader.Get(), block, 0, UINT64_MAX, records.data(), records.size() * 12), -1);
    const std::string error = reader.Error();
    EXPECT_NE(error.find(host.OutputFile), std::string::npos) << error;
    EXPECT_NE(error.find("held " + std::to_string(before) + " bytes when opened and is now " + std::to_string(cut) +
                         " bytes"),
              std::string::npos)
        << error;
  }
}

// ------------------------------------------------------------------ damaged files

struct TDamage {
  const char *Name;
  std::function<void(std::vector<uint8_t> &)> Apply;
  const char *ErrorPart;
};
void PrintTo(const TDamage &aCase, std::ostream *aStream) { *aStream << aCase.Name; }

// The table's place depends on how many points were written, so it is read from the bytes. A
// change that overwrites this position must not call TocPos afterwards.
uint64_t TocPos(const std::vector<uint8_t> &aBytes) { return Load<uint64_t>(aBytes, 4193); }
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Each entry changes the bytes of a good file and names a part of the refusal it must cause.
// LastByteMissing and ByteAppended together demand that the file ends exactly where the table
// does. In the table, + 60 skips the first entry and + 8 the SeekPos, so BlockOfNoPoints clears
// the PointCount of block 1. BlocksNotAdjacent moves the same block by 12 bytes, one whole record,
// so the gap cannot be noticed as a broken record.
const TDamage kDamages[] = {
    {"Truncated", [](auto &b) { b.resize(4000); }, "shorter than the file start"},
    {"LastByteMissing", [](auto &b) { b.pop_back(); }, "lies beyond the end of the file"},
    {"ByteAppended", [](auto &b) { b.push_back(0); }, "is not the end of the TOC"},
    {"WrongVersion", [](auto &b) { Store<uint32_t>(b, 0, 11); }, "file version is 11"},
    {"UnknownCloudType", [](auto &b) { b[28] = 4; }, "cloud type is 4"},
    {"Unfinished", [](auto &b) { Store<uint64_t>(b, 4193, 0); }, "unfinished file"},
    {"TocBeyondFile", [](auto &b) { Store<uint64_t>(b, 4193, b.size() + 1); }, "beyond the end of the file"},
    {"HugeEntryCount", [](auto &b) { Store<uint32_t>(b, 4201, 0xFFFFFFFFu); }, "beyond the end of the file"},
    {"FirstBlockMoved", [](auto &b) { Store<uint64_t>(b, TocPos(b), 4329); }, "first block SeekPos is 4329"},
    {"BlockOfNoPoints", [](auto &b) { Store<uint32_t>(b, TocPos(b) + 60 + 8, 0); }, "block 1 PointCount is 0"},
    {"BlocksNotAdjacent", [](auto &b) { Store<uint64_t>(b, TocPos(b) + 60, Load<uint64_t>(b, TocPos(b) + 60) + 12); },
     "blocks not adjacent"},
    {"PointTotalWrong", [](auto &b) { Store<uint64_t>(b, 20, Load<uint64_t>(b, 20) + 1); }, "TotalPointsCount is"},
    {"TranslationNaN", [](auto &b) { Store<double>(b, 77 + 8, kNaN); }, "not finite"},
    {"ExtentInfinite", [](auto &b) { Store<double>(b, 53 + 16, kInfinity); }, "not finite"},
    {"HostCornerOverflows",
     [](auto &b) {
       // Both stored values are finite. Only the corner in the host's frame, 1.7e308 - (-1.7e308),
       // passes the largest double of about 1.8e308 and becomes infinite, so checking the stored
       // fields alone would let this file through.
       Store<double>(b, 77, -1.7e308);
       Store<double>(b, 53, 1.7e308);
     },
     "not finite"},
};

class ReaderApiDamage : public ::testing::TestWithParam<TDamage> {};

// Opening refuses the file naming it and the broken rule, before any point is read.
TEST_P(ReaderApiDamage, OpeningRefusesTheFileNamingTheFault) {
  TTestHost host(TLX_CLOUD_POS, TPullMode::Array);
  ConvertSpreadCloud(host, 800, 21);
  std::vector<uint8_t> bytes = ReadWholeFile(host.OutputFile);
  // Two of the damages change the entry of block 1, 60 bytes into the table; with a single block
  // they would write behind it.
  ASSERT_GT(Load<uint32_t>(bytes, 4201), 1u);
  GetParam().Apply(bytes);
  // The damaged copy gets its own name, because the good file is opened again at the end.
  const std::string damaged = host.OutputFolder() + "/damaged.tlx";
  WriteBytes(damaged, bytes);
  const TReader reader(damaged);
  ASSERT_EQ(reader.Get(), nullptr);
  const std::string error = Api().OpenError();
  EXPECT_NE(error.find(GetParam().ErrorPart), std::string::npos) << error;
  EXPECT_NE(error.find(damaged), std::string::npos) << error;
  // The next open that succeeds clears the reason.
  const TReader good(host.OutputFile);
  ASSERT_NE(good.Get(), nullptr);
  EXPECT_STREQ(Api().OpenError(), "");
}

INSTANTIATE_TEST_SUITE_P(Faults, ReaderApiDamage, ::testing::ValuesIn(kDamages),
                         [](const auto &aInfo) { return std::string(aInfo.param.Name); });

TEST(ReaderApi, PathsThatNameNoTlxFileAreRefused) {
  const TTempDir folder;
  EXPECT_EQ(Api().Open(nullptr), nullptr);
  EXPECT_NE(std::string(Api().OpenError()).find("no file name"), std::string::npos) << Api().OpenError();
  EXPECT_EQ(Api().OpenW(nullptr), nullptr);
  EXPECT_NE(std::string(Api().OpenError()).find("no file name"), std::string::npos) << Api().OpenError();
  // 0xD800 opens a surrogate pair that u'b' cannot complete, so the path is not valid UTF-16 and
  // has no UTF-8 form.
  const std::u16string lonelySurrogate = {u'a', static_cast<char16_t>(0xD800), u'b'};
  EXPECT_EQ(Api().OpenW(Utf16Ptr(lonelySurrogate)), nullptr);
  EXPECT_NE(std::string(Api().OpenError()).find("UTF-16"), std::string::npos) << Api().OpenError();
  // On Linux a folder and /dev/null can both be opened for reading, so waiting for the system to
  // refuse the path would only catch the missing file.
  for (const std::string &path : {folder.File("missing.tlx"), folder.Path(), std::string("/dev/null")}) {
    EXPECT_EQ(Api().Open(path.c_str()), nullptr) << path;
    EXPECT_NE(std::string(Api().OpenError()).find(path), std::string::npos) << Api().OpenError();
  }
}

TEST(ReaderApi, OpensAPathBeyondAsciiGivenInUtf16) {
  TTestHost host(TLX_CLOUD_POS_COL, TPullMode::Array);
  // Holds characters of two, three and four bytes in UTF-8; the last becomes a surrogate pair in
  // UTF-16. The name has to be set before the conversion, which writes to it.
  host.OutputFile = host.OutputFolder() + "/Wolkenkratzer \xc3\xa4\xe2\x82\xac\xf0\x9f\x8c\xb2.tlx";
  ConvertSpreadCloud(host, 300, 4);
  const std::u16string path = ToUtf16(host.OutputFile);
  const TReader reader(Api().OpenW(Utf16Ptr(path)));
  ASSERT_NE(reader.Get(), nullptr) << Api().OpenError();
  EXPECT_EQ(Unpacked(reader.Info().PointCount), 300u);
}

// ------------------------------------------------------------------ the writer's conventions

struct TConventionCase {
  const char *Name;
  std::function<void(std::vector<uint8_t> &)> Apply;
  int64_t Breaches;
  const char *FirstPart;
};
void PrintTo(const TConventionCase &aCase, std::ostream *aStream) { *aStream << aCase.Name; }

// Unlike the damages above, these changes leave the points readable, so Open must accept the file
// and only CheckConventions reports them. AsWritten is the control: a file straight from the
// writer has no breach.
const TConventionCase kConventionCases[] = {
    {"AsWritten", [](auto &) {}, 0, ""},
    {"ReservedAfterTheFileStart", [](auto &b) { b[4300] = 7; }, 1, "byte 4300 is 7"},
    {"ReservedBeforeTheToc", [](auto &b) { b[TocPos(b) - 1] = 1; }, 1, "are not zero"},
    {"MinPointNotZero", [](auto &b) { Store<double>(b, 29 + 8, 0.5); }, 1, "MinPointVaro is"},
    {"TwoBreaches",
     [](auto &b) {
       // One change is in the header and one in the first table entry. Both are counted, and the
       // text has to be about the header's.
       Store<int32_t>(b, 101, 3);
       Store<int32_t>(b, TocPos(b) + 36, 1);
     },
     2, "ToCEntryCount is 3"},
};

class ReaderApiConventions : public ::testing::TestWithParam<TConventionCase> {};

// The file still opens; the check counts the breaches and names the first.
TEST_P(ReaderApiConventions, CountsTheBreachesAndNamesTheFirst) {
  TTestHost host(TLX_CLOUD_POS_INT, TPullMode::Array);
  ConvertSpreadCloud(host, 600, 31);
  std::vector<uint8_t> bytes = ReadWholeFile(host.OutputFile);
  GetParam().Apply(bytes);
  const std::string changed = host.OutputFolder() + "/changed.tlx";
  WriteBytes(changed, bytes);
  const TReader reader(changed);
  ASSERT_NE(reader.Get(), nullptr) << Api().OpenError();
  char text[512];
  // With the fill a missing terminator or an untouched buffer shows, above all for AsWritten,
  // where the function itself must write the empty text.
  std::memset(text, 'x', sizeof(text));
  EXPECT_EQ(Api().CheckConventions(reader.Get(), text, sizeof(text)), GetParam().Breaches) << reader.Error();
  EXPECT_NE(std::string(text).find(GetParam().FirstPart), std::string::npos) << text;
  // An empty FirstPart is found in any text, so the check above says nothing for AsWritten. This
  // one asks for an empty text exactly when there is no breach.
  EXPECT_EQ(GetParam().Breaches == 0, text[0] == '\0') << text;
  // A short place gets the start of the sentence, still terminated; none is allowed with 0 bytes.
  char shortText[6];
  // Six bytes hold five characters and the terminator, and the count must not depend on how much
  // of the text fits.
  EXPECT_EQ(Api().CheckConventions(reader.Get(), shortText, sizeof(shortText)), GetParam().Breaches);
  EXPECT_EQ(std::string(shortText), std::string(text).substr(0, 5));
  EXPECT_EQ(Api().CheckConventions(reader.Get(), nullptr, 0), GetParam().Breaches);
  // A null place is refused as soon as a size is claimed for it.
  EXPECT_EQ(Api().CheckConventions(reader.Get(), nullptr, 1), -1);
}

INSTANTIATE_TEST_SUITE_P(Files, ReaderApiConventions, ::testing::ValuesIn(kConventionCases),
                         [](const auto &aInfo) { return std::string(aInfo.param.Name); });

TEST(ReaderApi, TheStoredBoxIsTheHeadersOwn) {
  TTestHost host(TLX_CLOUD_POS, TPullMode::Array);
  ConvertSpreadCloud(host, 200, 12);
  const std::vector<uint8_t> bytes = ReadWholeFile(host.OutputFile);
  const TReader reader(host.OutputFile);
  ASSERT_NE(reader.Get(), nullptr);
  // The low corner in the file is zero, so low starts at 1 to show that the call really wrote it.
  TVertexPosD low{1, 1, 1}, high{};
  ASSERT_EQ(Api().GetStoredBox(reader.Get(), &low, &high), 0);
  EXPECT_EQ(std::memcmp(&low, bytes.data() + 29, 24), 0);
  EXPECT_EQ(std::memcmp(&high, bytes.data() + 53, 24), 0);
  // This box stays in the file's frame, whereas GetInfo takes the translation off: -990.25 +
  // 1000.25 gives 10.
  EXPECT_EQ(Unpacked(high.X), host.MaxCorner.X + host.Translation().X);
  EXPECT_EQ(Api().GetStoredBox(reader.Get(), nullptr, &high), -1);
  EXPECT_EQ(Api().GetStoredBox(nullptr, &low, &high), -1);
}

// ------------------------------------------------------------------ handles and threads

TEST(ReaderApi, EveryFunctionFailsSafelyOnANullHandle) {
  TTlxFileInfo info{};
  TTlxBlockInfo block{};
  uint8_t buffer[64] = {};
  // Returns nothing to check; the test passes this line by coming back from it.
  Api().Close(nullptr);
  EXPECT_EQ(Api().GetInfo(nullptr, &info), -1);
  EXPECT_EQ(Api().GetBlock(nullptr, 0, &block), -1);
  EXPECT_EQ(Api().ReadRecords(nullptr, 0, 0, 1, buffer, sizeof(buffer)), -1);
  EXPECT_EQ(Api().ReadPointsD(nullptr, 0, 0, 1, buffer, sizeof(buffer)), -1);
  // Even without a handle Error must return a real text, as a std::string cannot be built from a
  // null pointer.
  EXPECT_NE(std::string(Api().Error(nullptr)).find("NULL"), std::string::npos);
}

TEST(ReaderApi, NullOutputPlacesAreRefused) {
  TTestHost host(TLX_CLOUD_POS, TPullMode::Array);
  ConvertSpreadCloud(host, 100, 2);
  const TReader reader(host.OutputFile);
  ASSERT_NE(reader.Get(), nullptr);
  EXPECT_EQ(Api().GetInfo(reader.Get(), nullptr), -1);
  EXPECT_NE(reader.Error().find("NULL"), std::string::npos) << reader.Error();
  EXPECT_EQ(Api().GetBlock(reader.Get(), 0, nullptr), -1);
  EXPECT_NE(reader.Error().find("NULL"), std::string::npos) << reader.Error();
}

// Each thread sees the reason of its own calls only.
TEST(ReaderApi, ErrorTextsBelongToTheThreadThatFailed) {
  TTestHost host(TLX_CLOUD_POS, TPullMode::Array);
  ConvertSpreadCloud(host, 100, 2);
  const TReader reader(host.OutputFile);
  ASSERT_NE(reader.Get(), nullptr);
  TVertexPosS record{};
  // Fails on purpose before the other thread starts, so that this thread has a text the other must
  // not see. 100 points cannot fill 1000 blocks, so block 999 does not exist.
  ASSERT_EQ(Api().ReadRecords(reader.Get(), 999, 0, 1, &record, sizeof(record)), -1);
  ASSERT_NE(reader.Error(), "");
  // The texts are copied out of the thread, because one that belongs to a thread need not outlive
  // it.
  std::string otherReader, otherOpen;
  std::thread other([&] {
    // Asked before this thread has made any failing call, so it must be empty although the handle
    // is the one that failed in the main thread.
    otherReader = Api().Error(reader.Get());
    EXPECT_EQ(Api().Open("no such file.tlx"), nullptr);
    otherOpen = Api().OpenError();
  });
  other.join();
  EXPECT_EQ(otherReader, "");
  EXPECT_NE(otherOpen, "");
  EXPECT_NE(reader.Error().find("block 999"), std::string::npos); // still this thread's own
  // The last open of this thread succeeded, and the failed open in the other thread must not have
  // changed that.
  EXPECT_STREQ(Api().OpenError(), "");
}

// Several threads read all blocks through one handle at once (run under
// ThreadSanitizer by scripts/check-sanitizers.sh) and each gets the file's bytes.
TEST(ReaderApi, ThreadsShareOneHandle) {
  TTestHost host(TLX_CLOUD_POS_INT_COL, TPullMode::Array);
  ConvertSpreadCloud(host, 20000, 8);
  const std::vector<uint8_t> bytes = ReadWholeFile(host.OutputFile);
  const TReader reader(host.OutputFile);
  ASSERT_NE(reader.Get(), nullptr);
  const uint64_t blocks = reader.Info().BlockCount;
  constexpr int kThreads = 6;
  // Threads only count their failures, so one mismatch does not stop the others, and the sum is
  // judged once after all have been joined.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread has its own buffers; the handle and the byte copy are shared, and the copy is
      // only read.
      std::vector<uint8_t> records, points;
      for (uint64_t pass = 0; pass < blocks; ++pass) {
        // With 4 blocks thread 1 takes 1, 2, 3, 0: every thread still reads all the blocks, but
        // different ones at the same time.
        const uint64_t k = (pass + t) % blocks; // threads start on different blocks
        TTlxBlockInfo block{};
        if (Api().GetBlock(reader.Get(), k, &block) != 0) {
          ++mismatches;
          continue;
        }
        // This cloud type stores seven floats, 28 bytes; with the position as doubles a record
        // takes 40.
        records.resize(block.PointCount * 28);
        points.resize(block.PointCount * 40);
        const bool read =
            Api().ReadRecords(reader.Get(), k, 0, block.PointCount, records.data(), records.size()) ==
                static_cast<int64_t>(block.PointCount) &&
            Api().ReadPointsD(reader.Get(), k, 0, block.PointCount, points.data(), points.size()) ==
                static_cast<int64_t>(block.PointCount);
        // The comparison runs only after both reads returned the full count, so a short read
        // counts as one mismatch and its leftover buffer is not looked at.
        if (!read || !std::equal(records.begin(), records.end(), bytes.begin() + block.FileOffset)) ++mismatches;
      }
    });
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

} // namespace
} // namespace tlxtest
