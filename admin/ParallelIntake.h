// Intake alongside the host: the conversion thread makes every callback and
// copies each batch the host hands over (its array is valid only until the next
// call); workers translate and filter the batch, sort it into the eight octants
// and let each first-level container store and spill its part, while the
// conversion thread already pulls the next batch. Batches are handled one after
// the other, so every container receives its points, and writes its chunks, in
// the host's order, as the one-thread intake does.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "PointCloudUtilities.h"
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
      : FWorkers(aWorkers), FBlocks(aBlocks), FBorderX(static_cast<float>(aCentreX)),
        FBorderY(static_cast<float>(aCentreY)), FBorderZ(static_cast<float>(aCentreZ)),
        FBatches{TBatch(TPoolAllocator<TD>(aPool)), TBatch(TPoolAllocator<TD>(aPool))},
        FOctants(TPoolAllocator<uint8_t>(aPool)),
        FParts{MakePart(aPool), MakePart(aPool), MakePart(aPool), MakePart(aPool), MakePart(aPool), MakePart(aPool),
               MakePart(aPool), MakePart(aPool)} {}

  ~TParallelIntake() { WaitQuietly(); }
  TParallelIntake(const TParallelIntake &) = delete;
  TParallelIntake &operator=(const TParallelIntake &) = delete;

  // Where the conversion thread pulls the next batch; not the one in work.
  TBatch &NextBatch() { return FBatches[FNext]; }

  // Hands the batch just pulled to the workers, after the one before it is done
  // (its error, if any, is raised here).
  void SubmitNextBatch() {
    Wait();
    TBatch &batch = FBatches[FNext];
    FNext ^= 1;
    {
      std::lock_guard<std::mutex> lock(FMutex);
      FBusy = true;
    }
    FWorkers.Submit([this, &batch] { Process(batch); });
  }

  // Waits for the batch in work; raises its error.
  void Wait() {
    std::unique_lock<std::mutex> lock(FMutex);
    FIdle.wait(lock, [&] { return !FBusy; });
    if (!FFailure.empty()) throw TTlxError(FFailure);
  }

private:
  static constexpr std::size_t kSliceSize = 1 << 16;
  static constexpr std::size_t kMostSlices = 64;

  static TBatch MakePart(TBufferPool *aPool) { return TBatch(TPoolAllocator<TD>(aPool)); }

  void WaitQuietly() noexcept {
    std::unique_lock<std::mutex> lock(FMutex);
    FIdle.wait(lock, [&] { return !FBusy; });
  }

  // On a worker: the batch translated and filtered slice by slice, then each
  // octant's points gathered in the batch's order and stored by its container.
  void Process(TBatch &aBatch) noexcept {
    std::string failure;
    try {
      SortIntoOctants(aBatch);
      ParallelFor(FWorkers, 8, [&](std::size_t aOctant) { Guarded([&] { StoreOctant(aBatch, aOctant + 1); }); });
      failure = TakeFailure();
    } catch (const std::bad_alloc &) {
      failure = "the conversion ran out of memory";
    } catch (const std::exception &error) {
      failure = error.what();
    }
    std::lock_guard<std::mutex> lock(FMutex);
    if (FFailure.empty()) FFailure = failure;
    FBusy = false;
    FIdle.notify_all();
  }

  void SortIntoOctants(TBatch &aBatch) {
    const std::size_t count = aBatch.size();
    FSlices = count / kSliceSize + 1;
    if (FSlices > kMostSlices) FSlices = kMostSlices;
    FSliceSize = (count + FSlices - 1) / FSlices;
    FOctants.resize(count);
    const TIntakeBlock &start = *FBlocks[0];
    ParallelFor(FWorkers, FSlices, [&](std::size_t aSlice) {
      const std::size_t first = aSlice * FSliceSize;
      const std::size_t end = first + FSliceSize < count ? first + FSliceSize : count;
      std::array<uint32_t, 9> &counts = FCounts[aSlice];
      counts.fill(0);
      FKept[aSlice] = 0;
      if (first >= end) return;
      const std::size_t kept = start.TranslateAndFilter(aBatch.data() + first, end - first);
      FKept[aSlice] = kept;
      for (std::size_t k = first; k < first + kept; ++k) {
        const int32_t octant = GetSubBlockSortIndex(aBatch[k], FBorderX, FBorderY, FBorderZ);
        FOctants[k] = static_cast<uint8_t>(octant);
        ++counts[octant];
      }
    });
  }

  // The octant's points, slice after slice, each slice in its order.
  void StoreOctant(const TBatch &aBatch, std::size_t aOctant) {
    std::size_t total = 0;
    for (std::size_t slice = 0; slice < FSlices; ++slice) total += FCounts[slice][aOctant];
    if (total == 0) return;
    TBatch &part = FParts[aOctant - 1];
    part.resize(total);
    TD *target = part.data();
    for (std::size_t slice = 0; slice < FSlices; ++slice) {
      if (FCounts[slice][aOctant] == 0) continue;
      const std::size_t first = slice * FSliceSize;
      for (std::size_t k = first; k < first + FKept[slice]; ++k)
        if (FOctants[k] == aOctant) *target++ = aBatch[k];
    }
    TIntakeBlock &octant = *FBlocks[aOctant];
    octant.AddDataItems(part.data(), total);
    // After every batch all received points are in the buffer files.
    if (octant.BufferToFile() && octant.HasUnspilledPoints()) octant.SaveToBufferFileStream(false);
  }

  template <typename TBody> void Guarded(TBody aBody) noexcept {
    try {
      aBody();
    } catch (const std::bad_alloc &) {
      KeepFailure("the conversion ran out of memory");
    } catch (const std::exception &error) {
      KeepFailure(error.what());
    } catch (...) {
      KeepFailure("the conversion failed for an unknown reason");
    }
  }
  void KeepFailure(const std::string &aFailure) {
    std::lock_guard<std::mutex> lock(FPartsMutex);
    if (FPartFailure.empty()) FPartFailure = aFailure;
  }
  std::string TakeFailure() {
    std::lock_guard<std::mutex> lock(FPartsMutex);
    return std::move(FPartFailure);
  }

  TWorkerPool &FWorkers;
  TBlockList &FBlocks;
  const float FBorderX, FBorderY, FBorderZ;
  std::array<TBatch, 2> FBatches;
  int FNext = 0;
  TPooledVector<uint8_t> FOctants;
  std::array<TBatch, 8> FParts;
  std::size_t FSlices = 0, FSliceSize = 0;
  std::array<std::array<uint32_t, 9>, kMostSlices> FCounts{};
  std::array<std::size_t, kMostSlices> FKept{};

  std::mutex FMutex;
  std::condition_variable FIdle;
  bool FBusy = false;
  std::string FFailure;
  std::mutex FPartsMutex;
  std::string FPartFailure;
};

} // namespace tlx
