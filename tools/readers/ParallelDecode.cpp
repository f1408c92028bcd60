/*
 * Counts threads with the caller among them, on top of a base pool that counts only its extra
 * workers, and splits a number of items into contiguous ranges that ForEachRange runs on those
 * threads, or directly on the caller when one range is enough.
 */
#include "ParallelDecode.h"

#include <algorithm>
#include <thread>

namespace tlxtool {

namespace {

// Decoding and encoding records is memory-bound: beyond this many threads the
// tool only takes cores from the library's own workers.
constexpr unsigned kMaxDefaultThreads = 4;

// hardware_concurrency may return 0 when the number is unknown; at least 1 keeps the clamp in the
// constructor valid.
unsigned HardwareThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

} // namespace

TWorkerPool::TWorkerPool(unsigned aThreads) : tlx::TWorkerPool(std::clamp(aThreads, 1u, HardwareThreads()) - 1) {}

unsigned TWorkerPool::DefaultThreads() { return std::min(kMaxDefaultThreads, HardwareThreads()); }

unsigned TWorkerPool::AllThreads() { return HardwareThreads(); }

void TWorkerPool::Run(unsigned aParts, const std::function<void(unsigned)> &aTask) {
  aParts = std::clamp(aParts, 1u, Threads());
  if (aParts == 1) {
    aTask(0);
    return;
  }
  tlx::TWorkerPool::Run(aParts, [&](std::size_t aPart) { aTask(static_cast<unsigned>(aPart)); });
}

unsigned RangeParts(const TWorkerPool *aPool, std::size_t aCount, std::size_t aMinPerPart) {
  if (aPool == nullptr || aCount == 0)
    return 1;
  const std::size_t byCount = aCount / std::max<std::size_t>(aMinPerPart, 1);
  return static_cast<unsigned>(std::clamp<std::size_t>(byCount, 1, aPool->Threads()));
}

unsigned ForEachRange(TWorkerPool *aPool, std::size_t aCount, std::size_t aMinPerPart,
                      const std::function<void(unsigned, std::size_t, std::size_t)> &aTask) {
  const unsigned parts = RangeParts(aPool, aCount, aMinPerPart);
  // Neighbouring parts share a bound, so no item is missed or done twice: 10 items in 3 parts end
  // at 3, 6 and 10.
  const auto bound = [&](unsigned aPart) { return aCount * aPart / parts; };
  if (parts == 1) {
    aTask(0, 0, aCount);
    return 1;
  }
  aPool->Run(parts, [&](unsigned aPart) { aTask(aPart, bound(aPart), bound(aPart + 1)); });
  return parts;
}

} // namespace tlxtool
