/*
 * Loads the converter library at run time, plays the host of its conversion jobs and checks the
 * files they write. Init hands the library this host's address and static callbacks, which lead
 * back to NextBatch, PointAt and Communicate; these serve points, give scripted answers and record
 * what was asked. Callbacks may come on another thread, so the records are guarded by FMutex and
 * waiting goes through FChanged. A job goes through Init, Run, the final code and DeInit, in that
 * order. CheckConvertedFile then matches the points the job accepted with those in the file.
 */
#include "TestHost.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dlfcn.h>
#include <filesystem>
#include <limits>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "TlxFileReader.h"

namespace tlxtest {

namespace fs = std::filesystem;

// ------------------------------------------------------------------ the library

namespace {

// Clears dlerror first, so that a message read after a failed lookup belongs to this name.
// TFunction must match the exported function's real signature, as nothing checks the cast.
template <typename TFunction>
TFunction Resolve(void *aHandle, const char *aName) {
  dlerror();
  void *symbol = dlsym(aHandle, aName);
  if (symbol == nullptr) {
    const char *reason = dlerror();
    throw std::runtime_error(std::string("the library does not export ") + aName + ": " +
                             (reason ? reason : "no such symbol"));
  }
  return reinterpret_cast<TFunction>(symbol);
}

TTlxLibrary Load(const std::string &aPath) {
  // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a job; RTLD_LOCAL keeps
  // the symbols of one copy from serving another.
  void *handle = dlopen(aPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char *reason = dlerror();
    throw std::runtime_error("cannot load " + aPath + ": " + (reason ? reason : "unknown reason"));
  }
  TTlxLibrary library;
  library.Handle = handle;
  library.InitTlxConverter_Array = Resolve<TInitArrayFunction>(handle, "InitTlxConverter_Array");
  library.InitTlxConverter_Point = Resolve<TInitPointFunction>(handle, "InitTlxConverter_Point");
  library.RunTlxConverter = Resolve<TPlainFunction>(handle, "RunTlxConverter");
  library.DeInitTlxConverter = Resolve<TPlainFunction>(handle, "DeInitTlxConverter");
  library.GetTlxConverterLastError = Resolve<TLastErrorFunction>(handle, "GetTlxConverterLastError");
  library.InitTlxConverter_ArrayInto = Resolve<TInitArrayIntoFunction>(handle, "InitTlxConverter_ArrayInto");
  TTlxReaderFunctions &reader = library.Reader;
  reader.Open = Resolve<decltype(reader.Open)>(handle, "TlxReaderOpen");
  reader.OpenW = Resolve<decltype(reader.OpenW)>(handle, "TlxReaderOpenW");
  reader.OpenError = Resolve<decltype(reader.OpenError)>(handle, "TlxReaderOpenError");
  reader.Close = Resolve<decltype(reader.Close)>(handle, "TlxReaderClose");
  reader.GetInfo = Resolve<decltype(reader.GetInfo)>(handle, "TlxReaderGetInfo");
  reader.GetBlock = Resolve<decltype(reader.GetBlock)>(handle, "TlxReaderGetBlock");
  reader.ReadRecords = Resolve<decltype(reader.ReadRecords)>(handle, "TlxReaderReadRecords");
  reader.ReadPointsD = Resolve<decltype(reader.ReadPointsD)>(handle, "TlxReaderReadPointsD");
  reader.Error = Resolve<decltype(reader.Error)>(handle, "TlxReaderError");
  reader.GetStoredBox = Resolve<decltype(reader.GetStoredBox)>(handle, "TlxReaderGetStoredBox");
  reader.CheckConventions = Resolve<decltype(reader.CheckConventions)>(handle, "TlxReaderCheckConventions");
  return library;
}

// Asks the loader and does not call Library(), which would load the library by being asked.
bool BuiltLibraryIsLoaded() {
  void *handle = dlopen(TLX_SHARED_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle); // only the reference RTLD_NOLOAD just took
  return true;
}

} // namespace

const TTlxLibrary &Library() {
  static const TTlxLibrary library = Load(TLX_SHARED_LIBRARY_PATH);
  return library;
}

// The first caller in a process gets the built library itself if nothing has loaded it yet; later
// calls get a copy. aScratchFolder must exist by then and is used only for copies.
const TTlxLibrary &FreshLibrary(const std::string &aScratchFolder) {
  if (!BuiltLibraryIsLoaded()) return Library();
  // A distinct file is a distinct object to the dynamic loader, with its own state.
  static std::deque<TTlxLibrary> copies;
  const std::string copy = aScratchFolder + "/libVaro_TlxConverter-instance" + std::to_string(copies.size()) +
                           "-" + std::to_string(::getpid()) + ".so";
  fs::copy_file(TLX_SHARED_LIBRARY_PATH, copy, fs::copy_options::overwrite_existing);
  // A deque leaves its elements in place when it grows at the end, so references returned earlier
  // stay valid.
  copies.push_back(Load(copy));
  return copies.back();
}

// Returns the body's exit code, 125 if it throws, and -1 when the child cannot be started, is
// killed by a signal or overruns aLimit. An exit status carries eight bits, so a body that returns
// 256 would read as 0.
int RunInChildProcess(const std::function<int()> &aBody, std::chrono::seconds aLimit) {
  std::fflush(nullptr); // buffered output must not be written twice
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    int code = 125;
    try {
      code = aBody();
    } catch (const std::exception &error) {
      std::fprintf(stderr, "child process: %s\n", error.what());
    } catch (...) {
    }
    std::fflush(nullptr);
    // Skips the exit handlers and static destructors that the child inherited from the test
    // process; that is why the streams are flushed by hand just before.
    std::_Exit(code);
  }
  const auto deadline = std::chrono::steady_clock::now() + aLimit;
  int status = 0;
  for (;;) {
    // Polls without blocking, about every 5 ms, so that the deadline can be checked; a blocking
    // wait would hang with the child.
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      std::fprintf(stderr, "child process did not end within %lld s and was killed\n",
                   static_cast<long long>(aLimit.count()));
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ------------------------------------------------------------------- records

const char *PullModeName(TPullMode aMode) {
  switch (aMode) {
  case TPullMode::Array: return "Array";
  case TPullMode::ArrayInto: return "ArrayInto";
  default: return "SinglePoints";
  }
}

// Also the stride between records in a batch, so it must match what PackHostRecord writes. A type
// above 2 is treated as 3.
uint32_t HostRecordSize(uint8_t aCloudType) {
  switch (aCloudType) {
  case 0: return sizeof(TVertexPosD);
  case 1: return sizeof(TVertexPosIntD);
  case 2: return sizeof(TVertexPosColD);
  default: return sizeof(TVertexPosIntColD);
  }
}

uint32_t StoredRecordSize(uint8_t aCloudType) {
  switch (aCloudType) {
  case 0: return sizeof(TVertexPosS);
  case 1: return sizeof(TVertexPosIntS);
  case 2: return sizeof(TVertexPosColS);
  default: return sizeof(TVertexPosIntColS);
  }
}

namespace {

// Writes the record of aCloudType for aPoint, as a host of that cloud type holds it.
void PackHostRecord(uint8_t aCloudType, const TCloudPoint &aPoint, uint8_t *aTarget) {
  switch (aCloudType) {
  case 0: {
    const TVertexPosD record{aPoint.X, aPoint.Y, aPoint.Z};
    std::memcpy(aTarget, &record, sizeof record);
    break;
  }
  case 1: {
    const TVertexPosIntD record{aPoint.X, aPoint.Y, aPoint.Z, aPoint.I};
    std::memcpy(aTarget, &record, sizeof record);
    break;
  }
  case 2: {
    const TVertexPosColD record{aPoint.X, aPoint.Y, aPoint.Z, aPoint.R, aPoint.G, aPoint.B};
    std::memcpy(aTarget, &record, sizeof record);
    break;
  }
  // Copies the cloud point as it is, which relies on TCloudPoint having the layout of
  // TVertexPosIntColD.
  default: std::memcpy(aTarget, &aPoint, sizeof aPoint); break;
  }
}

// The host that initialised the job each loaded instance holds now.
std::map<void *, TTestHost *> &JobOwners() {
  // Keyed by library handle, one host each. There is no lock, so hosts must not be initialised or
  // destroyed on several threads at once.
  static std::map<void *, TTestHost *> owners;
  return owners;
}

uint8_t IgnoreEveryCode(uint8_t, float, void *) { return 1; }

TGetPointsAsArrayCallbackResult NoPoints(void *) { return {nullptr, 0}; }

} // namespace

// ------------------------------------------------------------------- the host

TTestHost::TTestHost(uint8_t aCloudType, TPullMode aMode, const TTlxLibrary &aLibrary)
    : CloudType(aCloudType), Mode(aMode), FLibrary(aLibrary) {
  OutputFile = FOutputDir.File("cloud.tlx");
  TempFolder = FTempDir.Path();
}

// Acts only for the host that initialised this library instance last; after another host's Init
// the job there is that host's, and freeing it here would pull it away.
TTestHost::~TTestHost() {
  auto &owners = JobOwners();
  const auto owner = owners.find(FLibrary.Handle);
  if (owner == owners.end() || owner->second != this) return;
  if (FInitialised) {
    // Refusals are switched on before DeInit, so a job still running is told to stop at its next
    // question.
    StopTheJob();
    DeInit();
  }
  if (FRefused) {
    // The library would report a later RunTlxConverter to this host, which is
    // going away: a valid empty job makes it ready again.
    const std::u16string output = ToUtf16(FOutputDir.File("reset.tlx"));
    const std::u16string temp = ToUtf16(FTempDir.Path());
    const TVertexPosD corner{0.0, 0.0, 0.0};
    FLibrary.InitTlxConverter_Array(Utf16Ptr(output), Utf16Ptr(temp), 0, 0, &corner, &corner, &NoPoints,
                                    &IgnoreEveryCode, nullptr);
    FLibrary.DeInitTlxConverter();
  }
  owners.erase(FLibrary.Handle);
}

// The n-th answer goes to the n-th occurrence of aCode; later ones fall back to the default
// answer.
void TTestHost::SetAnswers(uint8_t aCode, std::vector<uint8_t> aAnswers) {
  std::lock_guard<std::mutex> lock(FMutex);
  FAnswers[aCode] = std::move(aAnswers);
}

void TTestHost::SetDefaultAnswer(uint8_t aCode, uint8_t aAnswer) {
  std::lock_guard<std::mutex> lock(FMutex);
  FDefaultAnswers[aCode] = aAnswer;
}

// Sets up a job with this host's settings, or with what aOverride puts in their place. A second
// call starts the batches over, while events, code counts and final codes carry on from before,
// and with them the position in the scripted answers.
void TTestHost::Init(const TInitOverride &aOverride) {
  // Members, not locals, so the UTF-16 text lives on after this call.
  FOutput16 = aOverride.OutputFileUtf16 ? *aOverride.OutputFileUtf16 : ToUtf16(OutputFile);
  FTemp16 = aOverride.TempPathUtf16 ? *aOverride.TempPathUtf16 : ToUtf16(TempFolder);
  {
    std::lock_guard<std::mutex> lock(FMutex);
    FNextPoint = 0;
    FBatchNumber = 0;
    FBatches.clear();
  }
  const uint16_t *output = aOverride.NullOutputFile ? nullptr : Utf16Ptr(FOutput16);
  const uint16_t *temp = aOverride.NullTempPath ? nullptr : Utf16Ptr(FTemp16);
  const TVertexPosD *minimum = aOverride.NullMinCorner ? nullptr : &MinCorner;
  const TVertexPosD *maximum = aOverride.NullMaxCorner ? nullptr : &MaxCorner;
  const TptrProcessCommunicationCallback communication =
      aOverride.NullCommunicationCallback ? nullptr : &TTestHost::CommunicationCallback;
  // Takes the library instance over; the destructor of an earlier owner then leaves it alone.
  JobOwners()[FLibrary.Handle] = this;
  // The host passes its own address as user data, so it must stay where it is until the job is
  // freed.
  if (Mode == TPullMode::Array)
    FLibrary.InitTlxConverter_Array(output, temp, CloudType, Announced(), minimum, maximum,
                                    aOverride.NullPointCallback ? nullptr : &TTestHost::ArrayCallback,
                                    communication, this);
  else if (Mode == TPullMode::ArrayInto)
    FLibrary.InitTlxConverter_ArrayInto(output, temp, CloudType, Announced(), minimum, maximum,
                                        aOverride.NullPointCallback ? nullptr : &TTestHost::ArrayIntoCallback,
                                        communication, this);
  else
    FLibrary.InitTlxConverter_Point(output, temp, CloudType, Announced(), minimum, maximum,
                                    aOverride.NullPointCallback ? nullptr : &TTestHost::PointCallback,
                                    communication, this);
  FInitialised = true;
  FRefused = LastError()[0] != '\0';
}

void TTestHost::Run() {
  // Lets ThreadDifferences tell callbacks made on this thread from those made on another.
  FCallerThread = std::this_thread::get_id();
  FLibrary.RunTlxConverter();
}

void TTestHost::DeInit() {
  FLibrary.DeInitTlxConverter();
  FInitialised = false;
}

const char *TTestHost::LastError() const {
  const char *text = FLibrary.GetTlxConverterLastError();
  return text ? text : "";
}

// Waits on FFinalCodes, which Communicate raises under the same lock as it stores what the folders
// held, so a caller let through can read those records. False means the time ran out.
bool TTestHost::WaitForFinalCode(std::chrono::seconds aLimit) {
  std::unique_lock<std::mutex> lock(FMutex);
  return FChanged.wait_for(lock, aLimit, [this] { return FFinalCodes > 0; });
}

bool TTestHost::WaitForCode(uint8_t aCode, uint64_t aCount, std::chrono::seconds aLimit) {
  std::unique_lock<std::mutex> lock(FMutex);
  return FChanged.wait_for(lock, aLimit, [&] { return FCodeCount[aCode] >= aCount; });
}

// True if the job sent a final code in time, whichever it was. On a timeout the host starts
// refusing, allows ten more seconds and returns false; a job still running after that ends the
// whole process with code 3.
bool TTestHost::RunJob() {
  Init();
  Run();
  if (WaitForFinalCode()) {
    DeInit();
    return true;
  }
  StopTheJob();
  if (!WaitForFinalCode(std::chrono::seconds(10))) {
    // A job that ignores every refusal cannot be freed without hanging.
    std::fprintf(stderr, "the conversion job neither finished nor stopped; giving up the test process\n");
    std::fflush(nullptr);
    std::_Exit(3);
  }
  DeInit();
  return false;
}

// Sets just a flag; Communicate turns it into refusals when the job next asks.
void TTestHost::StopTheJob() {
  std::lock_guard<std::mutex> lock(FMutex);
  FStopping = true;
}

// ------------------------------------------------------------- the callbacks

TGetPointsAsArrayCallbackResult TTestHost::ArrayCallback(void *aUserData) {
  return static_cast<TTestHost *>(aUserData)->NextBatch();
}

void TTestHost::ArrayIntoCallback(TGetPointsAsArrayCallbackResult *aResult, void *aUserData) {
  *aResult = static_cast<TTestHost *>(aUserData)->NextBatch();
}

const void *TTestHost::PointCallback(uint64_t aIndex, void *aUserData) {
  return static_cast<TTestHost *>(aUserData)->PointAt(aIndex);
}

uint8_t TTestHost::CommunicationCallback(uint8_t aAction, float aProgress, void *aUserData) {
  return static_cast<TTestHost *>(aUserData)->Communicate(aAction, aProgress);
}

// Hands out the next scripted batch size, cut to what is left, and all the rest once the script is
// used up: 10 points with BatchSizes {4} give 4 and 6. With no points left the batch is empty.
TGetPointsAsArrayCallbackResult TTestHost::NextBatch() {
  std::lock_guard<std::mutex> lock(FMutex);
  FEvents.push_back({TCallbackEvent::TKind::ArrayRequest, 0, 0.0f, FBatchNumber, std::this_thread::get_id()});
  const uint64_t left = Points.size() - FNextPoint;
  uint64_t count = FBatchNumber < BatchSizes.size() ? BatchSizes[FBatchNumber] : left;
  count = std::min(count, left);
  const uint32_t size = HostRecordSize(CloudType);
  // Hosts of this interface hand over length-prefixed arrays.
  FBatchBuffer.assign(sizeof(uint64_t) + count * size, 0);
  // The count sits in front of the records, and the pointer returned skips it. The buffer is
  // filled anew for each batch, so that pointer holds until the next request.
  std::memcpy(FBatchBuffer.data(), &count, sizeof count);
  uint8_t *records = FBatchBuffer.data() + sizeof(uint64_t);
  for (uint64_t k = 0; k < count; ++k) PackHostRecord(CloudType, Points[FNextPoint + k], records + k * size);
  // Not taken yet; the answer to the progress code that follows decides it in Communicate.
  FBatches.push_back({FNextPoint, FNextPoint + count, false});
  FNextPoint += count;
  ++FBatchNumber;
  return {records, count};
}

// The record returned is overwritten by the next request. An index past the end is recorded before
// null is returned, so a test can see it.
const void *TTestHost::PointAt(uint64_t aIndex) {
  std::lock_guard<std::mutex> lock(FMutex);
  FEvents.push_back({TCallbackEvent::TKind::PointRequest, 0, 0.0f, aIndex, std::this_thread::get_id()});
  if (aIndex >= Points.size()) return nullptr; // asked for a point the host never announced
  FSingleRecord.resize(HostRecordSize(CloudType));
  PackHostRecord(CloudType, Points[aIndex], FSingleRecord.data());
  return FSingleRecord.data();
}

// Looks in the script, then in the default answers, then falls back to going on: 1, or 0 to the
// question whether to cancel. Takes no lock, because Communicate calls it while holding FMutex and
// a std::mutex cannot be locked twice.
uint8_t TTestHost::ScriptedAnswer(uint8_t aCode, uint64_t aOccurrence) const {
  const auto script = FAnswers.find(aCode);
  if (script != FAnswers.end() && aOccurrence < script->second.size()) return script->second[aOccurrence];
  const auto fallback = FDefaultAnswers.find(aCode);
  if (fallback != FDefaultAnswers.end()) return fallback->second;
  return aCode == TLX_CODE_ASK_CANCEL ? 0 : 1;
}

// Records the callback, runs the test's hook, then works out the answer. The lock is released in
// between, so the hook may call this host's own methods and even change the answer about to be
// given.
uint8_t TTestHost::Communicate(uint8_t aAction, float aProgress) {
  uint64_t occurrence = 0;
  {
    std::lock_guard<std::mutex> lock(FMutex);
    occurrence = FCodeCount[aAction]++;
    FEvents.push_back({TCallbackEvent::TKind::Communication, aAction, aProgress, 0, std::this_thread::get_id()});
    FChanged.notify_all(); // WaitForCode sees the code while its callback still runs
  }
  if (OnCommunication) OnCommunication(aAction, occurrence);
  std::vector<std::string> bufferFiles;
  bool outputExists = false;
  const bool final = aAction == TLX_CODE_FINISHED || aAction == TLX_CODE_CANCELLED;
  if (final) {
    // Looked up while the library is still inside its final callback, and outside the lock, since
    // it reads the disk.
    bufferFiles = BufferFilesNow();
    outputExists = PathExists(OutputFile);
  }
  std::lock_guard<std::mutex> lock(FMutex);
  uint8_t answer = ScriptedAnswer(aAction, occurrence);
  if (FStopping) {
    // Stopping overrides the script. A refused next batch leads the job to the cancel question,
    // which gets 1.
    if (aAction == TLX_CODE_ASK_CANCEL) answer = 1;
    if (aAction == TLX_CODE_ASK_NEXT_BATCH || aAction == TLX_CODE_INTAKE_PROGRESS) answer = 0;
  }
  // In array mode the points are handed over before this question, so the answer is what marks the
  // last batch as taken or refused.
  if (aAction == TLX_CODE_INTAKE_PROGRESS && IsArrayMode(Mode) && !FBatches.empty())
    FBatches.back().Taken = answer != 0;
  if (final) {
    ++FFinalCodes;
    FBufferFilesAtFinal = std::move(bufferFiles);
    FOutputExistedAtFinal = outputExists;
  }
  FChanged.notify_all();
  return answer;
}

// ------------------------------------------------------- what the host saw

std::vector<TCallbackEvent> TTestHost::Events() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FEvents;
}

std::vector<uint8_t> TTestHost::Codes() const {
  std::vector<uint8_t> codes;
  for (const TCallbackEvent &event : Events())
    if (event.Kind == TCallbackEvent::TKind::Communication) codes.push_back(event.Code);
  return codes;
}

std::vector<float> TTestHost::ValuesOf(uint8_t aCode) const {
  std::vector<float> values;
  for (const TCallbackEvent &event : Events())
    if (event.Kind == TCallbackEvent::TKind::Communication && event.Code == aCode) values.push_back(event.Progress);
  return values;
}

std::vector<uint64_t> TTestHost::RequestedIndexes() const {
  std::vector<uint64_t> indexes;
  for (const TCallbackEvent &event : Events())
    if (event.Kind == TCallbackEvent::TKind::PointRequest) indexes.push_back(event.Index);
  return indexes;
}

size_t TTestHost::CountOf(uint8_t aCode) const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FCodeCount[aCode];
}

size_t TTestHost::ArrayRequestCount() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FBatchNumber;
}

size_t TTestHost::FinalCodeCount() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FFinalCodes;
}

std::vector<std::string> TTestHost::BufferFilesAtFinalCode() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FBufferFilesAtFinal;
}

bool TTestHost::OutputExistedAtFinalCode() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FOutputExistedAtFinal;
}

std::vector<std::string> TTestHost::BufferFilesNow() const {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto &entry : fs::directory_iterator(TempFolder, error))
    if (entry.path().extension() == ".tlxbuf") names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TVertexPosD TTestHost::Translation() const { return {-MinCorner.X, -MinCorner.Y, -MinCorner.Z}; }

// Tells by index which host points the job accepted. Array batches count when their answer was not
// 0. Single points count once requested, since a refused batch is not requested at all;
// RequestedIndexes locks for itself, so that branch must not hold FMutex.
std::vector<bool> TTestHost::TakenPoints() const {
  std::vector<bool> taken(Points.size(), false);
  if (IsArrayMode(Mode)) {
    std::lock_guard<std::mutex> lock(FMutex);
    for (const TBatchRange &batch : FBatches)
      if (batch.Taken)
        for (uint64_t k = batch.Begin; k < batch.End; ++k) taken[k] = true;
  } else {
    for (uint64_t index : RequestedIndexes())
      if (index < taken.size()) taken[index] = true;
  }
  return taken;
}

// ------------------------------------------------------- checking the result

size_t TCompletedSequence::Blocks() const {
  size_t blocks = 0;
  for (size_t count : BlocksPerNine) blocks += count;
  return blocks;
}

std::string CodesText(const std::vector<uint8_t> &aCodes) {
  std::string text;
  for (uint8_t code : aCodes) text += (text.empty() ? "" : " ") + std::to_string(code);
  return text;
}

// Checks the codes of an uninterrupted job: 0 1, pairs of 2 3, then 4 5, a 9 per box with the 6s
// of its blocks, and 7 8. For 0 1 2 3 4 5 9 6 9 7 8 it gives one batch and BlocksPerNine {1, 0}. A
// mismatch stops it with Problem set and the counts so far kept.
TCompletedSequence ParseCompletedSequence(const std::vector<uint8_t> &aCodes) {
  TCompletedSequence sequence;
  size_t k = 0;
  auto at = [&](uint8_t aCode) { return k < aCodes.size() && aCodes[k] == aCode; };
  auto expect = [&](uint8_t aCode) {
    if (at(aCode)) {
      ++k;
      return true;
    }
    if (sequence.Problem.empty())
      sequence.Problem = "expected code " + std::to_string(aCode) + " at position " + std::to_string(k) + " of " +
                         CodesText(aCodes);
    return false;
  };
  if (!expect(0) || !expect(1)) return sequence;
  while (at(2)) {
    ++k;
    if (!expect(3)) return sequence;
    ++sequence.Batches;
  }
  if (!expect(4) || !expect(5)) return sequence;
  while (at(9)) {
    ++k;
    size_t blocks = 0;
    while (at(6)) ++k, ++blocks;
    sequence.BlocksPerNine.push_back(blocks);
  }
  if (!expect(7) || !expect(8)) return sequence;
  if (k != aCodes.size()) sequence.Problem = "codes after the final 8: " + CodesText(aCodes);
  return sequence;
}

// Works on the raw bytes: 0.0 and -0.0 differ, and a NaN equals one with the same bits.
bool SameBits(const TStoredPoint &aFirst, const TStoredPoint &aSecond) {
  return std::memcmp(&aFirst, &aSecond, sizeof(TStoredPoint)) == 0;
}

namespace {
// An order on the bit patterns, so that -0.0 and 0.0 differ and NaN is ordered.
inline bool BitsLessInline(const TStoredPoint &aFirst, const TStoredPoint &aSecond) {
  // Compiles only while a stored point is exactly as large as seven 32-bit fields. The resulting
  // order is not numeric: -1 sorts after 1 because of its sign bit.
  const auto first = std::bit_cast<std::array<uint32_t, 7>>(aFirst);
  const auto second = std::bit_cast<std::array<uint32_t, 7>>(aSecond);
  for (size_t k = 0; k < first.size(); ++k)
    if (first[k] != second[k]) return first[k] < second[k];
  return false;
}
} // namespace

bool BitsLess(const TStoredPoint &aFirst, const TStoredPoint &aSecond) { return BitsLessInline(aFirst, aSecond); }

std::string Describe(const TStoredPoint &aPoint) {
  std::ostringstream text;
  text.precision(9);
  text << '(' << aPoint.X << ", " << aPoint.Y << ", " << aPoint.Z << " | " << aPoint.I << "; " << aPoint.R << ", "
       << aPoint.G << ", " << aPoint.B << ')';
  return text.str();
}

TStoredPoint ExpectedStoredPoint(uint8_t aCloudType, const TCloudPoint &aPoint, const TVertexPosD &aTranslation) {
  TStoredPoint stored;
  stored.X = static_cast<float>(aPoint.X + aTranslation.X);
  stored.Y = static_cast<float>(aPoint.Y + aTranslation.Y);
  stored.Z = static_cast<float>(aPoint.Z + aTranslation.Z);
  if (aCloudType == 1 || aCloudType == 3) stored.I = aPoint.I;
  if (aCloudType == 2 || aCloudType == 3) {
    stored.R = aPoint.R;
    stored.G = aPoint.G;
    stored.B = aPoint.B;
  }
  return stored;
}

// The zero test looks at the host's own coordinates, before translation, and -0.0 passes as 0. A
// sum too large for a float becomes infinite and is dropped, as is NaN. Type 0 will do for the
// conversion, since only the coordinates matter.
bool IsDroppedAtIntake(const TCloudPoint &aPoint, const TVertexPosD &aTranslation) {
  if (aPoint.X == 0.0 && aPoint.Y == 0.0 && aPoint.Z == 0.0) return true;
  const TStoredPoint stored = ExpectedStoredPoint(0, aPoint, aTranslation);
  return !std::isfinite(stored.X) || !std::isfinite(stored.Y) || !std::isfinite(stored.Z);
}

namespace {

template <typename TS>
TStoredPoint ToStored(const TS &aRecord) {
  TStoredPoint stored;
  stored.X = aRecord.X;
  stored.Y = aRecord.Y;
  stored.Z = aRecord.Z;
  if constexpr (requires { aRecord.I; }) stored.I = aRecord.I;
  if constexpr (requires { aRecord.R; }) {
    stored.R = aRecord.R;
    stored.G = aRecord.G;
    stored.B = aRecord.B;
  }
  return stored;
}

template <typename TS>
std::vector<TStoredPoint> ToStored(const std::vector<TS> &aRecords) {
  std::vector<TStoredPoint> stored;
  stored.reserve(aRecords.size());
  for (const TS &record : aRecords) stored.push_back(ToStored(record));
  return stored;
}

std::vector<TStoredPoint> ReadStored(const tlx::TTlxFileReader &aReader, size_t aBlock) {
  switch (aReader.CloudType()) {
  case 0: return ToStored(aReader.ReadBlock<TVertexPosS>(aBlock));
  case 1: return ToStored(aReader.ReadBlock<TVertexPosIntS>(aBlock));
  case 2: return ToStored(aReader.ReadBlock<TVertexPosColS>(aBlock));
  default: return ToStored(aReader.ReadBlock<TVertexPosIntColS>(aBlock));
  }
}

// The gap between a float32 value at |aValue| and the next larger one.
double FloatUlp(double aValue) {
  const float magnitude = static_cast<float>(std::fabs(aValue));
  // Written as a negation so that NaN lands here too. The largest float has no finite successor.
  if (!(magnitude < std::numeric_limits<float>::max())) return std::numeric_limits<double>::infinity();
  // The next float32 of a finite non-negative value is one step up in its bits.
  const float next = std::bit_cast<float>(std::bit_cast<uint32_t>(magnitude) + 1u);
  return static_cast<double>(next) - static_cast<double>(magnitude);
}

// A point sorted against float32 splitting planes may lie just outside the box
// that the double-precision planes describe, by less than one float32 step.
bool WithinAlongAxis(double aValue, double aStart, float aExtent) {
  // For a start of 0 and an extent of 30, values up to 30 + 2^-19 pass, that being the float step
  // at 30.
  const double end = aStart + static_cast<double>(aExtent);
  return aValue > aStart - FloatUlp(aStart) && aValue <= end + FloatUlp(end);
}

class TProblemList {
public:
  // Keeps the first twelve messages and counts the rest, so a thoroughly wrong file does not give
  // one line per point. The destructor appends the count, so the target vector must outlive this
  // object.
  explicit TProblemList(std::vector<std::string> &aTarget) : FTarget(aTarget) {}
  ~TProblemList() {
    if (FSuppressed > 0) FTarget.push_back("... and " + std::to_string(FSuppressed) + " more");
  }
  void Add(const std::string &aProblem) {
    if (FTarget.size() < kShown)
      FTarget.push_back(aProblem);
    else
      ++FSuppressed;
  }

private:
  static constexpr size_t kShown = 12;
  std::vector<std::string> &FTarget;
  size_t FSuppressed = 0;
};

// The host's coordinates travel with the record, so that the checks after
// sorting read memory in order.
struct TExpected {
  TStoredPoint Stored;
  uint32_t HostIndex;
  double X, Y, Z;
};

// Edges count as inside; NaN, failing both comparisons, counts as outside. Points beyond the
// declared box may be stored too, in a block whose extents they need not respect, so
// CheckConvertedFile leaves them out of the box check.
bool InsideDeclaredBox(const TExpected &aPoint, const TTestHost &aHost) {
  const double point[3] = {aPoint.X, aPoint.Y, aPoint.Z};
  const double minimum[3] = {aHost.MinCorner.X, aHost.MinCorner.Y, aHost.MinCorner.Z};
  const double maximum[3] = {aHost.MaxCorner.X, aHost.MaxCorner.Y, aHost.MaxCorner.Z};
  for (int axis = 0; axis < 3; ++axis)
    if (!(point[axis] >= minimum[axis] && point[axis] <= maximum[axis])) return false;
  return true;
}

struct TFound {
  TStoredPoint Stored;
  size_t Block;
  double X, Y, Z; // restored to the host's frame by the reader
};

// Sorts both lists in place by bits and walks them together, so duplicates are matched one to one:
// a point delivered twice and stored once is reported missing once. When both agree, equal
// positions hold the same stored record, which CheckConvertedFile relies on.
void CompareMultisets(std::vector<TExpected> &aExpected, std::vector<TFound> &aFound, TProblemList &aProblems) {
  std::sort(aExpected.begin(), aExpected.end(),
            [](const TExpected &a, const TExpected &b) { return BitsLessInline(a.Stored, b.Stored); });
  std::sort(aFound.begin(), aFound.end(), [](const TFound &a, const TFound &b) { return BitsLessInline(a.Stored, b.Stored); });
  size_t e = 0, f = 0;
  while (e < aExpected.size() || f < aFound.size()) {
    if (f == aFound.size() || (e < aExpected.size() && BitsLessInline(aExpected[e].Stored, aFound[f].Stored))) {
      aProblems.Add("host point " + std::to_string(aExpected[e].HostIndex) + ", stored as " +
                    Describe(aExpected[e].Stored) + ", is missing from the file");
      ++e;
    } else if (e == aExpected.size() || BitsLessInline(aFound[f].Stored, aExpected[e].Stored)) {
      aProblems.Add("block " + std::to_string(aFound[f].Block) + " holds " + Describe(aFound[f].Stored) +
                    ", which the host never delivered (or which should have been dropped)");
      ++f;
    } else {
      ++e;
      ++f;
    }
  }
}

void CheckRestored(const TExpected &aHostPoint, const TFound &aFound, const TVertexPosD &aTranslation,
                   TProblemList &aProblems) {
  const double host[3] = {aHostPoint.X, aHostPoint.Y, aHostPoint.Z};
  const double restored[3] = {aFound.X, aFound.Y, aFound.Z};
  const double shift[3] = {aTranslation.X, aTranslation.Y, aTranslation.Z};
  for (int axis = 0; axis < 3; ++axis) {
    // Allows one float step at the translated value, for the narrowing, plus a few double
    // roundings of the larger operand. For host 30 and shift 30 the step at 60 is 2^-18, about
    // 3.8e-6.
    const double tolerance = FloatUlp(host[axis] + shift[axis]) +
                             4 * std::numeric_limits<double>::epsilon() * std::max(std::fabs(host[axis]), std::fabs(shift[axis]));
    if (!(std::fabs(restored[axis] - host[axis]) <= tolerance)) {
      std::ostringstream text;
      text.precision(17);
      text << "restored coordinate " << axis << " of host point is " << restored[axis] << ", host value "
           << host[axis];
      aProblems.Add(text.str());
    }
  }
}

void CheckInBox(const TFound &aFound, const TTlxTocEntry &aEntry, TProblemList &aProblems) {
  if (WithinAlongAxis(aFound.Stored.X, aEntry.StartPos.X, aEntry.DimX) &&
      WithinAlongAxis(aFound.Stored.Y, aEntry.StartPos.Y, aEntry.DimY) &&
      WithinAlongAxis(aFound.Stored.Z, aEntry.StartPos.Z, aEntry.DimZ))
    return;
  std::ostringstream text;
  text.precision(9);
  text << "point " << Describe(aFound.Stored) << " lies outside the box of block " << aFound.Block << ": start ("
       << aEntry.StartPos.X << ", " << aEntry.StartPos.Y << ", " << aEntry.StartPos.Z << "), extents (" << aEntry.DimX
       << ", " << aEntry.DimY << ", " << aEntry.DimZ << ")";
  aProblems.Add(text.str());
}

} // namespace

std::vector<TStoredPoint> ReadStoredBlock(const std::string &aPath, size_t aBlock) {
  return ReadStored(tlx::TTlxFileReader::Open(aPath), aBlock);
}

// Runs the reader's own checks first, then compares the header, the points as a multiset, the
// restored coordinates and, if asked, the boxes. The host must be done with its job, since the
// file and TakenPoints are read as they stand.
TFileCheck CheckConvertedFile(const TTestHost &aHost, bool aCheckBoxes) {
  TFileCheck check;
  for (const std::string &problem : tlx::VerifyTlxFile(aHost.OutputFile)) check.Problems.push_back("reader: " + problem);
  if (!check.Problems.empty()) return check;
  const tlx::TTlxFileReader reader = tlx::TTlxFileReader::Open(aHost.OutputFile);
  check.Header = reader.Header();
  check.Toc = reader.Toc();
  check.FileSize = reader.FileSize();
  TProblemList problems(check.Problems);

  const TVertexPosD translation = aHost.Translation();
  if (check.Header.CloudType != aHost.CloudType)
    problems.Add("the header names cloud type " + std::to_string(check.Header.CloudType));
  const TVertexPosD &stored = check.Header.TranslateOrgVec3;
  if (stored.X != translation.X || stored.Y != translation.Y || stored.Z != translation.Z)
    problems.Add("the header's translation is not the declared minimum corner negated");

  const std::vector<bool> taken = aHost.TakenPoints();
  std::vector<TExpected> expected;
  expected.reserve(aHost.Points.size());
  for (size_t k = 0; k < aHost.Points.size(); ++k)
    if (taken[k] && !IsDroppedAtIntake(aHost.Points[k], translation)) {
      const TCloudPoint &point = aHost.Points[k];
      expected.push_back({ExpectedStoredPoint(aHost.CloudType, point, translation), static_cast<uint32_t>(k), point.X,
                          point.Y, point.Z});
    }
  if (check.Header.TotalPointsCount != expected.size())
    problems.Add("the header counts " + std::to_string(check.Header.TotalPointsCount) + " points, the host expects " +
                 std::to_string(expected.size()) + " kept");

  std::vector<TFound> found;
  // Records cannot outnumber the file's bytes divided by the record size, so the vector does not
  // have to grow.
  found.reserve(check.FileSize / StoredRecordSize(aHost.CloudType));
  for (size_t block = 0; block < check.Toc.size(); ++block) {
    const std::vector<TStoredPoint> records = ReadStored(reader, block);
    const auto restored = reader.ReadBlockInHostCoordinates(block);
    for (size_t k = 0; k < records.size(); ++k)
      found.push_back({records[k], block, restored[k].X, restored[k].Y, restored[k].Z});
  }
  CompareMultisets(expected, found, problems);
  // With unequal counts the positions no longer pair up, so the checks below would compare
  // unrelated points.
  if (expected.size() != found.size()) return check;

  check.Placements.reserve(found.size());
  for (size_t k = 0; k < found.size(); ++k) {
    // Placements come out in the bit order of the sort, not in file order.
    check.Placements.push_back({found[k].Block, found[k].Stored, expected[k].HostIndex});
    CheckRestored(expected[k], found[k], translation, problems);
    if (aCheckBoxes && InsideDeclaredBox(expected[k], aHost)) CheckInBox(found[k], check.Toc[found[k].Block], problems);
  }
  return check;
}

std::vector<std::string> FolderListing(const std::string &aFolder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto &entry : fs::directory_iterator(aFolder, error)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<TCloudPoint> UniformPoints(size_t aCount, const TVertexPosD &aMin, const TVertexPosD &aMax,
                                       uint64_t aSeed) {
  // Each point takes seven draws in a fixed order, so a larger cloud with the same seed and box
  // begins with the points of a smaller one.
  uint64_t state = aSeed;
  // splitmix64: the same sequence on every platform and standard library.
  auto next = [&state] {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  // The top 53 bits scaled by 2^-53 give 0 up to just below 1, and each such value is an exact
  // double.
  auto unit = [&next] { return static_cast<double>(next() >> 11) * 0x1.0p-53; };
  std::vector<TCloudPoint> points(aCount);
  for (TCloudPoint &point : points) {
    point.X = aMin.X + unit() * (aMax.X - aMin.X);
    point.Y = aMin.Y + unit() * (aMax.Y - aMin.Y);
    point.Z = aMin.Z + unit() * (aMax.Z - aMin.Z);
    point.I = static_cast<float>(unit());
    point.R = static_cast<float>(unit() * 255.0);
    point.G = static_cast<float>(unit() * 255.0);
    point.B = static_cast<float>(unit() * 255.0);
  }
  return points;
}

} // namespace tlxtest
