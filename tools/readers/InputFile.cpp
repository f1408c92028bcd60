/*
 * Reads a regular file through a window of memory that slides over it: the bytes between FBegin
 * and FEnd are buffered but not yet handed out. Take, ReadSome and ReadLine have Fill top up the
 * window and then advance FBegin, while Seek and Skip only move the position and leave the reading
 * to the next Fill. All reads use pread with explicit offsets, so the descriptor's own position
 * plays no part. Pointers and lines handed out point into the window, so a later refill
 * invalidates them.
 */
#include "InputFile.h"

#include "FileKind.h"
#include "PointReader.h"
#include "Utf8.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tlxtool {

namespace {

std::string SystemError(const char *aWhat) { return std::string(aWhat) + ": " + std::strerror(errno); }

} // namespace

TInputFile::TInputFile(const std::string &aPath) : FPath(aPath) {
  const tlx::TOpenedFile opened = tlx::OpenRegularFileForReading(aPath);
  if (opened.Fd < 0)
    throw TInputError(aPath, opened.Failure);
  FHandle = opened.Fd;
  struct stat info {};
  if (::fstat(FHandle, &info) != 0) {
    // The text is built before close, which may change errno. The descriptor is closed by hand
    // because a constructor that throws never reaches its destructor.
    const std::string cause = SystemError("cannot query");
    ::close(FHandle);
    throw TInputError(aPath, cause);
  }
  FSize = static_cast<uint64_t>(info.st_size);
  // No larger than the file, but never empty, so that its data() stays a valid
  // pointer for memchr and memmove.
  FBuffer.resize(static_cast<std::size_t>(std::clamp<uint64_t>(FSize, 1, kBufferSize)));
}

TInputFile::~TInputFile() {
  if (FHandle >= 0)
    ::close(FHandle);
}

TInputFile::TInputFile(TInputFile &&aOther) noexcept
    : FHandle(aOther.FHandle), FPath(std::move(aOther.FPath)), FSize(aOther.FSize),
      FBuffer(std::move(aOther.FBuffer)), FBufferOffset(aOther.FBufferOffset), FBegin(aOther.FBegin),
      FEnd(aOther.FEnd) {
  // Otherwise the source's destructor would close the descriptor this object now owns.
  aOther.FHandle = -1;
}

void TInputFile::Fail(const std::string &aCause) const {
  // Causes quote bytes of the file; control characters from binary data would
  // garble the terminal.
  throw TInputError(FPath, Printable(aCause));
}

void TInputFile::Seek(uint64_t aOffset) {
  // A target inside the window, its end included, costs no read, and going back works because
  // consumed bytes stay until Fill shifts them out. With FBufferOffset 1000 and FEnd 500, offsets
  // 1000 to 1500 qualify.
  if (aOffset >= FBufferOffset && aOffset <= FBufferOffset + FEnd) {
    FBegin = static_cast<std::size_t>(aOffset - FBufferOffset);
    return;
  }
  FBufferOffset = std::min(aOffset, FSize);
  FBegin = FEnd = 0;
}

void TInputFile::Fill(std::size_t aWanted) {
  if (Buffered() >= aWanted)
    return;
  if (aWanted > kMaxRecordSize)
    Fail("a record of " + std::to_string(aWanted) + " bytes is larger than any point format needs");
  // Never more than the file still holds: record sizes come from the file's own
  // header, and a small file must not make the buffer grow to their word.
  aWanted = static_cast<std::size_t>(std::min<uint64_t>(aWanted, FSize - std::min(Tell(), FSize)));
  // The cap may have lowered the demand to what is already buffered; at the end of the file it is
  // 0.
  if (Buffered() >= aWanted)
    return;
  // Keep the unread tail, then read behind it.
  std::memmove(FBuffer.data(), FBuffer.data() + FBegin, Buffered());
  // Tell must not change here: offset 1000 with FBegin 300 becomes offset 1300 with FBegin 0.
  FBufferOffset += FBegin;
  FEnd -= FBegin;
  FBegin = 0;
  if (FBuffer.size() < aWanted)
    FBuffer.resize(aWanted);
  // Each read asks for all the free space, not just the missing bytes, so that many small records
  // share one system call. A short read goes round again.
  while (FEnd < aWanted) {
    const uint64_t fileOffset = FBufferOffset + FEnd;
    if (fileOffset >= FSize)
      return;
    const ssize_t got = ::pread(FHandle, FBuffer.data() + FEnd, FBuffer.size() - FEnd, static_cast<off_t>(fileOffset));
    if (got < 0) {
      if (errno == EINTR)
        continue;
      Fail(SystemError("read error"));
    }
    if (got == 0) // the file shrank while being read
      return;
    FEnd += static_cast<std::size_t>(got);
  }
}

const uint8_t *TInputFile::Take(std::size_t aCount) {
  Fill(aCount);
  if (Buffered() < aCount) {
    Seek(FSize);
    return nullptr;
  }
  const uint8_t *bytes = FBuffer.data() + FBegin;
  FBegin += aCount;
  return bytes;
}

bool TInputFile::Skip(uint64_t aCount) {
  const uint64_t position = Tell();
  // Compared with the bytes left, because position + aCount could wrap around for a huge count.
  if (aCount > FSize - std::min(position, FSize)) {
    Seek(FSize);
    return false;
  }
  Seek(position + aCount);
  return true;
}

std::size_t TInputFile::ReadSome(uint8_t *aOut, std::size_t aCount) {
  std::size_t copied = 0;
  while (copied < aCount) {
    // Capped at the buffer's size, so a large copy passes through in pieces and neither grows the
    // buffer nor meets the record limit in Fill.
    Fill(std::min(aCount - copied, FBuffer.size()));
    if (Buffered() == 0)
      break;
    const std::size_t part = std::min(aCount - copied, Buffered());
    std::memcpy(aOut + copied, FBuffer.data() + FBegin, part);
    FBegin += part;
    copied += part;
  }
  return copied;
}

std::size_t TInputFile::ReadAt(uint64_t aOffset, uint8_t *aOut, std::size_t aCount) const {
  std::size_t copied = 0;
  while (copied < aCount) {
    // pread may deliver less than asked, so the loop resumes where it stopped until the request is
    // met or the file ends.
    const ssize_t got = ::pread(FHandle, aOut + copied, aCount - copied, static_cast<off_t>(aOffset + copied));
    if (got < 0) {
      if (errno == EINTR)
        continue;
      Fail(SystemError("read error"));
    }
    if (got == 0)
      break;
    copied += static_cast<std::size_t>(got);
  }
  return copied;
}

void TInputFile::AdviseSequential() const {
  // Only a hint: a file system that ignores it reads as fast as before.
  (void)::posix_fadvise(FHandle, 0, 0, POSIX_FADV_SEQUENTIAL);
}

bool TInputFile::ReadLine(std::string_view &aLine) {
  // Bytes already searched, so that a long line is not searched from its start after each refill.
  // The start pointer is taken anew each round because Fill may move or reallocate the data.
  std::size_t scanned = 0;
  for (;;) {
    const uint8_t *start = FBuffer.data() + FBegin;
    const void *newline = std::memchr(start + scanned, '\n', Buffered() - scanned);
    if (newline != nullptr) {
      std::size_t length = static_cast<std::size_t>(static_cast<const uint8_t *>(newline) - start);
      FBegin += length + 1;
      // FBegin is already past both terminators: "1 2\r\n" advances it by 5 and yields 3
      // characters.
      if (length > 0 && start[length - 1] == '\r')
        --length;
      aLine = std::string_view(reinterpret_cast<const char *>(start), length);
      return true;
    }
    scanned = Buffered();
    if (scanned > kMaxLineLength)
      Fail("a line of more than " + std::to_string(kMaxLineLength) + " bytes at offset " + std::to_string(Tell()) +
           " (binary data where text was expected?)");
    // The total never exceeds the longest line plus CR LF: with nothing scanned this asks for 1
    // MiB, with 1 MiB scanned for 2 bytes more.
    Fill(scanned + std::min<std::size_t>(kBufferSize, kMaxLineLength + 2 - scanned));
    if (Buffered() == scanned)
      break; // end of file
  }
  // What remains is a last line without a newline, or nothing at all.
  if (Buffered() == 0)
    return false;
  const uint8_t *start = FBuffer.data() + FBegin;
  std::size_t length = Buffered();
  FBegin = FEnd;
  if (start[length - 1] == '\r')
    --length;
  aLine = std::string_view(reinterpret_cast<const char *>(start), length);
  return true;
}

} // namespace tlxtool
