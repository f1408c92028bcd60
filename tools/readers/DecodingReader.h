// The rules every format shares, applied once on top of each format's decoder:
// points with non-finite coordinates are skipped and counted, colours are turned
// into 0..255 channels by a scale settled before the first point is delivered,
// absent attributes are delivered as 0.
#pragma once

#include "InputFile.h"
#include "ParallelDecode.h"
#include "PointReader.h"

#include <functional>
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
  std::size_t ReadBounded(TInputPoint *aOut, std::size_t aMax, TPointBounds &aBounds) final;
  void Rewind() final;
  uint64_t SkippedCount() const final { return FSkipped; }

  // Decides HasColor, HasIntensity and the colour scale, scanning the file when
  // the values decide them. Called once, right after the decoder is built.
  void Settle(TColorEncoding aColor, TIntensityPresence aIntensity);

protected:
  explicit TDecodingReader(TInputFile &&aFile, TWorkerPool *aPool = nullptr)
      : FFile(std::move(aFile)), FPool(aPool) {}

  // Points as the file stores them: colour in the source's units, non-finite
  // coordinates kept. Throws TInputError when the file is malformed or ends early.
  virtual std::size_t ReadRaw(TInputPoint *aOut, std::size_t aMax) = 0;
  virtual void RewindRaw() = 0;

  // Decodes the points [aBegin, aEnd) of a block into aOut[aBegin..aEnd), as
  // ReadRaw would; aPart tells the pool's threads apart (0 .. Threads()-1).
  using TRangeDecoder = std::function<void(unsigned aPart, std::size_t aBegin, std::size_t aEnd)>;
  // Decodes and finishes up to aMax points, adding the kept ones to aBounds
  // when given; sets aDecoded to how many were decoded (0 at the end) and
  // returns how many were kept, moved to the front. Formats of fixed-size
  // records override it to decode a block with FinishBlock, range by range on
  // the pool, each range finished and bounded while it is still in the cache.
  virtual std::size_t ReadFinished(TInputPoint *aOut, std::size_t aMax, std::size_t &aDecoded, TPointBounds *aBounds);
  // Decodes (when aDecode is given), finishes and bounds aCount points in ranges
  // on the pool; returns how many were kept, moved to the front in their order.
  std::size_t FinishBlock(TInputPoint *aPoints, std::size_t aCount, const TRangeDecoder &aDecode,
                          TPointBounds *aBounds);

  [[noreturn]] void Fail(const std::string &aCause) const { FFile.Fail(aCause); }
  [[noreturn]] void FailTruncated(uint64_t aDeclared, uint64_t aRead) const;

  TInputFile FFile;
  TInputInfo FInfo;
  TWorkerPool *FPool; // nullptr: everything on the reading thread

private:
  struct TScan {
    float MaxColor = 0;
    bool AnyIntensity = false;
  };
  TScan ScanValues(bool aStopAboveColor, float aColorLimit, bool aNeedIntensity);
  std::size_t ReadKept(TInputPoint *aOut, std::size_t aMax, TPointBounds *aBounds);
  // Applies the shared rules to the decoded points [aBegin, aEnd), writing the
  // kept ones from aDest (<= aBegin) on; returns how many were kept.
  std::size_t FinishRange(TInputPoint *aPoints, std::size_t aBegin, std::size_t aEnd, std::size_t aDest,
                          uint64_t &aSkipped) const;

  double FColorFactor = 1.0;
  uint64_t FSkipped = 0;
};

} // namespace tlxtool
