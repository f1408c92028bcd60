/*
 * Turns strided array rows into packed point records, and surveys the same rows for their bounds
 * and largest colour. Encoding picks one instantiation of a row loop from the cloud type and
 * colour type, then runs it over the requested range, counting the rows that intake will drop as
 * it writes them. The survey splits the rows into parts, lets each part fill its own result and
 * merges these after the loop. ToolColourScale turns a largest colour value into a factor of the
 * kind that encoding reads from RgbScale, so the survey has to come before the encoding that
 * depends on it.
 */
#include "PointRows.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "IntakeRule.h"
#include "ParallelDecode.h"
#include "PointBounds.h"
#include "Varo_TlxConverter.h"

namespace varotlx {

namespace {

// Equals 1/257, so 65535 becomes 255 and 257 becomes 1.
constexpr double kSixteenToEight = 255.0 / 65535.0;
constexpr std::size_t kMinRowsPerPart = 65536;

// Copies the bytes instead of casting the pointer, since arbitrary byte strides may leave a value
// unaligned for its type.
template <typename T>
T Load(const char *aAt) {
  T value;
  std::memcpy(&value, aAt, sizeof(T));
  return value;
}

// The readers' conversion of a colour value: scaled in double precision,
// NaN and negative values to 0, at most 255.
inline float ToChannel(float aValue, double aScale) {
  const double scaled = static_cast<double>(aValue) * aScale;
  // The negated test also catches NaN, for which every comparison is false; `scaled <= 0` would
  // let it through.
  if (!(scaled > 0)) return 0.0f;
  return static_cast<float>(std::min(scaled, 255.0));
}

template <typename TValue>
struct TColourReader {
  static float At(const char *aAt) { return static_cast<float>(Load<TValue>(aAt)); }
};

// One record layout and one colour type per instance, so that the loop tests
// neither per point. The drops are counted while the position is at hand.
template <bool HasIntensity, bool HasColour, typename TColour>
void EncodeRange(const TPointRows &aRows, std::size_t aFirst, std::size_t aCount, const TVertexPosD &aTranslation,
                 unsigned char *aOut, TRowDrops &aDrops) {
  // Gives 24, 28, 36 or 40 bytes: three doubles, then an optional float intensity, then three
  // optional float channels.
  constexpr std::size_t kRecord = 24 + (HasIntensity ? 4 : 0) + (HasColour ? 12 : 0);
  uint64_t atOrigin = 0, overflow = 0;
  for (std::size_t k = 0; k < aCount; ++k) {
    // Signed, because a stride may be negative and the product with it must then step backwards.
    const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(aFirst + k);
    unsigned char *record = aOut + k * kRecord;
    const char *xyz = aRows.Xyz + row * aRows.XyzRow;
    const double position[3] = {Load<double>(xyz), Load<double>(xyz + aRows.XyzColumn),
                                Load<double>(xyz + 2 * aRows.XyzColumn)};
    // The verdict is only counted. A row that intake will drop is still written, so record k
    // always lies at k * kRecord.
    const tlx::TIntakeVerdict verdict = tlx::ForIntake(position[0], position[1], position[2], aTranslation).Verdict;
    atOrigin += verdict == tlx::TIntakeVerdict::AtOrigin;
    overflow += verdict == tlx::TIntakeVerdict::Overflow;
    std::memcpy(record, position, sizeof(position));
    unsigned char *attributes = record + sizeof(position);
    if constexpr (HasIntensity) {
      const float intensity = Load<float>(aRows.Intensity + row * aRows.IntensityRow);
      std::memcpy(attributes, &intensity, sizeof(float));
      attributes += sizeof(float);
    }
    if constexpr (HasColour) {
      const char *rgb = aRows.Rgb + row * aRows.RgbRow;
      const float colour[3] = {ToChannel(TColourReader<TColour>::At(rgb), aRows.RgbScale),
                               ToChannel(TColourReader<TColour>::At(rgb + aRows.RgbColumn), aRows.RgbScale),
                               ToChannel(TColourReader<TColour>::At(rgb + 2 * aRows.RgbColumn), aRows.RgbScale)};
      std::memcpy(attributes, colour, sizeof(colour));
    }
  }
  // Added rather than assigned, so one TRowDrops can collect the counts of successive ranges.
  aDrops.AtOrigin += atOrigin;
  aDrops.Overflow += overflow;
}

using TEncodeRange = void (*)(const TPointRows &, std::size_t, std::size_t, const TVertexPosD &, unsigned char *,
                              TRowDrops &);

template <bool HasIntensity>
TEncodeRange ColourEncoder(TColourType aType) {
  switch (aType) {
  case TColourType::UInt8: return &EncodeRange<HasIntensity, true, uint8_t>;
  case TColourType::UInt16: return &EncodeRange<HasIntensity, true, uint16_t>;
  case TColourType::Float32: return &EncodeRange<HasIntensity, true, float>;
  case TColourType::Float64: break;
  }
  return &EncodeRange<HasIntensity, true, double>;
}

TEncodeRange EncoderFor(uint8_t aCloudType, TColourType aColour) {
  switch (aCloudType) {
  // Without colour the uint8_t argument is never used to read anything; it merely completes the
  // template's argument list.
  case TLX_CLOUD_POS: return &EncodeRange<false, false, uint8_t>;
  case TLX_CLOUD_POS_INT: return &EncodeRange<true, false, uint8_t>;
  case TLX_CLOUD_POS_COL: return ColourEncoder<false>(aColour);
  default: return ColourEncoder<true>(aColour);
  }
}

template <typename TColour>
double LargestOf(const TPointRows &aRows, std::size_t aBegin, std::size_t aEnd) {
  // Stays minus infinity for an empty range or one holding only NaN, which leaves a later maximum
  // unaffected.
  double largest = -std::numeric_limits<double>::infinity();
  for (std::size_t k = aBegin; k < aEnd; ++k) {
    const char *rgb = aRows.Rgb + static_cast<std::ptrdiff_t>(k) * aRows.RgbRow;
    for (int channel = 0; channel < 3; ++channel) {
      const double value = static_cast<double>(Load<TColour>(rgb + channel * aRows.RgbColumn));
      if (value > largest) largest = value; // NaN never is
    }
  }
  return largest;
}

double LargestColour(const TPointRows &aRows, std::size_t aBegin, std::size_t aEnd) {
  switch (aRows.RgbType) {
  case TColourType::UInt8: return LargestOf<uint8_t>(aRows, aBegin, aEnd);
  case TColourType::UInt16: return LargestOf<uint16_t>(aRows, aBegin, aEnd);
  case TColourType::Float32: return LargestOf<float>(aRows, aBegin, aEnd);
  case TColourType::Float64: break;
  }
  return LargestOf<double>(aRows, aBegin, aEnd);
}

struct TPartSurvey {
  tlxtool::TPointBounds Bounds;
  double LargestColour = -std::numeric_limits<double>::infinity();
};

// Finite positions are gathered in runs of 256 before they go to the bounds: 600 of them make two
// full runs and a last one of 88. The colour maximum covers the whole range, including rows whose
// position is skipped here.
void SurveyRange(const TPointRows &aRows, std::size_t aBegin, std::size_t aEnd, TPartSurvey &aPart) {
  struct TPosition {
    double X, Y, Z;
  };
  TPosition run[256];
  std::size_t held = 0;
  for (std::size_t k = aBegin; k < aEnd; ++k) {
    const char *xyz = aRows.Xyz + static_cast<std::ptrdiff_t>(k) * aRows.XyzRow;
    const TPosition position{Load<double>(xyz), Load<double>(xyz + aRows.XyzColumn),
                             Load<double>(xyz + 2 * aRows.XyzColumn)};
    if (!tlxtool::IsFinitePosition(position)) continue;
    run[held++] = position;
    if (held == std::size(run)) {
      aPart.Bounds.AddPoints(run, held);
      held = 0;
    }
  }
  aPart.Bounds.AddPoints(run, held);
  if (aRows.Rgb != nullptr) aPart.LargestColour = LargestColour(aRows, aBegin, aEnd);
}

} // namespace

// Only the start pointers move; the strides stay. With XyzRow = -24, a slice from row 10 starts
// 240 bytes lower. Absent intensity or colour stays null, and the range is not checked against
// Rows.
TPointRows TPointRows::Slice(std::size_t aFirst, std::size_t aCount) const {
  TPointRows slice = *this;
  const auto first = static_cast<std::ptrdiff_t>(aFirst);
  slice.Rows = aCount;
  slice.Xyz = Xyz + first * XyzRow;
  if (Intensity != nullptr) slice.Intensity = Intensity + first * IntensityRow;
  if (Rgb != nullptr) slice.Rgb = Rgb + first * RgbRow;
  return slice;
}

// aFirst counts in the source only: its record goes to the very start of aOut, which needs room
// for aCount records. The arrays that aCloudType calls for must be present, as the loop reads them
// without a null test.
void EncodeRows(const TPointRows &aRows, uint8_t aCloudType, std::size_t aFirst, std::size_t aCount,
                const double aTranslation[3], unsigned char *aOut, TRowDrops &aDrops) {
  const TVertexPosD translation{aTranslation[0], aTranslation[1], aTranslation[2]};
  EncoderFor(aCloudType, aRows.RgbType)(aRows, aFirst, aCount, translation, aOut, aDrops);
}

TRowSurvey SurveyRows(const TPointRows &aRows, tlxtool::TWorkerPool *aPool) {
  // One slot per part, so the workers share no result and need no lock. The count is asked for
  // with the same pool, rows and minimum as the loop below, to match the part numbers it hands
  // out.
  std::vector<TPartSurvey> parts(tlxtool::RangeParts(aPool, aRows.Rows, kMinRowsPerPart));
  tlxtool::ForEachRange(aPool, aRows.Rows, kMinRowsPerPart, [&](unsigned aPart, std::size_t aBegin, std::size_t aEnd) {
    SurveyRange(aRows, aBegin, aEnd, parts[aPart]);
  });
  TPartSurvey total;
  for (const TPartSurvey &part : parts) {
    total.Bounds.Add(part.Bounds);
    total.LargestColour = std::max(total.LargestColour, part.LargestColour);
  }
  TRowSurvey survey;
  survey.FiniteRows = total.Bounds.Count;
  // With no finite row, Min and Max keep their initial zeros instead of taking limits from empty
  // bounds.
  if (survey.FiniteRows > 0)
    for (int axis = 0; axis < 3; ++axis) {
      survey.Min[axis] = total.Bounds.Low[axis];
      survey.Max[axis] = total.Bounds.High[axis];
    }
  // Minus infinity remains when there are no rows, no colours or only NaN; it is reported as 0.
  survey.LargestColour = std::isfinite(total.LargestColour) ? total.LargestColour : 0.0;
  return survey;
}

double ToolColourScale(TColourType aType, double aLargestValue) {
  switch (aType) {
  case TColourType::UInt8: return 1.0;
  case TColourType::UInt16: return aLargestValue > 255 ? kSixteenToEight : 1.0;
  case TColourType::Float32:
  case TColourType::Float64: break;
  }
  return aLargestValue <= 1.0 ? 255.0 : 1.0;
}

} // namespace varotlx
