#include "SignalCancel.h"

namespace tlxtool {

namespace {
std::atomic<bool> gCancelRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free);  // set from a signal handler

extern "C" void OnCancelSignal(int) { gCancelRequested.store(true); }
} // namespace

TSignalCancel::TSignalCancel() {
  gCancelRequested.store(false);
  struct sigaction action {};
  action.sa_handler = OnCancelSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &FPreviousInt);
  sigaction(SIGTERM, &action, &FPreviousTerm);
}

TSignalCancel::~TSignalCancel() {
  sigaction(SIGINT, &FPreviousInt, nullptr);
  sigaction(SIGTERM, &FPreviousTerm, nullptr);
}

const std::atomic<bool> &TSignalCancel::Flag() const { return gCancelRequested; }

} // namespace tlxtool
