// The count and bounds of a run of points, gathered by the threads that decode
// them while the points are still in their caches.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace tlxtool {

// Only points with finite coordinates are counted, bounded and converted.
template <typename TPoint>
bool IsFinitePosition(const TPoint &aPoint) {
  return std::isfinite(aPoint.X) && std::isfinite(aPoint.Y) && std::isfinite(aPoint.Z);
}

struct TPointBounds {
  uint64_t Count = 0;
  double Low[3] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::infinity()};
  double High[3] = {-Low[0], -Low[1], -Low[2]};

  // Runs merged in their order give what one pass over all of their points
  // gives, down to which of 0 and -0 is kept: std::min and std::max keep the
  // earlier of equal values.
  void Add(const double aLow[3], const double aHigh[3], uint64_t aCount) {
    Count += aCount;
    for (int axis = 0; axis < 3; ++axis) {
      Low[axis] = std::min(Low[axis], aLow[axis]);
      High[axis] = std::max(High[axis], aHigh[axis]);
    }
  }
  void Add(const TPointBounds &aRun) { Add(aRun.Low, aRun.High, aRun.Count); }
  // aPoints with X, Y, Z; the caller has left out non-finite ones.
  template <typename TPoint>
  void AddPoints(const TPoint *aPoints, std::size_t aCount) {
    // Six scalars, so that they stay in registers.
    double lowX = Low[0], lowY = Low[1], lowZ = Low[2], highX = High[0], highY = High[1], highZ = High[2];
    for (std::size_t k = 0; k < aCount; ++k) {
      const TPoint &point = aPoints[k];
      lowX = std::min(lowX, point.X), highX = std::max(highX, point.X);
      lowY = std::min(lowY, point.Y), highY = std::max(highY, point.Y);
      lowZ = std::min(lowZ, point.Z), highZ = std::max(highZ, point.Z);
    }
    const double low[3] = {lowX, lowY, lowZ}, high[3] = {highX, highY, highZ};
    Add(low, high, aCount);
  }
};

} // namespace tlxtool
