// Every file operation of a job, failed in turn: for each kind of operation and
// each k, the k-th operation of that kind fails (ENOSPC, EIO, EFBIG, or a write
// that comes up short). Each time the job must end with code 10 (never 8), say
// which operation failed on which file, leave no file, descriptor or thread
// behind, and the next job in the same process must succeed.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <set>
#include <sys/stat.h>

#include "ReliabilityHost.h"
#include "TlxFileReader.h"

namespace tlxrel {
namespace {

using tlx::TFileOperation;
using tlx::faults::TFaultPlan;
using tlx::faults::TOperationCounts;

// Two jobs: one whose first first-level box is crowded enough to be divided in
// the write phase (array mode, several batches), one that is not divided
// (single-point mode, every cloud attribute).
enum class TShape { Divides,
                    NoDivision };

struct TFault {
  int Errno;
  bool ShortWrite;
};

struct TSweepCase {
  TShape Shape;
  TFileOperation Operation;
  TFault Fault;
};

const TCloud &CloudOf(TShape aShape) {
  static const TCloud dividing = DividingCloud(0, kFewestPointsThatDivide + 49999, 11);
  static const TCloud plain = UniformCloud(3, 20000, {-50, -50, -5}, {50, 50, 5}, 12);
  return aShape == TShape::Divides ? dividing : plain;
}

TPullMode ModeOf(TShape aShape) { return aShape == TShape::Divides ? TPullMode::Array : TPullMode::SinglePoints; }

// The job's folders: the output file in one, the buffer files in the other.
struct TJobFolders {
  tlxtest::TTempDir Root;
  std::string Output = Root.File("out");
  std::string Temp = Root.File("tmp");
  TJobFolders() {
    ::mkdir(Output.c_str(), 0700);
    ::mkdir(Temp.c_str(), 0700);
  }
  std::string OutputFile() const { return Output + "/scan.tlx"; }
};

// Every box goes to its buffer file, so that the job makes every kind of file
// operation there is (a box kept in memory makes a subset of them).
std::unique_ptr<TJobHost> MakeHost(TShape aShape, const TJobFolders &aFolders) {
  auto host = std::make_unique<TJobHost>(CloudOf(aShape), ModeOf(aShape), aFolders.OutputFile(), aFolders.Temp);
  host->BatchSize = 500000;
  host->InMemoryBytes = 0;
  return host;
}

// How many operations of each kind the job makes: in all, by the end of its
// initialisation and by the start of its write phase.
struct TJobCount {
  TOperationTally AfterInit, AtWritePhase, Total;
};

const TJobCount &CountOf(TShape aShape) {
  static std::map<TShape, TJobCount> counted;
  auto found = counted.find(aShape);
  if (found != counted.end()) return found->second;
  TJobFolders folders;
  auto host = MakeHost(aShape, folders);
  TOperationCounts counts;
  TJobCount count;
  host->Answer = [&](uint8_t aCode, float, uint64_t) -> uint8_t {
    if (aCode == TLX_CODE_WRITE_STARTED) count.AtWritePhase = Snapshot(counts);
    return aCode == TLX_CODE_ASK_CANCEL ? 0 : 1;
  };
  {
    TCounterGuard guard(counts);
    host->Init();
    count.AfterInit = Snapshot(counts);
    host->Run();
    host->WaitForFinalCodeOrDie();
    host->DeInit();
    count.Total = Snapshot(counts);
  }
  EXPECT_EQ(host->Outcome().FinalCode, TLX_CODE_FINISHED) << "the counting run itself failed";
  return counted.emplace(aShape, count).first->second;
}

// Every k when there are few; otherwise every operation of the initialisation,
// of the write phase and of finishing, and of intake the first, the last and an
// even sample of about kIntakeSample in between.
constexpr uint64_t kEveryIndexUpTo = 64;
constexpr uint64_t kIntakeSample = 32;

std::vector<uint64_t> IndexesToFail(const TJobCount &aCount, TFileOperation aOperation) {
  const uint64_t total = aCount.Total[aOperation];
  std::set<uint64_t> chosen;
  if (total <= kEveryIndexUpTo) {
    for (uint64_t k = 1; k <= total; ++k) chosen.insert(k);
  } else {
    const uint64_t initEnd = aCount.AfterInit[aOperation];
    const uint64_t intakeEnd = aCount.AtWritePhase[aOperation];
    for (uint64_t k = 1; k <= initEnd; ++k) chosen.insert(k);
    for (uint64_t k = intakeEnd + 1; k <= total; ++k) chosen.insert(k);
    if (intakeEnd > initEnd) {
      const uint64_t stride = std::max<uint64_t>(1, (intakeEnd - initEnd) / kIntakeSample);
      for (uint64_t k = initEnd + 1; k <= intakeEnd; k += stride) chosen.insert(k);
      chosen.insert(intakeEnd);
    }
  }
  return {chosen.begin(), chosen.end()};
}

std::string FaultName(const TFault &aFault) {
  if (aFault.ShortWrite) return "ShortWrite";
  switch (aFault.Errno) {
  case ENOSPC: return "ENOSPC";
  case EIO: return "EIO";
  default: return "EFBIG";
  }
}

// A small job right after the fault: the library must be as good as new.
std::vector<std::string> CheckNextJobSucceeds(const TJobFolders &aFolders) {
  static const TCloud small = UniformCloud(1, 3000, {0, 0, 0}, {8, 8, 8}, 5);
  TJobHost host(small, TPullMode::Array, aFolders.OutputFile(), aFolders.Temp);
  host.BatchSize = 1000;
  const TJobHost::TOutcome outcome = host.RunJob();
  std::vector<std::string> problems;
  if (outcome.FinalCode != TLX_CODE_FINISHED || outcome.FinalCodes != 1)
    problems.push_back("the next job did not finish: " + outcome.Error);
  else if (const auto faults = tlx::VerifyTlxFile(aFolders.OutputFile()); !faults.empty())
    problems.push_back("the next job's file does not verify: " + faults.front());
  ::unlink(aFolders.OutputFile().c_str());
  return problems;
}

std::string Join(const std::vector<std::string> &aNames) {
  std::string text;
  for (const auto &name : aNames) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// What the host saw of a job whose k-th operation failed.
struct TFaultedJob {
  TJobHost::TOutcome Outcome;
  std::vector<uint8_t> Codes;
  bool FiredDuringInit = false;
  size_t FinalCodesWhenRunReturned = 0;
};

using TProblems = std::vector<std::string>;

// Code 10 once and last, never 8; a fault of the initialisation takes the
// failure path (refused, reported by Run on the caller's thread).
void CheckCodes(const TFaultedJob &aJob, TProblems &aProblems) {
  const TJobHost::TOutcome &outcome = aJob.Outcome;
  if (outcome.FinalCodes != 1) aProblems.push_back(std::to_string(outcome.FinalCodes) + " final codes");
  if (outcome.FinalCode != TLX_CODE_CANCELLED) aProblems.push_back("final code " + std::to_string(outcome.FinalCode));
  if (std::count(aJob.Codes.begin(), aJob.Codes.end(), TLX_CODE_FINISHED) != 0) aProblems.push_back("code 8 was sent");
  if (outcome.CodesAfterFinal != 0) aProblems.push_back("codes after the final code");
  if (aJob.FiredDuringInit) {
    if (aJob.FinalCodesWhenRunReturned != 1 || !outcome.FinalOnCallerThread)
      aProblems.push_back("a fault in the initialisation was not reported by Run on the caller's thread");
    if (aJob.Codes != std::vector<uint8_t>{TLX_CODE_CANCELLED}) aProblems.push_back("codes other than 10 after a refusal");
    if (outcome.Error.rfind("the job was refused: ", 0) != 0) aProblems.push_back("not a refusal: " + outcome.Error);
  } else if (outcome.FinalOnCallerThread) {
    aProblems.push_back("a running job's final code came on the caller's thread");
  }
}

// The text names the operation, a file of the job and the system's reason.
void CheckErrorText(const TSweepCase &aCase, const TJobFolders &aFolders, const std::string &aError,
                    TProblems &aProblems) {
  const std::string named = std::string(OperationVerb(aCase.Operation)) + " '" + aFolders.Root.Path() + "/";
  if (aError.find(named) == std::string::npos)
    aProblems.push_back("the error text does not name the operation and a file of the job: '" + aError + "'");
  const int reportedErrno = aCase.Fault.ShortWrite ? ENOSPC : aCase.Fault.Errno;
  if (aError.find(std::strerror(reportedErrno)) == std::string::npos)
    aProblems.push_back("the error text lacks the system's reason: '" + aError + "'");
}

void CheckNothingLeft(const TJobFolders &aFolders, int aDescriptorsBefore, int aThreadsBefore, TProblems &aProblems) {
  if (const auto left = FilesUnder(aFolders.Output); !left.empty())
    aProblems.push_back("left in the output folder: " + Join(left));
  if (const auto left = FilesUnder(aFolders.Temp); !left.empty())
    aProblems.push_back("left in the temporary folder: " + Join(left));
  if (const int descriptors = OpenDescriptorCount(); descriptors != aDescriptorsBefore)
    aProblems.push_back(std::to_string(descriptors - aDescriptorsBefore) + " descriptors left open");
  if (const int threads = LiveThreadCount(); threads != aThreadsBefore)
    aProblems.push_back(std::to_string(threads - aThreadsBefore) + " threads left");
}

// Runs the job with the k-th operation failing; returns every way it misbehaved.
TProblems RunWithFault(const TSweepCase &aCase, uint64_t aK) {
  const int descriptorsBefore = OpenDescriptorCount();
  const int threadsBefore = BaselineThreadCount();
  TJobFolders folders;
  auto host = MakeHost(aCase.Shape, folders);
  TFaultPlan plan;
  plan.Operation = aCase.Operation;
  plan.FailAt = aK;
  plan.Errno = aCase.Fault.Errno;
  plan.ShortWrite = aCase.Fault.ShortWrite;
  TFaultedJob job;
  {
    TFaultGuard guard(plan);
    host->Init();
    job.FiredDuringInit = plan.Fired.load();
    host->Run();
    job.FinalCodesWhenRunReturned = host->FinalCodeCount();
    host->WaitForFinalCodeOrDie();
    host->DeInit();
  }
  if (!plan.Fired) return {"the operation never happened: the sweep and the job disagree"};
  Figures().FaultsInjected++;
  job.Outcome = host->Outcome();
  job.Codes = host->Codes();
  TProblems problems;
  CheckCodes(job, problems);
  CheckErrorText(aCase, folders, job.Outcome.Error, problems);
  CheckNothingLeft(folders, descriptorsBefore, threadsBefore, problems);
  for (auto &problem : CheckNextJobSucceeds(folders)) problems.push_back(std::move(problem));
  if (problems.empty()) Figures().FaultsSurvived++;
  return problems;
}

void PrintTo(const TSweepCase &aCase, std::ostream *aOut) {
  *aOut << (aCase.Shape == TShape::Divides ? "dividing job, " : "job without division, ")
        << OperationName(aCase.Operation) << ", " << FaultName(aCase.Fault);
}

class FaultSweep : public ::testing::TestWithParam<TSweepCase> {};

TEST_P(FaultSweep, EveryFailedOperationEndsTheJobCleanly) {
  const TSweepCase sweep = GetParam();
  const TJobCount &count = CountOf(sweep.Shape);
  const std::vector<uint64_t> indexes = IndexesToFail(count, sweep.Operation);
  ASSERT_FALSE(indexes.empty()) << "the job makes no " << OperationName(sweep.Operation) << " at all";
  uint64_t survived = 0;
  for (uint64_t k : indexes) {
    const std::vector<std::string> problems = RunWithFault(sweep, k);
    if (problems.empty()) {
      ++survived;
      continue;
    }
    ADD_FAILURE() << OperationName(sweep.Operation) << " #" << k << " of " << count.Total[sweep.Operation] << " ("
                  << FaultName(sweep.Fault) << "): " << Join(problems);
  }
  RecordProperty("faults_injected", static_cast<int>(indexes.size()));
  RecordProperty("faults_survived", static_cast<int>(survived));
  EXPECT_EQ(survived, indexes.size());
}

std::vector<TSweepCase> AllCases() {
  std::vector<TSweepCase> cases;
  for (TShape shape : {TShape::Divides, TShape::NoDivision})
    for (int kind = 0; kind < kOperationKinds; ++kind) {
      const auto operation = static_cast<TFileOperation>(kind);
      for (int error : {ENOSPC, EIO, EFBIG}) cases.push_back({shape, operation, {error, false}});
      if (operation == TFileOperation::Write) cases.push_back({shape, operation, {0, true}});
    }
  return cases;
}

std::string CaseName(const ::testing::TestParamInfo<TSweepCase> &aInfo) {
  return std::string(aInfo.param.Shape == TShape::Divides ? "Divides" : "NoDivision") + "_" +
         OperationName(aInfo.param.Operation) + "_" + FaultName(aInfo.param.Fault);
}

INSTANTIATE_TEST_SUITE_P(AllOperations, FaultSweep, ::testing::ValuesIn(AllCases()), CaseName);

// The sweep relies on the counts: both jobs must reach every phase with files.
TEST(FaultSweepCounts, BothJobsUseEveryKindOfFileOperation) {
  for (TShape shape : {TShape::Divides, TShape::NoDivision}) {
    const TJobCount &count = CountOf(shape);
    SCOPED_TRACE(shape == TShape::Divides ? "dividing job" : "job without division");
    for (int kind = 0; kind < kOperationKinds; ++kind) {
      const auto operation = static_cast<TFileOperation>(kind);
      EXPECT_GT(count.Total[operation], 0u) << OperationName(operation);
      std::printf("  %-9s init %llu, intake %llu, write phase and finishing %llu\n", OperationName(operation),
                  static_cast<unsigned long long>(count.AfterInit[operation]),
                  static_cast<unsigned long long>(count.AtWritePhase[operation] - count.AfterInit[operation]),
                  static_cast<unsigned long long>(count.Total[operation] - count.AtWritePhase[operation]));
    }
    // Nine files are created at initialisation: the Tlx file and eight buffers.
    EXPECT_EQ(count.AfterInit[TFileOperation::Create], 9u);
  }
}

} // namespace
} // namespace tlxrel
