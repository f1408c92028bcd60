/*
 * Splits paths, converts UTF-16 text, measures memory and disk space and makes random UUIDs, on
 * top of Linux system calls. The memory figures start in ComputePhysicalMemoryUsage, which pulls
 * kernel files through the reader it is given, hands their text to the parsers and walks the
 * cgroup folders; ReadWholeFile is the reader for the real files. Both drive queries go through
 * ProbeDrive, which climbs to the nearest existing folder. The functions keep no state of their
 * own between calls. Failures come back as nullopt, zero figures or a Failure text, while
 * CreateGuid throws when both random sources fail.
 */
#include "CommonUtilities.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sstream>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "FaultInjection.h"
#include "TlxError.h"
#include "Utf8Encoding.h"

TPhysicalMemoryInfo TPhysicalMemoryInfo::Create(uint64_t aTotalPhysicalMemory,
                                                uint64_t aAvailablePhysicalMemory) {
  return TPhysicalMemoryInfo{aTotalPhysicalMemory, aAvailablePhysicalMemory};
}

namespace tlx {

// ---------------------------------------------------------------- paths

std::string GetFileNameWithoutExtention(const std::string &aFileName, bool aRemovePath) {
  // All positions are indexes into the full aFileName, so the name's start is needed even when the
  // folder is kept: it decides whether the last dot counts. For "d.x/scan" the name starts at 4
  // and the dot is at 1, so nothing is cut.
  const std::size_t nameStart = [&] {
    const std::size_t delimiter = aFileName.rfind(kPathDelimiter);
    return delimiter == std::string::npos ? 0 : delimiter + 1;
  }();
  const std::size_t dot = aFileName.rfind('.');
  // A dot inside a folder name is no extension of the file.
  const std::size_t nameEnd = (dot != std::string::npos && dot >= nameStart) ? dot : aFileName.size();
  const std::size_t from = aRemovePath ? nameStart : 0;
  // nameEnd is never below nameStart, so the length cannot wrap. A name whose only dot comes
  // first, such as ".profile", leaves an empty name part.
  return aFileName.substr(from, nameEnd - from);
}

std::string ExtractFilePath(const std::string &aFileName) {
  const std::size_t delimiter = aFileName.rfind(kPathDelimiter);
  return delimiter == std::string::npos ? std::string() : aFileName.substr(0, delimiter + 1);
}

std::string IncludeTrailingPathDelimiter(const std::string &aPath) {
  // Adding a delimiter to an empty path would turn it into "/", the root folder.
  if (aPath.empty() || aPath.back() == kPathDelimiter) return aPath;
  return aPath + kPathDelimiter;
}

// ---------------------------------------------------------------- text

namespace {

bool IsHighSurrogate(uint16_t aUnit) { return aUnit >= 0xD800 && aUnit <= 0xDBFF; }
bool IsLowSurrogate(uint16_t aUnit) { return aUnit >= 0xDC00 && aUnit <= 0xDFFF; }

} // namespace

std::optional<std::string> Utf16ToUtf8(const uint16_t *aText) {
  if (aText == nullptr) return std::nullopt;
  std::string result;
  for (const uint16_t *unit = aText; *unit != 0; ++unit) {
    // A low half is valid only after a high half, and the pair branch below steps over it, so one
    // met here stands alone.
    if (IsLowSurrogate(*unit)) return std::nullopt;
    if (!IsHighSurrogate(*unit)) {
      tlx::AppendUtf8(result, *unit);
      continue;
    }
    // The terminating NUL is not a low surrogate, so reading one further is safe.
    const uint16_t low = unit[1];
    if (!IsLowSurrogate(low)) return std::nullopt;
    // Each half carries ten bits, counted from 0x10000. For D83D DE00 that is 0x10000 + (0x3D <<
    // 10) + 0x200 = 0x1F600.
    tlx::AppendUtf8(result, 0x10000 + ((static_cast<uint32_t>(*unit) - 0xD800) << 10) + (low - 0xDC00));
    // Together with the loop's own step this passes both halves; without it the low half would be
    // met again and the text refused as unpaired.
    ++unit;
  }
  return result;
}

// ---------------------------------------------------------------- memory

namespace {

std::optional<std::string> ReadWholeFile(const std::string &aPath) {
  const int fd = ::open(aPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  // Reads until end of file instead of asking for the size first, because files under /proc report
  // a size of 0.
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    // An error drops what was gathered so far, so the caller gets the whole text or none of it.
    if (count < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (count == 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  return text;
}

// Cgroup figures end in a newline, which ParseDecimal would refuse. Text made of blanks alone
// gives "".
std::string Trim(const std::string &aText) {
  const char *blanks = " \t\r\n";
  const std::size_t first = aText.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  return aText.substr(first, aText.find_last_not_of(blanks) - first + 1);
}

// A plain decimal number without sign; nullopt on anything else or overflow.
std::optional<uint64_t> ParseDecimal(const std::string &aText) {
  if (aText.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char digit : aText) {
    if (digit < '0' || digit > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(digit - '0');
    // Tests before multiplying, since the unsigned product would wrap silently. After
    // 1844674407370955161 a final digit 5 still fits and gives the largest uint64_t; a 6 is
    // refused.
    if (value > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// A newline at the end adds no empty line, unlike a separator at the end in SplitOn.
std::vector<std::string> Lines(const std::string &aText) {
  std::vector<std::string> lines;
  std::istringstream stream(aText);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Keeps empty parts and returns at least one: "/a/b" gives "", "a" and "b", and an empty text
// gives one empty part. Callers drop the empty ones where they do not matter.
std::vector<std::string> SplitOn(const std::string &aText, char aSeparator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = aText.find(aSeparator, start)) != std::string::npos; start = at + 1)
    parts.push_back(aText.substr(start, at - start));
  parts.push_back(aText.substr(start));
  return parts;
}

// The folders from aMount/aCgroupPath up to aMount itself, deepest first. A path
// that climbs out of its namespace ("..") cannot be mapped below the mount, so
// only the mount is left to look at.
std::vector<std::string> CgroupFoldersUpToRoot(const std::string &aMount, const std::string &aCgroupPath) {
  std::vector<std::string> components;
  for (const std::string &part : SplitOn(aCgroupPath, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      components.clear();
      break;
    }
    components.push_back(part);
  }
  std::vector<std::string> folders;
  std::string folder = aMount;
  folders.push_back(folder);
  // folder grows by one component per step and a copy is stored each time. Mount "/m" with path
  // "/a/b" gives "/m", "/m/a", "/m/a/b", which the reversal turns deepest first.
  for (const std::string &part : components) folders.push_back(folder += "/" + part);
  std::reverse(folders.begin(), folders.end());
  return folders;
}

// Both figures start at the largest value, so std::min can take them without asking Found: when no
// level sets a limit, they leave the kernel's figures unchanged.
struct TCgroupBound {
  uint64_t Limit = std::numeric_limits<uint64_t>::max();    // smallest limit on the way up
  uint64_t Headroom = std::numeric_limits<uint64_t>::max(); // smallest limit − usage
  bool Found = false;
};

// Every level of the hierarchy caps the process; the tightest cap wins, and the
// room left is the least any level has left.
TCgroupBound CgroupBoundOf(const TFileTextReader &aReadFile, const std::vector<std::string> &aFolders,
                           const char *aLimitFile, const char *aUsageFile) {
  // Limit and Headroom may come from different levels. With 8 GiB limit and 2 GiB used in the
  // inner folder, and 10 GiB limit and 9 GiB used in the outer one, Limit is 8 GiB and Headroom 1
  // GiB.
  TCgroupBound bound;
  for (const std::string &folder : aFolders) {
    const std::optional<std::string> limitText = aReadFile(folder + "/" + aLimitFile);
    const std::optional<uint64_t> limit = limitText ? ParseCgroupBytes(*limitText) : std::nullopt;
    // A level whose limit file is missing or says "max" sets no cap, so its usage does not matter
    // either.
    if (!limit) continue;
    const std::optional<std::string> usageText = aReadFile(folder + "/" + aUsageFile);
    // A missing or malformed usage figure counts as 0, which leaves the whole limit as headroom.
    const uint64_t usage = usageText ? ParseCgroupBytes(*usageText).value_or(0) : 0;
    bound.Found = true;
    bound.Limit = std::min(bound.Limit, *limit);
    // With usage above the limit the unsigned difference would wrap to a huge figure, so the
    // headroom stops at 0.
    bound.Headroom = std::min(bound.Headroom, *limit > usage ? *limit - usage : 0);
  }
  return bound;
}

TCgroupBound CgroupMemoryBound(const TFileTextReader &aReadFile) {
  const std::optional<std::string> procCgroup = aReadFile("/proc/self/cgroup");
  if (!procCgroup) return {};
  if (const std::optional<std::string> path = ParseCgroupV2Path(*procCgroup)) {
    const TCgroupBound bound = CgroupBoundOf(aReadFile, CgroupFoldersUpToRoot("/sys/fs/cgroup", *path),
                                             "memory.max", "memory.current");
    // The v2 result counts only when some level had a numeric limit. A hybrid system can have a
    // "0::" line without memory files behind it, and then the v1 line gets its turn.
    if (bound.Found) return bound;
  }
  // On a v1 or hybrid system the memory controller sits in its own hierarchy.
  if (const std::optional<std::string> path = ParseCgroupV1MemoryPath(*procCgroup))
    return CgroupBoundOf(aReadFile, CgroupFoldersUpToRoot("/sys/fs/cgroup/memory", *path),
                         "memory.limit_in_bytes", "memory.usage_in_bytes");
  return {};
}

} // namespace

std::optional<uint64_t> ParseMeminfoBytes(const std::string &aMeminfo, const std::string &aKey) {
  const std::string prefix = aKey + ":";
  for (const std::string &line : Lines(aMeminfo)) {
    // The match is anchored at the start of the line, and the colon in prefix keeps a longer key
    // from matching.
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    std::istringstream fields(line.substr(prefix.size()));
    std::string number, unit, surplus;
    // surplus stays empty on a well-formed line; a third field makes the line malformed.
    // "MemTotal: 2048 kB" gives 2048 * 1024 = 2097152, while a number without a unit is returned
    // unscaled.
    fields >> number >> unit >> surplus;
    const std::optional<uint64_t> value = ParseDecimal(number);
    if (!value || !surplus.empty()) return std::nullopt;
    if (unit.empty()) return value;
    if (unit != "kB" || *value > std::numeric_limits<uint64_t>::max() / 1024) return std::nullopt;
    return *value * 1024;
  }
  return std::nullopt;
}

std::optional<std::string> ParseCgroupV2Path(const std::string &aProcSelfCgroup) {
  // rfind with position 0 looks only at the start of the line, so "10::/x" does not match.
  for (const std::string &line : Lines(aProcSelfCgroup))
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  return std::nullopt;
}

std::optional<std::string> ParseCgroupV1MemoryPath(const std::string &aProcSelfCgroup) {
  for (const std::string &line : Lines(aProcSelfCgroup)) {
    const std::size_t firstColon = line.find(':');
    // Only the first two colons separate fields, so a path with colons of its own stays whole:
    // "4:cpu,memory:/a:b" gives the controllers "cpu,memory" and the path "/a:b".
    const std::size_t secondColon = firstColon == std::string::npos ? firstColon : line.find(':', firstColon + 1);
    if (secondColon == std::string::npos) continue;
    const std::string controllers = line.substr(firstColon + 1, secondColon - firstColon - 1);
    // Whole names are compared, so a controller whose name merely contains "memory" does not
    // match.
    for (const std::string &controller : SplitOn(controllers, ','))
      if (controller == "memory") return line.substr(secondColon + 1);
  }
  return std::nullopt;
}

std::optional<uint64_t> ParseCgroupBytes(const std::string &aText) {
  return ParseDecimal(Trim(aText)); // "max" is no number: no limit
}

TPhysicalMemoryInfo ComputePhysicalMemoryUsage(const TFileTextReader &aReadFile) {
  const std::optional<std::string> meminfo = aReadFile("/proc/meminfo");
  std::optional<uint64_t> total = meminfo ? ParseMeminfoBytes(*meminfo, "MemTotal") : std::nullopt;
  std::optional<uint64_t> available;
  if (meminfo) {
    // Kernels before 3.14 have no MemAvailable; MemFree is the cautious stand-in.
    available = ParseMeminfoBytes(*meminfo, "MemAvailable");
    if (!available) available = ParseMeminfoBytes(*meminfo, "MemFree");
  }
  const TCgroupBound bound = CgroupMemoryBound(aReadFile);
  if (!total && !bound.Found) return TPhysicalMemoryInfo::Create(0, 0);
  // Without MemTotal the cgroup limit stands in for it; the check above ensures that at least one
  // of the two is known.
  const uint64_t totalBytes = std::min(total.value_or(bound.Limit), bound.Limit);
  // If MemTotal was read but no available figure was, the result is 0; the headroom stands in only
  // when MemTotal is missing too. With 16 GiB total, 10 GiB available and a 4 GiB cgroup limit of
  // which 3 GiB are used, the result is min(10, 1, 4) = 1 GiB.
  const uint64_t availableBytes =
      std::min({available.value_or(total ? 0 : bound.Headroom), bound.Headroom, totalBytes});
  return TPhysicalMemoryInfo::Create(totalBytes, availableBytes);
}

TPhysicalMemoryInfo GetCurrentPhysicalMemoryUsage() {
  TPhysicalMemoryInfo memory = ComputePhysicalMemoryUsage(ReadWholeFile);
  // The cap can only lower the available figure; the total stays as measured.
  if (const uint64_t cap = faults::AvailableMemoryCap(); cap != 0 && memory.AvailablePhysicalMemory > cap)
    memory.AvailablePhysicalMemory = cap;
  return memory;
}

// ---------------------------------------------------------------- drives

namespace {

// The folder one level up, or "" when aPath has none ("/" and "." are the tops).
std::string ParentFolder(std::string aPath) {
  while (aPath.size() > 1 && aPath.back() == kPathDelimiter) aPath.pop_back();
  // Repeated calls reach a top and then "", which ends the climb in ProbeDrive: "/a/b/" gives
  // "/a", "/" and "", while "a/b" gives "a", "." and "".
  if (aPath == "/" || aPath == ".") return std::string();
  const std::size_t delimiter = aPath.rfind(kPathDelimiter);
  if (delimiter == std::string::npos) return ".";
  return delimiter == 0 ? std::string("/") : aPath.substr(0, delimiter);
}

std::string Quoted(const std::string &aPath) { return "'" + aPath + "'"; }

int64_t ClampedBytes(uint64_t aBlocks, uint64_t aBlockSize) {
  constexpr uint64_t most = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // Compares by division because the product itself could wrap. A block size of 0 skips the
  // division and gives 0 bytes.
  if (aBlockSize != 0 && aBlocks > most / aBlockSize) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(aBlocks * aBlockSize);
}

} // namespace

TDriveProbe ProbeDrive(const std::string &aPath) {
  TDriveProbe probe;
  if (aPath.empty()) {
    probe.Failure = "an empty path names no folder";
    return probe;
  }
  // Only a missing folder sends the search upwards: any other failure (a file
  // where a folder should be, no permission) means the path cannot be used.
  // A trailing delimiter is kept for stat: it makes a file where a folder is meant fail.
  std::string folder = aPath;
  struct stat status {};
  // For "/data/x/y" with only "/data" present, stat fails on "/data/x/y" and "/data/x" and
  // succeeds on "/data", which ends the loop.
  while (::stat(folder.c_str(), &status) != 0) {
    // Saved at once, because the string work in ParentFolder may change errno.
    const int error = errno;
    const std::string parent = ParentFolder(folder);
    if (error != ENOENT || parent.empty()) {
      probe.Failure = "examining " + Quoted(folder) + " failed: " + std::strerror(error);
      return probe;
    }
    folder = parent;
  }
  struct statvfs space {};
  if (::statvfs(folder.c_str(), &space) != 0) {
    probe.Failure = "querying the free space of " + Quoted(folder) + " failed: " + std::strerror(errno);
    return probe;
  }
  while (folder.size() > 1 && folder.back() == kPathDelimiter) folder.pop_back();
  probe.Folder = folder;
  // status was filled by the stat call that ended the search, so Drive and Space describe the same
  // folder.
  probe.Drive = static_cast<uint64_t>(status.st_dev);
  // statvfs counts its blocks in units of f_frsize, not f_bsize. f_bavail leaves out the blocks
  // reserved for privileged users.
  probe.Space = TDiskSpaceInfo{ClampedBytes(space.f_blocks, space.f_frsize),
                               ClampedBytes(space.f_bavail, space.f_frsize)};
  return probe;
}

// The reason for a failure is dropped here; a caller that needs it has to use ProbeDrive.
std::optional<TDiskSpaceInfo> GetSpaceInfoFromDrive(const std::string &aPath) {
  const TDriveProbe probe = ProbeDrive(aPath);
  if (!probe.Failure.empty()) return std::nullopt;
  return probe.Space;
}

std::optional<uint64_t> GetDriveOfPath(const std::string &aPath) {
  const TDriveProbe probe = ProbeDrive(aPath);
  if (!probe.Failure.empty()) return std::nullopt;
  return probe.Drive;
}

// ---------------------------------------------------------------- identifiers

namespace {

// May return false with aBytes partly filled; FillFromUrandom then overwrites it from the first
// byte.
bool FillFromGetrandom(uint8_t *aBytes, std::size_t aCount) {
  std::size_t filled = 0;
  while (filled < aCount) {
    const ssize_t got = ::getrandom(aBytes + filled, aCount - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

void FillFromUrandom(uint8_t *aBytes, std::size_t aCount) {
  const char *device = "/dev/urandom";
  const int fd = ::open(device, O_RDONLY | O_CLOEXEC);
  if (fd < 0) RaiseFileError("opening", device, errno);
  std::size_t filled = 0;
  while (filled < aCount) {
    const ssize_t got = ::read(fd, aBytes + filled, aCount - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // A read of 0 bytes sets no errno, so an early end is reported as EIO. The value is taken
      // before close can change it.
      const int error = got < 0 ? errno : EIO;
      ::close(fd);
      RaiseFileError("reading", device, error);
    }
    filled += static_cast<std::size_t>(got);
  }
  ::close(fd);
}

} // namespace

std::array<uint8_t, 16> CreateGuid() {
  // All 16 bytes are drawn first and six bits are then overwritten, which leaves 122 random ones.
  // A drawn 0xAB in byte 7 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  std::array<uint8_t, 16> guid{};
  // Old kernels (ENOSYS) and seccomp filters (EPERM) refuse getrandom; the device does the same job.
  if (!FillFromGetrandom(guid.data(), guid.size())) FillFromUrandom(guid.data(), guid.size());
  // Byte 7 is the high byte of the little-endian Data3, whose top nibble is the version.
  guid[7] = static_cast<uint8_t>((guid[7] & 0x0F) | 0x40);
  // The top two bits of Data4[0] are the RFC 4122 variant, binary 10.
  guid[8] = static_cast<uint8_t>((guid[8] & 0x3F) | 0x80);
  return guid;
}

} // namespace tlx
