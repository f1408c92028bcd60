// Points as Python hands them over: rows of numpy arrays, seen through their
// data pointers and byte strides, whatever their layout (C or Fortran order,
// slices, negative steps). Nothing here touches a Python object, so all of it
// runs without the interpreter's lock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tlxtool {
class TWorkerPool;
}

namespace varotlx {

// The element types a colour array may have.
enum class TColourType : uint8_t { UInt8,
                                   UInt16,
                                   Float32,
                                   Float64 };

struct TPointRows {
  std::size_t Rows = 0;
  // float64 (rows, 3)
  const char *Xyz = nullptr;
  std::ptrdiff_t XyzRow = 24, XyzColumn = 8;
  // float32 (rows,); nullptr when the cloud has no intensity
  const char *Intensity = nullptr;
  std::ptrdiff_t IntensityRow = 4;
  // (rows, 3) of RgbType; nullptr when the cloud has no colour. Each value is
  // multiplied by RgbScale and clamped to 0..255, as the tool's readers do.
  const char *Rgb = nullptr;
  std::ptrdiff_t RgbRow = 3, RgbColumn = 1;
  TColourType RgbType = TColourType::UInt8;
  double RgbScale = 1.0;

  // The rows [aFirst, aFirst + aCount).
  TPointRows Slice(std::size_t aFirst, std::size_t aCount) const;
};

// The rows that intake will leave out, by the library's own rule: at exactly
// (0, 0, 0), or not finite in single precision once moved by the translation.
struct TRowDrops {
  uint64_t AtOrigin = 0;
  uint64_t Overflow = 0;
};

// Writes rows [aFirst, aFirst + aCount) of aRows at aOut as the host records of
// aCloudType (TVertexPosD ... TVertexPosIntColD, packed, back to back), and
// adds to aDrops those of them that intake with aTranslation will leave out.
void EncodeRows(const TPointRows &aRows, uint8_t aCloudType, std::size_t aFirst, std::size_t aCount,
                const double aTranslation[3], unsigned char *aOut, TRowDrops &aDrops);

// What one pass over the rows finds: the bounds of the rows whose three
// coordinates are finite, and the largest colour value (NaN left out).
struct TRowSurvey {
  uint64_t FiniteRows = 0;
  double Min[3] = {0, 0, 0};
  double Max[3] = {0, 0, 0};
  double LargestColour = 0;
};
TRowSurvey SurveyRows(const TPointRows &aRows, tlxtool::TWorkerPool *aPool);

// The tool's colour rule for a whole array: 8-bit values as they are; wider
// integers scaled by 255/65535 unless every value is at most 255; floats scaled
// by 255 when every value is at most 1.0, else as they are.
double ToolColourScale(TColourType aType, double aLargestValue);

} // namespace varotlx
