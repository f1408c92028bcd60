// A host converts a small cloud of every cloud type in both pull modes and checks
// what it was told (codes, values, threads) and what it got (the Tlx file).
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "TestHost.h"
#include "TlxFileReader.h"

namespace tlxtest {
namespace {

using TJobKind = std::tuple<uint8_t, TPullMode>;

// Builds the readable suffix of a test instance from both parameters, starting for example with
// "CloudType2_" and ending with the name of the pull mode.
std::string JobKindName(const ::testing::TestParamInfo<TJobKind> &aInfo) {
  return "CloudType" + std::to_string(std::get<0>(aInfo.param)) + "_" + PullModeName(std::get<1>(aInfo.param));
}

constexpr uint64_t kTotal = 1000;

// 1000 points in a box away from the origin, pulled as arrays of 400, 400 and
// 200 points or one by one.
class CompletedJob : public ::testing::TestWithParam<TJobKind> {
protected:
  // Runs a complete conversion before each test body, so the tests only inspect a finished job and
  // share no state. A failed ASSERT here makes GoogleTest skip the body, which may therefore rely
  // on a finished run.
  void SetUp() override {
    const auto [cloudType, mode] = GetParam();
    FHost = std::make_unique<TTestHost>(cloudType, mode);
    FHost->MinCorner = {-120.25, 40.5, -3.0};
    FHost->MaxCorner = {-20.25, 90.5, 7.0};
    // The seed depends on the cloud type alone, so both pull modes of one type convert the same
    // points.
    FHost->Points = UniformPoints(kTotal, FHost->MinCorner, FHost->MaxCorner, 7 + cloudType);
    // The sizes must add up to kTotal; the tests below expect three array requests and progress
    // after 400, 800 and 1000 points.
    FHost->BatchSizes = {400, 400, 200};
    ASSERT_TRUE(FHost->RunJob());
  }

  bool IsArrayMode() const { return std::get<1>(GetParam()) == TPullMode::Array; }

  std::unique_ptr<TTestHost> FHost;
};

TEST_P(CompletedJob, SendsTheCodesOfACompletedJobInOrder) {
  const TCompletedSequence sequence = ParseCompletedSequence(FHost->Codes());
  ASSERT_EQ(sequence.Problem, "");
  // Pulling single points counts as one batch, however many points are requested.
  EXPECT_EQ(sequence.Batches, IsArrayMode() ? 3u : 1u);
  // Eight first-level boxes of at most 1000 points: none is divided, each is
  // asked about once and written as one block (all are filled).
  EXPECT_EQ(sequence.BlocksPerNine, std::vector<size_t>(8, 1));
  EXPECT_EQ(FHost->FinalCodeCount(), 1u);
}

// The values are compared exactly, so the expectation repeats the same arithmetic: divide as
// double, then narrow to float. After the first array that is 400.0 / 1000.0, narrowed to 0.4f.
TEST_P(CompletedJob, ReportsIntakeProgressAsFloat32OfTheDoubleQuotient) {
  std::vector<float> expected;
  if (IsArrayMode()) {
    for (double processed : {400.0, 800.0, 1000.0}) expected.push_back(static_cast<float>(processed / 1000.0));
  } else {
    expected.push_back(1.0f);
  }
  EXPECT_EQ(FHost->ValuesOf(TLX_CODE_INTAKE_PROGRESS), expected);
}

TEST_P(CompletedJob, ReportsBlockProgressAndPhaseEnds) {
  const tlx::TTlxFileReader reader = tlx::TTlxFileReader::Open(FHost->OutputFile);
  std::vector<float> expected;
  uint64_t written = 0;
  // The running sum follows the table of contents, so the test also requires blocks to be reported
  // in the order of their entries. Entries of 120 and 130 points, for example, would give 0.12 and
  // then 0.25.
  for (const TTlxTocEntry &entry : reader.Toc()) {
    written += entry.PointCount;
    expected.push_back(static_cast<float>(static_cast<double>(written) / static_cast<double>(kTotal)));
  }
  EXPECT_EQ(FHost->ValuesOf(TLX_CODE_BLOCK_WRITTEN), expected);
  ASSERT_FALSE(expected.empty());
  // The last sum must reach kTotal, and 1000 / 1000 is exactly 1, so no tolerance is needed.
  EXPECT_EQ(expected.back(), 1.0f);
  for (uint8_t code : {TLX_CODE_INTAKE_FINISHED, TLX_CODE_WRITE_FINISHED})
    EXPECT_EQ(FHost->ValuesOf(code), std::vector<float>{1.0f}) << "code " << int(code);
  for (uint8_t code : {TLX_CODE_JOB_STARTED, TLX_CODE_INTAKE_STARTED, TLX_CODE_WRITE_STARTED, TLX_CODE_FINISHED})
    EXPECT_EQ(FHost->ValuesOf(code), std::vector<float>{0.0f}) << "code " << int(code);
  // The number of these questions is not checked here, only that each carries the value 0.
  for (uint8_t code : {TLX_CODE_ASK_NEXT_BATCH, TLX_CODE_ASK_CANCEL})
    for (float value : FHost->ValuesOf(code)) EXPECT_EQ(value, 0.0f) << "code " << int(code);
}

// The set folds equal thread ids together, so a size of 1 proves that all callbacks shared one
// thread.
TEST_P(CompletedJob, MakesEveryCallbackOnOneThreadOtherThanTheCallers) {
  std::set<std::thread::id> threads;
  for (const TCallbackEvent &event : FHost->Events()) threads.insert(event.Thread);
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), FHost->CallerThread());
}

// Comparing with the full list 0 to 999 catches a skipped, repeated or reordered index at once.
// Each mode must also leave the other mode's callback unused.
TEST_P(CompletedJob, PullsEveryPointOnceInOrder) {
  if (IsArrayMode()) {
    EXPECT_EQ(FHost->ArrayRequestCount(), 3u);
    EXPECT_TRUE(FHost->RequestedIndexes().empty());
  } else {
    std::vector<uint64_t> all(kTotal);
    for (uint64_t k = 0; k < kTotal; ++k) all[k] = k;
    EXPECT_EQ(FHost->RequestedIndexes(), all);
    EXPECT_EQ(FHost->ArrayRequestCount(), 0u);
  }
}

// Looks at two moments: the buffer files must already be gone when the final code arrives, and
// both folders are listed again after the job has returned.
TEST_P(CompletedJob, LeavesTheFileAndNoTemporaryFile) {
  EXPECT_TRUE(FHost->OutputExistedAtFinalCode());
  EXPECT_EQ(FHost->BufferFilesAtFinalCode(), std::vector<std::string>{});
  EXPECT_EQ(FolderListing(FHost->TempFolder), std::vector<std::string>{});
  EXPECT_EQ(FolderListing(FHost->OutputFolder()), std::vector<std::string>{"cloud.tlx"});
}

TEST_P(CompletedJob, StoresEveryPointOnceInTheBoxOfItsBlock) {
  const TFileCheck check = CheckConvertedFile(*FHost);
  EXPECT_EQ(check.Problems, std::vector<std::string>{});
  // The header total, the eight table entries and the number of placements are checked separately,
  // so an empty problem list alone is not enough to pass.
  EXPECT_EQ(Unpacked(check.Header.TotalPointsCount), kTotal);
  EXPECT_EQ(check.Toc.size(), 8u);
  EXPECT_EQ(check.Placements.size(), kTotal);
}

// Four cloud types times two pull modes run every test above eight times, each with its own
// conversion.
INSTANTIATE_TEST_SUITE_P(AllCloudTypes, CompletedJob,
                         ::testing::Combine(::testing::Values<uint8_t>(0, 1, 2, 3),
                                            ::testing::Values(TPullMode::Array, TPullMode::SinglePoints)),
                         JobKindName);

} // namespace
} // namespace tlxtest
