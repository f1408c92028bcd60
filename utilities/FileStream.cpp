#include "FileStream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FaultInjection.h"
#include "FileKind.h"
#include "TlxError.h"

namespace tlx {

void RaiseFileError(const char *aOperation, const std::string &aPath, int aErrno) {
  throw TTlxError(std::string(aOperation) + " '" + aPath + "' failed: " + std::strerror(aErrno));
}

void RaiseRangeError(const std::string &aWhat) { throw TTlxError("range error: " + aWhat); }

std::string TextOf(const std::exception_ptr &aFailure) noexcept {
  if (!aFailure) return std::string();
  try {
    try {
      std::rethrow_exception(aFailure);
    } catch (const std::bad_alloc &) {
      return "the conversion ran out of memory";
    } catch (const std::exception &error) {
      return error.what();
    } catch (...) {
      return "the conversion failed for an unknown reason";
    }
  } catch (...) {
    return std::string(); // no memory even for the text
  }
}

namespace {

// Fails the operation when a fault plan says so; returns true for a short write.
bool ApplyFault(TFileOperation aOperation, const char *aName, const std::string &aPath) {
  const int fault = faults::Check(aOperation);
  if (fault > 0) RaiseFileError(aName, aPath, fault);
  return fault < 0;
}

} // namespace

TFileStream TFileStream::CreateReplacing(const std::string &aPath, unsigned aMode) {
  ApplyFault(TFileOperation::Create, "creating", aPath);
  // Only a regular file or a link is ever replaced: a device or FIFO that
  // appeared after the job was prepared stays.
  if (const std::string kind = SpecialFileAt(aPath); !kind.empty())
    throw TTlxError("creating '" + aPath + "' failed: it is " + kind + "; only a regular file is replaced");
  // Remove first, then create exclusively: a link planted at the path is removed,
  // never followed, and a file that appears in between makes the create fail.
  if (::unlink(aPath.c_str()) != 0 && errno != ENOENT) RaiseFileError("replacing", aPath, errno);
  const int fd = ::open(aPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, aMode);
  if (fd < 0) RaiseFileError("creating", aPath, errno);
  return TFileStream(fd, aPath);
}

TFileStream TFileStream::OpenForReading(const std::string &aPath) {
  ApplyFault(TFileOperation::Open, "opening", aPath);
  const int fd = ::open(aPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) RaiseFileError("opening", aPath, errno);
  return TFileStream(fd, aPath);
}

TFileStream::TFileStream(TFileStream &&aOther) noexcept
    : FFd(aOther.FFd), FPath(std::move(aOther.FPath)), FPosition(aOther.FPosition) {
  aOther.FFd = -1;
}

TFileStream &TFileStream::operator=(TFileStream &&aOther) noexcept {
  if (this != &aOther) {
    CloseQuietly();
    FFd = aOther.FFd;
    FPath = std::move(aOther.FPath);
    FPosition = aOther.FPosition;
    aOther.FFd = -1;
  }
  return *this;
}

TFileStream::~TFileStream() { CloseQuietly(); }

void TFileStream::CloseQuietly() noexcept {
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
}

namespace {

// Bytes handed to the kernel per write call, at most. A larger write lets the
// page cache take 2 MiB pages for the file, and on virtual machines that hand
// free memory back to their host such pages come back slowly: a 512 MiB file
// took 1.9 s in 32 MiB writes and 0.15 s in 1 MiB writes on the development
// machine, with the same number of bytes copied.
constexpr std::size_t kLargestWrite = std::size_t{1} << 20;

// Writes all aByteCount bytes through aWriteSome (a write or a positioned write
// that moves its own position), again after a signal; a full disk or an error
// raises. A fault plan may fail the write, or cut it short halfway.
template <typename TWriteSome>
void WriteFully(const std::string &aPath, const void *aData, std::size_t aByteCount, TWriteSome aWriteSome) {
  const char *bytes = static_cast<const char *>(aData);
  if (ApplyFault(TFileOperation::Write, "writing", aPath) && aByteCount > 0) {
    const std::size_t half = aByteCount / 2;
    if (half > 0) (void)aWriteSome(bytes, half);
    RaiseFileError("writing", aPath, ENOSPC);
  }
  while (aByteCount > 0) {
    const ssize_t written = aWriteSome(bytes, aByteCount < kLargestWrite ? aByteCount : kLargestWrite);
    if (written < 0) {
      if (errno == EINTR) continue;
      RaiseFileError("writing", aPath, errno);
    }
    if (written == 0) RaiseFileError("writing", aPath, ENOSPC);
    bytes += written;
    aByteCount -= static_cast<std::size_t>(written);
  }
}

} // namespace

void TFileStream::Write(const void *aData, std::size_t aByteCount) {
  WriteFully(FPath, aData, aByteCount, [this](const char *aBytes, std::size_t aCount) {
    const ssize_t written = ::write(FFd, aBytes, aCount);
    if (written > 0) FPosition += static_cast<uint64_t>(written);
    return written;
  });
}

void TFileStream::WriteAt(uint64_t aPosition, const void *aData, std::size_t aByteCount) const {
  WriteFully(FPath, aData, aByteCount, [this, &aPosition](const char *aBytes, std::size_t aCount) {
    const ssize_t written = ::pwrite(FFd, aBytes, aCount, static_cast<off_t>(aPosition));
    if (written > 0) aPosition += static_cast<uint64_t>(written);
    return written;
  });
}

std::size_t TFileStream::ReadSome(void *aData, std::size_t aByteCount) {
  ApplyFault(TFileOperation::Read, "reading", FPath);
  char *bytes = static_cast<char *>(aData);
  std::size_t total = 0;
  while (total < aByteCount) {
    const ssize_t got = ::read(FFd, bytes + total, aByteCount - total);
    if (got < 0) {
      if (errno == EINTR) continue;
      RaiseFileError("reading", FPath, errno);
    }
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }
  FPosition += total;
  return total;
}

void TFileStream::Read(void *aData, std::size_t aByteCount) {
  if (ReadSome(aData, aByteCount) != aByteCount)
    throw TTlxError("reading '" + FPath + "' failed: the file ends early (" +
                    std::to_string(aByteCount) + " bytes expected at position " +
                    std::to_string(FPosition) + ")");
}

void TFileStream::Seek(uint64_t aPosition) {
  ApplyFault(TFileOperation::Seek, "positioning in", FPath);
  if (::lseek(FFd, static_cast<off_t>(aPosition), SEEK_SET) < 0)
    RaiseFileError("positioning in", FPath, errno);
  FPosition = aPosition;
}

void TFileStream::Truncate(uint64_t aSize) {
  ApplyFault(TFileOperation::Truncate, "setting the size of", FPath);
  if (::ftruncate(FFd, static_cast<off_t>(aSize)) != 0)
    RaiseFileError("setting the size of", FPath, errno);
}

void TFileStream::Close() {
  if (FFd < 0) return;
  const int fd = FFd;
  FFd = -1;
  const int fault = faults::Check(TFileOperation::Close);
  const int result = ::close(fd);
  if (fault > 0) RaiseFileError("closing", FPath, fault);
  if (result != 0 && errno != EINTR) RaiseFileError("closing", FPath, errno);
}

bool FileExists(const std::string &aPath) {
  struct stat info;
  return ::lstat(aPath.c_str(), &info) == 0;
}

bool IsSameFile(const std::string &aFirst, const std::string &aSecond) {
  struct stat first {
  }, second{};
  return ::lstat(aFirst.c_str(), &first) == 0 && ::lstat(aSecond.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

void DeleteFileQuietly(const std::string &aPath) {
  if (SpecialFileAt(aPath).empty()) ::unlink(aPath.c_str());
}

} // namespace tlx
