// Two hundred jobs in one process: every cloud type, both pull modes, clouds
// from empty to divided, finished, cancelled at intake and while writing, and
// failed by injected file faults. Each job must end as planned; at the end the
// process holds the descriptors and threads it held before and its memory has
// not grown beyond a small margin.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "ReliabilityHost.h"
#include "TlxFileReader.h"

namespace tlxrel {
namespace {

using tlx::TFileOperation;

constexpr int kSoakJobs = 200;
// Memory is first measured after this many jobs, so that what the process allocates once and then
// keeps does not count as growth over the remaining 180.
constexpr int kWarmUpJobs = 20;
constexpr uint64_t kMemoryMarginKiB = 16 * 1024;

enum class TEnding { Finishes,
                     CancelledAtIntake,
                     CancelledWhileWriting,
                     Faulted };

struct TSoakJob {
  const TCloud *Cloud;
  TPullMode Mode;
  uint64_t BatchSize;
  TEnding Ending;
  tlx::faults::TFaultPlan Fault;
  uint64_t CancelAfterBatches = 0;
  uint64_t CancelAtAsk = 0;

  // Rounds up: 2500 points in batches of 1000 give (2500 + 999) / 1000 = 3, and an empty cloud
  // gives 0. BatchSize must be at least 1, or the division is by zero; PlanJob draws it from 1 to
  // 30000.
  uint64_t BatchesNeeded() const {
    const uint64_t perBatch = Mode == TPullMode::Array ? BatchSize : 1250000;
    return (Cloud->Count() + perBatch - 1) / perBatch;
  }
  // Intake cancels only when the host says no before its last batch; the write
  // phase asks at least eight times (once per first-level box), so it always cancels.
  bool IsCancelled() const {
    // With 3 batches needed, a cancel after 2 takes effect; with 1 needed, a cancel after 1 comes
    // too late and the job must finish. An empty cloud needs 0, so its intake cannot be cancelled
    // this way.
    return (Ending == TEnding::CancelledAtIntake && CancelAfterBatches < BatchesNeeded()) ||
           Ending == TEnding::CancelledWhileWriting;
  }
};

class Soak : public ::testing::Test {
protected:
  void SetUp() override {
    ::mkdir(FOutput.c_str(), 0700);
    ::mkdir(FTemp.c_str(), 0700);
    // Every cloud is made before memory is measured.
    const uint64_t sizes[] = {0, 1, 17, 2500, 40000, 120000};
    // PlanJob looks these clouds up with at(), which throws for a missing key, so its list of
    // sizes must stay within this one.
    for (uint8_t type = 0; type < 4; ++type)
      for (uint64_t size : sizes)
        FClouds[{type, size}] = UniformCloud(type, size, {-30, 0, 5}, {30, 40, 6}, 100 * type + static_cast<uint32_t>(size));
    for (uint8_t type : {0, 3}) FClouds[{type, kFewestPointsThatDivide}] = DividingCloud(type, kFewestPointsThatDivide, 7);
  }

  // Expects a value-initialised job, since it sets the fault and cancel fields only for the
  // endings that use them. Each draw advances FRandom, so one more or one fewer changes the plans
  // of the jobs after it.
  void PlanJob(int aNumber, TSoakJob &job) {
    const uint8_t type = static_cast<uint8_t>(aNumber % 4);
    // Jobs 25, 75, 125 and 175 take a cloud large enough to divide.
    if (aNumber % 50 == 25) {
      job.Cloud = &FClouds.at({type % 2 == 0 ? uint8_t{0} : uint8_t{3}, kFewestPointsThatDivide});
    } else {
      const uint64_t sizes[] = {0, 1, 17, 2500, 40000, 120000};
      job.Cloud = &FClouds.at({type, sizes[FRandom() % 6]});
    }
    // Four jobs run in one mode while the type changes with the job number, so apart from the
    // dividing jobs eight successive numbers pair the four types with both modes.
    job.Mode = (aNumber / 4) % 2 == 0 ? TPullMode::Array : TPullMode::SinglePoints;
    job.BatchSize = 1 + FRandom() % 30000;
    const uint32_t ending = FRandom() % 10;
    job.Ending = ending < 6    ? TEnding::Finishes
                 : ending == 6 ? TEnding::CancelledAtIntake
                 : ending == 7 ? TEnding::CancelledWhileWriting
                               : TEnding::Faulted;
    if (job.Ending == TEnding::Faulted) {
      job.Fault.Operation = static_cast<TFileOperation>(FRandom() % kOperationKinds);
      // Counted from 1. A job may make fewer such calls than this; the fault then does not fire
      // and RunJob expects a normal finish.
      job.Fault.FailAt = 1 + FRandom() % (job.Fault.Operation == TFileOperation::Create ? 9 : 6);
      const int errors[] = {ENOSPC, EIO, EFBIG};
      job.Fault.ShortWrite = job.Fault.Operation == TFileOperation::Write && FRandom() % 4 == 0;
      job.Fault.Errno = job.Fault.ShortWrite ? 0 : errors[FRandom() % 3];
    }
    if (job.Ending == TEnding::CancelledAtIntake) job.CancelAfterBatches = FRandom() % 3;
    if (job.Ending == TEnding::CancelledWhileWriting) job.CancelAtAsk = FRandom() % 4;
  }

  // Runs one job and checks that it ended as planned and left only what it should.
  void RunJob(int aNumber, TSoakJob &aJob) {
    SCOPED_TRACE("soak job " + std::to_string(aNumber));
    const std::string output = FOutput + "/soak" + std::to_string(aNumber) + ".tlx";
    TJobHost host(*aJob.Cloud, aJob.Mode, output, FTemp);
    host.BatchSize = aJob.BatchSize;
    if (aJob.Ending == TEnding::CancelledAtIntake) host.Answer = CancelDuringIntakeAfter(aJob.CancelAfterBatches);
    if (aJob.Ending == TEnding::CancelledWhileWriting) host.Answer = CancelDuringWritingAt(aJob.CancelAtAsk);
    TJobHost::TOutcome outcome;
    if (aJob.Ending == TEnding::Faulted) {
      // The guard's scope ends with the run, before the checks below open and list files of their
      // own.
      TFaultGuard guard(aJob.Fault);
      outcome = host.RunJob();
    } else {
      outcome = host.RunJob();
    }
    Figures().SoakJobs++;
    // A failed ASSERT leaves just this function; the test's loop asks HasFatalFailure to stop as
    // well.
    ASSERT_EQ(outcome.FinalCodes, 1u);
    EXPECT_EQ(outcome.CodesAfterFinal, 0u);
    const bool faulted = aJob.Ending == TEnding::Faulted && aJob.Fault.Fired;
    if (faulted) {
      Figures().FaultsInjected++;
      EXPECT_EQ(outcome.FinalCode, TLX_CODE_CANCELLED);
      // A fault must be named to the host, whereas a cancel that the host asked for leaves the
      // error text empty.
      EXPECT_NE(outcome.Error.find(OperationVerb(aJob.Fault.Operation)), std::string::npos) << outcome.Error;
      if (outcome.FinalCode == TLX_CODE_CANCELLED) Figures().FaultsSurvived++;
    } else if (aJob.IsCancelled()) {
      EXPECT_EQ(outcome.FinalCode, TLX_CODE_CANCELLED);
      EXPECT_EQ(outcome.Error, "");
    } else {
      EXPECT_EQ(outcome.FinalCode, TLX_CODE_FINISHED) << outcome.Error;
    }
    if (outcome.FinalCode == TLX_CODE_FINISHED) {
      EXPECT_EQ(tlx::VerifyTlxFile(output), std::vector<std::string>{});
      ++FEndings["finished"];
    } else {
      EXPECT_FALSE(tlxtest::PathExists(output));
      ++FEndings[faulted ? "failed by a fault" : "cancelled"];
    }
    ::unlink(output.c_str());
    EXPECT_EQ(FilesUnder(FTemp), std::vector<std::string>{});
  }

  std::mt19937 FRandom{2024};
  // Stays ahead of FOutput and FTemp, which are initialised from it in the order of declaration.
  tlxtest::TTempDir FRoot;
  std::string FOutput = FRoot.File("out");
  std::string FTemp = FRoot.File("tmp");
  std::map<std::pair<uint8_t, uint64_t>, TCloud> FClouds;
  std::map<std::string, int> FEndings;
};

TEST_F(Soak, TwoHundredJobsLeaveNoDescriptorThreadOrMemoryBehind) {
  TWatchdog watchdog("a soak job");
  // Taken with the clouds and the watchdog in place; both still exist at the closing counts, so
  // what they hold cancels out.
  const int descriptorsBefore = OpenDescriptorCount();
  const int threadsBefore = BaselineThreadCount();
  uint64_t residentAfterWarmUp = 0;
  for (int k = 0; k < kSoakJobs; ++k) {
    watchdog.Pet();
    TSoakJob job{};
    PlanJob(k, job);
    RunJob(k, job);
    if (HasFatalFailure()) return;
    if (k + 1 == kWarmUpJobs) residentAfterWarmUp = TrimmedResidentKiB();
  }
  EXPECT_EQ(FilesUnder(FOutput), std::vector<std::string>{});
  EXPECT_EQ(FilesUnder(FTemp), std::vector<std::string>{});
  EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore);
  EXPECT_EQ(LiveThreadCount(), threadsBefore);
  const uint64_t residentAtEnd = TrimmedResidentKiB();
  std::printf("  %d jobs:", kSoakJobs);
  for (const auto &[ending, count] : FEndings) std::printf(" %s %d,", ending.c_str(), count);
  std::printf(" resident memory after warm-up %llu KiB, at the end %llu KiB\n",
              static_cast<unsigned long long>(residentAfterWarmUp), static_cast<unsigned long long>(residentAtEnd));
  // Sanitizers hold back freed memory, so the resident size is no measure of a leak there.
  if (!kUnderSanitizer) EXPECT_LT(residentAtEnd, residentAfterWarmUp + kMemoryMarginKiB);
  RecordProperty("soak_jobs", kSoakJobs);
  // Converted before subtracting, because memory may shrink and an unsigned difference would wrap.
  RecordProperty("resident_growth_kib", static_cast<int>(residentAtEnd) - static_cast<int>(residentAfterWarmUp));
}

} // namespace
} // namespace tlxrel
