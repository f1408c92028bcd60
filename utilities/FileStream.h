// Checked file access. Every operation either does all it was asked or raises a
// TTlxError naming the operation, the file and the system's reason; a short read
// or write never passes silently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tlx {

// Operations a fault plan can fail (tests only; see FaultInjection.h).
enum class TFileOperation { Create,
                            Open,
                            Read,
                            Write,
                            Seek,
                            Close,
                            Truncate };

class TFileStream {
public:
  // Removes the regular file or link at aPath (never following a link) and
  // creates a new regular file there, exclusively, write-only; a directory,
  // device, FIFO or socket at aPath is refused. aMode is the permission mode.
  static TFileStream CreateReplacing(const std::string &aPath, unsigned aMode);
  // Opens an existing file read-only, never through a final symbolic link.
  static TFileStream OpenForReading(const std::string &aPath);

  TFileStream() = default;
  TFileStream(TFileStream &&aOther) noexcept;
  TFileStream &operator=(TFileStream &&aOther) noexcept;
  TFileStream(const TFileStream &) = delete;
  TFileStream &operator=(const TFileStream &) = delete;
  ~TFileStream(); // closes without checking; call Close() where the result matters

  bool IsOpen() const { return FFd >= 0; }
  const std::string &Path() const { return FPath; }

  void Write(const void *aData, std::size_t aByteCount);
  // Writes at aPosition without moving the stream's position (pwrite): several
  // threads may write disjoint ranges of one file at once.
  void WriteAt(uint64_t aPosition, const void *aData, std::size_t aByteCount) const;
  void Read(void *aData, std::size_t aByteCount);
  // Reads up to aByteCount bytes; returns how many were read (0 at the end).
  std::size_t ReadSome(void *aData, std::size_t aByteCount);
  void Seek(uint64_t aPosition);
  uint64_t Position() const { return FPosition; }
  void Truncate(uint64_t aSize);
  void Close();

private:
  TFileStream(int aFd, std::string aPath) : FFd(aFd), FPath(std::move(aPath)) {}
  void CloseQuietly() noexcept;

  int FFd = -1;
  std::string FPath;
  uint64_t FPosition = 0;
};

bool FileExists(const std::string &aPath);
// Whether both paths name one existing file (same device and inode; links not followed).
bool IsSameFile(const std::string &aFirst, const std::string &aSecond);
// Deletes the regular file or link aPath (a link itself, never its target);
// anything else stays. Failures are ignored.
void DeleteFileQuietly(const std::string &aPath);

} // namespace tlx
