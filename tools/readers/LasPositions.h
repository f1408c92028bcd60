// What a LAS header's scale and offset make of the records' 32-bit integers
// in double precision: position = integer x scale + offset, each step
// rounded. A damaged header can make positions overflow, or so coarse that
// different integers come out as one position (at an offset of 1e308 every
// one does).
#pragma once

#include <cstdint>
#include <string>

namespace tlxtool {

struct TLasAxisScaling {
  double Scale = 1, Offset = 0; // finite, the scale not 0

  // Some integer comes out beyond the range of double.
  bool MayOverflow() const;
  // The spacing of doubles where the positions can lie, when it is larger
  // than the scale (neighbouring integers may then come out as one position);
  // 0 when every step of the scale is kept.
  double CoarseSpacing() const;
};

// "1e+308", "0.01": the header's numbers in messages.
std::string HeaderNumber(double aValue);
// "637358.24875": a position in messages, to twelve figures.
std::string PositionNumber(double aValue);

} // namespace tlxtool
