// The LAZ reader on the real files beside the project: every decoded record is
// byte for byte the record of the uncompressed partner, with one thread or many.
#include "LasRecords.h"
#include "LazFixture.h"
#include "LazPerfOracle.h"
#include "test_readers_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace readertest {
namespace {

using laztest::AllRecords;
using tlxtool::TLasRecordFile;

// Returns an empty string when the shared data directory is unknown, so callers must test for that
// before asking whether the path exists.
std::string SharedFile(const char *aName) {
  const std::string dir = tlxtest::SharedDataDir();
  return dir.empty() ? "" : dir + "/" + aName;
}

struct TPair {
  const char *Compressed;
  const char *Plain;
};

// The pairs whose items the reader decodes.
const TPair kPairs[] = {
    {"simple.laz", "simple.las"},
    {"extra.laz", "extrabytes.las"},
    {"1_4_w_evlr.laz", "1_4_w_evlr.las"},
};

TEST(LazReader, RecordsEqualTheUncompressedPartner) {
  for (const TPair &pair : kPairs) {
    SCOPED_TRACE(pair.Compressed);
    const std::string compressed = SharedFile(pair.Compressed), plain = SharedFile(pair.Plain);
    // The skip returns from the whole test, so one absent file also leaves out the pairs after it.
    if (compressed.empty() || !tlxtest::PathExists(compressed) || !tlxtest::PathExists(plain))
      GTEST_SKIP() << "../shared/data is absent";
    TLasRecordFile expected(plain);
    const auto expectedRecords = AllRecords(expected, 1000);
    // Guards the reference itself: were the partner read short, the comparisons below would cover
    // only part of the file.
    ASSERT_EQ(expectedRecords.size(), expected.PointCount() * expected.RecordLength());
    for (unsigned threads : {1u, 4u}) {
      // The batch size must not change the result. For 1065 records, 1 asks for them singly, 777
      // leaves a remainder of 288, and 100000 exceeds the whole file.
      for (std::size_t batch : {std::size_t{1}, std::size_t{777}, std::size_t{100000}}) {
        TLasRecordFile decoded(compressed, threads);
        ASSERT_TRUE(decoded.Compressed());
        EXPECT_EQ(decoded.PointCount(), expected.PointCount());
        ASSERT_EQ(decoded.RecordLength(), expected.RecordLength());
        const auto records = AllRecords(decoded, batch);
        // Must hold before the loop, which indexes both vectors with the same i.
        ASSERT_EQ(records.size(), expectedRecords.size()) << threads << " threads, batch " << batch;
        // Comparing byte by byte lets a failure name its place: with records of 34 bytes, i = 70
        // is record 2, byte 2.
        for (std::size_t i = 0; i < records.size(); ++i)
          ASSERT_EQ(records[i], expectedRecords[i]) << "record " << i / decoded.RecordLength() << ", byte "
                                                    << i % decoded.RecordLength() << ", " << threads << " threads";
        // A second pass gives the same records.
        decoded.Records().Rewind();
        EXPECT_EQ(AllRecords(decoded, batch), expectedRecords);
      }
    }
  }
}

// What our reader refuses as not implemented (rather than as damaged).
bool IsUnsupportedItem(const std::string &aMessage) { return aMessage.find("is not supported") != std::string::npos; }

TEST(LazReader, EveryLazFileDecodesAsLazPerfDecodesIt) {
  const std::string dir = tlxtest::SharedDataDir();
  if (dir.empty() || !tlxtest::PathExists(dir))
    GTEST_SKIP() << "../shared/data is absent";
  const std::string oracle = laztest::LazPerfFolder(TLX_LAZPERF_DIR);
  if (oracle.empty())
    GTEST_SKIP() << "laz-perf cannot be installed (no node, npm or registry)";
  tlxtest::TTempDir temp;
  std::vector<std::string> files;
  for (const auto &entry : std::filesystem::directory_iterator(dir))
    if (entry.path().extension() == ".laz")
      files.push_back(entry.path().string());
  // Directory iteration has no specified order; sorting keeps the order of the runs stable.
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  std::size_t compared = 0;
  for (const std::string &file : files) {
    SCOPED_TRACE(file);
    std::vector<uint8_t> ours;
    // Declared outside the try block because the mismatch message needs it after the reader is
    // gone.
    uint16_t recordLength = 0;
    try {
      TLasRecordFile decoded(file);
      recordLength = decoded.RecordLength();
      ours = AllRecords(decoded, 5000);
      EXPECT_EQ(ours.size(), decoded.PointCount() * recordLength);
    } catch (const tlxtool::TInputError &error) {
      // Just a refusal as unsupported moves on to the next file; any other input error ends the
      // test.
      ASSERT_TRUE(IsUnsupportedItem(error.what())) << error.what();
      std::cout << "not compared (items not implemented): " << error.what() << "\n";
      continue;
    }
    const auto theirs = laztest::LazPerfRecords(oracle, TLX_LAZPERF_SCRIPT, file, temp.File("records.bin"));
    ASSERT_TRUE(theirs.has_value()) << "laz-perf failed";
    // std::mismatch takes no end for the second range, so unequal sizes could make it read past
    // theirs.
    ASSERT_EQ(ours.size(), theirs->size());
    const auto mismatch = std::mismatch(ours.begin(), ours.end(), theirs->begin());
    EXPECT_TRUE(mismatch.first == ours.end())
        << "first difference in record " << (mismatch.first - ours.begin()) / recordLength;
    ++compared;
  }
  // Refused files are not counted, so a reader that refused everything would fail here instead of
  // passing with nothing compared.
  EXPECT_GE(compared, 3u) << "simple.laz, extra.laz and lone-star.laz at least";
}

} // namespace
} // namespace readertest
