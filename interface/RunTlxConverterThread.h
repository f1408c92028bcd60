// The conversion thread: runs the three phases of a job, cleans up and reports
// the outcome with exactly one final code, 8 (finished) or 10 (cancelled or
// failed). The library keeps the thread joinable, so a job can always be waited
// for and no thread outlives the job state that started it.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "TlxFileAdministratorPos.h"
#include "TlxFileAdministratorPosCol.h"
#include "TlxFileAdministratorPosInt.h"
#include "TlxFileAdministratorPosIntCol.h"

namespace tlx {

using TFailureReport = std::function<void(const std::string &)>;

class TthRunTlxConverterBase {
public:
  virtual ~TthRunTlxConverterBase();
  TthRunTlxConverterBase(const TthRunTlxConverterBase &) = delete;
  TthRunTlxConverterBase &operator=(const TthRunTlxConverterBase &) = delete;

  void Start();
  void WaitFor();

protected:
  TthRunTlxConverterBase(TclsTlxFileAdministratorBase &aTlxFileAdmin, TFailureReport aReportFailure);
  void Execute();

private:
  void CleanUpAfterFailure(const std::string &aReason) noexcept;
  void SendFinalCode(uint8_t aCode) noexcept;

  TclsTlxFileAdministratorBase &FTlxFileAdmin;
  TFailureReport FReportFailure;
  std::thread FThread;
};

// Typed per cloud type so that a thread is only ever made for its own administrator.
template <typename TAdmin>
class TthRunTlxConverter final : public TthRunTlxConverterBase {
public:
  TthRunTlxConverter(TAdmin &aTlxFileAdmin, TFailureReport aReportFailure)
      : TthRunTlxConverterBase(aTlxFileAdmin, std::move(aReportFailure)) {}
};

using TthRunTlxConverterPos = TthRunTlxConverter<TclsTlxFileAdministratorPos>;
using TthRunTlxConverterPosInt = TthRunTlxConverter<TclsTlxFileAdministratorPosInt>;
using TthRunTlxConverterPosCol = TthRunTlxConverter<TclsTlxFileAdministratorPosCol>;
using TthRunTlxConverterPosIntCol = TthRunTlxConverter<TclsTlxFileAdministratorPosIntCol>;

} // namespace tlx
