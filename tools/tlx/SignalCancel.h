// Turns SIGINT and SIGTERM into a cancellation flag for the running conversion;
// the library is then asked to cancel at its next question and removes its
// files itself. The previous handlers come back when this goes out of scope.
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

private:
  struct sigaction FPreviousInt {};
  struct sigaction FPreviousTerm {};
};

} // namespace tlxtool
