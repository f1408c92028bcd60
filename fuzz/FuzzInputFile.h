// Puts a fuzzer's bytes into a file of a given extension, since the readers
// under test take paths (and choose the text formats by extension).
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace tlxfuzz {

class TFuzzInputFile {
public:
  // aExtension includes its dot: ".las".
  TFuzzInputFile(const uint8_t *aData, std::size_t aSize, const std::string &aExtension) {
    const char *base = std::getenv("TMPDIR");
    std::string path = std::string(base && *base ? base : "/tmp") + "/tlxfuzz-XXXXXX" + aExtension;
    // mkstemps creates the file exclusively, so parallel workers never share one
    // and a planted link is never followed.
    const int handle = ::mkstemps(path.data(), static_cast<int>(aExtension.size()));
    if (handle < 0)
      return;
    FPath = path;
    FOk = WriteAll(handle, aData, aSize);
    FOk = (::close(handle) == 0) && FOk;
  }
  ~TFuzzInputFile() {
    if (!FPath.empty())
      ::unlink(FPath.c_str());
  }
  TFuzzInputFile(const TFuzzInputFile &) = delete;
  TFuzzInputFile &operator=(const TFuzzInputFile &) = delete;

  bool Ok() const { return FOk; }
  const std::string &Path() const { return FPath; }

private:
  static bool WriteAll(int aHandle, const uint8_t *aData, std::size_t aSize) {
    std::size_t done = 0;
    while (done < aSize) {
      const ssize_t written = ::write(aHandle, aData + done, aSize - done);
      if (written < 0 && errno == EINTR)
        continue;
      if (written <= 0)
        return false;
      done += static_cast<std::size_t>(written);
    }
    return true;
  }

  std::string FPath;
  bool FOk = false;
};

} // namespace tlxfuzz
