// Intake alongside the host: the conversion thread makes every callback and
// copies each batch the host hands over (its array is valid only until the next
// call); workers translate and filter the batch, sort it into the eight octants
// and let each first-level container store and spill its part, while the
// conversion thread already pulls the next batch, and while the next batch is
// sorted. Batches are stored strictly one after the other, so every container
// receives its points, and writes its chunks, in the host's order, as the
// one-thread intake does.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "OctantRouter.h"
#include "SubBlockGeneric.h"
#include "TlxError.h"
#include "WorkerPool.h"

namespace tlx {

template <typename TD> class TParallelIntake {
public:
  using TIntakeBlock = TclsSubBlock<TD>;
  using TBatch = typename TIntakeBlock::TArray;
  using TBlockList = std::vector<std::unique_ptr<TIntakeBlock>>;

  // aBlocks: the start container at position 0, the octants at 1 .. 8.
  TParallelIntake(TWorkerPool &aWorkers, TBufferPool *aPool, TBlockList &aBlocks, double aCentreX, double aCentreY,
                  double aCentreZ)
      : FWorkers(aWorkers), FBlocks(aBlocks), FCentreX(aCentreX), FCentreY(aCentreY), FCentreZ(aCentreZ),
        FSlots{TSlot(aPool), TSlot(aPool)} {
    for (std::size_t octant = 1; octant < FSpillingOctants.size() && octant < aBlocks.size(); ++octant)
      FSpillingOctants[octant] = std::make_unique<TSpillingOctant>(TSpillingOctant{aBlocks[octant].get()});
  }

  ~TParallelIntake() { WaitQuietly(); }
  TParallelIntake(const TParallelIntake &) = delete;
  TParallelIntake &operator=(const TParallelIntake &) = delete;

  // Where the conversion thread pulls the next batch, once the batch that used
  // the same array before has been sorted out of it.
  TBatch &NextBatch() {
    TSlot &slot = FSlots[FSubmitted % 2];
    std::unique_lock<std::mutex> lock(FMutex);
    FChanged.wait(lock, [&] { return !slot.Sorting; });
    return slot.Batch;
  }

  // Hands the batch just pulled to the workers, once the batch before the one
  // in work is stored (an error of an earlier batch is raised here).
  void SubmitNextBatch() {
    const uint64_t batch = FSubmitted;
    TSlot &slot = FSlots[batch % 2];
    {
      std::unique_lock<std::mutex> lock(FMutex);
      FChanged.wait(lock, [&] { return FStored + 1 >= batch; });
      if (!FFailure.empty()) throw TTlxError(FFailure);
      slot.Sorting = true;
    }
    ++FSubmitted;
    FWorkers.Submit([this, batch, &slot] { Process(batch, slot); });
  }

  // Waits until every batch is stored; raises the first error.
  void Wait() {
    std::unique_lock<std::mutex> lock(FMutex);
    FChanged.wait(lock, [&] { return FStored == FSubmitted; });
    if (!FFailure.empty()) throw TTlxError(FFailure);
  }

private:
  // A batch array and the router that sorts it; batches take turns.
  struct TSlot {
    explicit TSlot(TBufferPool *aPool) : Batch(TPoolAllocator<TD>(aPool)), Router(aPool) {}
    TBatch Batch;
    TOctantRouter<TD> Router;
    bool Sorting = false;
  };

  // What the router stores an octant's part of a batch through: the octant's
  // container, which spills the part at once, so that after every batch all
  // received points are in the buffer files.
  struct TSpillingOctant {
    TIntakeBlock *Block;
    void AddDataItems(const TD *aItems, std::size_t aCount) { Block->AddDataItemsAndSpill(aItems, aCount); }
  };

  void WaitQuietly() noexcept {
    std::unique_lock<std::mutex> lock(FMutex);
    FChanged.wait(lock, [&] { return FStored == FSubmitted; });
  }

  // On a worker: the batch translated, filtered and sorted into octants, which
  // may overlap the storing of the batch before; then, in batch order, each
  // octant stores and spills its part. After an error nothing more is done, but
  // every batch is still counted, in order.
  void Process(uint64_t aBatch, TSlot &aSlot) noexcept {
    std::string failure;
    if (!Failed())
      failure = FailureOf([&] {
        const TIntakeBlock &start = *FBlocks[0];
        aSlot.Router.SortRun(aSlot.Batch.data(), aSlot.Batch.size(), FCentreX, FCentreY, FCentreZ, &FWorkers,
                             [&](TD *aFirst, std::size_t aCount) { return start.TranslateAndFilter(aFirst, aCount); });
      });
    {
      std::unique_lock<std::mutex> lock(FMutex);
      aSlot.Sorting = false;
      Record(failure);
      FChanged.notify_all();
      FChanged.wait(lock, [&] { return FStored == aBatch; });
    }
    if (!Failed()) failure = FailureOf([&] { aSlot.Router.StoreSortedRun(FSpillingOctants, &FWorkers, [](std::size_t) {}); });
    std::lock_guard<std::mutex> lock(FMutex);
    Record(failure);
    FStored = aBatch + 1;
    FChanged.notify_all();
  }

  bool Failed() {
    std::lock_guard<std::mutex> lock(FMutex);
    return !FFailure.empty();
  }
  void Record(std::string &aFailure) {  // with FMutex held
    if (FFailure.empty() && !aFailure.empty()) FFailure = std::move(aFailure);
  }

  TWorkerPool &FWorkers;
  TBlockList &FBlocks;
  const double FCentreX, FCentreY, FCentreZ;
  std::array<std::unique_ptr<TSpillingOctant>, 9> FSpillingOctants;
  std::array<TSlot, 2> FSlots;
  uint64_t FSubmitted = 0;  // batches handed to the workers (conversion thread only)

  std::mutex FMutex;
  std::condition_variable FChanged;
  uint64_t FStored = 0;  // batches stored, in order
  std::string FFailure;
};

} // namespace tlx
