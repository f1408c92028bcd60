// Marks the threads that are inside a host callback, so that an exported
// function the host calls from there returns at once instead of deadlocking on
// the job it is being called back from.
#pragma once

namespace tlx {

bool IsInsideCallback();

class TCallbackScope {
public:
  TCallbackScope();
  ~TCallbackScope();
  TCallbackScope(const TCallbackScope &) = delete;
  TCallbackScope &operator=(const TCallbackScope &) = delete;

private:
  bool FPrevious;
};

} // namespace tlx
