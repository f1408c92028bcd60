// Small helpers shared by the tests: temporary folders, UTF-16 paths, file listings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tlxtest {

// A fresh folder under TMPDIR (or /tmp), removed with everything in it at the end.
class TTempDir {
public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir &) = delete;
  TTempDir &operator=(const TTempDir &) = delete;
  const std::string &Path() const { return FPath; }
  std::string File(const std::string &aName) const { return FPath + "/" + aName; }
  // Names of the entries of the folder, sorted.
  std::vector<std::string> List() const;
  std::vector<std::string> ListWithSuffix(const std::string &aSuffix) const;

private:
  std::string FPath;
};

// UTF-8 to NUL-terminated UTF-16 (host order), as a host passes paths.
std::u16string ToUtf16(const std::string &aUtf8);
inline const uint16_t *Utf16Ptr(const std::u16string &aText) {
  return reinterpret_cast<const uint16_t *>(aText.c_str());
}

std::vector<uint8_t> ReadWholeFile(const std::string &aPath);
bool PathExists(const std::string &aPath);
uint64_t FileSizeOf(const std::string &aPath);

// Special files for tests of what may stand at a path; false when it could not
// be made. A device node needs root.
bool MakeSocketFile(const std::string &aPath);
bool MakeNullDeviceTwin(const std::string &aPath); // a character device like /dev/null

// The folder of the real point clouds beside the project, or "" when absent.
std::string SharedDataDir();

} // namespace tlxtest
