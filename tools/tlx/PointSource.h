// What the tool hands to the library: a stream of points with their attributes,
// read once to count and bound them and once more to convert them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "PointReader.h"

namespace tlxtool {

// The readers' points, handed on without a copy; colour channels as 0-255 floats.
using TSourcePoint = TInputPoint;

// How far the current pass has come: bytes of a file, or points of a
// generated source.
struct TSourcePosition {
  uint64_t Done = 0, Total = 0;
  bool InBytes = false;
};

class TPointSource {
public:
  virtual ~TPointSource() = default;
  virtual std::string Describe() const = 0;
  virtual bool HasIntensity() const = 0;
  virtual bool HasColor() const = 0;
  // Up to aMax points; 0 at the end.
  virtual std::size_t Read(TSourcePoint *aOut, std::size_t aMax) = 0;
  // Read, adding the finite points among those delivered to aBounds.
  virtual std::size_t ReadBounded(TSourcePoint *aOut, std::size_t aMax, TPointBounds &aBounds) {
    const std::size_t count = Read(aOut, aMax);
    std::size_t run = 0; // the first point of the current run of finite ones
    for (std::size_t k = 0; k <= count; ++k)
      if (k == count || !IsFinitePosition(aOut[k])) {
        aBounds.AddPoints(aOut + run, k - run);
        run = k + 1;
      }
    return count;
  }
  virtual void Rewind() = 0;
  virtual TSourcePosition Position() const = 0;
};

// The cloud type the attributes call for: intensity and colour 3, colour 2,
// intensity 1, neither 0.
inline uint8_t CloudTypeFor(bool aHasIntensity, bool aHasColor) {
  return static_cast<uint8_t>((aHasIntensity ? 1 : 0) + (aHasColor ? 2 : 0));
}

} // namespace tlxtool
