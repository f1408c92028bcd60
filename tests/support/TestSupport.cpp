/*
 * Gives tests a scratch folder that deletes itself, and helpers that read, measure, probe and
 * create files through the standard library and POSIX calls. The folder's path is set once in the
 * constructor and is what the listings and the destructor work on; the free functions share no
 * state. Reading and measuring throw on failure, while probing and making special files report it
 * as false.
 */
#include "TestSupport.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace tlxtest {

namespace fs = std::filesystem;

TTempDir::TTempDir() {
  const char *base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the six X in place, so it needs a writable,
  // NUL-terminated copy.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tlxtest-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  FPath = buffer.data();
}

TTempDir::~TTempDir() {
  std::error_code ignored;
  // A test may have made the folder read-only, which would block deleting its entries. Errors are
  // swallowed because a destructor must not throw.
  fs::permissions(FPath, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(FPath, ignored);
}

std::vector<std::string> TTempDir::List() const { return ListWithSuffix(""); }

std::vector<std::string> TTempDir::ListWithSuffix(const std::string &aSuffix) const {
  std::vector<std::string> names;
  std::error_code error;
  // With the error argument, a folder that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto &entry : fs::directory_iterator(FPath, error)) {
    const std::string name = entry.path().filename().string();
    // The size test comes first so that the subtraction cannot wrap; an empty suffix matches every
    // name.
    if (name.size() >= aSuffix.size() && name.compare(name.size() - aSuffix.size(), aSuffix.size(), aSuffix) == 0)
      names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::u16string ToUtf16(const std::string &aUtf8) {
  std::u16string out;
  for (std::size_t i = 0; i < aUtf8.size();) {
    const unsigned char c = static_cast<unsigned char>(aUtf8[i]);
    uint32_t code = 0;
    int length = 1;
    if (c < 0x80)
      code = c;
    else if ((c >> 5) == 0x6) {
      code = c & 0x1F;
      length = 2;
    } else if ((c >> 4) == 0xE) {
      code = c & 0x0F;
      length = 3;
    } else {
      code = c & 0x07;
      length = 4;
    }
    // The bound on i + k keeps a sequence cut off at the end of the string from reading past it.
    for (int k = 1; k < length && i + k < aUtf8.size(); ++k)
      code = (code << 6) | (static_cast<unsigned char>(aUtf8[i + k]) & 0x3F);
    i += length;
    // Codes above 0xFFFF become a surrogate pair: 0x1F600 leaves 0xF600, which gives 0xD83D and
    // 0xDE00.
    if (code >= 0x10000) {
      code -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code));
    }
  }
  return out;
}

std::vector<uint8_t> ReadWholeFile(const std::string &aPath) {
  std::ifstream in(aPath, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + aPath);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool PathExists(const std::string &aPath) {
  struct stat info;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return ::lstat(aPath.c_str(), &info) == 0;
}

uint64_t FileSizeOf(const std::string &aPath) {
  struct stat info;
  if (::stat(aPath.c_str(), &info) != 0) throw std::runtime_error("cannot stat " + aPath);
  return static_cast<uint64_t>(info.st_size);
}

std::string SharedDataDir() {
  const std::string dir = TLX_SHARED_DATA_DIR;
  return fs::is_directory(dir) ? dir : std::string();
}

bool MakeSocketFile(const std::string &aPath) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must be shorter than sun_path, so that the zeroed address still ends it with a NUL.
  if (fd < 0 || aPath.size() >= sizeof(address.sun_path)) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  aPath.copy(address.sun_path, aPath.size());
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0;
  ::close(fd); // the socket file stays
  return bound;
}

bool MakeNullDeviceTwin(const std::string &aPath) {
  return ::mknod(aPath.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
}

} // namespace tlxtest
