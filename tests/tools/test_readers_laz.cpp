// The LAZ reader on the real files beside the project: every decoded record is
// byte for byte the record of the uncompressed partner, with one thread or many.
#include "LasRecords.h"
#include "test_readers_support.h"

#include <gtest/gtest.h>

namespace readertest {
namespace {

using tlxtool::TLasRecordFile;

std::vector<uint8_t> AllRecords(TLasRecordFile &aFile, std::size_t aBatch) {
  std::vector<uint8_t> records;
  const uint8_t *batch = nullptr;
  for (std::size_t got; (got = aFile.Records().Next(batch, aBatch)) > 0;)
    records.insert(records.end(), batch, batch + got * aFile.RecordLength());
  return records;
}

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
};

TEST(LazReader, RecordsEqualTheUncompressedPartner) {
  for (const TPair &pair : kPairs) {
    SCOPED_TRACE(pair.Compressed);
    const std::string compressed = SharedFile(pair.Compressed), plain = SharedFile(pair.Plain);
    if (compressed.empty() || !tlxtest::PathExists(compressed) || !tlxtest::PathExists(plain))
      GTEST_SKIP() << "../shared/data is absent";
    TLasRecordFile expected(plain);
    const auto expectedRecords = AllRecords(expected, 1000);
    ASSERT_EQ(expectedRecords.size(), expected.PointCount() * expected.RecordLength());
    for (unsigned threads : {1u, 4u}) {
      for (std::size_t batch : {std::size_t{1}, std::size_t{777}, std::size_t{100000}}) {
        TLasRecordFile decoded(compressed, threads);
        ASSERT_TRUE(decoded.Compressed());
        EXPECT_EQ(decoded.PointCount(), expected.PointCount());
        ASSERT_EQ(decoded.RecordLength(), expected.RecordLength());
        const auto records = AllRecords(decoded, batch);
        ASSERT_EQ(records.size(), expectedRecords.size()) << threads << " threads, batch " << batch;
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

} // namespace
} // namespace readertest
