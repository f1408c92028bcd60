// Platform records: memory and disk figures.
#pragma once

#include <cstdint>

struct TPhysicalMemoryInfo {
  uint64_t TotalPhysicalMemory;     // bytes installed (or the cgroup limit, when lower)
  uint64_t AvailablePhysicalMemory; // bytes available now (lowered to what the cgroup leaves)
  static TPhysicalMemoryInfo Create(uint64_t aTotalPhysicalMemory, uint64_t aAvailablePhysicalMemory);
};

struct TDiskSpaceInfo {
  int64_t TotalDiskSpace; // bytes of the file system
  int64_t FreeDiskSpace;  // bytes an unprivileged user may still use
};
