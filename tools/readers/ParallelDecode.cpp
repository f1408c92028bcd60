/*
 * Runs a task in numbered parts on a fixed set of threads, with the calling thread taking part 0.
 * Run publishes the task under FMutex and raises FGeneration; each worker compares that with the
 * last value it saw, does its part if it has one and counts FPending down, and Run returns or
 * rethrows at zero. ForEachRange builds on this to split a count of items into contiguous ranges.
 */
#include "ParallelDecode.h"

#include <algorithm>
#include <system_error>

namespace tlxtool {

namespace {

// Decoding and encoding records is memory-bound: beyond this many threads the
// tool only takes cores from the library's own workers.
constexpr unsigned kMaxDefaultThreads = 4;

// hardware_concurrency may return 0 when the number is unknown.
unsigned HardwareThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

} // namespace

TWorkerPool::TWorkerPool(unsigned aThreads) {
  const unsigned threads = std::clamp(aThreads, 1u, HardwareThreads());
  FWorkers.reserve(threads - 1);
  try {
    for (unsigned k = 1; k < threads; ++k)
      FWorkers.emplace_back([this, k] { Work(k); });
  } catch (const std::system_error &) {
    // A system out of threads gets a smaller pool: the work is the same, done
    // by fewer hands.
  }
}

TWorkerPool::~TWorkerPool() {
  {
    std::lock_guard<std::mutex> lock(FMutex);
    FStop = true;
  }
  FWake.notify_all();
  for (std::thread &worker : FWorkers)
    worker.join();
}

unsigned TWorkerPool::DefaultThreads() { return std::min(kMaxDefaultThreads, HardwareThreads()); }

void TWorkerPool::Run(unsigned aParts, const std::function<void(unsigned)> &aTask) {
  aParts = std::clamp(aParts, 1u, Threads());
  if (aParts == 1) {
    aTask(0);
    return;
  }
  // One run at a time, as the task and its counters exist once. A task must therefore not start
  // another multi-part Run on the same pool.
  std::lock_guard<std::mutex> running(FRunMutex);
  {
    std::lock_guard<std::mutex> lock(FMutex);
    FTask = &aTask;
    FParts = aParts;
    FPending = aParts - 1;
    FError = nullptr;
    ++FGeneration;
  }
  FWake.notify_all();
  std::exception_ptr ownError;
  // Held back until the workers finish: they still use aTask by pointer, so leaving early would
  // pull it from under them.
  try {
    aTask(0);
  } catch (...) {
    ownError = std::current_exception();
  }
  std::unique_lock<std::mutex> lock(FMutex);
  FDone.wait(lock, [this] { return FPending == 0; });
  FTask = nullptr;
  const std::exception_ptr error = ownError ? ownError : FError;
  FError = nullptr;
  lock.unlock();
  if (error)
    std::rethrow_exception(error);
}

void TWorkerPool::Work(unsigned aIndex) {
  unsigned long seen = 0;
  std::unique_lock<std::mutex> lock(FMutex);
  for (;;) {
    FWake.wait(lock, [&] { return FStop || FGeneration != seen; });
    if (FStop)
      return;
    // Noted even when this worker has no part; otherwise the wait would return at once, again and
    // again.
    seen = FGeneration;
    if (aIndex >= FParts)
      continue;
    const std::function<void(unsigned)> &task = *FTask;
    lock.unlock();
    std::exception_ptr error;
    try {
      task(aIndex);
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    if (error && !FError)
      FError = error;
    if (--FPending == 0)
      FDone.notify_one();
  }
}

unsigned RangeParts(const TWorkerPool *aPool, std::size_t aCount, std::size_t aMinPerPart) {
  if (aPool == nullptr || aCount == 0)
    return 1;
  // 2500 items with at least 1000 per part give 2 parts.
  const std::size_t byCount = aCount / std::max<std::size_t>(aMinPerPart, 1);
  return static_cast<unsigned>(std::clamp<std::size_t>(byCount, 1, aPool->Threads()));
}

unsigned ForEachRange(TWorkerPool *aPool, std::size_t aCount, std::size_t aMinPerPart,
                      const std::function<void(unsigned, std::size_t, std::size_t)> &aTask) {
  const unsigned parts = RangeParts(aPool, aCount, aMinPerPart);
  // Neighbouring parts share a bound, so no item is missed or repeated: 10 items in 3 parts split
  // at 0, 3, 6 and 10.
  const auto bound = [&](unsigned aPart) { return aCount * aPart / parts; };
  if (parts == 1) {
    aTask(0, 0, aCount);
    return 1;
  }
  aPool->Run(parts, [&](unsigned aPart) { aTask(aPart, bound(aPart), bound(aPart + 1)); });
  return parts;
}

} // namespace tlxtool
