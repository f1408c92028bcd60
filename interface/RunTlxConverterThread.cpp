#include "RunTlxConverterThread.h"

#include <exception>
#include <new>

#include "CallbackScope.h"
#include "FileStream.h"
#include "TlxError.h"

namespace tlx {

TthRunTlxConverterBase::TthRunTlxConverterBase(TclsTlxFileAdministratorBase &aTlxFileAdmin,
                                               TFailureReport aReportFailure)
    : FTlxFileAdmin(aTlxFileAdmin), FReportFailure(std::move(aReportFailure)) {}

TthRunTlxConverterBase::~TthRunTlxConverterBase() { WaitFor(); }

void TthRunTlxConverterBase::Start() {
  FThread = std::thread([this] { Execute(); });
}

void TthRunTlxConverterBase::WaitFor() {
  if (FThread.joinable()) FThread.join();
}

void TthRunTlxConverterBase::Execute() {
  TCallbackScope insideCallbacks; // every host callback of the job is made on this thread
  TclsTlxFileAdministratorBase &admin = FTlxFileAdmin;
  const std::string failure = FailureOf([&] {
    admin.TlxDivideInfo().ProcessCommunicationCallback(TLX_CODE_JOB_STARTED, 0.0f, admin.TlxDivideInfo().UserData);
    admin.IteratePointsFromCallback();
    admin.IteratePointsForTlxFile();
    admin.FinishTlxFile();
  });
  if (!failure.empty()) {
    CleanUpAfterFailure(failure);
    SendFinalCode(TLX_CODE_CANCELLED);
    return;
  }
  // A host may name its output so that it is the very file cleared here (B.tlxbuf in
  // the temporary folder); a finished Tlx file must survive that.
  if (!IsSameFile(admin.TempFile(), admin.TlxDivideInfo().OutputTlxFile)) DeleteFileQuietly(admin.TempFile());
  if (admin.ExtAppHasCancelled()) {
    DeleteFileQuietly(admin.TlxDivideInfo().OutputTlxFile);
    SendFinalCode(TLX_CODE_CANCELLED);
  } else {
    SendFinalCode(TLX_CODE_FINISHED);
  }
}

void TthRunTlxConverterBase::CleanUpAfterFailure(const std::string &aReason) noexcept {
  FTlxFileAdmin.AbandonJob();
  DeleteFileQuietly(FTlxFileAdmin.TempFile());
  DeleteFileQuietly(FTlxFileAdmin.TlxDivideInfo().OutputTlxFile);
  try {
    FReportFailure(aReason);
  } catch (...) {
  }
}

void TthRunTlxConverterBase::SendFinalCode(uint8_t aCode) noexcept {
  const TTlxDivideInfo &info = FTlxFileAdmin.TlxDivideInfo();
  info.ProcessCommunicationCallback(aCode, 0.0f, info.UserData);
}

} // namespace tlx
