// A host for the reliability tests. It calls the exported functions of the
// statically linked library directly (so the file layer's fault seam is in the
// same process), serves points from memory, answers the communication codes
// through a replaceable policy and records what it is told. Next to it: probes of
// the process's descriptors, threads and memory, a tmpfs mount, a forked child,
// folder snapshots and the figures the suite reports.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FaultInjection.h"
#include "PointCloudTypeDefs.h"
#include "TestSupport.h"

namespace tlxrel {

// ------------------------------------------------------------------ the clouds

uint32_t HostRecordSize(uint8_t aCloudType); // 24, 28, 36, 40

// Points in the host's records of one cloud type, back to back.
struct TCloud {
  uint8_t CloudType = 0;
  std::vector<uint8_t> Bytes;
  TVertexPosD Min{0, 0, 0};
  TVertexPosD Max{1, 1, 1};

  uint32_t RecordSize() const { return HostRecordSize(CloudType); }
  uint64_t Count() const { return Bytes.size() / RecordSize(); }
  const uint8_t *Record(uint64_t aIndex) const { return Bytes.data() + aIndex * RecordSize(); }
  // Appends one point; attributes the cloud type lacks are ignored.
  void Add(double aX, double aY, double aZ, float aI = 0.5f, float aR = 0.25f, float aG = 0.5f,
           float aB = 0.75f);
};

// aCount points spread evenly (pseudo-randomly, by aSeed) over the box.
TCloud UniformCloud(uint8_t aCloudType, uint64_t aCount, const TVertexPosD &aMin, const TVertexPosD &aMax,
                    uint32_t aSeed);
// A cloud whose first first-level box holds aCrowded points, more than one data
// block may hold, so the write phase divides it; every other octant holds a few.
TCloud DividingCloud(uint8_t aCloudType, uint64_t aCrowded, uint32_t aSeed);
constexpr uint64_t kFewestPointsThatDivide = 1250001;

// ------------------------------------------------------------------- the host

enum class TPullMode { Array,
                       SinglePoints };

inline bool IsFinalCode(uint8_t aCode) { return aCode == TLX_CODE_FINISHED || aCode == TLX_CODE_CANCELLED; }

// Waits that must end are bounded; one that does not end leaves the process, so
// the test fails instead of hanging (nothing could be cleaned up behind a hung job).
[[noreturn]] void DieOfHang(const std::string &aWhat);
constexpr std::chrono::seconds kJobLimit{120};

// Ends the process when no progress was reported for aLimit: a call that
// deadlocks inside the library is a hang no bounded wait of the test can catch.
class TWatchdog {
public:
  explicit TWatchdog(std::string aWhat, std::chrono::seconds aLimit = kJobLimit);
  ~TWatchdog();
  TWatchdog(const TWatchdog &) = delete;
  TWatchdog &operator=(const TWatchdog &) = delete;
  void Pet();

private:
  std::string FWhat;
  std::chrono::seconds FLimit;
  std::mutex FMutex;
  std::condition_variable FWake;
  std::chrono::steady_clock::time_point FLastPet;
  bool FStop = false;
  std::thread FThread;
};

class TJobHost {
public:
  TJobHost(const TCloud &aCloud, TPullMode aMode, std::string aOutputFile, std::string aTempFolder);
  TJobHost(const TJobHost &) = delete;
  TJobHost &operator=(const TJobHost &) = delete;

  // ---------------------------------------------------- the job, before Init
  const TCloud &Cloud;
  TPullMode Mode;
  uint64_t Announced;   // the cloud's count unless changed
  TVertexPosD Min, Max; // the cloud's box unless changed
  uint64_t BatchSize = 100000;
  std::u16string Output16, Temp16; // the paths as handed over (may be set ill-formed)
  // The bytes of points the job may keep in memory (VARO_TLX_IN_MEMORY_BYTES
  // while it is initialised); 0 sends every box to its buffer file. Unset: the
  // library's own figure, which keeps a small cloud out of buffer files.
  std::optional<uint64_t> InMemoryBytes;

  // The answer to each code; aOccurrence counts that code's earlier arrivals.
  // The default answers every question to go on and never cancels.
  std::function<uint8_t(uint8_t aCode, float aValue, uint64_t aOccurrence)> Answer;
  // Replaces serving a batch (array mode) or a point (single-point mode).
  std::function<TGetPointsAsArrayCallbackResult(uint64_t aBatchNumber)> ServeBatch;
  std::function<const void *(uint64_t aIndex)> ServePoint;

  // --------------------------------------------------------------- the calls
  void Init();
  void Run(); // remembers the caller's thread
  void DeInit();
  // Waits (bounded) for code 8 or 10; false when none came within aLimit.
  bool WaitForFinalCode(std::chrono::milliseconds aLimit);
  void WaitForFinalCodeOrDie();

  struct TOutcome {
    size_t FinalCodes = 0;
    uint8_t FinalCode = 255; // 255: none
    bool FinalOnCallerThread = false;
    size_t CodesAfterFinal = 0;
    std::string Error; // GetTlxConverterLastError after the final code
  };
  // Init, Run, wait for the final code, DeInit.
  TOutcome RunJob();
  TOutcome Outcome() const;

  // ----------------------------------------------------- what the host saw
  std::vector<uint8_t> Codes() const;
  size_t CountOf(uint8_t aCode) const;
  size_t FinalCodeCount() const;
  uint64_t ArrayRequests() const { return FArrayRequests.load(); }
  uint64_t PointRequests() const { return FPointRequests.load(); }
  uint64_t PointsServed() const { return FPointsServed.load(); }

  static TGetPointsAsArrayCallbackResult ArrayCallback(void *aUserData);
  static const void *PointCallback(uint64_t aIndex, void *aUserData);
  static uint8_t CommunicationCallback(uint8_t aAction, float aProgress, void *aUserData);

private:
  TGetPointsAsArrayCallbackResult NextBatch();
  uint8_t DefaultAnswer(uint8_t aCode) const;

  std::atomic<uint64_t> FArrayRequests{0}, FPointRequests{0}, FPointsServed{0};
  uint64_t FNextPoint = 0;
  std::thread::id FCallerThread;

  mutable std::mutex FMutex;
  std::condition_variable FChanged;
  std::vector<uint8_t> FCodes;
  uint64_t FOccurrences[256] = {};
  size_t FFinalCodes = 0;
  uint8_t FFinalCode = 255;
  bool FFinalOnCallerThread = false;
  size_t FCodesAfterFinal = 0;
};

// Answers code 2 false after aBatches answered batches and then code 9 with 1:
// the host cancels during intake.
std::function<uint8_t(uint8_t, float, uint64_t)> CancelDuringIntakeAfter(uint64_t aBatches);
// Answers the aAsk-th code 9 of the write phase (from 0) with 1.
std::function<uint8_t(uint8_t, float, uint64_t)> CancelDuringWritingAt(uint64_t aAsk);

// ------------------------------------------------------ the process itself

// Sanitizers keep freed memory in quarantine and map memory of their own, so
// resident-memory comparisons say nothing there (LeakSanitizer finds leaks).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kUnderSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kUnderSanitizer = true;
#else
constexpr bool kUnderSanitizer = false;
#endif
#else
constexpr bool kUnderSanitizer = false;
#endif

int OpenDescriptorCount();
// The threads of the process that have not begun to exit: exact at any moment
// without waiting, since a thread that was joined is always marked as exiting.
int LiveThreadCount();
// The thread count to compare with later. A sanitizer starts a thread of its own
// with the first thread the process makes; one thread is made and joined first
// so that it is part of the baseline.
int BaselineThreadCount();
uint64_t StatusKiB(const char *aKey); // "VmRSS", "VmPeak" ... of /proc/self/status
// Resident memory after giving freed heap back, so that a leak shows rather than
// the allocator's cache.
uint64_t TrimmedResidentKiB();

// Everything under aFolder (recursively), relative names, sorted; empty when nothing is there.
std::vector<std::string> FilesUnder(const std::string &aFolder);

// ---------------------------------------------------------- the fault seam

const char *OperationName(tlx::TFileOperation aOperation); // Create, Open, ...
const char *OperationVerb(tlx::TFileOperation aOperation); // as the error text says it
constexpr int kOperationKinds = 7;

// A snapshot of the operation counter at one moment.
struct TOperationTally {
  uint64_t Of[kOperationKinds] = {};
  uint64_t operator[](tlx::TFileOperation aOperation) const { return Of[static_cast<int>(aOperation)]; }
};
TOperationTally Snapshot(const tlx::faults::TOperationCounts &aCounts);

// Installs a plan for its lifetime.
class TFaultGuard {
public:
  explicit TFaultGuard(tlx::faults::TFaultPlan &aPlan) { tlx::faults::Install(&aPlan); }
  ~TFaultGuard() { tlx::faults::Install(nullptr); }
  TFaultGuard(const TFaultGuard &) = delete;
  TFaultGuard &operator=(const TFaultGuard &) = delete;
};

class TCounterGuard {
public:
  explicit TCounterGuard(tlx::faults::TOperationCounts &aCounts) { tlx::faults::InstallCounter(&aCounts); }
  ~TCounterGuard() { tlx::faults::InstallCounter(nullptr); }
  TCounterGuard(const TCounterGuard &) = delete;
  TCounterGuard &operator=(const TCounterGuard &) = delete;
};

// ------------------------------------------------------ file systems, children

// A tmpfs of aSizeBytes mounted on a fresh folder for the guard's lifetime and
// unmounted in every case. Mounted() is false where mounting is not permitted.
class TTmpfsMount {
public:
  explicit TTmpfsMount(uint64_t aSizeBytes, bool aReadOnly = false);
  ~TTmpfsMount();
  TTmpfsMount(const TTmpfsMount &) = delete;
  TTmpfsMount &operator=(const TTmpfsMount &) = delete;
  bool Mounted() const { return FMounted; }
  const std::string &Failure() const { return FFailure; }
  const std::string &Path() const { return FPoint; }

private:
  tlxtest::TTempDir FParent;
  std::string FPoint;
  bool FMounted = false;
  std::string FFailure;
};

// Runs aBody in a forked child (waiting at most aLimit) and returns its report:
// "" for success, else what went wrong, including a crash or a hang.
std::string RunInChild(const std::function<std::string()> &aBody, std::chrono::seconds aLimit);

// Type, size, mode and modification time of every entry under aRoot (by relative
// name); directories whose own time may change are listed in aChangingFolders.
std::map<std::string, std::string> SnapshotTree(const std::string &aRoot,
                                                const std::vector<std::string> &aChangingFolders = {});

// ------------------------------------------------------------- the figures

// What the suite tried, for the reliability table; printed when the run ends.
struct TFigures {
  std::atomic<uint64_t> FaultsInjected{0};
  std::atomic<uint64_t> FaultsSurvived{0};
  std::atomic<uint64_t> ResourceLimitJobs{0};
  std::atomic<uint64_t> BadInputs{0};
  std::atomic<uint64_t> RandomCalls{0};
  std::atomic<uint64_t> RandomJobs{0};
  std::atomic<uint64_t> SoakJobs{0};
};
TFigures &Figures();

} // namespace tlxrel
