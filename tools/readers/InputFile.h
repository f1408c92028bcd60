// A file read through one bounded buffer. Every system call is checked; running
// out of bytes is reported to the caller (who knows what it was reading and says
// so in the error), never read past.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tlxtool {

class TInputFile {
public:
  // Throws TInputError when the path cannot be opened or is not a regular file.
  explicit TInputFile(const std::string &aPath);
  ~TInputFile();
  TInputFile(TInputFile &&aOther) noexcept;
  TInputFile &operator=(TInputFile &&) = delete;
  TInputFile(const TInputFile &) = delete;
  TInputFile &operator=(const TInputFile &) = delete;

  const std::string &Path() const { return FPath; }
  uint64_t Size() const { return FSize; }
  // Offset of the next byte handed out.
  uint64_t Tell() const { return FBufferOffset + FBegin; }
  void Seek(uint64_t aOffset);

  // The next aCount bytes, contiguous and valid until the next call; nullptr when
  // fewer remain, in which case the position moves to the end of the file.
  const uint8_t *Take(std::size_t aCount);
  // Skips aCount bytes; false (and positioned at the end) when the file ends first.
  bool Skip(uint64_t aCount);
  // Copies up to aCount bytes into aOut; returns how many there were.
  std::size_t ReadSome(uint8_t *aOut, std::size_t aCount);
  // The next line without its terminator (LF or CR LF); false at the end of the
  // file. A line longer than kMaxLineLength throws: no text format needs one, and
  // it bounds the buffer when a binary file is read as text.
  bool ReadLine(std::string_view &aLine);
  // Up to aCount bytes at aOffset into aOut, past the buffer and without moving
  // the position; safe from several threads at once. Returns how many there were.
  std::size_t ReadAt(uint64_t aOffset, uint8_t *aOut, std::size_t aCount) const;
  // Tells the kernel the file is about to be read from start to end.
  void AdviseSequential() const;

  [[noreturn]] void Fail(const std::string &aCause) const;

  static constexpr std::size_t kBufferSize = 1 << 20;
  static constexpr std::size_t kMaxLineLength = 1 << 20;
  static constexpr std::size_t kMaxRecordSize = 64 << 20;

private:
  std::size_t Buffered() const { return FEnd - FBegin; }
  // Makes at least aWanted bytes buffered when the file holds them.
  void Fill(std::size_t aWanted);

  int FHandle = -1;
  std::string FPath;
  uint64_t FSize = 0;
  std::vector<uint8_t> FBuffer;
  uint64_t FBufferOffset = 0; // file offset of FBuffer[0]
  std::size_t FBegin = 0;
  std::size_t FEnd = 0;
};

} // namespace tlxtool
