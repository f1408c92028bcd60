// A small pool of threads for the work of one conversion that splits into
// independent ranges: decoding fixed-size records, scanning values, bounding and
// encoding points. The thread that asks takes a share itself, every range is done
// once, and results come back in the order of the ranges, so the outcome is the
// one a single thread gives.
#pragma once

#include <cstddef>
#include <functional>

#include "WorkerPool.h"

namespace tlxtool {

// The library's pool and its contract (WorkerPool.h), counted as the tool
// counts threads: with the asking thread.
class TWorkerPool : public tlx::TWorkerPool {
public:
  // aThreads counts the asking thread: 1 runs everything on it, no thread is
  // started. Never more than hardware_concurrency; fewer when the system
  // cannot start them.
  explicit TWorkerPool(unsigned aThreads);

  unsigned Threads() const { return static_cast<unsigned>(Size()) + 1; }

  // Runs aTask(part) for part 0 .. aParts-1 (at most Threads() of them) and
  // returns when all are done; the first exception a part throws is rethrown
  // here, after every part has ended.
  void Run(unsigned aParts, const std::function<void(unsigned)> &aTask);

  // The threads a conversion uses for its own work beside the library's.
  static unsigned DefaultThreads();
  // One per core: for a single input whose records decode on the pool, where
  // the first pass has the machine to itself and the feed keeps pace with the
  // library's workers only with every core.
  static unsigned AllThreads();
};

// Splits [0, aCount) into contiguous ranges of at least aMinPerPart items, one
// per thread at most, and runs aTask(part, begin, end) on them; without a pool,
// or for few items, as one range on the calling thread. Returns the number of
// parts, so that per-part results can be merged in order.
unsigned ForEachRange(TWorkerPool *aPool, std::size_t aCount, std::size_t aMinPerPart,
                      const std::function<void(unsigned, std::size_t, std::size_t)> &aTask);

// The parts ForEachRange makes of aCount items, for sizing per-part results.
unsigned RangeParts(const TWorkerPool *aPool, std::size_t aCount, std::size_t aMinPerPart);

} // namespace tlxtool
