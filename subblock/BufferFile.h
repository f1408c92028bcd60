// A buffer file: the points of one box in chunks, [int32 N][N single-precision
// records] ..., written at intake or by a division and read back in the write
// phase. Exactly one holder deletes each file: the one that created it or took
// it over; a holder that hands it over leaves it.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <string>
#include <utility>

#include "FileStream.h"
#include "TlxError.h"

namespace tlx {

constexpr unsigned kBufferFileMode = 0600; // buffer files are private to the user

// Bytes written to buffer files by this process so far: what the pool report
// tells per phase (JobConcurrency.h).
inline std::atomic<uint64_t> gBufferFileBytesWritten{0};

template <typename T>
class TclsBufferFile {
public:
  explicit TclsBufferFile(std::string aPath) : FPath(std::move(aPath)) {}
  ~TclsBufferFile() {
    FStream = TFileStream(); // closes without checking: the file is going anyway
    if (FOwned) DeleteFileQuietly(FPath);
  }
  TclsBufferFile(const TclsBufferFile &) = delete;
  TclsBufferFile &operator=(const TclsBufferFile &) = delete;

  const std::string &Path() const { return FPath; }
  bool IsOpen() const { return FStream.IsOpen(); }
  bool IsWriting() const { return FWriting; }

  // A new file at the path (what was there is replaced), open for writing.
  void Create() {
    FStream = TFileStream::CreateReplacing(FPath, kBufferFileMode);
    FWriting = true;
    FOwned = true;
  }
  // The existing file, read from its start; this holder deletes it.
  void OpenForReading() {
    FStream = TFileStream::OpenForReading(FPath);
    FWriting = false;
    FOwned = true;
  }
  // A stream still open for writing is closed and the file read from its start.
  void EnsureReadingFromStart() {
    if (FStream.IsOpen() && !FWriting) return;
    if (FStream.IsOpen()) FStream.Close();
    OpenForReading();
  }
  // Closes the stream, checked: what was written is complete.
  void Close() { FStream.Close(); }
  // The file now belongs to the holder that opened it after this one.
  void HandOver() { FOwned = false; }

  // One chunk's header; its aCount records follow through WriteRecords.
  void BeginChunk(std::size_t aCount) {
    if (!FStream.IsOpen() || !FWriting)
      throw TTlxError("writing '" + FPath + "' failed: the buffer file is not open for writing");
    const int32_t count = static_cast<int32_t>(aCount);
    FStream.Write(&count, sizeof(count));
    gBufferFileBytesWritten.fetch_add(sizeof(count), std::memory_order_relaxed);
  }
  void WriteRecords(const T *aRecords, std::size_t aCount) {
    FStream.Write(aRecords, aCount * sizeof(T));
    gBufferFileBytesWritten.fetch_add(aCount * sizeof(T), std::memory_order_relaxed);
  }

  // The next chunk's record count, checked.
  int32_t ReadChunkHeader() {
    int32_t count = 0;
    FStream.Read(&count, sizeof(count));
    if (count <= 0) RaiseRangeError("chunk of " + std::to_string(count) + " records in '" + FPath + "'");
    if (static_cast<int64_t>(count) * static_cast<int64_t>(sizeof(T)) > INT32_MAX)
      RaiseRangeError("chunk of " + std::to_string(count) + " records in '" + FPath + "' is too large");
    return count;
  }
  void ReadRecords(T *aTarget, std::size_t aCount) { FStream.Read(aTarget, aCount * sizeof(T)); }

private:
  std::string FPath;
  TFileStream FStream;
  bool FWriting = false;
  bool FOwned = false;
};

} // namespace tlx
