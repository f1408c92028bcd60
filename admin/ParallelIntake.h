// Intake alongside the host: the conversion thread makes every callback. A
// batch of at least kIntakeGatherPoints is routed where the host has it (its
// array is valid only until the next call), by the conversion thread and the
// workers together. Smaller batches are copied and gathered until they hold
// that many; workers translate and filter what was gathered, sort it into the
// eight octants and let each first-level container store its part, while the
// conversion thread already pulls the next batches. Gathered runs are handled one after
// the other, so every container receives its points in the host's order, as the
// one-thread intake does. Gathering costs a small batch no hand-off to a worker
// and no write of its own: a host may hand over one point at a time. What the
// boxes send to their buffer files is written behind the runs, box by box in
// order (SpillBacklog.h), so a run waits for no write but the bounds' waits.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "JobConcurrency.h"
#include "OctantRouter.h"
#include "IntakeBlock.h"
#include "SpillBacklog.h"
#include "TlxError.h"
#include "WorkerPool.h"

namespace tlx {

// Points gathered from the host before the workers take them; a larger batch
// goes on alone.
constexpr std::size_t kIntakeGatherPoints = 1 << 16;

// The bytes queued for the buffer files at most: half the in-memory budget, the
// most a first-level box holds, so that a box refused moves what it holds to
// its file without waiting for the writes before it; at least 64 MiB, so that a
// small budget still lets the boxes' writes overlap the runs.
constexpr uint64_t SpillBytesBound(uint64_t aInMemoryLimit) {
  return aInMemoryLimit / 2 > (uint64_t{64} << 20) ? aInMemoryLimit / 2 : uint64_t{64} << 20;
}

// How many points intake takes in after the first point of the oldest run with
// a buffer-file write still queued: the most by which a failed write is seen
// later than when each run waited for its writes.
constexpr uint64_t kSpillLagPoints = uint64_t{1} << 24;

template <typename TD>
class TParallelIntake {
public:
  using TIntakeBlock = TclsIntakeBlock<TD>;
  using TBatch = typename TclsStartBlock<TD>::TArray;
  using TBlockList = std::vector<std::unique_ptr<TIntakeBlock>>;

  // aBlocks: the eight first-level boxes in octant order; their buffer-file
  // writes are queued while the stage lives. aStop: the job's stop token (a
  // stop drops the writes still queued); aInMemoryLimit: the job's in-memory budget.
  TParallelIntake(TWorkerPool &aWorkers, TBufferPool *aPool, const TclsStartBlock<TD> &aStart, TBlockList &aBlocks,
                  double aCentreX, double aCentreY, double aCentreZ, const TStopToken &aStop,
                  uint64_t aInMemoryLimit)
      : FWorkers(aWorkers), FStart(aStart), FCentreX(aCentreX), FCentreY(aCentreY), FCentreZ(aCentreZ),
        FBatches{TBatch(TPoolAllocator<TD>(aPool)), TBatch(TPoolAllocator<TD>(aPool))}, FRouter(aPool),
        FSpills(aWorkers, aStop, SpillBytesBound(aInMemoryLimit), kSpillLagPoints) {
    for (std::size_t octant = 1; octant < FOctants.size() && octant <= aBlocks.size(); ++octant) {
      FOctants[octant] = aBlocks[octant - 1].get();
      FOctants[octant]->SpillThrough(&FSpills);
    }
  }

  ~TParallelIntake() {
    WaitQuietly();
    FSpills.WaitUntilWrittenQuietly();
    for (TIntakeBlock *block : FOctants)
      if (block != nullptr) block->SpillThrough(nullptr);
  }
  TParallelIntake(const TParallelIntake &) = delete;
  TParallelIntake &operator=(const TParallelIntake &) = delete;

  // Where the conversion thread appends the batches it pulls; not the run in work.
  TBatch &NextBatch() { return FBatches[FNext]; }

  // Hands the points gathered to the workers once they are enough for a run of
  // their own.
  void SubmitWhenGathered() {
    if (FBatches[FNext].size() >= kIntakeGatherPoints) SubmitGathered();
  }

  // Hands the points gathered to the workers, after the run before them is done
  // (its error, if any, is raised here).
  void SubmitGathered() {
    Wait();
    TBatch &batch = FBatches[FNext];
    BeginRun(batch.size());
    FNext ^= 1;
    FBatches[FNext].clear(); // the run before, done: the next gathering starts empty
    {
      std::lock_guard<std::mutex> lock(FMutex);
      FBusy = true;
    }
    FWorkers.Submit([this, &batch] { Process(batch); });
  }

  // A batch large enough to be a run of its own, routed straight from the
  // host's array (valid until the host's next call) by this thread and the
  // workers together, after the points gathered before it: no copy is made,
  // and the host is asked for the next batch once this one is stored.
  void RouteHostBatch(const TD *aRecords, std::size_t aCount) {
    if (!FBatches[FNext].empty()) SubmitGathered();
    Wait();
    BeginRun(aCount);
    const TclsStartBlock<TD> &start = FStart;
    FRouter.RouteTranslated(aRecords, aCount, FCentreX, FCentreY, FCentreZ, FOctants, &FWorkers,
                            [&](const TD &aRecord, TD &aKept) { return start.Translate(aRecord, aKept); });
  }

  // Waits for the run in work; raises its error, or else that of a buffer-file
  // write already failed.
  void Wait() {
    {
      std::unique_lock<std::mutex> lock(FMutex);
      FIdle.wait(lock, [&] { return !FBusy; });
      if (FFailure) std::rethrow_exception(FFailure);
    }
    FSpills.RaiseIfFailed();
  }

  // The end of intake: the run in work and every buffer-file write done; raises
  // the first error.
  void Finish() {
    Wait();
    FSpills.WaitUntilWritten();
  }

private:
  // Before a run of aCount points is routed, when no run is in work.
  void BeginRun(std::size_t aCount) {
    FSpills.BeginRun(FPointsRouted);
    FPointsRouted += aCount;
  }

  void WaitQuietly() noexcept {
    std::unique_lock<std::mutex> lock(FMutex);
    FIdle.wait(lock, [&] { return !FBusy; });
  }

  // On a worker: the batch translated and filtered slice by slice and routed to
  // the octants, each of which keeps what it received in memory or spills it.
  void Process(TBatch &aBatch) noexcept {
    std::exception_ptr failure = ExceptionOf([&] {
      const TclsStartBlock<TD> &start = FStart;
      FRouter.Route(
          aBatch.data(), aBatch.size(), FCentreX, FCentreY, FCentreZ, FOctants, &FWorkers,
          [&](TD *aFirst, std::size_t aCount) { return start.TranslateAndFilter(aFirst, aCount); });
    });
    std::lock_guard<std::mutex> lock(FMutex);
    if (!FFailure) FFailure = std::move(failure);
    FBusy = false;
    FIdle.notify_all();
  }

  TWorkerPool &FWorkers;
  const TclsStartBlock<TD> &FStart;
  std::array<TIntakeBlock *, 9> FOctants{}; // the box of sort index k at k

  const double FCentreX, FCentreY, FCentreZ;
  std::array<TBatch, 2> FBatches;
  int FNext = 0;
  TOctantRouter<TD> FRouter;

  std::mutex FMutex;
  std::condition_variable FIdle;
  bool FBusy = false;
  std::exception_ptr FFailure;

  uint64_t FPointsRouted = 0; // the points of the runs begun, as handed over
  TSpillBacklog FSpills;
};

} // namespace tlx
