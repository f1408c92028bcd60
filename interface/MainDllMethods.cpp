// The one job state of the loaded library.
//
// A host calls the exported functions one at a time: initialise, start, wait for code 8 or 10,
// de-initialise. Calls out of that order are survived rather than trusted: an
// initialisation drops a job still held, a second start does nothing, a
// de-initialisation of a running job cancels it and waits for its final code,
// and a call made from inside a callback returns at once.
#include <cmath>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "CallbackScope.h"
#include "MainDllMethods.h"
#include "CommonUtilities.h"
#include "FileStream.h"
#include "JobFiles.h"
#include "PointCloudUtilities.h"
#include "RunTlxConverterThread.h"
#include "TlxError.h"

namespace tlx {

namespace {

// Why a job cannot be prepared, or nullopt when its arguments are sound.
std::optional<std::string> CheckBoundingBox(const TVertexPosD &aMin, const TVertexPosD &aMax) {
  const double minimum[3] = {aMin.X, aMin.Y, aMin.Z};
  const double maximum[3] = {aMax.X, aMax.Y, aMax.Z};
  const char axes[3] = {'X', 'Y', 'Z'};
  // Equal corners pass, so a box may be flat or a single point. A box from -1e308 to 1e308 has
  // finite ends but an infinite extent, and is refused by the last check.
  for (int axis = 0; axis < 3; ++axis) {
    // NaN must be caught before the comparison below: NaN > x is false, so a NaN component would
    // pass as ordered.
    if (!std::isfinite(minimum[axis]) || !std::isfinite(maximum[axis]))
      return std::string("the bounding box has a non-finite ") + axes[axis] + " component";
    if (minimum[axis] > maximum[axis]) {
      char values[80];
      // Each %.17g takes at most 24 characters, as in -1.2345678901234567e-308, so the whole text
      // with its terminator needs at most 55 of the 80 bytes.
      std::snprintf(values, sizeof(values), " (%.17g > %.17g)", minimum[axis], maximum[axis]);
      return std::string("the bounding box's minimum lies above its maximum on ") + axes[axis] + values;
    }
    // The translated extent must be a finite float64 as well.
    if (!std::isfinite(maximum[axis] - minimum[axis]))
      return std::string("the bounding box's extent on ") + axes[axis] + " is too large";
  }
  return std::nullopt;
}

std::unique_ptr<TclsTlxFileAdministratorBase> CreateAdministrator(const TTlxDivideInfo &aInfo) {
  switch (aInfo.CloudType) {
  case TLX_CLOUD_POS: return std::make_unique<TclsTlxFileAdministratorPos>(aInfo);
  case TLX_CLOUD_POS_INT: return std::make_unique<TclsTlxFileAdministratorPosInt>(aInfo);
  case TLX_CLOUD_POS_COL: return std::make_unique<TclsTlxFileAdministratorPosCol>(aInfo);
  default: return std::make_unique<TclsTlxFileAdministratorPosIntCol>(aInfo);
  }
}

// The cast is unchecked. It holds because CreateAdministrator and CreateConversionThread choose by
// the same cloud type.
template <typename TAdmin>
std::unique_ptr<TthRunTlxConverterBase> CreateThreadFor(TclsTlxFileAdministratorBase &aAdmin, TFailureReport aReport) {
  return std::make_unique<TthRunTlxConverter<TAdmin>>(static_cast<TAdmin &>(aAdmin), std::move(aReport));
}

// The cases must match those of CreateAdministrator one for one; a cloud type added to just one of
// the two would make the cast above name the wrong class.
std::unique_ptr<TthRunTlxConverterBase> CreateConversionThread(uint8_t aCloudType, TclsTlxFileAdministratorBase &aAdmin,
                                                               TFailureReport aReport) {
  switch (aCloudType) {
  case TLX_CLOUD_POS: return CreateThreadFor<TclsTlxFileAdministratorPos>(aAdmin, std::move(aReport));
  case TLX_CLOUD_POS_INT: return CreateThreadFor<TclsTlxFileAdministratorPosInt>(aAdmin, std::move(aReport));
  case TLX_CLOUD_POS_COL: return CreateThreadFor<TclsTlxFileAdministratorPosCol>(aAdmin, std::move(aReport));
  default: return CreateThreadFor<TclsTlxFileAdministratorPosIntCol>(aAdmin, std::move(aReport));
  }
}

// The array callback of a job prepared by InitTlxConverter_ArrayInto. The
// library holds one job; this is written only while no conversion thread runs
// (an initialisation first stops the job held) and read by the thread that the
// next start creates, so the thread's creation orders the two.
TptrGetPointsAsArrayIntoCallback gArrayIntoCallback = nullptr;

// Stands in for the host's array callback, so that intake pulls both array modes alike.
TGetPointsAsArrayCallbackResult PullArrayInto(void *aUserData) {
  TGetPointsAsArrayCallbackResult batch{nullptr, 0};
  gArrayIntoCallback(&batch, aUserData);
  return batch;
}

constexpr const char *kReplacedJobText = "the job was cancelled: a new initialisation replaced it";

class TJobState {
public:
  ~TJobState() {
    std::lock_guard<std::mutex> lock(FMutex);
    DropJob();
  }

  void Initialise(const TInitArguments &aArguments) {
    std::lock_guard<std::mutex> lock(FMutex);
    // The host of the job dropped here learns why from its code 10, which the
    // job sends while DropJob waits for it.
    if (FThread) SetError(kReplacedJobText);
    DropJob();
    ClearErrors();
    FStoredCloudType = aArguments.CloudType;
    std::optional<TTlxDivideInfo> info;
    std::optional<std::string> refusal = Validate(aArguments, info);
    if (!refusal) refusal = Prepare(*info);
    if (refusal) {
      TakeFailurePath(aArguments, *refusal);
      return;
    }
    FReady = true;
  }

  void Run() {
    std::lock_guard<std::mutex> lock(FMutex);
    if (!FReady) {
      if (FFailureCallback != nullptr) {
        TCallbackScope insideCallback;
        FFailureCallback(TLX_CODE_CANCELLED, 0.0f, FFailureUserData);
      }
      return;
    }
    if (!FAdmin || FThread) return; // nothing prepared, or already started
    FThread = CreateConversionThread(FStoredCloudType, *FAdmin, [this](const std::string &aReason) { SetError(aReason); });
    try {
      FThread->Start();
    } catch (const std::exception &error) {
      // No thread, no job: the host still gets its one final code.
      FThread.reset();
      const TTlxDivideInfo info = FAdmin->TlxDivideInfo();
      FAdmin.reset(); // removes the job's files
      DeleteFileQuietly(info.OutputTlxFile);
      SetError(std::string("the conversion thread could not be started: ") + error.what());
      TCallbackScope insideCallback;
      info.ProcessCommunicationCallback(TLX_CODE_CANCELLED, 0.0f, info.UserData);
    }
  }

  void DeInitialise() {
    std::lock_guard<std::mutex> lock(FMutex);
    DropJob();
  }

  // Takes only FErrorMutex, so a host can read the text from inside a callback even while another
  // thread holds FMutex in DropJob.
  const char *LastError() {
    std::lock_guard<std::mutex> lock(FErrorMutex);
    return FErrorTexts.empty() ? "" : FErrorTexts.back().c_str();
  }

private:
  // Frees the job held, cancelling and waiting for it first when it runs.
  void DropJob() {
    // Callers hold FMutex. A thread that has already finished is joined at once; FThread stays set
    // after the final code until this runs, which is why a second start does nothing.
    if (FThread) {
      FAdmin->RequestCancel();
      FThread->WaitFor();
      FThread.reset();
    }
    FAdmin.reset();
  }

  // Why the job is refused, or nullopt (aInfo then set): every check below
  // answers the same way.
  static std::optional<std::string> Validate(const TInitArguments &aArguments, std::optional<TTlxDivideInfo> &aInfo) {
    if (aArguments.CommunicationCallback == nullptr) return "no communication callback was given";
    if (aArguments.OutputTlxFile == nullptr) return "no output file was given (OutputTlxFile is NULL)";
    if (aArguments.TempPath == nullptr) return "no temporary folder was given (TempPath is NULL)";
    if (aArguments.MinPointD == nullptr || aArguments.MaxPointD == nullptr)
      return "no bounding box was given (MinPointD or MaxPointD is NULL)";
    const bool arrayMode = aArguments.Mode != TPullMode::SinglePoints;
    const bool hasPointCallback = aArguments.Mode == TPullMode::Array       ? aArguments.ArrayCallback != nullptr
                                  : aArguments.Mode == TPullMode::ArrayInto ? aArguments.ArrayIntoCallback != nullptr
                                                                            : aArguments.SinglePointsCallback != nullptr;
    if (!hasPointCallback) return "no point callback was given";
    const std::optional<std::string> outputFile = Utf16ToUtf8(aArguments.OutputTlxFile);
    if (!outputFile) return "the output file name is not valid UTF-16 (an unpaired surrogate)";
    const std::optional<std::string> tempPath = Utf16ToUtf8(aArguments.TempPath);
    if (!tempPath) return "the temporary folder name is not valid UTF-16 (an unpaired surrogate)";
    if (outputFile->empty()) return "the output file name is empty";
    if (std::optional<std::string> names = CheckJobFileNames(*outputFile, *tempPath)) return *names;
    if (std::optional<std::string> space =
            SpaceShortageForConversion(aArguments.TotalPointsCount, aArguments.CloudType, *outputFile, *tempPath))
      return space;
    if (aArguments.CloudType > TLX_CLOUD_POS_INT_COL)
      return "cloud type " + std::to_string(aArguments.CloudType) + " is not one of 0, 1, 2 and 3";
    const TVertexPosD minPoint = *aArguments.MinPointD;
    const TVertexPosD maxPoint = *aArguments.MaxPointD;
    if (std::optional<std::string> box = CheckBoundingBox(minPoint, maxPoint)) return *box;
    gArrayIntoCallback = aArguments.ArrayIntoCallback;
    const TptrGetPointsAsArrayCallback arrayCallback =
        aArguments.Mode == TPullMode::ArrayInto ? PullArrayInto : aArguments.ArrayCallback;
    aInfo = arrayMode ? TTlxDivideInfo::Create(*outputFile, *tempPath, aArguments.CloudType, aArguments.TotalPointsCount,
                                               minPoint, maxPoint, arrayCallback,
                                               aArguments.CommunicationCallback, aArguments.UserData, false)
                      : TTlxDivideInfo::Create(*outputFile, *tempPath, aArguments.CloudType, aArguments.TotalPointsCount,
                                               minPoint, maxPoint, aArguments.SinglePointsCallback,
                                               aArguments.CommunicationCallback, aArguments.UserData, false);
    return std::nullopt;
  }

  // Creates the administrator; a failed creation removes every file it made.
  std::optional<std::string> Prepare(const TTlxDivideInfo &aInfo) {
    try {
      FAdmin = CreateAdministrator(aInfo);
      return std::nullopt;
    } catch (const std::bad_alloc &) {
      return "preparing the job ran out of memory";
    } catch (const std::exception &error) {
      return error.what();
    }
  }

  // Only remembers whom to tell: the callback is not made until Run. It may be null, when its
  // absence was the reason for the refusal.
  void TakeFailurePath(const TInitArguments &aArguments, const std::string &aReason) {
    FReady = false;
    FFailureCallback = aArguments.CommunicationCallback;
    FFailureUserData = aArguments.UserData;
    SetError("the job was refused: " + aReason);
  }

  void ClearErrors() {
    std::lock_guard<std::mutex> lock(FErrorMutex);
    FErrorTexts.clear();
  }

  // Earlier texts stay where they are, so pointers handed out remain valid
  // until the next initialisation.
  void SetError(const std::string &aText) {
    std::lock_guard<std::mutex> lock(FErrorMutex);
    // A deque keeps its elements in place on push_back; a vector could move the strings and leave
    // a pointer from LastError dangling.
    FErrorTexts.push_back(aText);
  }

  std::mutex FMutex;
  bool FReady = true;
  uint8_t FStoredCloudType = 0;
  std::unique_ptr<TclsTlxFileAdministratorBase> FAdmin;
  std::unique_ptr<TthRunTlxConverterBase> FThread;
  TptrProcessCommunicationCallback FFailureCallback = nullptr;
  void *FFailureUserData = nullptr;
  std::mutex FErrorMutex;
  std::deque<std::string> FErrorTexts;
};

// Built on the first call, which C++ makes thread-safe, and destroyed with the library's other
// statics, when the destructor still waits for a running job.
TJobState &JobState() {
  static TJobState state;
  return state;
}

template <typename TCall>
void Guarded(TCall &&aCall) noexcept {
  if (IsInsideCallback()) return;
  try {
    aCall();
  } catch (...) {
    // Nothing may leave the C boundary; the job state reports what it can.
  }
}

} // namespace

void InitialiseJob(const TInitArguments &aArguments) noexcept {
  Guarded([&] { JobState().Initialise(aArguments); });
}

void RunJob() noexcept {
  Guarded([] { JobState().Run(); });
}

void DeInitialiseJob() noexcept {
  Guarded([] { JobState().DeInitialise(); });
}

const char *LastJobError() noexcept {
  try {
    return JobState().LastError();
  } catch (...) {
    return "";
  }
}

} // namespace tlx
