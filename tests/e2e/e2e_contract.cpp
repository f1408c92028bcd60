// What the header promises a host beyond the codes of a plain job: a long pause
// keeps the sequence of questions, and a job dropped by a new initialisation
// says so in its code 10.
#include <gtest/gtest.h>

#include "TestHost.h"

namespace tlxtest {
namespace {

// Pauses of many refusals before every batch: the library waits between the
// questions now, and asks exactly the same questions in the same order.
TEST(HostContract, ALongPauseAsksTheSameQuestionsInTheSameOrder) {
  constexpr int kRefusals = 14;  // past the longest wait between two questions
  TTestHost host(TLX_CLOUD_POS_INT, TPullMode::Array);
  host.Points = UniformPoints(900, host.MinCorner, host.MaxCorner, 6);
  host.BatchSizes = {300, 300, 300};
  std::vector<uint8_t> pauseAnswers;
  for (int batch = 0; batch < 3; ++batch) {
    pauseAnswers.insert(pauseAnswers.end(), kRefusals, 0);
    pauseAnswers.push_back(1);
  }
  host.SetAnswers(TLX_CODE_ASK_NEXT_BATCH, pauseAnswers);
  ASSERT_TRUE(host.RunJob());

  std::vector<uint8_t> intake = {TLX_CODE_JOB_STARTED, TLX_CODE_INTAKE_STARTED};
  for (int batch = 0; batch < 3; ++batch) {
    for (int k = 0; k < kRefusals; ++k) intake.insert(intake.end(), {TLX_CODE_ASK_NEXT_BATCH, TLX_CODE_ASK_CANCEL});
    intake.insert(intake.end(), {TLX_CODE_ASK_NEXT_BATCH, TLX_CODE_INTAKE_PROGRESS});
  }
  intake.push_back(TLX_CODE_INTAKE_FINISHED);
  const std::vector<uint8_t> codes = host.Codes();
  ASSERT_GT(codes.size(), intake.size());
  EXPECT_EQ(std::vector<uint8_t>(codes.begin(), codes.begin() + intake.size()), intake) << CodesText(codes);
  EXPECT_EQ(codes.back(), TLX_CODE_FINISHED);
  EXPECT_EQ(CheckConvertedFile(host).Problems, std::vector<std::string>{});
}

// A host that initialises while another job runs cancels that job; the dropped
// job's host reads the reason inside its code 10, before the new job clears it.
TEST(HostContract, ANewInitialisationCancelsTheRunningJobAndSaysSo) {
  TTestHost first(TLX_CLOUD_POS, TPullMode::Array);
  first.Points = UniformPoints(500, first.MinCorner, first.MaxCorner, 2);
  first.SetDefaultAnswer(TLX_CODE_ASK_NEXT_BATCH, 0);  // paused until it is dropped
  std::string reasonAtCancel = "(no code 10)";
  first.OnCommunication = [&](uint8_t aCode, uint64_t) {
    if (aCode == TLX_CODE_CANCELLED) reasonAtCancel = first.LastError();
  };
  first.Init();
  first.Run();
  ASSERT_TRUE(first.WaitForCode(TLX_CODE_ASK_CANCEL, 2));

  TTestHost second(TLX_CLOUD_POS, TPullMode::Array);
  second.Points = UniformPoints(500, second.MinCorner, second.MaxCorner, 3);
  second.Init();
  ASSERT_TRUE(first.WaitForFinalCode());
  EXPECT_EQ(first.Codes().back(), TLX_CODE_CANCELLED);
  EXPECT_EQ(reasonAtCancel, "the job was cancelled: a new initialisation replaced it");
  EXPECT_FALSE(PathExists(first.OutputFile));
  EXPECT_STREQ(second.LastError(), "");  // the new job starts without the old reason

  second.Run();
  ASSERT_TRUE(second.WaitForFinalCode());
  second.DeInit();
  EXPECT_EQ(second.Codes().back(), TLX_CODE_FINISHED);
  EXPECT_EQ(CheckConvertedFile(second).Problems, std::vector<std::string>{});
}

} // namespace
} // namespace tlxtest
