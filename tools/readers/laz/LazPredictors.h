// Predictors that the pointwise items (compressor 2) and the layered items
// (compressor 3) share: the running median of coordinate differences, symbol
// models made on first use, the GPS time sequences and the colour coder.
#pragma once

#include "LazEntropy.h"
#include "Scalars.h"

#include <array>
#include <bit>
#include <cstring>
#include <memory>

namespace tlxtool::laz {

template <typename T>
void StoreLE(uint8_t *aBytes, T aValue) {
  if constexpr (std::endian::native == std::endian::big)
    aValue = ByteSwapped(aValue);
  std::memcpy(aBytes, &aValue, sizeof(T));
}

// The median of the last five values, kept as a sorted window that a new
// value enters from the side it lies on.
class TStreamingMedian5 {
public:
  void Reset() {
    FValues = {};
    FHigh = true;
  }
  int32_t Get() const { return FValues[2]; }
  void Add(int32_t aValue);

private:
  std::array<int32_t, 5> FValues{};
  bool FHigh = true;
};

// N symbol models picked by a context, made when first needed (most files use
// few of them). Forget() starts a chunk: a model in use again starts afresh.
template <std::size_t N>
class TLazyModels {
public:
  explicit TLazyModels(uint32_t aSymbols) : FSymbols(aSymbols) {}
  TSymbolModel &operator[](std::size_t aIndex) {
    if (!FInUse[aIndex]) {
      if (FModels[aIndex] == nullptr)
        FModels[aIndex] = std::make_unique<TSymbolModel>(FSymbols);
      else
        FModels[aIndex]->Reset();
      FInUse[aIndex] = true;
    }
    return *FModels[aIndex];
  }
  void Forget() { FInUse.fill(false); }

private:
  uint32_t FSymbols;
  std::array<std::unique_ptr<TSymbolModel>, N> FModels{};
  std::array<bool, N> FInUse{};
};

// Where the two versions of the GPS time coder put their codes. Version 2 has
// codes for an unchanged time; version 3 says so with the point's change flags.
struct TGpsTimeCodes {
  uint32_t ZeroStepSymbols; // model used while the sequence's step is 0
  uint32_t ZeroStepJump;    // its code of a jump; the one below codes a step
  uint32_t MultiSymbols;    // model used otherwise
  uint32_t MultiJump;       // its code of a jump
};
inline constexpr TGpsTimeCodes kGpsTimeCodesVersion2{6, 2, 516, 512};
inline constexpr TGpsTimeCodes kGpsTimeCodesVersion3{5, 1, 515, 511};

// GPS times as up to four interleaved sequences (several scanners or flight
// lines), each predicted by its last time and its last step: a point codes a
// multiple of that step, a step of its own, a jump, or a switch of sequence.
class TGpsTimePredictor {
public:
  explicit TGpsTimePredictor(const TGpsTimeCodes &aCodes);
  // The chunk's first time; the other sequences start at 0.
  void Start(uint64_t aTime);
  // The next time (the double's bits).
  uint64_t Decode(TArithmeticDecoder &aDecoder);

private:
  static constexpr uint32_t kMulti = 500;
  static constexpr int32_t kMultiMinus = -10;
  static constexpr uint32_t kMultiCodes = kMulti - kMultiMinus + 1; // codes below are multiples

  bool DecodeStep(TArithmeticDecoder &aDecoder);
  int32_t DecodeMultipleStep(TArithmeticDecoder &aDecoder, uint32_t aMulti);
  void Jump(TArithmeticDecoder &aDecoder);
  void Advance(int32_t aStep) { FTime[FLast] += static_cast<uint64_t>(int64_t{aStep}); }

  TGpsTimeCodes FCodes;
  uint32_t FLast = 0, FNext = 0;
  std::array<uint64_t, 4> FTime{};
  std::array<int32_t, 4> FStep{};
  std::array<int32_t, 4> FExtremeCount{};
  TSymbolModel FMulti, FZeroStep;
  TIntegerDecompressor FCoder{32, 9};
};

// Colour: which bytes changed, then each changed byte as a difference to the
// last, green and blue predicted from red's change.
struct TRgbModels {
  TSymbolModel Used{128};
  std::array<TSymbolModel, 6> Diff = {TSymbolModel(256), TSymbolModel(256), TSymbolModel(256),
                                      TSymbolModel(256), TSymbolModel(256), TSymbolModel(256)};
  void Reset();
};

std::array<uint16_t, 3> DecodeRgb(TArithmeticDecoder &aDecoder, TRgbModels &aModels,
                                  const std::array<uint16_t, 3> &aLast);

} // namespace tlxtool::laz
