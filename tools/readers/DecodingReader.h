// The rules every format shares, applied once on top of each format's decoder:
// points with non-finite coordinates are skipped and counted, colours are turned
// into 0..255 channels by a scale settled before the first point is delivered,
// absent attributes are delivered as 0.
#pragma once

#include "InputFile.h"
#include "PointReader.h"
#include "Scalars.h"

#include <algorithm>
#include <vector>

namespace tlxtool {

// How a source stores its colour channels; decides how they become 0..255.
enum class TColorEncoding {
  None,
  Bits8,   // as they are
  Bits16,  // x255/65535 unless every value is at most 255
  Float,   // x255 when every value is at most 1.0, else as they are
  ByValue, // text: at most 1.0 -> x255, at most 255 -> as they are, else x255/65535
};

// Chooses the colour encoding of a binary field type.
TColorEncoding ColorEncodingOf(bool aIsFloating, std::size_t aSize);

enum class TIntensityPresence {
  Absent,
  Present,
  IfAnyNonZero, // a mandatory field that writers fill with 0 when they have no intensity
};

class TDecodingReader : public TPointReader {
public:
  const TInputInfo &Info() const final { return FInfo; }
  std::size_t Read(TInputPoint *aOut, std::size_t aMax) final;
  void Rewind() final;
  uint64_t SkippedCount() const final { return FSkipped; }
  uint64_t BytesDone() const override { return std::min(FFile.Tell(), FFile.Size()); }
  uint64_t BytesTotal() const final { return FFile.Size(); }

  // Decides HasColor, HasIntensity and the colour scale, scanning the file when
  // the values decide them. Called once, right after the decoder is built.
  void Settle(TColorEncoding aColor, TIntensityPresence aIntensity);

protected:
  explicit TDecodingReader(TInputFile &&aFile) : FFile(std::move(aFile)) {}

  // Points as the file stores them: colour in the source's units, non-finite
  // coordinates kept. Throws TInputError when the file is malformed or ends early.
  virtual std::size_t ReadRaw(TInputPoint *aOut, std::size_t aMax) = 0;
  virtual void RewindRaw() = 0;

  // Sets the resolution of positions stored in binary fields of these types.
  void NotePositionTypes(TScalarType aX, TScalarType aY, TScalarType aZ);

  [[noreturn]] void Fail(const std::string &aCause) const { FFile.Fail(aCause); }
  [[noreturn]] void FailTruncated(uint64_t aDeclared, uint64_t aRead) const;

  TInputFile FFile;
  TInputInfo FInfo;

private:
  struct TScan {
    float MaxColor = 0;
    bool AnyIntensity = false;
  };
  TScan ScanValues(bool aStopAboveColor, float aColorLimit, bool aNeedIntensity);

  double FColorFactor = 1.0;
  uint64_t FSkipped = 0;
};

} // namespace tlxtool
