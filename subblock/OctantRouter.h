// Routes a run of points to the eight containers of a box's octants, as one
// AddDataItem per point in the run's order would: each container receives its
// points in the same order and so spills the same chunks. The run is sorted by
// octant once (a stable counting sort into reused storage) and every octant's
// part is then stored with one AddDataItems call, with no per-point call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "BufferPool.h"
#include "PointCloudUtilities.h"

namespace tlx {

template <typename T> class TOctantRouter {
public:
  explicit TOctantRouter(TBufferPool *aPool) : FSorted(TPoolAllocator<T>(aPool)), FOctants(TPoolAllocator<uint8_t>(aPool)) {}

  // aTargets[1] .. aTargets[8] receive the points of sort index 1 .. 8 around
  // the centre (the sort index compares against the centre in single precision).
  template <typename TTargets>
  void Route(const T *aPoints, std::size_t aCount, double aCentreX, double aCentreY, double aCentreZ,
             TTargets &aTargets) {
    const float borderX = static_cast<float>(aCentreX), borderY = static_cast<float>(aCentreY),
                borderZ = static_cast<float>(aCentreZ);
    FOctants.resize(aCount);
    std::array<std::size_t, 10> starts{};
    for (std::size_t k = 0; k < aCount; ++k) {
      const int32_t octant = GetSubBlockSortIndex(aPoints[k], borderX, borderY, borderZ);
      FOctants[k] = static_cast<uint8_t>(octant);
      ++starts[octant + 1];
    }
    for (int octant = 1; octant <= 9; ++octant) starts[octant] += starts[octant - 1];
    FSorted.resize(aCount);
    std::array<std::size_t, 10> next = starts;
    for (std::size_t k = 0; k < aCount; ++k) FSorted[next[FOctants[k]]++] = aPoints[k];
    for (int octant = 1; octant <= 8; ++octant) {
      const std::size_t count = starts[octant + 1] - starts[octant];
      if (count > 0) aTargets[octant]->AddDataItems(FSorted.data() + starts[octant], count);
    }
  }

  // Gives the scratch storage back between phases.
  void Release() {
    ReleaseStorage(FSorted);
    ReleaseStorage(FOctants);
  }

private:
  TPooledVector<T> FSorted;
  TPooledVector<uint8_t> FOctants;
};

} // namespace tlx
