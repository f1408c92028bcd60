// InitTlxConverter_ArrayInto differs from InitTlxConverter_Array only in how the
// array callback hands a batch over: the same job through both gives the same
// file, byte for byte but for the identifier, and the same callbacks, value for
// value. Each job runs in a child with a fresh instance of the library, so both
// start from the same state of the block shuffle.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <fstream>

#include "TestHost.h"

namespace tlxtest {
namespace {

struct TJobCase {
  const char *Name;
  uint8_t CloudType;
  size_t Points;
  std::vector<uint64_t> BatchSizes;
  std::vector<uint8_t> ProgressAnswers; // code 3, in turn
  std::vector<uint8_t> PauseAnswers;    // code 2, in turn
  std::vector<uint8_t> CancelAnswers;   // code 9, in turn
  uint8_t FinalCode;
};
void PrintTo(const TJobCase &aCase, std::ostream *aStream) { *aStream << aCase.Name; }

// One callback as a line of text: kind, code, the value's bits, the index.
std::string EventLine(const TCallbackEvent &aEvent) {
  return std::to_string(static_cast<int>(aEvent.Kind)) + " " + std::to_string(aEvent.Code) + " " +
         std::to_string(std::bit_cast<uint32_t>(aEvent.Progress)) + " " + std::to_string(aEvent.Index) + "\n";
}

// Runs the job in a child; its file lands at aOutput, its callbacks in aLog.
void RunInChild(const TJobCase &aCase, TPullMode aMode, const std::string &aScratch, const std::string &aOutput,
                const std::string &aLog) {
  const int status = RunInChildProcess([&] {
    TTestHost host(aCase.CloudType, aMode, FreshLibrary(aScratch));
    host.OutputFile = aOutput;
    host.MinCorner = {100.0, -50.0, 3.0};
    host.MaxCorner = {140.0, -10.0, 9.0};
    host.Points = UniformPoints(aCase.Points, host.MinCorner, host.MaxCorner, 17 + aCase.CloudType);
    host.BatchSizes = aCase.BatchSizes;
    host.SetAnswers(TLX_CODE_INTAKE_PROGRESS, aCase.ProgressAnswers);
    host.SetAnswers(TLX_CODE_ASK_NEXT_BATCH, aCase.PauseAnswers);
    host.SetAnswers(TLX_CODE_ASK_CANCEL, aCase.CancelAnswers);
    if (!host.RunJob()) return 2;
    std::ofstream log(aLog);
    for (const TCallbackEvent &event : host.Events()) log << EventLine(event);
    return log.good() && host.Codes().back() == aCase.FinalCode ? 0 : 1;
  });
  ASSERT_EQ(status, 0) << PullModeName(aMode);
}

std::string TextOf(const std::string &aPath) {
  const std::vector<uint8_t> bytes = ReadWholeFile(aPath);
  return std::string(bytes.begin(), bytes.end());
}

class ArrayInto : public ::testing::TestWithParam<TJobCase> {};

TEST_P(ArrayInto, GivesTheFileAndTheCallbacksOfArrayMode) {
  const TJobCase &job = GetParam();
  const TTempDir folder;
  const std::string returned = folder.File("returned.tlx"), filled = folder.File("filled.tlx");
  RunInChild(job, TPullMode::Array, folder.Path(), returned, folder.File("returned.log"));
  RunInChild(job, TPullMode::ArrayInto, folder.Path(), filled, folder.File("filled.log"));

  const std::string calls = TextOf(folder.File("returned.log"));
  EXPECT_NE(calls.find(" 3 "), std::string::npos); // the log holds the job's codes
  EXPECT_EQ(TextOf(folder.File("filled.log")), calls);
  ASSERT_EQ(PathExists(returned), job.FinalCode == TLX_CODE_FINISHED);
  ASSERT_EQ(PathExists(filled), job.FinalCode == TLX_CODE_FINISHED);
  if (job.FinalCode != TLX_CODE_FINISHED) return;
  std::vector<uint8_t> first = ReadWholeFile(returned), second = ReadWholeFile(filled);
  ASSERT_GT(first.size(), 4451u);
  EXPECT_NE(std::memcmp(first.data() + 4, second.data() + 4, 16), 0); // each job has its own identifier
  std::memset(first.data() + 4, 0, 16);
  std::memset(second.data() + 4, 0, 16);
  EXPECT_TRUE(first == second) << "the files differ beyond the identifier";
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, ArrayInto,
    ::testing::Values(TJobCase{"PositionsInOneBatch", TLX_CLOUD_POS, 3000, {}, {}, {}, {}, TLX_CODE_FINISHED},
                      TJobCase{"IntensityInUnevenBatches", TLX_CLOUD_POS_INT, 5000, {1, 999, 0, 2500}, {}, {}, {}, TLX_CODE_FINISHED},
                      TJobCase{"ColourWithARefusedBatch", TLX_CLOUD_POS_COL, 4000, {1000, 1000, 1000}, {1, 0, 1}, {}, {}, TLX_CODE_FINISHED},
                      TJobCase{"AllAttributesPausedTwice", TLX_CLOUD_POS_INT_COL, 2000, {700}, {}, {1, 0, 0, 1}, {0, 0}, TLX_CODE_FINISHED},
                      TJobCase{"CancelledWhileWriting", TLX_CLOUD_POS_INT, 3000, {}, {}, {}, {0, 0, 1}, TLX_CODE_CANCELLED}),
    [](const auto &aInfo) { return std::string(aInfo.param.Name); });

TEST(ArrayIntoRefusal, AMissingCallbackIsRefusedLikeArrayMode) {
  TTestHost host(TLX_CLOUD_POS, TPullMode::ArrayInto);
  host.Points = UniformPoints(10, host.MinCorner, host.MaxCorner, 1);
  TInitOverride noCallback;
  noCallback.NullPointCallback = true;
  host.Init(noCallback);
  EXPECT_NE(std::string(host.LastError()).find("no point callback"), std::string::npos) << host.LastError();
  host.Run();
  ASSERT_TRUE(host.WaitForFinalCode());
  EXPECT_EQ(host.Codes(), std::vector<uint8_t>{TLX_CODE_CANCELLED});
  EXPECT_FALSE(PathExists(host.OutputFile));
}

} // namespace
} // namespace tlxtest
