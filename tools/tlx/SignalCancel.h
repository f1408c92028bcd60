// Turns SIGINT, SIGTERM and SIGHUP into a cancellation flag for the running
// conversion; the library is then asked to cancel at its next question and
// removes its files itself. The previous handlers come back when this goes out
// of scope.
#pragma once

#include <atomic>
#include <csignal>

namespace tlxtool {

class TSignalCancel {
public:
  TSignalCancel();
  ~TSignalCancel();
  TSignalCancel(const TSignalCancel &) = delete;
  TSignalCancel &operator=(const TSignalCancel &) = delete;
  const std::atomic<bool> &Flag() const;
  // The exit status of a process ended by the signal that cancelled: 128 + its
  // number, as a shell reports it.
  int ExitStatus() const;

private:
  struct sigaction FPreviousInt {};
  struct sigaction FPreviousTerm {};
  struct sigaction FPreviousHup {};
};

} // namespace tlxtool
