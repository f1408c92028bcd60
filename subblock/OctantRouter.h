// Routes a run of points to the eight containers of a box's octants, as one
// AddDataItem per point in the run's order would: each container receives its
// points in the same order and so spills the same chunks. The run is cut into
// slices; each slice is prepared (intake translates and filters it in place)
// and its points' octants are counted, then each slice scatters its points to
// their octant's part of one reused array (a stable counting sort), slices side
// by side on the job's workers; then each octant's part is stored with one
// AddDataItems call, octants side by side. A run in one octant is stored as it is.
// Containers that keep their points in memory (a division's children, intake's
// boxes while the job's budget allows) skip the copy: the slices scatter straight
// into room made at the containers' ends, converted where the container stores
// another record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "BufferPool.h"
#include "PointCloudUtilities.h"
#include "TlxError.h"
#include "WorkerPool.h"

namespace tlx {

// A routed record as its target stores it: as it is, or converted (intake's
// double-precision records to the single precision of the boxes).
template <typename TStored, typename TRecord>
inline TStored StoredAs(const TRecord &aRecord) {
  if constexpr (std::is_same_v<TStored, TRecord>)
    return aRecord;
  else
    return TStored::Create(aRecord);
}

template <typename T>
class TOctantRouter {
public:
  explicit TOctantRouter(TBufferPool *aPool)
      : FOctants(TPoolAllocator<uint8_t>(aPool)), FSorted(TPoolAllocator<T>(aPool)) {}

  // aTargets[1] .. aTargets[8] receive the points of sort index 1 .. 8 around
  // the centre (compared in single precision). aPrepare(first, count) works on a
  // slice in place and returns how many points remain at its front. The first
  // error of any part is raised when all parts are done.
  template <typename TTargets, typename TPrepare>
  void Route(T *aPoints, std::size_t aCount, double aCentreX, double aCentreY, double aCentreZ, TTargets &aTargets,
             TWorkerPool *aWorkers, TPrepare aPrepare) {
    BeginRun(aCount, aCentreX, aCentreY, aCentreZ);
    ForEach(aWorkers, FSlices, [&](std::size_t aSlice) { ClassifySlice(aPoints, aCount, aSlice, aPrepare); });
    Store(aTargets, aWorkers, aPoints, [aPoints](std::size_t aIndex) -> const T & { return aPoints[aIndex]; });
  }

  // The same for a run the caller may not change (a host's batch, valid while
  // this runs): aTranslate(record, kept) puts the record to store in kept, or
  // returns false to drop it. The targets receive what Route gives when its
  // prepare translates and drops the points in place, with no copy of the run.
  template <typename TTargets, typename TTranslate>
  void RouteTranslated(const T *aPoints, std::size_t aCount, double aCentreX, double aCentreY, double aCentreZ,
                       TTargets &aTargets, TWorkerPool *aWorkers, TTranslate aTranslate) {
    BeginRun(aCount, aCentreX, aCentreY, aCentreZ);
    ForEach(aWorkers, FSlices, [&](std::size_t aSlice) { ClassifyTranslated(aPoints, aCount, aSlice, aTranslate); });
    Store(aTargets, aWorkers, nullptr, [aPoints, &aTranslate](std::size_t aIndex) {
      T kept = aPoints[aIndex];
      aTranslate(aPoints[aIndex], kept);
      return kept;
    });
  }

  // Gives the scratch storage back.
  void Release() {
    ReleaseStorage(FOctants);
    ReleaseStorage(FSorted);
  }

private:
  // Small enough that a run of gathered small batches (at least 65,536 points)
  // is split among the workers too.
  static constexpr std::size_t kSliceSize = 1 << 14;
  static constexpr std::size_t kMostSlices = 64;

  template <typename TBody>
  static void ForEach(TWorkerPool *aWorkers, std::size_t aCount, const TBody &aBody) {
    if (aWorkers != nullptr && aCount > 1) {
      ParallelFor(*aWorkers, aCount, aBody);
      return;
    }
    for (std::size_t k = 0; k < aCount; ++k) aBody(k);
  }

  void BeginRun(std::size_t aCount, double aCentreX, double aCentreY, double aCentreZ) {
    FBorderX = static_cast<float>(aCentreX), FBorderY = static_cast<float>(aCentreY),
    FBorderZ = static_cast<float>(aCentreZ);
    FSlices = aCount / kSliceSize + 1;
    if (FSlices > kMostSlices) FSlices = kMostSlices;
    FSliceSize = (aCount + FSlices - 1) / FSlices;
    FOctants.resize(aCount);
  }

  // Once every slice is classified: the targets take their points, straight
  // where they keep them or else from a copy sorted by octant. aLoad(k) gives
  // the record of point k; aAsGiven is the run itself when aLoad reads it as
  // it is (a run in one octant is then stored without a copy).
  template <typename TTargets, typename TLoad>
  void Store(TTargets &aTargets, TWorkerPool *aWorkers, const T *aAsGiven, const TLoad &aLoad) {
    CountOctantTotals();
    AdmitIntoTargets(aTargets);
    if (ScatterIntoTargets(aLoad, aTargets, aWorkers)) return;
    const T *sorted = SortedByOctant(aAsGiven, aLoad, aWorkers);
    ForEach(aWorkers, 8, [&](std::size_t aOctant) {
      const std::size_t octant = aOctant + 1;
      if (FOctantEnds[octant] > FOctantEnds[octant - 1])
        aTargets[octant]->AddDataItems(sorted + FOctantEnds[octant - 1], FOctantEnds[octant] - FOctantEnds[octant - 1]);
    });
  }

  // A slice of a run that is not changed: a dropped point keeps its place, with
  // octant 0, which every later step passes over.
  template <typename TTranslate>
  void ClassifyTranslated(const T *aPoints, std::size_t aCount, std::size_t aSlice, TTranslate &aTranslate) {
    const std::size_t first = aSlice * FSliceSize;
    const std::size_t end = first + FSliceSize < aCount ? first + FSliceSize : aCount;
    std::array<std::size_t, 9> &counts = FCounts[aSlice];
    counts.fill(0);
    FKept[aSlice] = first < end ? end - first : 0;
    for (std::size_t k = first; k < end; ++k) {
      T kept = aPoints[k];
      const int32_t octant = aTranslate(aPoints[k], kept) ? GetSubBlockSortIndex(kept, FBorderX, FBorderY, FBorderZ) : 0;
      FOctants[k] = static_cast<uint8_t>(octant);
      ++counts[octant];
    }
  }

  template <typename TPrepare>
  void ClassifySlice(T *aPoints, std::size_t aCount, std::size_t aSlice, TPrepare &aPrepare) {
    const std::size_t first = aSlice * FSliceSize;
    const std::size_t end = first + FSliceSize < aCount ? first + FSliceSize : aCount;
    std::array<std::size_t, 9> &counts = FCounts[aSlice];
    counts.fill(0);
    FKept[aSlice] = 0;
    if (first >= end) return;
    const std::size_t kept = aPrepare(aPoints + first, end - first);
    FKept[aSlice] = kept;
    for (std::size_t k = first; k < first + kept; ++k) {
      const int32_t octant = GetSubBlockSortIndex(aPoints[k], FBorderX, FBorderY, FBorderZ);
      FOctants[k] = static_cast<uint8_t>(octant);
      ++counts[octant];
    }
  }

  void CountOctantTotals() {
    FTotals.fill(0);
    for (std::size_t slice = 0; slice < FSlices; ++slice)
      for (std::size_t octant = 1; octant <= 8; ++octant) FTotals[octant] += FCounts[slice][octant];
  }

  // Targets that decide where a part goes before it comes (intake's boxes, which
  // keep points in memory while the job's budget allows) are told their counts,
  // in octant order, on this thread.
  template <typename TTargets>
  void AdmitIntoTargets(TTargets &aTargets) {
    using TTarget = std::remove_reference_t<decltype(*aTargets[1])>;
    if constexpr (requires(TTarget & aTarget) { aTarget.Admit(std::size_t{}); })
      for (std::size_t octant = 1; octant <= 8; ++octant) aTargets[octant]->Admit(FTotals[octant]);
  }

  // Targets that keep their points in memory take them in place: each makes
  // room at its end for its octant's points, and every slice writes its points
  // straight to their places there, in the run's order, side by side with the
  // other slices. No sorted copy is made, and no point is moved twice. False
  // (nothing done) when a target cannot take points so.
  template <typename TLoad, typename TTargets>
  bool ScatterIntoTargets(const TLoad &aLoad, TTargets &aTargets, TWorkerPool *aWorkers) {
    using TTarget = std::remove_reference_t<decltype(*aTargets[1])>;
    if constexpr (!requires(TTarget & aTarget) { aTarget.TakesRunsInPlace(); }) {
      return false;
    } else {
      for (std::size_t octant = 1; octant <= 8; ++octant)
        if (!aTargets[octant]->TakesRunsInPlace()) return false;
      std::array<std::vector<typename TTarget::TRunPiece>, 9> places;
      for (std::size_t octant = 1; octant <= 8; ++octant)
        aTargets[octant]->AppendUninitialised(FTotals[octant], places[octant]);
      std::array<std::array<std::size_t, 9>, kMostSlices> before{}; // an octant's points in the slices before
      for (std::size_t octant = 1; octant <= 8; ++octant)
        for (std::size_t slice = 1; slice < FSlices; ++slice)
          before[slice][octant] = before[slice - 1][octant] + FCounts[slice - 1][octant];
      ForEach(aWorkers, FSlices, [&](std::size_t aSlice) { ScatterSlice(aLoad, aSlice, before[aSlice], places); });
      return true;
    }
  }

  template <typename TLoad, typename TPlaces>
  void ScatterSlice(const TLoad &aLoad, std::size_t aSlice, const std::array<std::size_t, 9> &aBefore,
                    const TPlaces &aPlaces) const {
    // Per octant: the piece being filled, where in it, and how much room is left.
    using TPlace = std::remove_pointer_t<decltype(aPlaces[1][0].Target)>;
    std::array<std::size_t, 9> piece{};
    std::array<TPlace *, 9> next{};
    std::array<std::size_t, 9> left{};
    for (std::size_t octant = 1; octant <= 8; ++octant) {
      if (FCounts[aSlice][octant] == 0) continue;
      std::size_t skip = aBefore[octant];
      std::size_t k = 0;
      while (skip >= aPlaces[octant][k].Count) skip -= aPlaces[octant][k++].Count;
      piece[octant] = k;
      next[octant] = aPlaces[octant][k].Target + skip;
      left[octant] = aPlaces[octant][k].Count - skip;
    }
    const std::size_t first = aSlice * FSliceSize;
    for (std::size_t k = first; k < first + FKept[aSlice]; ++k) {
      const uint8_t octant = FOctants[k];
      if (octant == 0) continue;
      *next[octant]++ = StoredAs<TPlace>(aLoad(k));
      if (--left[octant] == 0 && piece[octant] + 1 < aPlaces[octant].size()) {
        const auto &following = aPlaces[octant][++piece[octant]];
        next[octant] = following.Target;
        left[octant] = following.Count;
      }
    }
  }

  // The kept points in octant order, each octant's in the run's order: every
  // slice scatters its points to the places its counts give it. A single slice
  // that lies in one octant is its own sorted run.
  template <typename TLoad>
  const T *SortedByOctant(const T *aAsGiven, const TLoad &aLoad, TWorkerPool *aWorkers) {
    std::size_t place = 0;
    FOctantEnds[0] = 0;
    for (std::size_t octant = 1; octant <= 8; ++octant) {
      for (std::size_t slice = 0; slice < FSlices; ++slice) {
        FStarts[slice][octant] = place;
        place += FCounts[slice][octant];
      }
      FOctantEnds[octant] = place;
    }
    if (FSlices == 1 && aAsGiven != nullptr)
      for (std::size_t octant = 1; octant <= 8; ++octant)
        if (FCounts[0][octant] == place) return aAsGiven; // the octants before it are empty
    FSorted.resize(place);
    ForEach(aWorkers, FSlices, [&](std::size_t aSlice) {
      std::array<std::size_t, 9> next = FStarts[aSlice];
      const std::size_t first = aSlice * FSliceSize;
      for (std::size_t k = first; k < first + FKept[aSlice]; ++k)
        if (FOctants[k] != 0) FSorted[next[FOctants[k]]++] = aLoad(k);
    });
    return FSorted.data();
  }

  float FBorderX = 0, FBorderY = 0, FBorderZ = 0;
  TPooledVector<uint8_t> FOctants;
  TPooledVector<T> FSorted;
  std::array<std::array<std::size_t, 9>, kMostSlices> FStarts{};
  std::array<std::size_t, 9> FOctantEnds{};
  std::array<std::size_t, 9> FTotals{};
  std::size_t FSlices = 0, FSliceSize = 0;
  std::array<std::array<std::size_t, 9>, kMostSlices> FCounts{};
  std::array<std::size_t, kMostSlices> FKept{};
};

} // namespace tlx
