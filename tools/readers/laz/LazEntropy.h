// The entropy coding of LAZ: a 32-bit arithmetic decoder working on a byte span,
// its adaptive bit and symbol models, and the integer decompressor that codes a
// value as a corrector to a prediction (bucket k of the corrector, then its k
// bits). The decoder does no I/O: a chunk's bytes are handed to it whole.
//
// Bad input never makes it read outside its span, loop without consuming
// input, or return a symbol outside its model: past the end it reads zeros and
// raises Faulted(), which the caller turns into an error naming the chunk.
#pragma once

#include <algorithm>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tlxtool::laz {

// Adaptive probability of a binary event; the scale is 2^13.
class TBitModel {
public:
  static constexpr uint32_t kLengthShift = 13;
  static constexpr uint32_t kMaxCount = 1u << kLengthShift;

  TBitModel() { Reset(); }
  void Reset();

  // Probability of a 0, out of 2^kLengthShift.
  uint32_t Probability0() const { return FProbability0; }
  // Counts the symbol coded, and adapts the probability every few symbols.
  void Observe(uint32_t aBit) {
    if (aBit == 0)
      ++FCount0;
    if (--FUntilUpdate == 0)
      Update();
  }

private:
  void Update();

  uint32_t FCount0 = 0, FCount = 0, FProbability0 = 0, FUntilUpdate = 0, FUpdateCycle = 0;
};

// Adaptive distribution over aSymbols symbols (2 to 2048); the scale is 2^15.
// Models of more than 16 symbols keep a lookup table that narrows the search.
// The bound keeps each symbol's share of the 2^15 scale non-zero and every
// table index the decoder computes inside the table (LAZ models have at most
// 516 symbols).
class TSymbolModel {
public:
  static constexpr uint32_t kLengthShift = 15;
  static constexpr uint32_t kMaxCount = 1u << kLengthShift;
  static constexpr uint32_t kMaxSymbols = 1u << 11;
  static constexpr uint32_t kMaxTableBits = 10;

  // Throws std::invalid_argument outside 2..kMaxSymbols.
  explicit TSymbolModel(uint32_t aSymbols);
  // Leaves the model unset: for owners that Reset it before its first use.
  struct TUnset {};
  TSymbolModel(uint32_t aSymbols, TUnset);
  // Moving keeps the storage, and with it the views into it.
  TSymbolModel(TSymbolModel &&) noexcept = default;
  TSymbolModel &operator=(TSymbolModel &&) = delete;
  TSymbolModel(const TSymbolModel &) = delete;
  TSymbolModel &operator=(const TSymbolModel &) = delete;
  void Reset();

  uint32_t Symbols() const { return FSymbols; }
  // Cumulative frequency below aSymbol, out of 2^kLengthShift.
  uint32_t Lower(uint32_t aSymbol) const { return FDistribution[aSymbol]; }

  void Observe(uint32_t aSymbol) {
    ++FCounts[aSymbol];
    if (--FUntilUpdate == 0)
      Update();
  }

private:
  friend class TArithmeticDecoder;
  void Update();

  uint32_t FSymbols;
  uint32_t FTableSize = 0, FTableShift = 0; // no table: 0
  uint32_t FTotal = 0, FUpdateCycle = 0, FUntilUpdate = 0;
  // Distribution, counts and table side by side in one allocation.
  std::vector<uint32_t> FStorage;
  uint32_t *FDistribution = nullptr, *FCounts = nullptr;
  // Range of symbols whose lower bound can hold a scaled value whose top bits
  // are i: [FTable[i], FTable[i + 1] + 1).
  uint32_t *FTable = nullptr;
};

class TArithmeticDecoder {
public:
  static constexpr uint32_t kMinLength = 0x01000000u;
  static constexpr uint32_t kMaxLength = 0xFFFFFFFFu;

  // Starts decoding aBytes (reads the first four). The span must outlive the
  // decoding. Fewer than four bytes fault at once: a layer stored with no
  // bytes is one its item does not decode, not one to start a decoder on.
  void Init(std::span<const uint8_t> aBytes);

  uint32_t DecodeBit(TBitModel &aModel);
  uint32_t DecodeSymbol(TSymbolModel &aModel);

  // Raw bits, each value equally likely.
  uint32_t ReadBits(uint32_t aBits); // 1 to 32
  uint32_t ReadBit() { return ReadBits(1); }
  uint8_t ReadByte() { return static_cast<uint8_t>(ReadBits(8)); }
  uint16_t ReadShort() { return static_cast<uint16_t>(ReadBits(16)); }
  uint32_t ReadInt() { return ReadBits(32); }
  uint64_t ReadInt64();

  // True once the decoder has needed a byte past its span, or met a value no
  // encoder produces: what it decodes from then on is not data.
  bool Faulted() const { return FFaulted; }
  // Bytes of the span read so far (including the four-byte look-ahead): where
  // the next stream starts when the streams are stored back to back.
  std::size_t Consumed() const { return static_cast<std::size_t>(FNext - FBegin); }

private:
  uint32_t NextByte() {
    if (FNext < FEnd)
      return *FNext++;
    FFaulted = true;
    return 0;
  }
  void Renormalize() {
    do {
      FValue = (FValue << 8) | NextByte();
    } while ((FLength <<= 8) < kMinLength);
  }
  uint32_t ReadShortBits(uint32_t aBits); // 1 to 19: one division

  const uint8_t *FBegin = nullptr, *FNext = nullptr, *FEnd = nullptr;
  uint32_t FValue = 0, FLength = kMaxLength;
  bool FFaulted = false;
};

// Integers coded as corrector = value - prediction, wrapped into the value
// range of aBits bits (or of aRange values). The corrector's bucket k (its
// magnitude in bits) is coded with a model per context; the corrector within
// the bucket with a model per bucket, whose highest aBitsHigh bits are modelled
// and the rest raw.
class TIntegerDecompressor {
public:
  explicit TIntegerDecompressor(uint32_t aBits = 16, uint32_t aContexts = 1, uint32_t aBitsHigh = 8,
                                uint32_t aRange = 0);
  // Back to the initial models (each chunk starts so). A model is put back
  // when it is next used: a chunk of few points pays only for the models it uses.
  void Reset();

  int32_t Decompress(TArithmeticDecoder &aDecoder, int32_t aPrediction, uint32_t aContext = 0);
  // The bucket of the last corrector decoded: other fields use it as context.
  uint32_t K() const { return FK; }
  uint32_t Contexts() const { return static_cast<uint32_t>(FBucketModels.size()); }

  // The coding parameters, for encoders built on the same models.
  uint32_t CorrectorBits() const { return FCorrBits; }
  uint32_t BitsHigh() const { return FBitsHigh; }
  int32_t CorrectorMin() const { return FCorrMin; }
  int32_t CorrectorMax() const { return FCorrMax; }
  uint32_t CorrectorRange() const { return FCorrRange; }
  TSymbolModel &BucketModel(uint32_t aContext) { return Fresh(FBucketModels[aContext]); }
  TBitModel &ZeroOrOneModel() {
    if (FZeroOrOneEpoch != FEpoch) {
      FZeroOrOne.Reset();
      FZeroOrOneEpoch = FEpoch;
    }
    return FZeroOrOne;
  }
  TSymbolModel &CorrectorModel(uint32_t aBucket) { return Fresh(FCorrectorModels[aBucket - 1]); }

private:
  // A model with the epoch of the chunk it was last put back for; made unset,
  // behind every epoch until its first use.
  struct TEpochModel {
    TSymbolModel Model;
    uint32_t Epoch;
  };
  static constexpr uint32_t kNeverSet = ~0u;
  TSymbolModel &Fresh(TEpochModel &aModel) {
    if (aModel.Epoch != FEpoch) {
      aModel.Model.Reset();
      aModel.Epoch = FEpoch;
    }
    return aModel.Model;
  }
  int32_t ReadCorrector(TArithmeticDecoder &aDecoder, TSymbolModel &aBucketModel);

  uint32_t FCorrBits = 0, FCorrRange = 0, FBitsHigh = 0;
  int32_t FCorrMin = 0, FCorrMax = 0;
  uint32_t FK = 0;
  uint32_t FEpoch = 0;
  std::vector<TEpochModel> FBucketModels; // one per context, FCorrBits + 1 symbols
  TBitModel FZeroOrOne;                   // bucket 0 holds the correctors 0 and 1
  uint32_t FZeroOrOneEpoch = 0;
  std::vector<TEpochModel> FCorrectorModels; // buckets 1..FCorrBits
};

// ---- the decoding hot path, inline ----------------------------------------

inline uint32_t TArithmeticDecoder::DecodeBit(TBitModel &aModel) {
  const uint32_t split = aModel.Probability0() * (FLength >> TBitModel::kLengthShift);
  const uint32_t bit = FValue >= split ? 1 : 0;
  if (bit == 0) {
    FLength = split;
  } else {
    FValue -= split;
    FLength -= split;
  }
  if (FLength < kMinLength)
    Renormalize();
  aModel.Observe(bit);
  return bit;
}

inline uint32_t TArithmeticDecoder::DecodeSymbol(TSymbolModel &aModel) {
  const uint32_t *const lower = aModel.FDistribution;
  const uint32_t last = aModel.FSymbols - 1;
  const uint32_t value = FValue;
  const uint32_t unit = FLength >> TSymbolModel::kLengthShift;
  uint32_t low = 0, high = FLength, symbol = 0;
  if (aModel.FTableShift != 0) {
    // The table narrows the bisection to the symbols whose range can hold the value.
    const uint32_t scaled = value / unit;
    // A value near the end of the range divides to a little beyond the last
    // entry's start (and a damaged stream to anything): those all belong to
    // the last entry, whose symbols the search below still tells apart.
    const uint32_t index = std::min(scaled >> aModel.FTableShift, aModel.FTableSize);
    symbol = aModel.FTable[index];
    uint32_t end = aModel.FTable[index + 1] + 1;
    // Branch-free steps: which way the value goes is unpredictable.
    while (end > symbol + 1) {
      const uint32_t middle = (symbol + end) >> 1;
      const bool above = lower[middle] > scaled;
      end = above ? middle : end;
      symbol = above ? symbol : middle;
    }
    low = lower[symbol] * unit;
    if (symbol != last)
      high = lower[symbol + 1] * unit;
  } else {
    uint32_t end = last + 1;
    uint32_t middle = end >> 1;
    do {
      const uint32_t bound = lower[middle] * unit;
      const bool above = bound > value;
      end = above ? middle : end;
      high = above ? bound : high;
      symbol = above ? symbol : middle;
      low = above ? low : bound;
    } while ((middle = (symbol + end) >> 1) != symbol);
  }
  FValue = value - low;
  FLength = high - low;
  if (FLength < kMinLength)
    Renormalize();
  aModel.Observe(symbol);
  return symbol;
}

inline uint32_t TArithmeticDecoder::ReadShortBits(uint32_t aBits) {
  FLength >>= aBits;
  const uint32_t value = FValue / FLength;
  FValue -= FLength * value;
  if (FLength < kMinLength)
    Renormalize();
  // Within the bits asked for whenever the stream is an encoder's: beyond
  // them, the value is the top of a range that the length's rounding left over.
  if ((value >> aBits) != 0)
    FFaulted = true;
  return value & ((1u << aBits) - 1);
}

inline int32_t TIntegerDecompressor::Decompress(TArithmeticDecoder &aDecoder, int32_t aPrediction, uint32_t aContext) {
  int64_t value = static_cast<int64_t>(aPrediction) + ReadCorrector(aDecoder, BucketModel(aContext));
  if (value < 0)
    value += FCorrRange;
  else if (value >= static_cast<int64_t>(FCorrRange) && FCorrRange != 0)
    value -= FCorrRange;
  return static_cast<int32_t>(value); // 32-bit values wrap
}

inline int32_t TIntegerDecompressor::ReadCorrector(TArithmeticDecoder &aDecoder, TSymbolModel &aBucketModel) {
  FK = aDecoder.DecodeSymbol(aBucketModel);
  if (FK == 0)
    return static_cast<int32_t>(aDecoder.DecodeBit(ZeroOrOneModel()));
  if (FK >= 32)
    return FCorrMin;
  int64_t corrector;
  if (FK <= FBitsHigh) {
    corrector = aDecoder.DecodeSymbol(CorrectorModel(FK));
  } else {
    const uint32_t rawBits = FK - FBitsHigh;
    const uint32_t high = aDecoder.DecodeSymbol(CorrectorModel(FK));
    corrector = (static_cast<int64_t>(high) << rawBits) | aDecoder.ReadBits(rawBits);
  }
  // Bucket k holds the magnitudes 2^(k-1)+1 .. 2^k, positive in its upper half.
  if (corrector >= (int64_t{1} << (FK - 1)))
    corrector += 1;
  else
    corrector -= (int64_t{1} << FK) - 1;
  return static_cast<int32_t>(corrector);
}

// Byte arithmetic that wraps into 0..255, and clamps into it.
constexpr uint8_t FoldByte(int32_t aValue) { return static_cast<uint8_t>(aValue); }
constexpr uint8_t ClampByte(int32_t aValue) {
  return static_cast<uint8_t>(aValue <= 0 ? 0 : (aValue >= 255 ? 255 : aValue));
}

} // namespace tlxtool::laz
