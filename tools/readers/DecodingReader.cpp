/*
 * Drives a format's decoder and filters, scales and bounds the points it yields. Read and
 * ReadBounded both loop over ReadFinished, where DecodeVisiting fetches a batch, as a block or
 * through ReadRaw, and FinishRange compacts it in place. Settle has to come first: it may run
 * through the file with ScanValues, and it leaves the colour factor and attribute flags that
 * FinishRange applies. Rewind starts a pass with a fresh skip count and box, and the first pass
 * read to its end by ReadBounded alone is handed to CheckFirstPass.
 */
#include "DecodingReader.h"

#include "TextFields.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

namespace tlxtool {

namespace {

constexpr double kSixteenToEight = 255.0 / 65535.0;

// Below this many points a range is not worth handing to another thread.
constexpr std::size_t kMinPointsPerPart = 16384;
// Points decoded and finished at a time by one thread: they stay in its cache.
constexpr std::size_t kVisitStep = 4096;
// Points scanned at a time when settling the colour scale: small without a pool,
// since the first value above the limit usually decides it early.
constexpr std::size_t kScanBatch = 8192;
// 262,144 points, 16 times kMinPointsPerPart, so that a batch is large enough to be split among
// threads.
constexpr std::size_t kParallelScanBatch = 1 << 18;

// Only the coordinates decide whether a point is dropped; a NaN colour channel keeps its point and
// becomes 0 in ToChannel.
bool IsFinite(const TInputPoint &aPoint) {
  return std::isfinite(aPoint.X) && std::isfinite(aPoint.Y) && std::isfinite(aPoint.Z);
}

// Computes in double and does not round to whole steps: 32768 with the 16-bit factor gives about
// 127.5. The upper clamp holds stray values to 255.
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
  // Integers of any size but one byte count as Bits16, so in wider fields values above 65535 end
  // at 255 through the clamp in ToChannel.
  return aSize == 1 ? TColorEncoding::Bits8 : TColorEncoding::Bits16;
}

void TDecodingReader::NotePositionTypes(TScalarType aX, TScalarType aY, TScalarType aZ) {
  const TScalarType types[3] = {aX, aY, aZ};
  for (int axis = 0; axis < 3; ++axis) {
    FInfo.Resolution[axis] = IsFloating(types[axis]) ? 0.0 : 1.0;
    // One Float32 axis is enough to set the flag, and later calls cannot clear it.
    FInfo.Float32Positions = FInfo.Float32Positions || types[axis] == TScalarType::Float32;
  }
}

void TDecodingReader::FailTruncated(uint64_t aDeclared, uint64_t aRead) const {
  Fail("truncated: " + CountOf(aDeclared, "point") + " declared, " + std::to_string(aRead) + " read");
}

bool TDeclaredBox::Holds(const TPointBounds &aBounds) const {
  for (int axis = 0; axis < 3; ++axis)
    if (aBounds.Low[axis] < Low[axis] - Slack[axis] || aBounds.High[axis] > High[axis] + Slack[axis])
      return false;
  return true;
}

TBoxExcess TDeclaredBox::Excess(const TInputPoint *aPoints, std::size_t aCount) const {
  TBoxExcess excess;
  for (std::size_t k = 0; k < aCount; ++k) {
    const double position[3] = {aPoints[k].X, aPoints[k].Y, aPoints[k].Z};
    double beyond = 0;
    bool outside = false;
    for (int axis = 0; axis < 3; ++axis) {
      // Signed: for 0..10, position 12 gives max(-12, 2) = 2 and position 4 gives max(-4, -6) =
      // -4, so a value inside the box stays negative.
      const double distance = std::max(Low[axis] - position[axis], position[axis] - High[axis]);
      outside = outside || distance > Slack[axis];
      beyond = std::max(beyond, distance);
    }
    if (outside) {
      ++excess.Count;
      excess.Farthest = std::max(excess.Farthest, beyond);
    }
  }
  return excess;
}

void TDecodingReader::DeclareBox(const TDeclaredBox &aBox) {
  FDeclaredBox = aBox;
  FInfo.DeclaresBox = true;
  std::copy(std::begin(aBox.Low), std::end(aBox.Low), std::begin(FInfo.DeclaredLow));
  std::copy(std::begin(aBox.High), std::end(aBox.High), std::begin(FInfo.DeclaredHigh));
}

void TDecodingReader::CheckFirstPass(const TPointBounds &, const TBoxExcess &) {}

void TDecodingReader::EndPass() {
  // Reading again at the end of the file gets here again; the flag, set before the call, keeps the
  // check to one.
  if (FPassBounded && !FFirstPassChecked) {
    FFirstPassChecked = true;
    CheckFirstPass(FPassBounds, FPassOutside);
  }
}

std::size_t TDecodingReader::Read(TInputPoint *aOut, std::size_t aMax) {
  // Points read without bounds are missing from FPassBounds, so a single such read rules out the
  // check until Rewind.
  FPassBounded = false;
  return ReadKept(aOut, aMax, nullptr);
}

std::size_t TDecodingReader::ReadBounded(TInputPoint *aOut, std::size_t aMax, TPointBounds &aBounds) {
  return ReadKept(aOut, aMax, &aBounds);
}

std::size_t TDecodingReader::ReadKept(TInputPoint *aOut, std::size_t aMax, TPointBounds *aBounds) {
  // Without this, a request for no points would decode none and be taken for the end of the pass.
  if (aMax == 0)
    return 0;
  for (;;) {
    std::size_t decoded = 0;
    const std::size_t kept = ReadFinished(aOut, aMax, decoded, aBounds);
    if (decoded == 0) {
      EndPass();
      return 0;
    }
    // A batch whose points were all skipped must not return 0, which callers take for the end; the
    // loop decodes the next one instead.
    if (kept > 0)
      return kept;
  }
}

std::size_t TDecodingReader::NextBlock(std::size_t) const { return 0; }

TDecodingReader::TRangeDecoder TDecodingReader::BlockDecoder(TInputPoint *) { return nullptr; }

void TDecodingReader::EndBlock(std::size_t) {}

std::size_t TDecodingReader::DecodeVisiting(TInputPoint *aOut, std::size_t aMax, unsigned &aParts,
                                            const TRangeVisitor &aVisit) {
  const std::size_t block = NextBlock(aMax);
  // ReadRaw fills aOut before the ranges are handed out, so decode stays empty and the ranges are
  // only visited.
  const std::size_t count = block > 0 ? block : ReadRaw(aOut, aMax);
  const TRangeDecoder decode = block > 0 ? BlockDecoder(aOut) : nullptr;
  aParts = ForEachRange(FPool, count, kMinPointsPerPart, [&](unsigned aPart, std::size_t aBegin, std::size_t aEnd) {
    for (std::size_t at = aBegin; at < aEnd; at += kVisitStep) {
      const std::size_t end = std::min(at + kVisitStep, aEnd);
      if (decode)
        decode(aPart, at, end);
      aVisit(aPart, at, end);
    }
  });
  // Comes after all ranges are done, since their decoder still works on this block.
  if (block > 0)
    EndBlock(block);
  return count;
}

std::size_t TDecodingReader::ReadFinished(TInputPoint *aOut, std::size_t aMax, std::size_t &aDecoded,
                                          TPointBounds *aBounds) {
  struct TPart {
    std::size_t Begin = 0, Kept = 0;
    uint64_t Skipped = 0;
    TPointBounds Bounds;
    TBoxExcess Outside;
    bool Started = false;
  };
  std::vector<TPart> parts(FPool != nullptr ? FPool->Threads() : 1);
  unsigned used = 0;
  aDecoded = DecodeVisiting(aOut, aMax, used, [&](unsigned aPart, std::size_t aBegin, std::size_t aEnd) {
    TPart &part = parts[aPart];
    if (!part.Started) {
      part.Begin = aBegin;
      part.Started = true;
    }
    // A part's ranges arrive in ascending order and are packed from its start. If a part begins at
    // 16384 and keeps 4000 of its first 4096 points, the next range is read from 20480 and written
    // from 20384.
    const std::size_t dest = part.Begin + part.Kept;
    const std::size_t kept = FinishRange(aOut, aBegin, aEnd, dest, part.Skipped);
    if (aBounds != nullptr) {
      // Only a range that reaches beyond the declared box is looked at point by point.
      TPointBounds range;
      range.AddPoints(aOut + dest, kept);
      if (FDeclaredBox && !FDeclaredBox->Holds(range))
        part.Outside.Add(FDeclaredBox->Excess(aOut + dest, kept));
      part.Bounds.Add(range);
    }
    part.Kept += kept;
  });
  // Each range kept its points at its own start; close the gaps in order.
  std::size_t kept = 0;
  // Going by part number keeps the file's order. If parts starting at 0 and 16384 keep 16000 and
  // 16384 points, the second moves down to 16000 and the total is 32384; source and target
  // overlap, hence memmove.
  for (unsigned p = 0; p < used; ++p) {
    const TPart &part = parts[p];
    if (part.Begin != kept && part.Kept > 0)
      std::memmove(aOut + kept, aOut + part.Begin, part.Kept * sizeof(TInputPoint));
    kept += part.Kept;
    FSkipped += part.Skipped;
    if (aBounds != nullptr) {
      aBounds->Add(part.Bounds);
      FPassBounds.Add(part.Bounds);
      FPassOutside.Add(part.Outside);
    }
  }
  return kept;
}

std::size_t TDecodingReader::FinishRange(TInputPoint *aPoints, std::size_t aBegin, std::size_t aEnd,
                                         std::size_t aDest, uint64_t &aSkipped) const {
  // Locals: the stores into the points could otherwise alias the members, which
  // would then be loaded again for every point.
  const bool hasIntensity = FInfo.HasIntensity, hasColor = FInfo.HasColor;
  const double factor = FColorFactor;
  std::size_t kept = aDest;
  for (std::size_t i = aBegin; i < aEnd; ++i) {
    // Copied before anything is written, because the kept points go into the same array; aDest
    // never lies beyond aBegin, so no unread point is overwritten.
    TInputPoint point = aPoints[i];
    if (!IsFinite(point)) {
      ++aSkipped;
      continue;
    }
    if (!hasIntensity)
      point.I = 0;
    if (hasColor) {
      point.R = ToChannel(point.R, factor);
      point.G = ToChannel(point.G, factor);
      point.B = ToChannel(point.B, factor);
    } else {
      point.R = point.G = point.B = 0;
    }
    aPoints[kept++] = point;
  }
  return kept - aDest;
}

// The colour scale and FFirstPassChecked survive, so later passes deliver the same values and are
// not checked again.
void TDecodingReader::Rewind() {
  RewindRaw();
  FSkipped = 0;
  FPassBounded = true;
  FPassBounds = {};
  FPassOutside = {};
}

// Uses DecodeVisiting directly, so the scan touches neither the skip count nor the pass's box.
TDecodingReader::TScan TDecodingReader::ScanValues(bool aStopAboveColor, float aColorLimit, bool aNeedIntensity) {
  TScan scan;
  std::vector<TInputPoint> batch(FPool != nullptr ? kParallelScanBatch : kScanBatch);
  try {
    for (;;) {
      std::vector<TScan> parts(FPool != nullptr ? FPool->Threads() : 1);
      unsigned used = 0;
      const std::size_t decoded =
          DecodeVisiting(batch.data(), batch.size(), used, [&](unsigned aPart, std::size_t aBegin, std::size_t aEnd) {
            TScan &part = parts[aPart];
            for (std::size_t i = aBegin; i < aEnd; ++i) {
              const TInputPoint &point = batch[i];
              if (!IsFinite(point))
                continue;
              part.MaxColor = std::max({part.MaxColor, point.R, point.G, point.B});
              part.AnyIntensity = part.AnyIntensity || point.I != 0;
            }
          });
      if (decoded == 0)
        break;
      // Parts that got no range still hold their defaults, which change nothing here.
      for (const TScan &part : parts) {
        scan.MaxColor = std::max(scan.MaxColor, part.MaxColor);
        scan.AnyIntensity = scan.AnyIntensity || part.AnyIntensity;
      }
      // After an early stop MaxColor is only a lower bound, which is enough because Settle just
      // compares it with the limits.
      const bool colorDecided = !aStopAboveColor || scan.MaxColor > aColorLimit;
      const bool intensityDecided = !aNeedIntensity || scan.AnyIntensity;
      if (colorDecided && intensityDecided)
        break;
    }
  } catch (const TInputError &) {
    // A malformed or truncated file is reported by the pass that delivers the
    // points; what was seen until then decides the scale.
  }
  // Outside the try block, so the decoder is back at the first point after an early stop, the end
  // or an error.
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
    // A maximum of 40000 selects scaling and becomes about 155.6; with a maximum of 200 the factor
    // stays 1 and 200 is delivered as it is.
    if (scan.MaxColor > 255) {
      FColorFactor = kSixteenToEight;
      FInfo.ColorScaling = "16-bit, scaled by 255/65535";
    } else {
      FInfo.ColorScaling = "8-bit values in 16-bit fields, as stored";
    }
    break;
  case TColorEncoding::Float:
    // An all-black file lands here too, harmlessly, as 0 times 255 is still 0.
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
      // Whole numbers are not told apart from fractions: if the largest value is 1, it becomes
      // 255.
      FColorFactor = 255.0;
      FInfo.ColorScaling = "values 0..1, scaled by 255";
    } else {
      FInfo.ColorScaling = "values 0..255, as stored";
    }
    break;
  }
}

} // namespace tlxtool
