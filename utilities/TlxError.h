// The one error type of the library. It carries a sentence that says what failed,
// on which file and why, and reaches the host through GetTlxConverterLastError.
#pragma once

#include <stdexcept>
#include <string>

namespace tlx {

class TTlxError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// "<what> '<path>' failed: <strerror(errno)>"
[[noreturn]] void RaiseFileError(const char *aOperation, const std::string &aPath, int aErrno);
[[noreturn]] void RaiseRangeError(const std::string &aWhat);

} // namespace tlx
