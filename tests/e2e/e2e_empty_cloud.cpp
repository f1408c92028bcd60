// A job in which no point is kept still finishes: the file has no block, its
// table of contents starts at 4451 and is empty, and the reader accepts it.
#include <gtest/gtest.h>

#include <tuple>

#include "TestHost.h"
#include "TlxFileReader.h"

namespace tlxtest {
namespace {

// Both kinds must end in the same empty file: either the host offers no point at all, or it offers
// points that intake drops one and all.
enum class TEmptyKind { NoPoints,
                        AllNull };

using TEmptyCase = std::tuple<uint8_t, TPullMode, TEmptyKind>;

// GoogleTest accepts only letters, digits and underscores here and needs each name to be unique,
// so all three parameters go in, as in "AllNull_CloudType2_" plus the mode's name.
std::string EmptyCaseName(const ::testing::TestParamInfo<TEmptyCase> &aInfo) {
  const auto [cloudType, mode, kind] = aInfo.param;
  return std::string(kind == TEmptyKind::NoPoints ? "NoPoints" : "AllNull") + "_CloudType" +
         std::to_string(cloudType) + "_" + PullModeName(mode);
}

class EmptyCloud : public ::testing::TestWithParam<TEmptyCase> {
protected:
  void SetUp() override {
    const auto [cloudType, mode, kind] = GetParam();
    FHost = std::make_unique<TTestHost>(cloudType, mode);
    FHost->MinCorner = {-1.0, -1.0, -1.0};
    FHost->MaxCorner = {1.0, 1.0, 1.0};
    // The origin lies inside the declared box, so these points are not dropped for being outside
    // it, and their nonzero other values do not save them.
    if (kind == TEmptyKind::AllNull) FHost->Points.assign(100, TCloudPoint{0.0, 0.0, 0.0, 0.5f, 1.0f, 2.0f, 3.0f});
    // A fatal failure here makes GoogleTest skip the test body, so the tests only read the results
    // of a completed run.
    ASSERT_TRUE(FHost->RunJob());
  }

  bool HasPoints() const { return std::get<2>(GetParam()) == TEmptyKind::AllNull; }

  std::unique_ptr<TTestHost> FHost;
};

TEST_P(EmptyCloud, SendsEveryPhaseAndEightQuestionsForEightEmptyBoxes) {
  std::vector<uint8_t> expected = {0, 1};
  // All 100 points come in one batch, hence one question and one progress code; without points the
  // host isn't even asked for a batch.
  if (HasPoints()) expected.insert(expected.end(), {2, 3});
  // Each first-level box still asks once whether to cancel, but no code 6 follows because no block
  // is written.
  expected.insert(expected.end(), {4, 5, 9, 9, 9, 9, 9, 9, 9, 9, 7, 8});
  EXPECT_EQ(CodesText(FHost->Codes()), CodesText(expected));
  if (!HasPoints()) {
    EXPECT_EQ(FHost->ArrayRequestCount(), 0u);
    EXPECT_TRUE(FHost->RequestedIndexes().empty());
  }
}

TEST_P(EmptyCloud, WritesTheFileStartAndAnEmptyTableOfContents) {
  EXPECT_EQ(FileSizeOf(FHost->OutputFile), 4451u);
  const tlx::TTlxFileReader reader = tlx::TTlxFileReader::Open(FHost->OutputFile);
  // The table's position equals the file size, so nothing follows it.
  EXPECT_EQ(Unpacked(reader.TocInfo().SeekPos), 4451u);
  EXPECT_EQ(Unpacked(reader.TocInfo().EntryCount), 0u);
  EXPECT_EQ(Unpacked(reader.Header().TotalPointsCount), 0u);
  const TFileCheck check = CheckConvertedFile(*FHost);
  EXPECT_EQ(check.Problems, std::vector<std::string>{});
  // Buffer files must be gone by the time the final code arrives, not just after
  // de-initialisation.
  EXPECT_EQ(FHost->BufferFilesAtFinalCode(), std::vector<std::string>{});
  EXPECT_EQ(FolderListing(FHost->TempFolder), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(AllCloudTypes, EmptyCloud,
                         ::testing::Combine(::testing::Values<uint8_t>(0, 1, 2, 3),
                                            ::testing::Values(TPullMode::Array, TPullMode::SinglePoints),
                                            ::testing::Values(TEmptyKind::NoPoints, TEmptyKind::AllNull)),
                         EmptyCaseName);

} // namespace
} // namespace tlxtest
