#include "LazEntropy.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace tlxtool::laz {

// ---- TBitModel -------------------------------------------------------------

void TBitModel::Reset() {
  FCount0 = 1;
  FCount = 2;
  FProbability0 = 1u << (kLengthShift - 1);
  FUpdateCycle = FUntilUpdate = 4;
}

void TBitModel::Update() {
  // Halving the counts now and then keeps the model following the data.
  if ((FCount += FUpdateCycle) > kMaxCount) {
    FCount = (FCount + 1) >> 1;
    FCount0 = (FCount0 + 1) >> 1;
    if (FCount0 == FCount)
      ++FCount;
  }
  const uint32_t scale = 0x80000000u / FCount;
  FProbability0 = (FCount0 * scale) >> (31 - kLengthShift);
  // Adapt often at first, then every 64 symbols at most.
  FUpdateCycle = (5 * FUpdateCycle) >> 2;
  if (FUpdateCycle > 64)
    FUpdateCycle = 64;
  FUntilUpdate = FUpdateCycle;
}

// ---- TSymbolModel ----------------------------------------------------------

TSymbolModel::TSymbolModel(uint32_t aSymbols) : TSymbolModel(aSymbols, TUnset{}) { Reset(); }

TSymbolModel::TSymbolModel(uint32_t aSymbols, TUnset) : FSymbols(aSymbols) {
  if (aSymbols < 2 || aSymbols > kMaxSymbols)
    throw std::invalid_argument("symbol model of " + std::to_string(aSymbols) + " symbols");
  if (aSymbols > 16) {
    // At least two entries per symbol (up to 1,024): the likely symbols then
    // fill whole entries, and most lookups find their symbol with no search
    // step, whose unpredictable branch cost more than the larger table.
    uint32_t tableBits = 3;
    while (aSymbols > (1u << (tableBits - 1)) && tableBits < kMaxTableBits)
      ++tableBits;
    FTableSize = 1u << tableBits;
    FTableShift = kLengthShift - tableBits;
  }
  FStorage.resize(2 * std::size_t{aSymbols} + (FTableSize != 0 ? FTableSize + 2 : 0));
  FDistribution = FStorage.data();
  FCounts = FDistribution + aSymbols;
  if (FTableSize != 0)
    FTable = FCounts + aSymbols;
}

void TSymbolModel::Reset() {
  FTotal = 0;
  FUpdateCycle = FSymbols;
  std::fill(FCounts, FCounts + FSymbols, 1u);
  Update();
  FUntilUpdate = FUpdateCycle = (FSymbols + 6) >> 1;
}

void TSymbolModel::Update() {
  if ((FTotal += FUpdateCycle) > kMaxCount) {
    FTotal = 0;
    for (uint32_t k = 0; k < FSymbols; ++k) {
      FCounts[k] = (FCounts[k] + 1) >> 1;
      FTotal += FCounts[k];
    }
  }
  const uint32_t scale = 0x80000000u / FTotal;
  uint32_t sum = 0;
  uint32_t filled = 0; // table entries set so far, from 1
  for (uint32_t k = 0; k < FSymbols; ++k) {
    FDistribution[k] = (scale * sum) >> (31 - kLengthShift);
    sum += FCounts[k];
    if (FTableSize != 0) {
      const uint32_t top = FDistribution[k] >> FTableShift;
      while (filled < top)
        FTable[++filled] = k - 1;
    }
  }
  if (FTableSize != 0) {
    FTable[0] = 0;
    while (filled <= FTableSize)
      FTable[++filled] = FSymbols - 1;
  }
  FUpdateCycle = (5 * FUpdateCycle) >> 2;
  const uint32_t maxCycle = (FSymbols + 6) << 3;
  if (FUpdateCycle > maxCycle)
    FUpdateCycle = maxCycle;
  FUntilUpdate = FUpdateCycle;
}

// ---- TArithmeticDecoder ----------------------------------------------------

void TArithmeticDecoder::Init(std::span<const uint8_t> aBytes) {
  FBegin = FNext = aBytes.data();
  FEnd = aBytes.data() + aBytes.size();
  FFaulted = false;
  FLength = kMaxLength;
  FValue = 0;
  for (int i = 0; i < 4; ++i)
    FValue = (FValue << 8) | NextByte();
  // Every operation keeps the value below the length, which the bounds of the
  // symbol search rely on; only a stream no encoder wrote starts at the top.
  if (FValue >= FLength) {
    FFaulted = true;
    FValue = FLength - 1;
  }
}

uint32_t TArithmeticDecoder::ReadBits(uint32_t aBits) {
  if (aBits <= 19)
    return ReadShortBits(aBits);
  // Wider values come as their low 16 bits, then the rest.
  const uint32_t low = ReadShortBits(16);
  const uint32_t high = ReadBits(aBits - 16);
  return (high << 16) | low;
}

uint64_t TArithmeticDecoder::ReadInt64() {
  const uint64_t low = ReadInt();
  const uint64_t high = ReadInt();
  return (high << 32) | low;
}

// ---- TIntegerDecompressor --------------------------------------------------

TIntegerDecompressor::TIntegerDecompressor(uint32_t aBits, uint32_t aContexts, uint32_t aBitsHigh, uint32_t aRange)
    : FBitsHigh(aBitsHigh) {
  if (aContexts == 0 || aBitsHigh == 0 || (1u << std::min(aBitsHigh, 31u)) > TSymbolModel::kMaxSymbols || aBits > 32)
    throw std::invalid_argument("integer decompressor parameters");
  if (aRange != 0) {
    // The fewest bits that hold aRange values.
    FCorrRange = aRange;
    for (uint32_t rest = aRange; rest != 0; rest >>= 1)
      ++FCorrBits;
    if (aRange == (1u << (FCorrBits - 1)))
      --FCorrBits;
    FCorrMin = -static_cast<int32_t>(FCorrRange / 2);
    FCorrMax = static_cast<int32_t>(static_cast<int64_t>(FCorrMin) + FCorrRange - 1);
  } else if (aBits != 0 && aBits < 32) {
    FCorrBits = aBits;
    FCorrRange = 1u << aBits;
    FCorrMin = -static_cast<int32_t>(FCorrRange / 2);
    FCorrMax = FCorrMin + static_cast<int32_t>(FCorrRange) - 1;
  } else {
    FCorrBits = 32;
    FCorrRange = 0; // the whole of 32 bits: the wrap is the machine's
    FCorrMin = INT32_MIN;
    FCorrMax = INT32_MAX;
  }
  FBucketModels.reserve(aContexts);
  for (uint32_t i = 0; i < aContexts; ++i)
    FBucketModels.push_back({TSymbolModel(FCorrBits + 1, TSymbolModel::TUnset{}), kNeverSet});
  FCorrectorModels.reserve(FCorrBits);
  for (uint32_t bucket = 1; bucket <= FCorrBits; ++bucket)
    FCorrectorModels.push_back(
        {TSymbolModel(1u << (bucket <= FBitsHigh ? bucket : FBitsHigh), TSymbolModel::TUnset{}), kNeverSet});
}

void TIntegerDecompressor::Reset() {
  // Every model is now behind; each is put back when first used. Before the
  // epoch would reach kNeverSet (after 2^32 - 1 chunks) it starts again from 0.
  if (++FEpoch == kNeverSet) {
    FEpoch = 0;
    for (TEpochModel &model : FBucketModels)
      model.Epoch = kNeverSet;
    for (TEpochModel &model : FCorrectorModels)
      model.Epoch = kNeverSet;
    FZeroOrOneEpoch = kNeverSet;
  }
  FK = 0;
}

} // namespace tlxtool::laz
