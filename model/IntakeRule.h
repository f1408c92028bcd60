// What intake keeps of a host point, one rule for the library and for hosts
// that predict it (the tool counts what the library will drop): a point at
// exactly (0, 0, 0) of the host's frame is taken for a missing one; the rest is
// moved by the translation (the declared box's minimum corner negated) and kept
// only when its position stays finite in single precision.
#pragma once

#include <cmath>
#include <cstdint>

#include "PointCloudTypeDefs.h"

namespace tlx {

enum class TIntakeVerdict : uint8_t { Kept,
                                      AtOrigin,
                                      Overflow };

struct TIntakePosition {
  double X, Y, Z; // translated; meaningful when kept
  TIntakeVerdict Verdict;
};

inline TIntakePosition ForIntake(double aX, double aY, double aZ, const TVertexPosD &aTranslation) {
  if (aX == 0.0 && aY == 0.0 && aZ == 0.0) return {aX, aY, aZ, TIntakeVerdict::AtOrigin};
  const double x = aX + aTranslation.X, y = aY + aTranslation.Y, z = aZ + aTranslation.Z;
  const bool finite = std::isfinite(static_cast<float>(x)) && std::isfinite(static_cast<float>(y)) &&
                      std::isfinite(static_cast<float>(z));
  return {x, y, z, finite ? TIntakeVerdict::Kept : TIntakeVerdict::Overflow};
}

} // namespace tlx
