#include "DecodingReader.h"

#include "TextFields.h"

#include <algorithm>
#include <cmath>

namespace tlxtool {

namespace {

constexpr double kSixteenToEight = 255.0 / 65535.0;

bool IsFinite(const TInputPoint &aPoint) {
  return std::isfinite(aPoint.X) && std::isfinite(aPoint.Y) && std::isfinite(aPoint.Z);
}

float ToChannel(float aValue, double aFactor) {
  const double scaled = static_cast<double>(aValue) * aFactor;
  if (!(scaled > 0)) // also catches NaN
    return 0.0f;
  return static_cast<float>(std::min(scaled, 255.0));
}

} // namespace

TColorEncoding ColorEncodingOf(bool aIsFloating, std::size_t aSize) {
  if (aIsFloating)
    return TColorEncoding::Float;
  return aSize == 1 ? TColorEncoding::Bits8 : TColorEncoding::Bits16;
}

void TDecodingReader::NotePositionTypes(TScalarType aX, TScalarType aY, TScalarType aZ) {
  const TScalarType types[3] = {aX, aY, aZ};
  for (int axis = 0; axis < 3; ++axis) {
    FInfo.Resolution[axis] = IsFloating(types[axis]) ? 0.0 : 1.0;
    FInfo.Float32Positions = FInfo.Float32Positions || types[axis] == TScalarType::Float32;
  }
}

void TDecodingReader::FailTruncated(uint64_t aDeclared, uint64_t aRead) const {
  Fail("truncated: " + CountOf(aDeclared, "point") + " declared, " + std::to_string(aRead) + " read");
}

std::size_t TDecodingReader::Read(TInputPoint *aOut, std::size_t aMax) {
  if (aMax == 0)
    return 0;
  for (;;) {
    const std::size_t decoded = ReadRaw(aOut, aMax);
    if (decoded == 0)
      return 0;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < decoded; ++i) {
      TInputPoint point = aOut[i];
      if (!IsFinite(point)) {
        ++FSkipped;
        continue;
      }
      if (!FInfo.HasIntensity)
        point.I = 0;
      if (FInfo.HasColor) {
        point.R = ToChannel(point.R, FColorFactor);
        point.G = ToChannel(point.G, FColorFactor);
        point.B = ToChannel(point.B, FColorFactor);
      } else {
        point.R = point.G = point.B = 0;
      }
      aOut[kept++] = point;
    }
    if (kept > 0)
      return kept;
  }
}

void TDecodingReader::Rewind() {
  RewindRaw();
  FSkipped = 0;
}

TDecodingReader::TScan TDecodingReader::ScanValues(bool aStopAboveColor, float aColorLimit, bool aNeedIntensity) {
  TScan scan;
  std::vector<TInputPoint> batch(8192);
  try {
    for (;;) {
      const std::size_t decoded = ReadRaw(batch.data(), batch.size());
      if (decoded == 0)
        break;
      for (std::size_t i = 0; i < decoded; ++i) {
        const TInputPoint &point = batch[i];
        if (!IsFinite(point))
          continue;
        scan.MaxColor = std::max({scan.MaxColor, point.R, point.G, point.B});
        scan.AnyIntensity = scan.AnyIntensity || point.I != 0;
      }
      const bool colorDecided = !aStopAboveColor || scan.MaxColor > aColorLimit;
      const bool intensityDecided = !aNeedIntensity || scan.AnyIntensity;
      if (colorDecided && intensityDecided)
        break;
    }
  } catch (const TInputError &) {
    // A malformed or truncated file is reported by the pass that delivers the
    // points; what was seen until then decides the scale.
  }
  RewindRaw();
  return scan;
}

void TDecodingReader::Settle(TColorEncoding aColor, TIntensityPresence aIntensity) {
  FInfo.HasColor = aColor != TColorEncoding::None;
  FInfo.HasIntensity = aIntensity == TIntensityPresence::Present;
  const bool needIntensity = aIntensity == TIntensityPresence::IfAnyNonZero;
  const bool needColor = aColor == TColorEncoding::Bits16 || aColor == TColorEncoding::Float ||
                         aColor == TColorEncoding::ByValue;
  TScan scan;
  if (needColor || needIntensity) {
    // Bits16 and ByValue are decided by the first value above 255; Float by the
    // first above 1.0. Otherwise the whole file has to be seen.
    const float limit = aColor == TColorEncoding::Float ? 1.0f : 255.0f;
    scan = ScanValues(needColor, limit, needIntensity);
  }
  if (needIntensity)
    FInfo.HasIntensity = scan.AnyIntensity;

  switch (aColor) {
  case TColorEncoding::None:
    break;
  case TColorEncoding::Bits8:
    FInfo.ColorScaling = "8-bit, as stored";
    break;
  case TColorEncoding::Bits16:
    if (scan.MaxColor > 255) {
      FColorFactor = kSixteenToEight;
      FInfo.ColorScaling = "16-bit, scaled by 255/65535";
    } else {
      FInfo.ColorScaling = "8-bit values in 16-bit fields, as stored";
    }
    break;
  case TColorEncoding::Float:
    if (scan.MaxColor <= 1.0f) {
      FColorFactor = 255.0;
      FInfo.ColorScaling = "float 0..1, scaled by 255";
    } else {
      FInfo.ColorScaling = "float 0..255, as stored";
    }
    break;
  case TColorEncoding::ByValue:
    if (scan.MaxColor > 255) {
      FColorFactor = kSixteenToEight;
      FInfo.ColorScaling = "values above 255: 16-bit, scaled by 255/65535";
    } else if (scan.MaxColor <= 1.0f) {
      FColorFactor = 255.0;
      FInfo.ColorScaling = "values 0..1, scaled by 255";
    } else {
      FInfo.ColorScaling = "values 0..255, as stored";
    }
    break;
  }
}

} // namespace tlxtool
