// What the header promises a host beyond the codes of a plain job: a long pause
// keeps the sequence of questions, a job dropped by a new initialisation says so
// in its code 10, an exception out of a callback ends the job with code 10, a
// refused batch is left out, and "" or relative paths serve as well as absolute.
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "TestHost.h"

namespace tlxtest {
namespace {

// Pauses of many refusals before every batch: the library waits between the
// questions now, and asks exactly the same questions in the same order.
TEST(HostContract, ALongPauseAsksTheSameQuestionsInTheSameOrder) {
  constexpr int kRefusals = 14; // past the longest wait between two questions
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
  first.SetDefaultAnswer(TLX_CODE_ASK_NEXT_BATCH, 0); // paused until it is dropped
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
  EXPECT_STREQ(second.LastError(), ""); // the new job starts without the old reason

  second.Run();
  ASSERT_TRUE(second.WaitForFinalCode());
  second.DeInit();
  EXPECT_EQ(second.Codes().back(), TLX_CODE_FINISHED);
  EXPECT_EQ(CheckConvertedFile(second).Problems, std::vector<std::string>{});
}

// A C++ host's exception passes through the library's frames to the conversion
// thread, which ends the job as it ends a failed one: code 10, no file, the
// exception's text as the reason.
TEST(HostContract, AnExceptionFromACallbackEndsTheJobWithCodeTen) {
  TTestHost host(TLX_CLOUD_POS_INT, TPullMode::Array);
  host.Points = UniformPoints(3000, host.MinCorner, host.MaxCorner, 4);
  host.BatchSizes = {1000};
  host.OnCommunication = [](uint8_t aCode, uint64_t aOccurrence) {
    if (aCode == TLX_CODE_INTAKE_PROGRESS && aOccurrence == 1) throw std::runtime_error("the host's disk went away");
  };
  std::string reason;
  host.Init();
  host.Run();
  ASSERT_TRUE(host.WaitForFinalCode());
  reason = host.LastError();
  host.DeInit();
  EXPECT_EQ(host.Codes().back(), TLX_CODE_CANCELLED);
  EXPECT_EQ(host.FinalCodeCount(), 1u);
  EXPECT_FALSE(PathExists(host.OutputFile));
  EXPECT_NE(reason.find("the host's disk went away"), std::string::npos) << reason;
}

// Code 3 answered false leaves that batch out; a host that refuses every batch
// gets a finished file without points.
TEST(HostContract, RefusedBatchesAreLeftOutAndRefusingAllGivesAnEmptyFile) {
  for (const TPullMode mode : {TPullMode::Array, TPullMode::SinglePoints}) {
    SCOPED_TRACE(PullModeName(mode));
    TTestHost host(TLX_CLOUD_POS, mode);
    host.Points = UniformPoints(2000, host.MinCorner, host.MaxCorner, 8);
    host.SetDefaultAnswer(TLX_CODE_INTAKE_PROGRESS, 0);
    ASSERT_TRUE(host.RunJob());
    EXPECT_EQ(host.Codes().back(), TLX_CODE_FINISHED);
    EXPECT_EQ(FileSizeOf(host.OutputFile), 4451u);
    EXPECT_EQ(CheckConvertedFile(host).Problems, std::vector<std::string>{});
  }
}

// Run in a child that works in a folder of its own, so that the relative names
// land there.
TEST(HostContract, AnEmptyTemporaryFolderAndRelativePathsAreTheWorkingFolder) {
  const TTempDir folder;
  const int status = RunInChildProcess([&] {
    if (::chdir(folder.Path().c_str()) != 0 || ::mkdir("scratch", 0700) != 0) return 3;
    for (const char *temp : {"", ".", "./", "scratch", "scratch/"}) {
      TTestHost host(TLX_CLOUD_POS_COL, TPullMode::Array);
      host.Points = UniformPoints(700, host.MinCorner, host.MaxCorner, 5);
      host.OutputFile = "relative.tlx";
      host.TempFolder = temp;
      if (!host.RunJob() || host.Codes().back() != TLX_CODE_FINISHED) {
        std::fprintf(stderr, "temporary folder \"%s\": %s\n", temp, host.LastError());
        return 1;
      }
      if (!CheckConvertedFile(host).Problems.empty()) return 2;
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
  // No buffer file is left behind, in either folder.
  EXPECT_EQ(folder.List(), (std::vector<std::string>{"relative.tlx", "scratch"}));
  EXPECT_EQ(FolderListing(folder.File("scratch")), std::vector<std::string>{});
}

} // namespace
} // namespace tlxtest
