// Hosts that call the exported functions out of the expected order (initialise,
// start, wait for 8 or 10, de-initialise) or from inside a callback: the library
// survives every such call and keeps to exactly one final code per job.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "TestHost.h"
#include "TlxFileReader.h"

namespace tlxtest {
namespace {

using namespace std::chrono_literals;

void GiveSmallCloud(TTestHost &aHost, uint64_t aSeed) {
  aHost.MinCorner = {-2.0, -2.0, -2.0};
  aHost.MaxCorner = {2.0, 2.0, 2.0};
  aHost.Points = UniformPoints(500, aHost.MinCorner, aHost.MaxCorner, aSeed);
  aHost.BatchSizes = {200, 200};
}

std::vector<std::string> FirstLevelBufferFiles(const std::string &aBaseName) {
  std::vector<std::string> names;
  for (int k = 1; k <= 8; ++k) names.push_back(aBaseName + "_" + std::to_string(k) + ".tlxbuf");
  return names;
}

TEST(CallOrder, RunWithNothingPreparedDoesNothing) {
  TTestHost host(0, TPullMode::Array);
  GiveSmallCloud(host, 1);
  ASSERT_TRUE(host.RunJob());
  const std::vector<uint8_t> file = ReadWholeFile(host.OutputFile);
  const size_t events = host.Events().size();

  Library().RunTlxConverter();
  Library().DeInitTlxConverter(); // joins any thread the start might have made
  EXPECT_EQ(host.Events().size(), events);
  EXPECT_EQ(ReadWholeFile(host.OutputFile), file);
}

TEST(CallOrder, SecondDeInitDoesNothing) {
  TTestHost host(1, TPullMode::SinglePoints);
  GiveSmallCloud(host, 2);
  ASSERT_TRUE(host.RunJob()); // de-initialises once
  const std::vector<uint8_t> file = ReadWholeFile(host.OutputFile);
  host.DeInit();
  host.DeInit();
  EXPECT_EQ(ReadWholeFile(host.OutputFile), file);
  EXPECT_EQ(tlx::VerifyTlxFile(host.OutputFile), std::vector<std::string>{});

  TTestHost next(1, TPullMode::SinglePoints);
  GiveSmallCloud(next, 3);
  ASSERT_TRUE(next.RunJob());
  EXPECT_EQ(next.Codes().back(), TLX_CODE_FINISHED);
}

TEST(CallOrder, SecondRunDoesNothingWhileRunningOrAfterTheEnd) {
  TTestHost host(2, TPullMode::Array);
  GiveSmallCloud(host, 4);
  host.Init();
  host.Run();
  host.Run();
  ASSERT_TRUE(host.WaitForFinalCode());
  host.Run();
  host.DeInit();
  EXPECT_EQ(host.CountOf(TLX_CODE_JOB_STARTED), 1u);
  EXPECT_EQ(host.FinalCodeCount(), 1u);
  EXPECT_EQ(ParseCompletedSequence(host.Codes()).Problem, "");
  EXPECT_EQ(CheckConvertedFile(host).Problems, std::vector<std::string>{});
}

// RunTlxConverter starts the job and returns without waiting for any of it:
// the job's first callback can wait for the caller to be back.
TEST(CallOrder, RunReturnsBeforeTheJobsFirstCode) {
  TTestHost host(2, TPullMode::SinglePoints);
  GiveSmallCloud(host, 11);
  std::mutex mutex;
  std::condition_variable changed;
  bool runReturned = false, firstCodeSawIt = false;
  host.OnCommunication = [&](uint8_t aCode, uint64_t) {
    if (aCode != TLX_CODE_JOB_STARTED) return;
    std::unique_lock<std::mutex> lock(mutex);
    firstCodeSawIt = changed.wait_for(lock, 60s, [&] { return runReturned; });
  };
  host.Init();
  host.Run();
  {
    std::lock_guard<std::mutex> lock(mutex);
    runReturned = true;
  }
  changed.notify_all();
  ASSERT_TRUE(host.WaitForFinalCode());
  host.DeInit();
  EXPECT_TRUE(firstCodeSawIt) << "RunTlxConverter waited for the job's code 0";
  EXPECT_EQ(host.Codes().front(), TLX_CODE_JOB_STARTED);
  EXPECT_EQ(host.Codes().back(), TLX_CODE_FINISHED);
}

// The host keeps intake paused (code 2 and code 9 answered false) until it
// de-initialises: the call cancels the job and returns after its code 10.
TEST(CallOrder, DeInitOfAPausedJobCancelsAndWaits) {
  TTestHost host(3, TPullMode::Array);
  GiveSmallCloud(host, 5);
  host.SetAnswers(TLX_CODE_ASK_NEXT_BATCH, {1});
  host.SetDefaultAnswer(TLX_CODE_ASK_NEXT_BATCH, 0);
  host.OnCommunication = [](uint8_t aCode, uint64_t) {
    if (aCode == TLX_CODE_ASK_CANCEL) std::this_thread::sleep_for(1ms); // a patient host
  };
  host.Init();
  host.Run();
  ASSERT_TRUE(host.WaitForCode(TLX_CODE_ASK_CANCEL, 3));
  host.DeInit();

  EXPECT_EQ(host.FinalCodeCount(), 1u);
  const std::vector<uint8_t> codes = host.Codes();
  EXPECT_EQ(codes.back(), TLX_CODE_CANCELLED);
  EXPECT_EQ(host.CountOf(TLX_CODE_INTAKE_FINISHED), 0u);
  EXPECT_FALSE(host.OutputExistedAtFinalCode());
  EXPECT_EQ(FolderListing(host.TempFolder), std::vector<std::string>{});
  EXPECT_EQ(FolderListing(host.OutputFolder()), std::vector<std::string>{});
}

// The host de-initialises while the conversion thread sleeps in its callback
// during the write phase. Whichever way the race goes, exactly one final code
// arrives before DeInit returns, and what is left on disk matches it.
TEST(CallOrder, DeInitWhileACallbackSleepsEndsWithOneFinalCode) {
  TTestHost host(0, TPullMode::SinglePoints);
  GiveSmallCloud(host, 6);
  std::atomic<bool> deInitCalled{false};
  host.OnCommunication = [&](uint8_t aCode, uint64_t aOccurrence) {
    if (aCode != TLX_CODE_ASK_CANCEL || aOccurrence != 0) return;
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    while (!deInitCalled && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
  };
  host.Init();
  host.Run();
  ASSERT_TRUE(host.WaitForCode(TLX_CODE_ASK_CANCEL, 1));
  deInitCalled = true;
  host.DeInit();

  ASSERT_EQ(host.FinalCodeCount(), 1u);
  const uint8_t final = host.Codes().back();
  EXPECT_EQ(host.CountOf(final), 1u);
  EXPECT_EQ(FolderListing(host.TempFolder), std::vector<std::string>{});
  if (final == TLX_CODE_FINISHED) {
    EXPECT_EQ(CheckConvertedFile(host).Problems, std::vector<std::string>{});
  } else {
    EXPECT_EQ(final, TLX_CODE_CANCELLED);
    EXPECT_EQ(host.CountOf(TLX_CODE_WRITE_FINISHED), 0u);
    EXPECT_EQ(FolderListing(host.OutputFolder()), std::vector<std::string>{});
  }
}

// A prepared job holds its Tlx file with the 4205-byte file start and the eight
// buffer files of the first-level grid.
TEST(CallOrder, DeInitOfAPreparedJobKeepsOnlyTheFileStart) {
  TTestHost host(1, TPullMode::Array);
  GiveSmallCloud(host, 7);
  host.Init();
  EXPECT_EQ(host.BufferFilesNow(), FirstLevelBufferFiles("cloud"));
  host.DeInit();
  EXPECT_TRUE(host.BufferFilesNow().empty());
  EXPECT_EQ(FileSizeOf(host.OutputFile), 4205u);
  try {
    tlx::TTlxFileReader::Open(host.OutputFile);
    ADD_FAILURE() << "the reader accepted a file that was never finished";
  } catch (const tlx::TTlxReadError &error) {
    EXPECT_TRUE(error.IsUnfinished()) << error.what();
  }
  EXPECT_TRUE(host.Events().empty());
}

struct TSecondInit {
  const char *Name;
  bool Valid;
};
void PrintTo(const TSecondInit &aCase, std::ostream *aStream) { *aStream << aCase.Name; }

class CallOrderInitWhilePrepared : public ::testing::TestWithParam<TSecondInit> {};

// A new initialisation drops the prepared job as DeInitTlxConverter would,
// whether or not the new job is accepted.
TEST_P(CallOrderInitWhilePrepared, DropsTheOldJob) {
  TTestHost first(0, TPullMode::Array);
  GiveSmallCloud(first, 8);
  first.OutputFile = first.OutputFolder() + "/first.tlx";
  first.Init();
  ASSERT_EQ(first.BufferFilesNow(), FirstLevelBufferFiles("first"));

  TTestHost second(0, TPullMode::SinglePoints);
  GiveSmallCloud(second, 9);
  if (!GetParam().Valid) second.CloudType = 7;
  second.Init();
  EXPECT_TRUE(first.BufferFilesNow().empty());
  EXPECT_EQ(FileSizeOf(first.OutputFile), 4205u);

  second.Run();
  ASSERT_TRUE(second.WaitForFinalCode());
  second.DeInit();
  EXPECT_EQ(second.Codes().back(), GetParam().Valid ? TLX_CODE_FINISHED : TLX_CODE_CANCELLED);
  if (GetParam().Valid) {
    EXPECT_EQ(CheckConvertedFile(second).Problems, std::vector<std::string>{});
  }
  EXPECT_TRUE(first.Events().empty()) << "the dropped job still ran";
}

INSTANTIATE_TEST_SUITE_P(SecondInit, CallOrderInitWhilePrepared,
                         ::testing::Values(TSecondInit{"Valid", true}, TSecondInit{"Refused", false}),
                         [](const auto &aInfo) { return std::string(aInfo.param.Name); });

// ------------------------------------------------ calls from inside callbacks

// Every exported function called on the conversion thread, from inside a
// callback, returns at once and changes nothing: no deadlock, no second job.
TEST(CallOrderInsideCallbacks, ExportedFunctionsReturnAtOnce) {
  TTestHost host(3, TPullMode::Array);
  GiveSmallCloud(host, 10);
  TTempDir elsewhere;
  const std::u16string otherFile = ToUtf16(elsewhere.File("other.tlx"));
  const std::u16string otherTemp = ToUtf16(elsewhere.Path());
  TTestHost bystander(0, TPullMode::Array); // the user data of the job that must not appear
  size_t callsMade = 0;
  std::string errorSeen = "unset";
  host.OnCommunication = [&](uint8_t aCode, uint64_t aOccurrence) {
    const bool inside = aCode == TLX_CODE_JOB_STARTED || aCode == TLX_CODE_INTAKE_PROGRESS ||
                        (aCode == TLX_CODE_BLOCK_WRITTEN && aOccurrence == 0) || aCode == TLX_CODE_FINISHED;
    if (!inside) return;
    const TTlxLibrary &library = Library();
    library.RunTlxConverter();
    library.DeInitTlxConverter();
    const TVertexPosD corner{0.0, 0.0, 0.0};
    library.InitTlxConverter_Array(Utf16Ptr(otherFile), Utf16Ptr(otherTemp), 0, 0, &corner, &corner,
                                   &TTestHost::ArrayCallback, &TTestHost::CommunicationCallback, &bystander);
    library.RunTlxConverter();
    errorSeen = library.GetTlxConverterLastError();
    ++callsMade;
  };
  ASSERT_TRUE(host.RunJob());

  EXPECT_EQ(callsMade, 6u); // codes 0, three times 3, the first 6, and 8
  EXPECT_EQ(errorSeen, "");
  EXPECT_EQ(host.FinalCodeCount(), 1u);
  EXPECT_EQ(ParseCompletedSequence(host.Codes()).Problem, "");
  EXPECT_EQ(CheckConvertedFile(host).Problems, std::vector<std::string>{});
  EXPECT_EQ(FolderListing(elsewhere.Path()), std::vector<std::string>{});
  EXPECT_TRUE(bystander.Events().empty());
}

// The code 10 of a refused job comes on the caller's thread, inside
// RunTlxConverter; a RunTlxConverter from inside it does not report again.
TEST(CallOrderInsideCallbacks, RunInsideTheRefusalReportReturnsAtOnce) {
  TTestHost host(9, TPullMode::Array);
  host.OnCommunication = [](uint8_t, uint64_t) { Library().RunTlxConverter(); };
  host.Init();
  ASSERT_STRNE(host.LastError(), "");
  host.Run();
  EXPECT_EQ(host.CountOf(TLX_CODE_CANCELLED), 1u);
  host.Run();
  EXPECT_EQ(host.CountOf(TLX_CODE_CANCELLED), 2u);
}

} // namespace
} // namespace tlxtest
