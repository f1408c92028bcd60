// The one error type of the library. It carries a sentence that says what failed,
// on which file and why, and reaches the host through GetTlxConverterLastError.
#pragma once

#include <new>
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

// Runs aBody and tells how it failed: "" when it returned, else the text the
// host reads through GetTlxConverterLastError.
template <typename TBody> std::string FailureOf(TBody &&aBody) {
  try {
    aBody();
    return std::string();
  } catch (const std::bad_alloc &) {
    return "the conversion ran out of memory";
  } catch (const std::exception &error) {
    return error.what();
  } catch (...) {
    return "the conversion failed for an unknown reason";
  }
}

} // namespace tlx
