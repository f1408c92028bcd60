// The rules every format shares, applied once on top of each format's decoder:
// points with non-finite coordinates are skipped and counted, colours are turned
// into 0..255 channels by a scale settled before the first point is delivered,
// absent attributes are delivered as 0.
#pragma once

#include "InputFile.h"
#include "ParallelDecode.h"
#include "PointReader.h"
#include "Scalars.h"

#include <algorithm>
#include <functional>
#include <optional>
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

// The points of a pass that lie beyond a declared box.
struct TBoxExcess {
  uint64_t Count = 0;
  double Farthest = 0; // the greatest distance beyond the box on any axis

  void Add(const TBoxExcess &aOther) {
    Count += aOther.Count;
    Farthest = std::max(Farthest, aOther.Farthest);
  }
};

// A box a file declares its points to lie in, and how far beyond it a point
// may lie before it counts (the rounding of the file's own steps).
struct TDeclaredBox {
  double Low[3] = {}, High[3] = {};
  double Slack[3] = {};

  bool Holds(const TPointBounds &aBounds) const;
  // The points of aPoints[0, aCount) beyond the box by more than its slack.
  TBoxExcess Excess(const TInputPoint *aPoints, std::size_t aCount) const;
};

class TDecodingReader : public TPointReader {
public:
  const TInputInfo &Info() const final { return FInfo; }
  std::size_t Read(TInputPoint *aOut, std::size_t aMax) final;
  std::size_t ReadBounded(TInputPoint *aOut, std::size_t aMax, TPointBounds &aBounds) final;
  void Rewind() final;
  uint64_t SkippedCount() const final { return FSkipped; }
  uint64_t BytesDone() const override { return std::min(FFile.Tell(), FFile.Size()); }
  uint64_t BytesTotal() const final { return FFile.Size(); }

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

  // Sets the resolution of positions stored in binary fields of these types.
  void NotePositionTypes(TScalarType aX, TScalarType aY, TScalarType aZ);

  // Formats of fixed-size records decode blocks of them on the pool, range by
  // range, and each range is finished, bounded or scanned by the same thread
  // while it is still in its cache. A block decodes exactly what ReadRaw would.
  //
  // Decodes the points [aBegin, aEnd) of the block into aOut[aBegin..aEnd);
  // aPart tells the pool's threads apart (0 .. Threads()-1).
  using TRangeDecoder = std::function<void(unsigned aPart, std::size_t aBegin, std::size_t aEnd)>;
  // How many points the next block holds, at most aMax; 0: read them through
  // ReadRaw instead (no pool, few points, or a format without blocks).
  virtual std::size_t NextBlock(std::size_t aMax) const;
  // The decoder of the next block, its points written from aOut on.
  virtual TRangeDecoder BlockDecoder(TInputPoint *aOut);
  // Moves on behind the block of aCount points just decoded.
  virtual void EndBlock(std::size_t aCount);

  // The box the file declares: bounded passes count the points beyond it.
  void DeclareBox(const TDeclaredBox &aBox);
  // Called once, after the first bounded pass that delivered every point (the
  // tool's first pass): aTrue is the box of its aTrue.Count points, aOutside
  // those of them beyond the declared box (none without one). May add
  // warnings: a bounded pass delivers what any other pass does.
  virtual void CheckFirstPass(const TPointBounds &aTrue, const TBoxExcess &aOutside);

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
  // Decodes up to aMax points, a block on the pool or through ReadRaw, and
  // hands them to aVisit(part, begin, end) in ranges of at most kVisitStep, on
  // the thread that decoded them. Returns how many were decoded; 0 at the end.
  using TRangeVisitor = std::function<void(unsigned aPart, std::size_t aBegin, std::size_t aEnd)>;
  std::size_t DecodeVisiting(TInputPoint *aOut, std::size_t aMax, unsigned &aParts, const TRangeVisitor &aVisit);
  // Decodes and finishes up to aMax points, adding the kept ones to aBounds
  // when given; sets aDecoded to how many were decoded (0 at the end) and
  // returns how many were kept, moved to the front in their order.
  std::size_t ReadFinished(TInputPoint *aOut, std::size_t aMax, std::size_t &aDecoded, TPointBounds *aBounds);
  // Applies the shared rules to the decoded points [aBegin, aEnd), writing the
  // kept ones from aDest (<= aBegin) on; returns how many were kept.
  std::size_t FinishRange(TInputPoint *aPoints, std::size_t aBegin, std::size_t aEnd, std::size_t aDest,
                          uint64_t &aSkipped) const;

  // Ends a pass: the first bounded one is checked.
  void EndPass();

  double FColorFactor = 1.0;
  uint64_t FSkipped = 0;
  std::optional<TDeclaredBox> FDeclaredBox;
  bool FFirstPassChecked = false;
  // Of the pass so far: whether every read was bounded, its box and its points beyond the declared box.
  bool FPassBounded = true;
  TPointBounds FPassBounds;
  TBoxExcess FPassOutside;
};

} // namespace tlxtool
