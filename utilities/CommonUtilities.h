// Platform services: paths, text conversion, memory and disk figures, identifiers.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "CommonTypeDefs.h"

namespace tlx {

constexpr char kPathDelimiter = '/';

// The file name without its last extension; with aRemovePath also without its
// folder. "d/scan.part.dat" -> "scan.part" (true) or "d/scan.part" (false).
std::string GetFileNameWithoutExtention(const std::string &aFileName, bool aRemovePath);
// Everything up to and including the last delimiter ("" when there is none).
std::string ExtractFilePath(const std::string &aFileName);
// aPath with a delimiter appended when it does not end in one ("" stays "").
std::string IncludeTrailingPathDelimiter(const std::string &aPath);

// NUL-terminated UTF-16 to UTF-8; nullopt for an unpaired surrogate (and for a
// null pointer, which names no text).
std::optional<std::string> Utf16ToUtf8(const uint16_t *aText);

// The memory the process may plan on now: MemAvailable and MemTotal of the
// kernel, each lowered to the cgroup memory limit (less the cgroup's usage for
// the available figure) when one is set. {0, 0} when nothing can be read.
TPhysicalMemoryInfo GetCurrentPhysicalMemoryUsage();

// Free space of the file system that holds aPath, or of its nearest existing
// folder; nullopt when it cannot be determined.
std::optional<TDiskSpaceInfo> GetSpaceInfoFromDrive(const std::string &aPath);

// Identifies the file system ("drive") that holds aPath or its nearest existing
// folder; nullopt when no folder of the path exists.
std::optional<uint64_t> GetDriveOfPath(const std::string &aPath);

// The memory figures from the kernel's and the cgroup's files, read through
// aReadFile (the whole file's text, nullopt when it cannot be read), so that a
// test can hand in the contents. GetCurrentPhysicalMemoryUsage reads the real ones.
using TFileTextReader = std::function<std::optional<std::string>(const std::string &aPath)>;
TPhysicalMemoryInfo ComputePhysicalMemoryUsage(const TFileTextReader &aReadFile);

// The value of the "aKey:" line of /proc/meminfo in bytes ("kB" figures times
// 1024); nullopt when the line is missing or malformed.
std::optional<uint64_t> ParseMeminfoBytes(const std::string &aMeminfo, const std::string &aKey);
// The cgroup v2 path of the process (the "0::" line of /proc/self/cgroup).
std::optional<std::string> ParseCgroupV2Path(const std::string &aProcSelfCgroup);
// The cgroup v1 path of the memory controller ("N:...memory...:<path>").
std::optional<std::string> ParseCgroupV1MemoryPath(const std::string &aProcSelfCgroup);
// A cgroup byte figure (memory.max, memory.current, memory.limit_in_bytes);
// nullopt for "max" (no limit) and for anything that is not a plain number.
std::optional<uint64_t> ParseCgroupBytes(const std::string &aText);

// What the disk check learns about the drive of one path: the nearest existing
// folder it examined, its device id and its space, or why it failed.
struct TDriveProbe {
  std::string Folder;
  uint64_t Drive = 0;
  TDiskSpaceInfo Space{0, 0};
  std::string Failure; // "" when Drive and Space are valid; else a phrase naming path and cause
};
TDriveProbe ProbeDrive(const std::string &aPath);

// A random version-4 UUID from the kernel's random source, in GUID memory order
// (Data1, Data2, Data3 little-endian, then Data4). Raises TTlxError on failure.
std::array<uint8_t, 16> CreateGuid();

} // namespace tlx
