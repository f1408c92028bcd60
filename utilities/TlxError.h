// The one error type of the library. It carries a sentence that says what failed,
// on which file and why, and reaches the host through GetTlxConverterLastError.
#pragma once

#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace tlx {

class TTlxError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// "<what> '<path>' failed: <strerror(errno)>"
[[noreturn]] void RaiseFileError(const char *aOperation, const std::string &aPath, int aErrno);
[[noreturn]] void RaiseRangeError(const std::string &aWhat);

// Runs aBody; the exception it raised, or nullptr. Failures travel between the
// job's threads so, and become text only where the job reports them.
template <typename TBody>
std::exception_ptr ExceptionOf(TBody &&aBody) noexcept {
  try {
    aBody();
    return nullptr;
  } catch (...) {
    return std::current_exception();
  }
}

// The text the host reads through GetTlxConverterLastError for aFailure; ""
// for none.
std::string TextOf(const std::exception_ptr &aFailure) noexcept;

// Runs aBody and tells how it failed: "" when it returned, else the text the
// host reads through GetTlxConverterLastError.
template <typename TBody>
std::string FailureOf(TBody &&aBody) {
  return TextOf(ExceptionOf(std::forward<TBody>(aBody)));
}

// The first failure of tasks that run side by side, kept for the thread that
// waits for them all.
class TFirstFailure {
public:
  void Keep(std::exception_ptr aFailure) noexcept {
    if (!aFailure) return;
    std::lock_guard<std::mutex> lock(FMutex);
    if (!FFailure) FFailure = std::move(aFailure);
  }
  // Raises the failure kept, if any, and forgets it.
  void RethrowIfAny() {
    std::exception_ptr failure;
    {
      std::lock_guard<std::mutex> lock(FMutex);
      failure = std::exchange(FFailure, nullptr);
    }
    if (failure) std::rethrow_exception(failure);
  }

private:
  std::mutex FMutex;
  std::exception_ptr FFailure;
};

} // namespace tlx
