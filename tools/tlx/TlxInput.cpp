/*
 * Recognises a file's kind from its size and first bytes, and uses that to explain why a file
 * could not be opened as a Tlx file. ReadFileStart collects the bytes, NotTlxKind matches them
 * against known signatures, and the overload of NotTlxKindOf that takes a file start refines LAS
 * to LAZ. OpenTlxInput tries the reader first and looks at the start only after a refusal, so a
 * good file is not read twice.
 */
#include "TlxInput.h"

#include <algorithm>
#include <stdexcept>
#include <unistd.h>

#include "FileKind.h"
#include "TlxFileLayout.h"

namespace tlxtool {

namespace {

// Covers the longest signature tested, "ASTM-E57" with 8 bytes, and leaves some more for judging
// whether the file is text.
constexpr std::size_t kStartBytes = 16;
constexpr std::size_t kLasPointFormatOffset = 104; // its two high bits mark compressed (LAZ) records
constexpr uint8_t kLazPointFormatMark = 0xC0;

// substr stops at the end of aBytes, so a start shorter than the prefix simply does not match.
bool StartsWith(std::string_view aBytes, std::string_view aPrefix) { return aBytes.substr(0, aPrefix.size()) == aPrefix; }

bool LooksLikeText(std::string_view aStart) {
  return !aStart.empty() && std::all_of(aStart.begin(), aStart.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up count as text, so names or comments in UTF-8 do not rule a text file out.
    return byte >= 0x20 || byte == '\n' || byte == '\r' || byte == '\t';
  });
}

bool StartsWithTlxVersion(std::string_view aStart) {
  uint32_t version = 0;
  if (aStart.size() < sizeof(version))
    return false;
  // Copied byte by byte, as the view's data need not be aligned for a uint32_t.
  std::copy_n(aStart.data(), sizeof(version), reinterpret_cast<char *>(&version));
  return version == tlx::kTlxFileVersion;
}

// What to do with a file of that kind instead.
std::string Advice(const std::string &aKind) {
  if (IsPointCloudKind(aKind) || StartsWith(aKind, "text"))
    return "; 'tlx convert FILE -o NAME.tlx' makes a Tlx file of a point cloud";
  return "; give a file written by 'tlx convert'";
}

struct TFileStart {
  std::string Bytes;
  uint64_t Size = 0;
  // Tells a file that could not be read from an empty one; both have Size 0 and no bytes.
  bool Read = false;
  uint8_t LasPointFormat = 0;
};

TFileStart ReadFileStart(const std::string &aPath) {
  TFileStart start;
  const tlx::TOpenedFile opened = tlx::OpenRegularFileForReading(aPath);
  if (opened.Fd < 0)
    return start;
  char bytes[kStartBytes];
  const ssize_t got = ::pread(opened.Fd, bytes, sizeof(bytes), 0);
  uint8_t format = 0;
  // A file of 104 bytes or fewer has no such byte. That is no failure: the format stays 0 and a
  // LAS start is then reported as plain LAS.
  const bool formatRead = ::pread(opened.Fd, &format, 1, kLasPointFormatOffset) == 1;
  const off_t size = ::lseek(opened.Fd, 0, SEEK_END);
  ::close(opened.Fd);
  // Judged only after the close, so that this return leaves no descriptor open.
  if (got < 0 || size < 0)
    return start;
  start.Bytes.assign(bytes, static_cast<std::size_t>(got));
  start.Size = static_cast<uint64_t>(size);
  start.LasPointFormat = formatRead ? format : 0;
  start.Read = true;
  return start;
}

} // namespace

// The order matters. The size comes first, as an empty file has no bytes to match, and the Tlx
// version comes before the signatures. Text comes last, because the starts of PLY and PCD files
// are printable too and would be taken for plain text.
std::string NotTlxKind(std::string_view aStart, uint64_t aSize) {
  if (aSize == 0)
    return "empty (0 bytes)";
  if (StartsWithTlxVersion(aStart))
    return "";
  if (StartsWith(aStart, "LASF"))
    return "a LAS file";
  if (StartsWith(aStart, "ply\n") || StartsWith(aStart, "ply\r\n"))
    return "a PLY file";
  if (StartsWith(aStart, "ASTM-E57"))
    return "an E57 file";
  if (StartsWith(aStart, "# .PCD") || StartsWith(aStart, "VERSION") || StartsWith(aStart, "FIELDS"))
    return "a PCD file";
  if (StartsWith(aStart, "\x89PNG"))
    return "a PNG picture";
  if (StartsWith(aStart, "\x1f\x8b"))
    return "a gzip-compressed file";
  if (StartsWith(aStart, "PK\x03\x04"))
    return "a ZIP archive";
  if (LooksLikeText(aStart))
    return "text (perhaps XYZ, PTS or CSV points)";
  return "";
}

bool IsPointCloudKind(const std::string &aKind) {
  static const char *const kPointClouds[] = {"a LAS", "a LAZ", "an E57", "a PLY", "a PCD"};
  // Matches by prefix, so that longer wordings such as "a LAZ file (compressed LAS)" count as
  // well. Rewording a kind in NotTlxKind means changing this list with it, and Advice too for the
  // text kind.
  for (const char *pointCloud : kPointClouds)
    if (StartsWith(aKind, pointCloud))
      return true;
  return false;
}

namespace {

std::string NotTlxKindOf(const TFileStart &aStart) {
  const std::string kind = NotTlxKind(aStart.Bytes, aStart.Size);
  // A format byte of 131 (0x83) has the highest bit set and gives LAZ; 3 has neither bit and stays
  // LAS.
  if (kind == "a LAS file" && (aStart.LasPointFormat & kLazPointFormatMark) != 0)
    return "a LAZ file (compressed LAS)";
  return kind;
}

} // namespace

std::string NotTlxKindOf(const std::string &aPath) {
  const TFileStart start = ReadFileStart(aPath);
  return start.Read ? NotTlxKindOf(start) : "";
}

std::string ContentKindOf(const std::string &aPath) {
  const TFileStart start = ReadFileStart(aPath);
  if (!start.Read)
    return "";
  if (const std::string kind = NotTlxKindOf(start); !kind.empty())
    return kind;
  // An empty kind means either a Tlx version or an unrecognised start, so the version is tested
  // again. A file too short for the fixed start is not called a Tlx file even if its version
  // matches.
  return start.Size >= tlx::kFileStartSize && StartsWithTlxVersion(start.Bytes) ? "a Tlx file" : "";
}

TTlxFile OpenTlxInput(const std::string &aPath, const std::string &aShownPath) {
  try {
    return TTlxFile::Open(aPath);
  } catch (const TTlxFileError &error) {
    // The reader names the file by aPath. That part is cut off so that the message can carry
    // aShownPath instead; a message that starts differently is kept whole.
    const std::string prefix = "Tlx file '" + aPath + "': ";
    std::string message = error.what();
    if (message.rfind(prefix, 0) == 0)
      message = message.substr(prefix.size());
    // Only a file whose version is not a Tlx file's, or that is empty, has a kind
    // of its own: the reader refused it for its start.
    const std::string kind = NotTlxKindOf(aPath);
    // A recognised kind replaces the reader's message, which would only describe the layout rule
    // that failed.
    if (!kind.empty())
      throw TTlxFileError("'" + aShownPath + "' is not a Tlx file: it is " + kind + Advice(kind));
    throw TTlxFileError("Tlx file '" + aShownPath + "': " + message);
  }
}

} // namespace tlxtool
