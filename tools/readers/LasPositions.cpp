#include "LasPositions.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace tlxtool {

namespace {

// The largest product of a record's integer and the scale: 2^31 x |scale|,
// exact in double, which no rounded product exceeds.
double LargestProduct(double aScale) { return std::ldexp(std::fabs(aScale), 31); }

} // namespace

bool TLasAxisScaling::MayOverflow() const { return !std::isfinite(std::fabs(Offset) + LargestProduct(Scale)); }

double TLasAxisScaling::CoarseSpacing() const {
  const double reach = std::fabs(Offset) + LargestProduct(Scale);
  if (!std::isfinite(reach))
    return 0;
  const double spacing = std::nextafter(reach, std::numeric_limits<double>::infinity()) - reach;
  return spacing > std::fabs(Scale) ? spacing : 0;
}

namespace {

std::string Formatted(const char *aFormat, double aValue) {
  char text[32];
  std::snprintf(text, sizeof(text), aFormat, aValue);
  return text;
}

} // namespace

std::string HeaderNumber(double aValue) { return Formatted("%.6g", aValue); }

std::string PositionNumber(double aValue) { return Formatted("%.12g", aValue); }

} // namespace tlxtool
