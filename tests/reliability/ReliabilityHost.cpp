/*
 * Supplies the point clouds, the converter-driving host and the process measurements that tests of
 * the converter under adverse conditions need. A cloud is packed into raw records; a job host
 * announces it to the library, serves it through the static callbacks and records each code that
 * comes back under one mutex, on which the waiting test is woken. A job goes through Init, Run, a
 * wait for the final code and DeInit, in that order. Around this stand helpers that end a hung
 * process, run a body in a forked child, mount a small tmpfs, count threads and descriptors, and
 * compare folder trees.
 */
#include "ReliabilityHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tlxrel {

namespace fs = std::filesystem;

// ------------------------------------------------------------------ the clouds

uint32_t HostRecordSize(uint8_t aCloudType) {
  // Must choose the same record type as the switch in TCloud::Add, or the records would be stepped
  // through at the wrong stride. Any type above 2 counts as the full record with intensity and
  // colour.
  switch (aCloudType) {
  case 0: return sizeof(TVertexPosD);
  case 1: return sizeof(TVertexPosIntD);
  case 2: return sizeof(TVertexPosColD);
  default: return sizeof(TVertexPosIntColD);
  }
}

namespace {
template <typename T>
void AppendBytes(std::vector<uint8_t> &aBytes, const T &aRecord) {
  // Copies the record as it lies in memory, padding included, so T has to be trivially copyable.
  const auto *bytes = reinterpret_cast<const uint8_t *>(&aRecord);
  aBytes.insert(aBytes.end(), bytes, bytes + sizeof(T));
}
} // namespace

// Values that the cloud type has no field for are dropped: type 1 keeps aI and ignores the colour,
// type 2 does the reverse.
void TCloud::Add(double aX, double aY, double aZ, float aI, float aR, float aG, float aB) {
  switch (CloudType) {
  case 0: AppendBytes(Bytes, TVertexPosD{aX, aY, aZ}); break;
  case 1: AppendBytes(Bytes, TVertexPosIntD{aX, aY, aZ, aI}); break;
  case 2: AppendBytes(Bytes, TVertexPosColD{aX, aY, aZ, aR, aG, aB}); break;
  default: AppendBytes(Bytes, TVertexPosIntColD{aX, aY, aZ, aI, aR, aG, aB}); break;
  }
}

// The seed fixes the random sequence, so a test can build the same cloud again. Each point uses
// four draws: the shade first, in a statement of its own, then one for each coordinate.
TCloud UniformCloud(uint8_t aCloudType, uint64_t aCount, const TVertexPosD &aMin, const TVertexPosD &aMax,
                    uint32_t aSeed) {
  TCloud cloud;
  cloud.CloudType = aCloudType;
  cloud.Min = aMin;
  cloud.Max = aMax;
  cloud.Bytes.reserve(aCount * cloud.RecordSize());
  std::mt19937 random(aSeed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (uint64_t k = 0; k < aCount; ++k) {
    const float shade = static_cast<float>(unit(random));
    cloud.Add(aMin.X + unit(random) * (aMax.X - aMin.X), aMin.Y + unit(random) * (aMax.Y - aMin.Y),
              aMin.Z + unit(random) * (aMax.Z - aMin.Z), shade, shade, 1.0f - shade, 0.5f);
  }
  return cloud;
}

// Holds aCrowded points in the first octant and 100 in each of the other seven, so aCrowded = 1000
// gives 1700 points in all.
TCloud DividingCloud(uint8_t aCloudType, uint64_t aCrowded, uint32_t aSeed) {
  // Box [10, 110]^3: the first octant is [10, 60)^3; the crowd keeps off its planes.
  TCloud cloud = UniformCloud(aCloudType, aCrowded, {11, 11, 11}, {59, 59, 59}, aSeed);
  // UniformCloud left the crowd's own bounds, 11 to 59, in Min and Max; the job must be told the
  // whole box instead, or the points of the other octants would lie outside it.
  cloud.Min = {10, 10, 10};
  cloud.Max = {110, 110, 110};
  std::mt19937 random(aSeed + 1);
  std::uniform_real_distribution<double> low(11, 59), high(61, 109);
  for (int octant = 1; octant < 8; ++octant)
    for (int k = 0; k < 100; ++k) {
      // Bit 1 of the octant number selects the upper half in x, bit 2 in z and bit 4 in y. Octant
      // 5 is thus high in x, low in z and high in y. Both ranges stay one unit away from the
      // dividing plane at 60.
      const double x = (octant & 1) ? high(random) : low(random);
      const double z = (octant & 2) ? high(random) : low(random);
      const double y = (octant & 4) ? high(random) : low(random);
      cloud.Add(x, y, z);
    }
  return cloud;
}

// ------------------------------------------------------------------- the host

void DieOfHang(const std::string &aWhat) {
  // std::_Exit runs no destructors or exit handlers, so a stuck thread cannot hold up the end of
  // the process. It need not flush the streams either, hence the explicit flush.
  std::fprintf(stderr, "\nFAILED: %s did not end within its limit; the process stops here.\n", aWhat.c_str());
  std::fflush(stderr);
  std::_Exit(3);
}

// The thread is started in the body, after the member initialisers, because it reads the text, the
// limit and the time of the last pet at once.
TWatchdog::TWatchdog(std::string aWhat, std::chrono::seconds aLimit)
    : FWhat(std::move(aWhat)), FLimit(aLimit), FLastPet(std::chrono::steady_clock::now()) {
  FThread = std::thread([this] {
    std::unique_lock<std::mutex> lock(FMutex);
    while (!FStop) {
      // Looked at about every 200 ms, so a hang is noticed slightly after the limit. wait_for
      // releases the mutex while it sleeps, which lets Pet and the destructor in; an early wake-up
      // merely repeats the check.
      if (std::chrono::steady_clock::now() - FLastPet > FLimit) DieOfHang(FWhat);
      FWake.wait_for(lock, std::chrono::milliseconds(200));
    }
  });
}

TWatchdog::~TWatchdog() {
  {
    // Set under the mutex so that the change cannot fall between the thread's test of FStop and
    // its wait, where the notification would be lost and the join would take up to another 200 ms.
    std::lock_guard<std::mutex> lock(FMutex);
    FStop = true;
  }
  FWake.notify_all();
  FThread.join();
}

void TWatchdog::Pet() {
  std::lock_guard<std::mutex> lock(FMutex);
  FLastPet = std::chrono::steady_clock::now();
}

// Announced, Min and Max start out as the cloud's values, but Init passes these fields and not the
// cloud's, so what is announced can differ from what is served.
TJobHost::TJobHost(const TCloud &aCloud, TPullMode aMode, std::string aOutputFile, std::string aTempFolder)
    : Cloud(aCloud), Mode(aMode), Announced(aCloud.Count()), Min(aCloud.Min), Max(aCloud.Max),
      Output16(tlxtest::ToUtf16(aOutputFile)), Temp16(tlxtest::ToUtf16(aTempFolder)) {}

void TJobHost::Init() {
  const auto *output = reinterpret_cast<const uint16_t *>(Output16.c_str());
  const auto *temp = reinterpret_cast<const uint16_t *>(Temp16.c_str());
  static constexpr const char *kInMemoryVariable = "VARO_TLX_IN_MEMORY_BYTES";
  // Takes the variable away when Init is left by any path, so that a later job without
  // InMemoryBytes does not inherit the limit of this one.
  struct TVariable {
    bool Set;
    ~TVariable() {
      if (Set) ::unsetenv(kInMemoryVariable);
    }
  } variable{InMemoryBytes.has_value()};
  if (InMemoryBytes) ::setenv(kInMemoryVariable, std::to_string(*InMemoryBytes).c_str(), 1);
  // The library gets this object's address as user data and both callbacks cast it back, so the
  // host must stay alive and in place for as long as callbacks can arrive.
  if (Mode == TPullMode::Array)
    InitTlxConverter_Array(output, temp, Cloud.CloudType, Announced, &Min, &Max, &ArrayCallback,
                           &CommunicationCallback, this);
  else
    InitTlxConverter_Point(output, temp, Cloud.CloudType, Announced, &Min, &Max, &PointCallback,
                           &CommunicationCallback, this);
}

void TJobHost::Run() {
  {
    // The thread is noted before the converter runs, since the final code may arrive during that
    // call. The lock must be released first: CommunicationCallback takes the same mutex and would
    // deadlock if called on this thread.
    std::lock_guard<std::mutex> lock(FMutex);
    FCallerThread = std::this_thread::get_id();
  }
  RunTlxConverter();
}

void TJobHost::DeInit() { DeInitTlxConverter(); }

// Returns false when the limit passes without a final code. The predicate also covers a code that
// came before the wait began, when no further notification would follow.
bool TJobHost::WaitForFinalCode(std::chrono::milliseconds aLimit) {
  std::unique_lock<std::mutex> lock(FMutex);
  return FChanged.wait_for(lock, aLimit, [this] { return FFinalCodes > 0; });
}

void TJobHost::WaitForFinalCodeOrDie() {
  if (!WaitForFinalCode(kJobLimit)) DieOfHang("a job (waiting for code 8 or 10)");
}

// The outcome is taken after DeInit, so that codes sent after the final one, up to the return of
// DeInit, are still counted.
TJobHost::TOutcome TJobHost::RunJob() {
  Init();
  Run();
  WaitForFinalCodeOrDie();
  DeInit();
  return Outcome();
}

TJobHost::TOutcome TJobHost::Outcome() const {
  std::lock_guard<std::mutex> lock(FMutex);
  TOutcome outcome;
  outcome.FinalCodes = FFinalCodes;
  outcome.FinalCode = FFinalCode;
  outcome.FinalOnCallerThread = FFinalOnCallerThread;
  outcome.CodesAfterFinal = FCodesAfterFinal;
  outcome.Error = GetTlxConverterLastError();
  return outcome;
}

std::vector<uint8_t> TJobHost::Codes() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FCodes;
}

size_t TJobHost::CountOf(uint8_t aCode) const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FOccurrences[aCode];
}

size_t TJobHost::FinalCodeCount() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FFinalCodes;
}

TGetPointsAsArrayCallbackResult TJobHost::NextBatch() {
  // With 250 points and a BatchSize of 100 the calls yield 100, 100 and 50 points, then a null
  // pointer with count 0.
  const uint64_t left = Cloud.Count() - FNextPoint;
  const uint64_t count = std::min(left, BatchSize);
  TGetPointsAsArrayCallbackResult batch{count > 0 ? const_cast<uint8_t *>(Cloud.Record(FNextPoint)) : nullptr, count};
  FNextPoint += count;
  return batch;
}

TGetPointsAsArrayCallbackResult TJobHost::ArrayCallback(void *aUserData) {
  auto &host = *static_cast<TJobHost *>(aUserData);
  // fetch_add returns the earlier value, so ServeBatch sees requests numbered from 0. When it is
  // set it replaces NextBatch entirely, and the cloud's read position does not move.
  const uint64_t number = host.FArrayRequests.fetch_add(1);
  const TGetPointsAsArrayCallbackResult batch = host.ServeBatch ? host.ServeBatch(number) : host.NextBatch();
  host.FPointsServed += batch.DataCount;
  return batch;
}

const void *TJobHost::PointCallback(uint64_t aIndex, void *aUserData) {
  auto &host = *static_cast<TJobHost *>(aUserData);
  host.FPointRequests.fetch_add(1);
  // Points handed out by ServePoint are not added to FPointsServed; only the request is counted.
  if (host.ServePoint) return host.ServePoint(aIndex);
  if (aIndex >= host.Cloud.Count()) return nullptr;
  host.FPointsServed.fetch_add(1);
  return host.Cloud.Record(aIndex);
}

// Lets a job run to its end: the question whether to cancel is answered no, everything else yes.
uint8_t TJobHost::DefaultAnswer(uint8_t aCode) const { return aCode == TLX_CODE_ASK_CANCEL ? 0 : 1; }

// Works in two locked steps with Answer called between them unlocked, so Answer may itself use
// Codes or CountOf. The final code is published only after Answer has returned; a waiting test
// therefore cannot go on to DeInit while Answer is still busy with that code.
uint8_t TJobHost::CommunicationCallback(uint8_t aAction, float aProgress, void *aUserData) {
  auto &host = *static_cast<TJobHost *>(aUserData);
  uint64_t occurrence = 0;
  {
    std::lock_guard<std::mutex> lock(host.FMutex);
    // A second final code is counted here as well as in FFinalCodes, while FFinalCode keeps the
    // first one.
    if (host.FFinalCodes > 0) ++host.FCodesAfterFinal;
    host.FCodes.push_back(aAction);
    occurrence = host.FOccurrences[aAction]++;
  }
  const uint8_t answer = host.Answer ? host.Answer(aAction, aProgress, occurrence) : host.DefaultAnswer(aAction);
  if (IsFinalCode(aAction)) {
    std::lock_guard<std::mutex> lock(host.FMutex);
    if (host.FFinalCodes++ == 0) {
      host.FFinalCode = aAction;
      host.FFinalOnCallerThread = std::this_thread::get_id() == host.FCallerThread;
    }
    // Notified with the mutex held, so the waiter cannot leave WaitForFinalCode, and perhaps
    // destroy the host, before this call is done.
    host.FChanged.notify_all();
  }
  return answer;
}

// With aBatches = 2, requests 0 and 1 are granted and request 2 is refused; from then on the
// cancel question is answered yes. The flag is held by a shared pointer so that copies of the
// returned function act on the same state.
std::function<uint8_t(uint8_t, float, uint64_t)> CancelDuringIntakeAfter(uint64_t aBatches) {
  auto refused = std::make_shared<bool>(false);
  return [aBatches, refused](uint8_t aCode, float, uint64_t aOccurrence) -> uint8_t {
    if (aCode == TLX_CODE_ASK_NEXT_BATCH) {
      *refused = aOccurrence >= aBatches;
      return *refused ? 0 : 1;
    }
    if (aCode == TLX_CODE_ASK_CANCEL) return *refused ? 1 : 0;
    return 1;
  };
}

// Says yes to one cancel question only, counted from 0 over the whole job and not from the start
// of a phase; earlier and later ones get no.
std::function<uint8_t(uint8_t, float, uint64_t)> CancelDuringWritingAt(uint64_t aAsk) {
  return [aAsk](uint8_t aCode, float, uint64_t aOccurrence) -> uint8_t {
    if (aCode == TLX_CODE_ASK_CANCEL) return aOccurrence == aAsk ? 1 : 0;
    return 1;
  };
}

// ------------------------------------------------------ the process itself

namespace {
// Returns -1 for a folder that cannot be opened, to keep it apart from an empty one.
int CountEntries(const char *aFolder) {
  DIR *folder = ::opendir(aFolder);
  if (folder == nullptr) return -1;
  int count = 0;
  while (const dirent *entry = ::readdir(folder))
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
  ::closedir(folder);
  return count;
}
} // namespace

int OpenDescriptorCount() { return CountEntries("/proc/self/fd") - 1; } // less the listing's own

namespace {
constexpr unsigned long long kTaskExitingFlag = 0x4; // PF_EXITING of the kernel's task flags

// Whether the thread aTid has not begun to exit. The kernel marks a thread as
// exiting before it wakes the joiner, so a joined thread never counts, however
// long it is still listed. A thread that vanishes while it is looked at is gone.
bool IsLiveThread(const char *aTid) {
  std::ifstream file(std::string("/proc/self/task/") + aTid + "/stat");
  std::string line;
  if (!std::getline(file, line)) return false;
  const std::size_t nameEnd = line.rfind(')'); // the name may hold spaces and parentheses
  if (nameEnd == std::string::npos) return false;
  std::istringstream fields(line.substr(nameEnd + 1));
  std::string state;
  // Signed, because the terminal's process group among the skipped fields is -1 for a process
  // without a controlling terminal.
  long long skipped = 0;
  unsigned long long flags = 0;
  fields >> state >> skipped >> skipped >> skipped >> skipped >> skipped >> flags; // fields 3 to 9
  return fields && (flags & kTaskExitingFlag) == 0;
}
} // namespace

// Includes the calling thread, so a process with no other threads gives 1.
int LiveThreadCount() {
  DIR *folder = ::opendir("/proc/self/task");
  if (folder == nullptr) return -1;
  int count = 0;
  while (const dirent *entry = ::readdir(folder))
    if (entry->d_name[0] != '.' && IsLiveThread(entry->d_name)) ++count;
  ::closedir(folder);
  return count;
}

// The first call starts and joins one thread, so that whatever the runtime sets up for the first
// thread of a process is already there when the baseline is counted.
int BaselineThreadCount() {
  static const bool warmedUp = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmedUp;
  return LiveThreadCount();
}

// The colon makes the key match as a whole name. std::stoull skips the blanks after it and stops
// before the unit, so "VmRSS:    1234 kB" gives 1234. A key that is not listed gives 0.
uint64_t StatusKiB(const char *aKey) {
  std::ifstream status("/proc/self/status");
  const std::string prefix = std::string(aKey) + ":";
  for (std::string line; std::getline(status, line);)
    if (line.rfind(prefix, 0) == 0) return std::stoull(line.substr(prefix.size()));
  return 0;
}

// Freed heap memory goes back to the kernel first, so that growth between two readings points to
// memory still held and not to the allocator's reserve.
uint64_t TrimmedResidentKiB() {
  ::malloc_trim(0);
  return StatusKiB("VmRSS");
}

// Lists folders as well as files, relative to aFolder, and sorts them because the iteration order
// is unspecified. A missing folder gives an empty list.
std::vector<std::string> FilesUnder(const std::string &aFolder) {
  std::vector<std::string> names;
  std::error_code error;
  if (!fs::exists(aFolder, error)) return names;
  for (auto it = fs::recursive_directory_iterator(aFolder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error))
    names.push_back(fs::relative(it->path(), aFolder).string());
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------- the fault seam

const char *OperationName(tlx::TFileOperation aOperation) {
  // Indexed by the enumerator's value, so the texts here and in OperationVerb must keep the order
  // of TFileOperation.
  static const char *const names[kOperationKinds] = {"Create", "Open", "Read", "Write", "Seek", "Close", "Truncate"};
  return names[static_cast<int>(aOperation)];
}

const char *OperationVerb(tlx::TFileOperation aOperation) {
  static const char *const verbs[kOperationKinds] = {"creating", "opening", "reading", "writing",
                                                     "positioning in", "closing", "setting the size of"};
  return verbs[static_cast<int>(aOperation)];
}

// The counters are loaded one after another; the tally is a single consistent moment only while no
// file operations are running.
TOperationTally Snapshot(const tlx::faults::TOperationCounts &aCounts) {
  TOperationTally tally;
  for (int k = 0; k < kOperationKinds; ++k) tally.Of[k] = aCounts.Counts[k].load();
  return tally;
}

// ------------------------------------------------------ file systems, children

TTmpfsMount::TTmpfsMount(uint64_t aSizeBytes, bool aReadOnly) : FPoint(FParent.File("mnt")) {
  // A failure is kept as text in FFailure instead of being thrown, and FMounted stays false so
  // that the destructor does not unmount anything.
  if (::mkdir(FPoint.c_str(), 0700) != 0) {
    FFailure = std::string("mkdir: ") + std::strerror(errno);
    return;
  }
  const std::string options = "size=" + std::to_string(aSizeBytes) + ",mode=0700";
  const unsigned long flags = MS_NOSUID | MS_NODEV | (aReadOnly ? MS_RDONLY : 0);
  if (::mount("tlxtest", FPoint.c_str(), "tmpfs", flags, options.c_str()) != 0) {
    FFailure = std::string("mount -t tmpfs: ") + std::strerror(errno);
    return;
  }
  FMounted = true;
}

TTmpfsMount::~TTmpfsMount() {
  // A plain unmount fails while something on the mount is still in use; the lazy one then detaches
  // it from the tree at once, before the parent folder's own destructor runs.
  if (FMounted && ::umount2(FPoint.c_str(), 0) != 0) ::umount2(FPoint.c_str(), MNT_DETACH);
}

// An empty text from aBody means success. It travels as "ok" and is turned back into an empty text
// here, so that a child which ends without writing anything can be told from one that succeeded.
std::string RunInChild(const std::function<std::string()> &aBody, std::chrono::seconds aLimit) {
  int channel[2];
  if (::pipe(channel) != 0) return std::string("pipe: ") + std::strerror(errno);
  // Emptied before the fork, as the child would otherwise inherit buffered output and could print
  // it a second time.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return std::string("fork: ") + std::strerror(errno);
  if (child == 0) {
    ::close(channel[0]);
    std::string report;
    try {
      report = aBody();
    } catch (const std::exception &error) {
      report = std::string("exception in the child: ") + error.what();
    }
    if (report.empty()) report = "ok";
    const char *bytes = report.data();
    size_t left = report.size();
    while (left > 0) {
      const ssize_t written = ::write(channel[1], bytes, left);
      if (written <= 0) break;
      bytes += written;
      left -= static_cast<size_t>(written);
    }
    // Leaves without exit handlers or static destructors, which belong to the test program in the
    // parent.
    std::_Exit(0);
  }
  ::close(channel[1]);
  std::string report;
  const auto deadline = std::chrono::steady_clock::now() + aLimit;
  bool timedOut = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd waiting{channel[0], POLLIN, 0};
    // A timeout or an interrupting signal leads back to the deadline check, which alone decides
    // whether time is up.
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[512];
    const ssize_t got = ::read(channel[0], buffer, sizeof buffer);
    // Read returns 0 once every writing end is closed; the parent has closed its own above, as
    // otherwise the end of the child would never show here.
    if (got <= 0) break;
    report.append(buffer, static_cast<size_t>(got));
  }
  ::close(channel[0]);
  // Must precede waitpid, which would block on a hung child.
  if (timedOut) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Tested before the signal, because the SIGKILL sent above would otherwise be reported as the
  // child's own death.
  if (timedOut) return "the child did not end in time";
  if (WIFSIGNALED(status)) return "the child died of signal " + std::to_string(WTERMSIG(status));
  if (report == "ok") return "";
  return report.empty() ? "the child reported nothing" : report;
}

// Two snapshots can be compared for equality to show whether anything was touched. aRoot itself is
// not an entry. The names in aChangingFolders are compared as plain text, so they must be spelled
// as the iterator yields them, beginning with aRoot as passed.
std::map<std::string, std::string> SnapshotTree(const std::string &aRoot,
                                                const std::vector<std::string> &aChangingFolders) {
  std::map<std::string, std::string> tree;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(aRoot, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const std::string path = it->path().string();
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) continue;
    std::ostringstream facts;
    const bool folder = S_ISDIR(info.st_mode);
    facts << (folder ? "dir" : S_ISLNK(info.st_mode) ? "link"
                           : S_ISREG(info.st_mode)   ? "file"
                                                     : "other")
          << " mode " << std::oct << (info.st_mode & 07777) << std::dec << " inode " << info.st_ino;
    const bool changes = std::find(aChangingFolders.begin(), aChangingFolders.end(), path) != aChangingFolders.end();
    // A folder's size and link count can change with its contents, so they are left out. Its
    // modification time changes too when entries come or go, and is left out only for the folders
    // named as changing.
    if (!folder) facts << " size " << info.st_size << " links " << info.st_nlink;
    if (!changes) facts << " mtime " << info.st_mtim.tv_sec << "." << info.st_mtim.tv_nsec;
    tree[fs::relative(it->path(), aRoot).string()] = facts.str();
  }
  return tree;
}

// ------------------------------------------------------------- the figures

TFigures &Figures() {
  // Created on first use, so it can be reached from any file whatever the order of static
  // initialisation.
  static TFigures figures;
  return figures;
}

namespace {

// Prints what the suite tried when the test program ends; run in one process the
// lines are the suite's totals, run test by test (ctest) each test's share.
class TFiguresReport : public ::testing::Environment {
public:
  void TearDown() override {
    const TFigures &f = Figures();
    std::printf("[reliability figures] faults injected: %llu, survived: %llu; full disk and resource-limit jobs: %llu; "
                "bad inputs tried: %llu; out-of-order calls: %llu in %llu jobs; soak jobs: %llu\n",
                static_cast<unsigned long long>(f.FaultsInjected.load()),
                static_cast<unsigned long long>(f.FaultsSurvived.load()),
                static_cast<unsigned long long>(f.ResourceLimitJobs.load()),
                static_cast<unsigned long long>(f.BadInputs.load()),
                static_cast<unsigned long long>(f.RandomCalls.load()),
                static_cast<unsigned long long>(f.RandomJobs.load()),
                static_cast<unsigned long long>(f.SoakJobs.load()));
  }
};

// The initialiser registers the report before main starts the tests; GoogleTest takes ownership of
// the object, so it must not be deleted here.
[[maybe_unused]] const auto *const gFiguresReport = ::testing::AddGlobalTestEnvironment(new TFiguresReport);

} // namespace

} // namespace tlxrel
