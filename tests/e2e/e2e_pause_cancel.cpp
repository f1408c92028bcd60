// The host pauses and cancels a job through codes 2 and 9: in intake only the
// byte 1 answered to code 9 cancels, in the write phase any non-zero byte does.
// A cancelled job ends with code 10 and leaves no file behind.
#include <gtest/gtest.h>

#include "TestHost.h"

namespace tlxtest {
namespace {

// Runs whole conversion jobs with scripted host answers and compares the codes the host recorded,
// in their order, with the sequence those answers must lead to. SetAnswers has to come before
// RunJob, and the recorded codes and the folders are judged afterwards. The shared cloud has 1000
// points in batches of 400, 400 and 200, so array mode goes through three batches. A paused job
// must still give a complete file, while a cancelled one must end with code 10 and empty folders.
void GiveCloud(TTestHost &aHost, uint64_t aSeed) {
  aHost.MinCorner = {-50.0, -50.0, 0.0};
  aHost.MaxCorner = {50.0, 50.0, 20.0};
  aHost.Points = UniformPoints(1000, aHost.MinCorner, aHost.MaxCorner, aSeed);
  aHost.BatchSizes = {400, 400, 200};
}

// Looks at two moments: what the host saw on disk when the final code arrived, and the folders
// after the job. Files removed only after code 10 would pass the second look but fail the first.
void ExpectNothingLeft(const TTestHost &aHost) {
  EXPECT_FALSE(aHost.OutputExistedAtFinalCode()) << "the Tlx file still existed at code 10";
  EXPECT_EQ(aHost.BufferFilesAtFinalCode(), std::vector<std::string>{});
  EXPECT_EQ(FolderListing(aHost.TempFolder), std::vector<std::string>{});
  EXPECT_EQ(FolderListing(aHost.OutputFolder()), std::vector<std::string>{});
}

// ------------------------------------------------------------------ pausing

struct TPauseCase {
  const char *Name;
  uint8_t CancelAnswer; // the answer to every code 9 of intake
  TPullMode Mode;
};
void PrintTo(const TPauseCase &aCase, std::ostream *aStream) { *aStream << aCase.Name; }

class IntakePause : public ::testing::TestWithParam<TPauseCase> {};

// Three times code 2 is answered false and code 9 with a byte other than 1:
// each time code 2 is asked again, and no point is lost.
TEST_P(IntakePause, AsksAgainAndLosesNothing) {
  TTestHost host(3, GetParam().Mode);
  GiveCloud(host, 21);
  host.SetAnswers(TLX_CODE_ASK_NEXT_BATCH, {0, 0, 0});
  // Exactly three answers, all used up in intake. The write phase asks code 9 too, and there a
  // left-over 2 or 255 would cancel the job.
  host.SetAnswers(TLX_CODE_ASK_CANCEL, std::vector<uint8_t>(3, GetParam().CancelAnswer));
  ASSERT_TRUE(host.RunJob());

  const std::vector<uint8_t> codes = host.Codes();
  const std::vector<uint8_t> pausedStart = {0, 1, 2, 9, 2, 9, 2, 9, 2, 3};
  // Must hold before the next check, which builds a range of this length from codes.
  ASSERT_GE(codes.size(), pausedStart.size());
  EXPECT_EQ(std::vector<uint8_t>(codes.begin(), codes.begin() + pausedStart.size()), pausedStart)
      << CodesText(codes);
  std::vector<uint8_t> afterPauses = {0, 1};
  // Index 8 is the code 2 that is finally granted: two opening codes and three pairs 2, 9 come
  // before it. Without those pairs the rest must read like a job that was never paused.
  afterPauses.insert(afterPauses.end(), codes.begin() + 8, codes.end());
  EXPECT_EQ(ParseCompletedSequence(afterPauses).Problem, "");
  EXPECT_EQ(codes.back(), TLX_CODE_FINISHED);
  const TFileCheck check = CheckConvertedFile(host);
  EXPECT_EQ(check.Problems, std::vector<std::string>{});
  EXPECT_EQ(Unpacked(check.Header.TotalPointsCount), 1000u);
}

// 2 and 255 are non-zero without being 1, so an intake that took any non-zero byte as a yes would
// cancel here.
INSTANTIATE_TEST_SUITE_P(NotOne, IntakePause,
                         ::testing::Values(TPauseCase{"False_Array", 0, TPullMode::Array},
                                           TPauseCase{"False_SinglePoints", 0, TPullMode::SinglePoints},
                                           TPauseCase{"Two_Array", 2, TPullMode::Array},
                                           TPauseCase{"Two_SinglePoints", 2, TPullMode::SinglePoints},
                                           TPauseCase{"AllBits_Array", 255, TPullMode::Array}),
                         [](const auto &aInfo) { return std::string(aInfo.param.Name); });

// --------------------------------------------------------- intake cancelling

struct TIntakeCancelCase {
  const char *Name;
  uint8_t CloudType;
  TPullMode Mode;
  // One answer for each code 2. The closing 0 is what makes intake ask code 9, which is then
  // answered 1.
  std::vector<uint8_t> NextBatchAnswers;
  std::vector<uint8_t> ExpectedCodes;
};
void PrintTo(const TIntakeCancelCase &aCase, std::ostream *aStream) { *aStream << aCase.Name; }

class IntakeCancel : public ::testing::TestWithParam<TIntakeCancelCase> {};

TEST_P(IntakeCancel, EndsWithCodeTenAndRemovesEveryFile) {
  const TIntakeCancelCase &param = GetParam();
  TTestHost host(param.CloudType, param.Mode);
  GiveCloud(host, 22);
  host.SetAnswers(TLX_CODE_ASK_NEXT_BATCH, param.NextBatchAnswers);
  host.SetAnswers(TLX_CODE_ASK_CANCEL, {1});
  ASSERT_TRUE(host.RunJob());

  EXPECT_EQ(CodesText(host.Codes()), CodesText(param.ExpectedCodes));
  EXPECT_EQ(host.FinalCodeCount(), 1u);
  ExpectNothingLeft(host);
}

// With the answers 1, 0 the first code 2 is followed by 3 and the second by 9, whose answer 1
// brings 10.
INSTANTIATE_TEST_SUITE_P(
    CancelOnOne, IntakeCancel,
    ::testing::Values(TIntakeCancelCase{"BeforeAnyBatch_Array", 0, TPullMode::Array, {0}, {0, 1, 2, 9, 10}},
                      TIntakeCancelCase{"AfterOneBatch_Array", 1, TPullMode::Array, {1, 0}, {0, 1, 2, 3, 2, 9, 10}},
                      TIntakeCancelCase{"AfterTwoBatches_Array", 2, TPullMode::Array, {1, 1, 0}, {0, 1, 2, 3, 2, 3, 2, 9, 10}},
                      TIntakeCancelCase{"BeforeAnyBatch_SinglePoints", 3, TPullMode::SinglePoints, {0}, {0, 1, 2, 9, 10}}),
    [](const auto &aInfo) { return std::string(aInfo.param.Name); });

// ---------------------------------------------------- write-phase cancelling

struct TWriteCancelCase {
  const char *Name;
  uint8_t CloudType;
  TPullMode Mode;
  // The last answer cancels; those before it must be 0, as any other byte would end the job
  // earlier.
  std::vector<uint8_t> CancelAnswers; // answers to the write phase's codes 9
};
void PrintTo(const TWriteCancelCase &aCase, std::ostream *aStream) { *aStream << aCase.Name; }

class WritePhaseCancel : public ::testing::TestWithParam<TWriteCancelCase> {};

TEST_P(WritePhaseCancel, EndsWithCodeTenAndRemovesEveryFile) {
  const TWriteCancelCase &param = GetParam();
  TTestHost host(param.CloudType, param.Mode);
  GiveCloud(host, 23);
  // No code 2 is refused here, so intake never asks code 9 and the first answer is still unused
  // when the write phase begins.
  host.SetAnswers(TLX_CODE_ASK_CANCEL, param.CancelAnswers);
  ASSERT_TRUE(host.RunJob());

  // Each first-level box of this cloud is written as one block, so every code 9
  // answered 0 is followed by one code 6.
  std::vector<uint8_t> expected = {0, 1};
  // A single-point batch holds 1,250,000 indexes, so all 1000 points fit into one.
  const size_t batches = param.Mode == TPullMode::Array ? 3 : 1;
  for (size_t k = 0; k < batches; ++k) expected.insert(expected.end(), {2, 3});
  expected.insert(expected.end(), {4, 5});
  // The answers 0, 0, 0, 2 give three pairs 9, 6 and then the closing 9, 10.
  for (size_t k = 0; k + 1 < param.CancelAnswers.size(); ++k) expected.insert(expected.end(), {9, 6});
  expected.insert(expected.end(), {9, 10});
  EXPECT_EQ(CodesText(host.Codes()), CodesText(expected));
  EXPECT_EQ(host.FinalCodeCount(), 1u);
  ExpectNothingLeft(host);
}

// LastAsk has eight answers, one for each first-level box, so seven blocks are already written
// when the job is cancelled and must vanish again.
INSTANTIATE_TEST_SUITE_P(AnyNonZero, WritePhaseCancel,
                         ::testing::Values(TWriteCancelCase{"FirstAsk_Array", 0, TPullMode::Array, {1}},
                                           TWriteCancelCase{"FirstAsk_SinglePoints", 1, TPullMode::SinglePoints, {1}},
                                           TWriteCancelCase{"FourthAskWithTwo_Array", 2, TPullMode::Array, {0, 0, 0, 2}},
                                           TWriteCancelCase{"LastAskWith255_SinglePoints", 3, TPullMode::SinglePoints, {0, 0, 0, 0, 0, 0, 0, 255}}),
                         [](const auto &aInfo) { return std::string(aInfo.param.Name); });

} // namespace
} // namespace tlxtest
