#include "TemporaryFiles.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tlxtool {

namespace {

constexpr std::string_view kStemPrefix = ".tlx-";
constexpr std::size_t kStemRandomLength = 6;
constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kPartSuffix = ".part";
constexpr std::string_view kBufferSuffix = ".tlxbuf";
constexpr int kStemAttempts = 100;
constexpr mode_t kLockFileMode = 0600;

bool IsStemCharacter(char aChar) {
  return (aChar >= 'a' && aChar <= 'z') || (aChar >= 'A' && aChar <= 'Z') || (aChar >= '0' && aChar <= '9');
}

bool IsDigit(char aChar) { return aChar >= '0' && aChar <= '9'; }

// "_N", "_N_L_C", ...: the numbers the library appends for a buffer file's box.
bool IsBoxNumbering(std::string_view aText) {
  while (!aText.empty()) {
    if (aText.front() != '_' || aText.size() < 2 || !IsDigit(aText[1]))
      return false;
    aText.remove_prefix(1);
    while (!aText.empty() && IsDigit(aText.front()))
      aText.remove_prefix(1);
  }
  return true;
}

std::string NewStem() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(kAlphabet) - 2);
  std::string stem(kStemPrefix);
  for (std::size_t k = 0; k < kStemRandomLength; ++k)
    stem += kAlphabet[pick(random)];
  return stem;
}

bool SameFile(const struct stat &aOne, const struct stat &aOther) {
  return aOne.st_dev == aOther.st_dev && aOne.st_ino == aOther.st_ino;
}

// Whether aFd, locked by the caller, is still the file at aName in aFolder.
bool StillAt(int aFolder, const std::string &aName, int aFd) {
  struct stat held {
  }, named{};
  return ::fstat(aFd, &held) == 0 && ::fstatat(aFolder, aName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         SameFile(held, named);
}

int OpenFolder(const std::string &aFolder) {
  return ::open(aFolder.empty() ? "." : aFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The lock of a stem found in a folder, taken for a sweep: held when no live
// run holds it. A stem whose lock file is gone (its run died while removing
// its files) gets a new one, made exclusively, so that a run taking that stem
// at this moment and the sweep exclude each other.
class TStemClaim {
public:
  TStemClaim(int aFolder, std::string aLockName) : FFolder(aFolder), FLockName(std::move(aLockName)) {
    FFd = ::openat(FFolder, FLockName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (FFd < 0 && errno == ENOENT)
      FFd = ::openat(FFolder, FLockName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kLockFileMode);
    if (FFd < 0)
      return;
    struct stat status {};
    FHeld = ::fstat(FFd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
            ::flock(FFd, LOCK_EX | LOCK_NB) == 0 && StillAt(FFolder, FLockName, FFd);
  }
  ~TStemClaim() {
    if (FHeld)
      ::unlinkat(FFolder, FLockName.c_str(), 0); // last, while still locked
    if (FFd >= 0)
      ::close(FFd);
  }
  TStemClaim(const TStemClaim &) = delete;
  TStemClaim &operator=(const TStemClaim &) = delete;
  bool Held() const { return FHeld; }

private:
  int FFolder;
  std::string FLockName;
  int FFd = -1;
  bool FHeld = false;
};

// The names in aFolder that belong to a run's stem, by stem; aOwnStem left out.
std::map<std::string, std::vector<std::string>> RunFilesIn(int aFolder, std::string_view aOwnStem) {
  std::map<std::string, std::vector<std::string>> byStem;
  const int listed = ::dup(aFolder);
  DIR *entries = listed >= 0 ? ::fdopendir(listed) : nullptr;
  if (entries == nullptr) {
    if (listed >= 0)
      ::close(listed);
    return byStem;
  }
  ::rewinddir(entries);
  while (const dirent *entry = ::readdir(entries)) {
    const std::string_view name = entry->d_name, stem = RunStemOf(name);
    if (!stem.empty() && stem != aOwnStem)
      byStem[std::string(stem)].emplace_back(name);
  }
  ::closedir(entries);
  return byStem;
}

} // namespace

std::string_view RunStemOf(std::string_view aName) {
  const std::size_t stemLength = kStemPrefix.size() + kStemRandomLength;
  if (aName.size() <= stemLength || aName.substr(0, kStemPrefix.size()) != kStemPrefix)
    return {};
  for (std::size_t k = kStemPrefix.size(); k < stemLength; ++k)
    if (!IsStemCharacter(aName[k]))
      return {};
  std::string_view rest = aName.substr(stemLength);
  const bool ours = rest == kLockSuffix || rest == kPartSuffix ||
                    (rest.size() >= kBufferSuffix.size() && rest.substr(rest.size() - kBufferSuffix.size()) == kBufferSuffix &&
                     IsBoxNumbering(rest.substr(0, rest.size() - kBufferSuffix.size())));
  return ours ? aName.substr(0, stemLength) : std::string_view();
}

TRunLock::TRunLock(const std::vector<std::string> &aFolders) {
  std::vector<int> folders;
  for (const std::string &folder : aFolders) {
    const int fd = OpenFolder(folder);
    if (fd < 0) {
      const std::string reason = std::strerror(errno);
      for (int opened : folders)
        ::close(opened);
      throw TFolderUnusable(folder, reason);
    }
    folders.push_back(fd);
  }
  for (int attempt = 0; attempt < kStemAttempts; ++attempt) {
    std::size_t failedIn = 0;
    const int error = TryStem(folders, failedIn);
    if (error == 0)
      return;
    if (error != EEXIST && error != EWOULDBLOCK) {
      for (int fd : folders)
        ::close(fd);
      throw TFolderUnusable(aFolders[failedIn], std::strerror(error));
    }
  }
  for (int fd : folders)
    ::close(fd);
  throw TFolderUnusable(aFolders.front(), "no free temporary name was found");
}

// Locks a new stem in every folder, or none. Returns 0, or the errno of the
// folder aFailedIn: EEXIST or EWOULDBLOCK when another run or a sweep had the
// name, so that another stem may do.
int TRunLock::TryStem(const std::vector<int> &aFolders, std::size_t &aFailedIn) {
  FStem = NewStem();
  const std::string lockName = FStem + std::string(kLockSuffix);
  for (aFailedIn = 0; aFailedIn < aFolders.size(); ++aFailedIn) {
    const int folder = aFolders[aFailedIn];
    const int fd = ::openat(folder, lockName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kLockFileMode);
    if (fd < 0) {
      const int error = errno;
      Release();
      return error;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !StillAt(folder, lockName, fd)) {
      // A sweep took the new file for a dead run's: it removes the file itself.
      ::close(fd);
      Release();
      return EWOULDBLOCK;
    }
    FHeld.push_back({folder, fd});
  }
  return 0;
}

// Drops the locks taken so far (removing their files), keeping the folders open.
void TRunLock::Release() noexcept {
  const std::string lockName = FStem + std::string(kLockSuffix);
  for (auto held = FHeld.rbegin(); held != FHeld.rend(); ++held) {
    ::unlinkat(held->Folder, lockName.c_str(), 0);
    ::close(held->Lock);
  }
  FHeld.clear();
}

TRunLock::~TRunLock() {
  std::vector<int> folders;
  for (const THeld &held : FHeld)
    folders.push_back(held.Folder);
  Release();
  for (int folder : folders)
    ::close(folder);
}

TStaleFiles RemoveStaleFiles(const std::string &aFolder, std::string_view aOwnStem) {
  TStaleFiles removed;
  const int folder = OpenFolder(aFolder);
  if (folder < 0)
    return removed;
  for (const auto &[stem, names] : RunFilesIn(folder, aOwnStem)) {
    const std::string lockName = stem + std::string(kLockSuffix);
    const TStemClaim claim(folder, lockName); // removes the lock file last
    if (!claim.Held())
      continue;
    for (const std::string &name : names) {
      if (name == lockName) {
        ++removed.Files;
        continue;
      }
      struct stat status {};
      if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode) ||
          status.st_uid != ::geteuid())
        continue;
      if (::unlinkat(folder, name.c_str(), 0) != 0)
        continue;
      ++removed.Files;
      removed.Bytes += static_cast<uint64_t>(status.st_size);
    }
  }
  ::close(folder);
  return removed;
}

} // namespace tlxtool
