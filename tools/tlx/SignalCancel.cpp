/*
 * Records a termination signal in two lock-free globals that the conversion polls through Flag, so
 * the handler itself does no cleanup. The state is shared by the whole process, and constructing
 * an object resets it.
 */
#include "SignalCancel.h"

namespace tlxtool {

namespace {
std::atomic<bool> gCancelRequested{false};
std::atomic<int> gCancelSignal{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);  // set from a signal handler

extern "C" void OnCancelSignal(int aSignal) {
  int none = 0;
  gCancelSignal.compare_exchange_strong(none, aSignal);  // the first signal names the cause
  gCancelRequested.store(true);
}
} // namespace

TSignalCancel::TSignalCancel() {
  // Cleared before the handlers go in, so a signal arriving right after installation is not wiped
  // out.
  gCancelRequested.store(false);
  gCancelSignal.store(0);
  struct sigaction action {};
  action.sa_handler = OnCancelSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &FPreviousInt);
  sigaction(SIGTERM, &action, &FPreviousTerm);
  sigaction(SIGHUP, &action, &FPreviousHup);
}

TSignalCancel::~TSignalCancel() {
  sigaction(SIGINT, &FPreviousInt, nullptr);
  sigaction(SIGTERM, &FPreviousTerm, nullptr);
  sigaction(SIGHUP, &FPreviousHup, nullptr);
}

const std::atomic<bool> &TSignalCancel::Flag() const { return gCancelRequested; }

int TSignalCancel::ExitStatus() const {
  const int signal = gCancelSignal.load();
  // SIGTERM (15) gives 143; with no signal recorded the result is SIGINT's 130.
  return 128 + (signal != 0 ? signal : SIGINT);
}

} // namespace tlxtool
