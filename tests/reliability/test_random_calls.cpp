// A host that calls the exported functions in random order and at random
// moments (fixed seeds): initialisations good and bad, starts, de-initialisations
// from its own thread and from another one while callbacks run, cancellations,
// and calls made from inside the callbacks. A model of the job state says what
// each call must do; every wait is bounded. Afterwards no file, descriptor,
// thread or memory is left over, and every started job had exactly one final code.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "ReliabilityHost.h"
#include "TlxFileReader.h"

namespace tlxrel {
namespace {

constexpr int kActionsPerSeed = 400;
constexpr int kWarmUpActions = 40;
constexpr uint64_t kMemoryMarginKiB = 16 * 1024;

enum class TBadInit { None,
                      CloudType,
                      InvertedBox,
                      NoCommunication,
                      UnpairedSurrogate,
                      NoPointCallback };

struct TRandomJob {
  int Number = 0;
  TCloud Cloud;
  std::unique_ptr<TJobHost> Host;
  TBadInit Bad = TBadInit::None;
  bool Started = false;
  std::atomic<bool> CancelNow{false};
  std::string OutputFile;
};

class RandomCalls : public ::testing::TestWithParam<uint32_t> {
protected:
  void SetUp() override {
    ::mkdir(FOutput.c_str(), 0700);
    ::mkdir(FTemp.c_str(), 0700);
  }

  enum class TState { Loaded,
                      Prepared,
                      Running,
                      NotReady };

  // ------------------------------------------------------------ the jobs

  TRandomJob &NewJob(TBadInit aBad) {
    auto job = std::make_unique<TRandomJob>();
    job->Number = static_cast<int>(FJobs.size());
    job->Bad = aBad;
    const uint8_t cloudType = static_cast<uint8_t>(FRandom() % 4);
    const uint64_t count = FRandom() % 4 == 0 ? 0 : FRandom() % 3000;
    job->Cloud = UniformCloud(cloudType, count, {-5, -5, -5}, {5, 5, 5}, FRandom());
    job->OutputFile = FOutput + "/job" + std::to_string(job->Number) + ".tlx";
    const TPullMode mode = FRandom() % 2 ? TPullMode::Array : TPullMode::SinglePoints;
    job->Host = std::make_unique<TJobHost>(job->Cloud, mode, job->OutputFile, FTemp);
    job->Host->BatchSize = 1 + FRandom() % 1500;
    job->Host->Answer = RandomAnswers(*job, FRandom());
    FJobs.push_back(std::move(job));
    Figures().RandomJobs++;
    return *FJobs.back();
  }

  // The host's answers: mostly go on, sometimes pause (2 false, 9 not 1), now and
  // then cancel on its own, sleep a little, or call the library from inside the
  // callback, which must do nothing.
  std::function<uint8_t(uint8_t, float, uint64_t)> RandomAnswers(TRandomJob &aJob, uint32_t aSeed) {
    auto random = std::make_shared<std::mt19937>(aSeed);
    const bool cancelsItself = (*random)() % 5 == 0;
    auto writing = std::make_shared<bool>(false);
    return [this, &aJob, random, writing, cancelsItself](uint8_t aCode, float, uint64_t) -> uint8_t {
      std::mt19937 &r = *random;
      if (r() % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(r() % 300));
      if (r() % 16 == 0) CallFromInsideCallback(r());
      const bool cancel = aJob.CancelNow || (cancelsItself && r() % 4 == 0);
      if (aCode == TLX_CODE_WRITE_STARTED) *writing = true;
      switch (aCode) {
      case TLX_CODE_ASK_NEXT_BATCH: return cancel || r() % 6 == 0 ? 0 : 1;
      // During intake only the byte 1 cancels, so 2 means go on; when writing, any non-zero cancels.
      case TLX_CODE_ASK_CANCEL: return cancel ? (*writing ? static_cast<uint8_t>(1 + r() % 255) : 1)
                                              : (*writing ? 0 : static_cast<uint8_t>(r() % 2 * 2));
      default: return 1;
      }
    };
  }

  // Every exported function returns at once when called from a callback; an
  // initialisation from there would otherwise drop the job that is calling.
  void CallFromInsideCallback(uint32_t aWhich) {
    const std::u16string intruder = tlxtest::ToUtf16(FOutput + "/intruder.tlx");
    const std::u16string temp = tlxtest::ToUtf16(FTemp);
    const TVertexPosD min{0, 0, 0}, max{1, 1, 1};
    switch (aWhich % 4) {
    case 0: RunTlxConverter(); break;
    case 1: DeInitTlxConverter(); break;
    case 2:
      InitTlxConverter_Array(reinterpret_cast<const uint16_t *>(intruder.c_str()),
                             reinterpret_cast<const uint16_t *>(temp.c_str()), 0, 10, &min, &max,
                             &TJobHost::ArrayCallback, &TJobHost::CommunicationCallback, nullptr);
      break;
    default: (void)GetTlxConverterLastError(); break;
    }
  }

  void Init(TRandomJob &aJob) {
    TJobHost &host = *aJob.Host;
    if (aJob.Bad == TBadInit::None) {
      host.Init();
      return;
    }
    std::u16string output = host.Output16;
    if (aJob.Bad == TBadInit::UnpairedSurrogate) output += u"\xDC01";
    TVertexPosD min = host.Min, max = host.Max;
    if (aJob.Bad == TBadInit::InvertedBox) max.Y = min.Y - 1;
    const uint8_t cloudType = aJob.Bad == TBadInit::CloudType ? 4 + FRandom() % 252 : host.Cloud.CloudType;
    const auto communication = aJob.Bad == TBadInit::NoCommunication ? nullptr : &TJobHost::CommunicationCallback;
    const auto points = aJob.Bad == TBadInit::NoPointCallback ? nullptr : &TJobHost::ArrayCallback;
    InitTlxConverter_Array(reinterpret_cast<const uint16_t *>(output.c_str()),
                           reinterpret_cast<const uint16_t *>(host.Temp16.c_str()), cloudType, host.Announced, &min,
                           &max, points, communication, &host);
  }

  // ------------------------------------------------------------ the model

  // A job leaves the library's hands: its codes and files must be what they
  // must be, and its output file is taken away so that leftovers show.
  void Retire(TRandomJob &aJob) {
    SCOPED_TRACE("job " + std::to_string(aJob.Number));
    const TJobHost::TOutcome outcome = aJob.Host->Outcome();
    EXPECT_EQ(outcome.CodesAfterFinal, 0u);
    if (aJob.Started) {
      EXPECT_EQ(outcome.FinalCodes, 1u) << "a started job must have exactly one final code";
      if (outcome.FinalCode == TLX_CODE_FINISHED)
        EXPECT_EQ(tlx::VerifyTlxFile(aJob.OutputFile), std::vector<std::string>{});
      else
        EXPECT_FALSE(tlxtest::PathExists(aJob.OutputFile)) << "a cancelled job left its Tlx file";
    } else {
      // Dropped unstarted: no code at all; its file start stays on disk.
      EXPECT_EQ(aJob.Host->Codes(), std::vector<uint8_t>{});
      EXPECT_EQ(tlxtest::FileSizeOf(aJob.OutputFile), 4205u);
    }
    ::unlink(aJob.OutputFile.c_str());
    for (const std::string &name : FilesUnder(FTemp))
      EXPECT_NE(name.rfind("job" + std::to_string(aJob.Number) + "_", 0), 0u) << "left behind: " << name;
  }

  void RetireCurrent() {
    if (FState == TState::Prepared || FState == TState::Running) Retire(*FCurrent);
    FCurrent = nullptr;
  }

  void DoInit() {
    const bool bad = FRandom() % 4 == 0;
    const TBadInit kind = bad ? static_cast<TBadInit>(1 + FRandom() % 5) : TBadInit::None;
    TRandomJob &job = NewJob(kind);
    Init(job);
    RetireCurrent(); // an initialisation drops the job held, waiting for it when it runs
    if (kind == TBadInit::None) {
      EXPECT_STREQ(GetTlxConverterLastError(), "");
      FState = TState::Prepared;
      FCurrent = &job;
    } else {
      EXPECT_STRNE(GetTlxConverterLastError(), "");
      EXPECT_FALSE(tlxtest::PathExists(job.OutputFile));
      FState = TState::NotReady;
      FFailed = &job;
    }
  }

  void DoRun() {
    if (FState == TState::NotReady) {
      const size_t before = FFailed->Host->FinalCodeCount();
      FFailed->Host->Run();
      // Reported at once, on this thread, through the refused job's callback (if it gave one).
      const size_t expected = before + (FFailed->Bad == TBadInit::NoCommunication ? 0 : 1);
      EXPECT_EQ(FFailed->Host->FinalCodeCount(), expected);
      if (expected > 0) EXPECT_TRUE(FFailed->Host->Outcome().FinalOnCallerThread);
      return;
    }
    if (FState == TState::Loaded) {
      RunTlxConverter();
      return;
    }
    FCurrent->Host->Run();
    FCurrent->Started = true;
    FState = TState::Running;
  }

  void DoDeInit(bool aFromAnotherThread) {
    if (aFromAnotherThread) {
      std::promise<void> done;
      std::future<void> finished = done.get_future();
      std::thread other([&done] {
        DeInitTlxConverter();
        done.set_value();
      });
      if (finished.wait_for(kJobLimit) != std::future_status::ready) DieOfHang("DeInitTlxConverter on another thread");
      other.join();
    } else {
      DeInitTlxConverter();
    }
    if (FState == TState::Prepared || FState == TState::Running) {
      RetireCurrent();
      FState = TState::Loaded;
    }
  }

  void DoWaitForTheJob() {
    if (FState != TState::Running) return;
    if (!FCurrent->Host->WaitForFinalCode(kJobLimit)) DieOfHang("a running job");
  }

  enum class TAction { Init,
                       Run,
                       DeInit,
                       DeInitFromAnotherThread,
                       Cancel,
                       Wait,
                       Sleep };

  // Weights by state, so that jobs are started, run, cut short and finished
  // in about equal measure.
  TAction PickAction() {
    struct TWeighted {
      TAction Action;
      int Weight;
    };
    static const std::map<TState, std::vector<TWeighted>> weights = {
        {TState::Loaded, {{TAction::Init, 60}, {TAction::Run, 15}, {TAction::DeInit, 15}, {TAction::Sleep, 10}}},
        {TState::Prepared,
         {{TAction::Run, 55}, {TAction::Init, 15}, {TAction::DeInit, 10}, {TAction::DeInitFromAnotherThread, 5}, {TAction::Cancel, 5}, {TAction::Sleep, 10}}},
        {TState::Running,
         {{TAction::Wait, 25}, {TAction::DeInit, 12}, {TAction::DeInitFromAnotherThread, 12}, {TAction::Cancel, 10}, {TAction::Init, 10}, {TAction::Run, 10}, {TAction::Sleep, 21}}},
        {TState::NotReady, {{TAction::Run, 35}, {TAction::Init, 40}, {TAction::DeInit, 25}}}};
    const std::vector<TWeighted> &choices = weights.at(FState);
    int total = 0;
    for (const TWeighted &choice : choices) total += choice.Weight;
    int pick = static_cast<int>(FRandom() % static_cast<uint32_t>(total));
    for (const TWeighted &choice : choices)
      if ((pick -= choice.Weight) < 0) return choice.Action;
    return TAction::Sleep;
  }

  void DoOneAction() {
    Figures().RandomCalls++;
    switch (PickAction()) {
    case TAction::Init: DoInit(); break;
    case TAction::Run: DoRun(); break;
    case TAction::DeInit: DoDeInit(false); break;
    case TAction::DeInitFromAnotherThread:
      // At a random moment of the running job, so often while its callbacks run.
      std::this_thread::sleep_for(std::chrono::microseconds(FRandom() % 2000));
      DoDeInit(true);
      break;
    case TAction::Cancel:
      if (FCurrent) FCurrent->CancelNow = true;
      break;
    case TAction::Wait: DoWaitForTheJob(); break;
    case TAction::Sleep: std::this_thread::sleep_for(std::chrono::microseconds(FRandom() % 2000)); break;
    }
  }

  // How the jobs ended, to show that the seeds reach every ending.
  std::map<std::string, int> Endings() const {
    std::map<std::string, int> endings;
    for (const auto &job : FJobs) {
      const TJobHost::TOutcome outcome = job->Host->Outcome();
      if (job->Bad != TBadInit::None)
        ++endings["refused"];
      else if (!job->Started)
        ++endings["dropped unstarted"];
      else if (outcome.FinalCode == TLX_CODE_FINISHED)
        ++endings["finished (8)"];
      else
        ++endings["cancelled (10)"];
    }
    return endings;
  }

  std::mt19937 FRandom{GetParam()};
  tlxtest::TTempDir FRoot;
  std::string FOutput = FRoot.File("out");
  std::string FTemp = FRoot.File("tmp");
  std::vector<std::unique_ptr<TRandomJob>> FJobs;
  TState FState = TState::Loaded;
  TRandomJob *FCurrent = nullptr;
  TRandomJob *FFailed = nullptr;
};

TEST_P(RandomCalls, NoCrashNoHangNothingLeftAndOneFinalCodePerStartedJob) {
  // The library may hold a refused state from an earlier test: start clean.
  {
    TRandomJob &job = NewJob(TBadInit::None);
    job.Host->Init();
    job.Host->DeInit();
    FState = TState::Prepared;
    FCurrent = &job;
    RetireCurrent();
    FState = TState::Loaded;
  }
  TWatchdog watchdog("a call of the randomised host");
  const int descriptorsBefore = OpenDescriptorCount();
  const int threadsBefore = BaselineThreadCount();
  uint64_t residentAfterWarmUp = 0;
  for (int k = 0; k < kActionsPerSeed; ++k) {
    watchdog.Pet();
    DoOneAction();
    if (k == kWarmUpActions) residentAfterWarmUp = TrimmedResidentKiB();
    if (HasFatalFailure()) return;
  }
  DoDeInit(false);
  // Leave the library ready for whatever runs next in this process.
  TRandomJob &last = NewJob(TBadInit::None);
  last.Host->Init();
  last.Host->DeInit();
  ::unlink(last.OutputFile.c_str());

  EXPECT_EQ(FilesUnder(FOutput), std::vector<std::string>{});
  EXPECT_EQ(FilesUnder(FTemp), std::vector<std::string>{});
  EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore);
  EXPECT_EQ(LiveThreadCount(), threadsBefore);
  const uint64_t residentAtEnd = TrimmedResidentKiB();
  if (!kUnderSanitizer)
    EXPECT_LT(residentAtEnd, residentAfterWarmUp + kMemoryMarginKiB)
        << "resident memory grew from " << residentAfterWarmUp << " KiB to " << residentAtEnd << " KiB";
  size_t started = 0;
  for (const auto &job : FJobs) started += job->Started;
  std::printf("  seed %u: %d calls, %zu jobs, %zu started;", GetParam(), kActionsPerSeed, FJobs.size(), started);
  for (const auto &[ending, count] : Endings()) std::printf(" %s %d", ending.c_str(), count);
  std::printf("\n");
  RecordProperty("jobs", static_cast<int>(FJobs.size()));
  RecordProperty("started", static_cast<int>(started));
}

INSTANTIATE_TEST_SUITE_P(FixedSeeds, RandomCalls, ::testing::Values(1u, 20240611u, 977u));

} // namespace
} // namespace tlxrel
