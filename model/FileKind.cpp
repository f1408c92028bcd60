/*
 * Turns mode bits into words and opens a path only if a regular file stands there.
 * OpenRegularFileForReading checks the path first, then the descriptor it got, and both refusals
 * take their wording from FileKindName. A caller that gets a descriptor owns it and has to close
 * it.
 */
#include "FileKind.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tlx {

const char *FileKindName(mode_t aMode) {
  if (S_ISREG(aMode)) return "a regular file";
  if (S_ISDIR(aMode)) return "a directory";
  if (S_ISFIFO(aMode)) return "a FIFO";
  if (S_ISSOCK(aMode)) return "a socket";
  if (S_ISCHR(aMode)) return "a character device";
  if (S_ISBLK(aMode)) return "a block device";
  if (S_ISLNK(aMode)) return "a symbolic link";
  return "a file of unknown kind";
}

std::string SpecialFileAt(const std::string &aPath) {
  struct stat status {};
  // An lstat failure of whatever cause gives the same empty answer as a missing path.
  if (::lstat(aPath.c_str(), &status) != 0) return "";
  if (S_ISREG(status.st_mode) || S_ISLNK(status.st_mode)) return "";
  return FileKindName(status.st_mode);
}

namespace {

TOpenedFile Refused(std::string aFailure) { return TOpenedFile{-1, std::move(aFailure)}; }

std::string NotRegular(mode_t aMode) { return std::string("it is ") + FileKindName(aMode) + ", not a regular file"; }

} // namespace

TOpenedFile OpenRegularFileForReading(const std::string &aPath) {
  struct stat before {};
  if (::stat(aPath.c_str(), &before) != 0) return Refused(std::string("cannot open: ") + std::strerror(errno));
  if (!S_ISREG(before.st_mode)) return Refused(NotRegular(before.st_mode));
  // Non-blocking only for the open itself: a FIFO swapped in after the check
  // must not hold the open up.
  const int fd = ::open(aPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Refused(std::string("cannot open: ") + std::strerror(errno));
  struct stat opened {};
  std::string failure;
  // The first failing step sets the text; if none fails, the last one has cleared O_NONBLOCK and
  // left the other status flags as they were.
  if (::fstat(fd, &opened) != 0)
    failure = std::string("cannot query the file: ") + std::strerror(errno);
  else if (!S_ISREG(opened.st_mode))
    failure = NotRegular(opened.st_mode);
  else if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    failure = std::string("cannot set the file to blocking reads: ") + std::strerror(errno);
  // A refusal carries -1, so the descriptor must be closed here or it would leak.
  if (!failure.empty()) {
    ::close(fd);
    return Refused(failure);
  }
  return TOpenedFile{fd, ""};
}

} // namespace tlx
