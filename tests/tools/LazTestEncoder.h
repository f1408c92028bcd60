// An arithmetic encoder and integer compressor of the tests' own, the mirror of
// the reader's decoder on the same models: streams written here must decode to
// what was written. Used to check the decoder and to build LAZ fixtures.
#pragma once

#include "laz/LazEntropy.h"

#include <cstdint>
#include <vector>

namespace laztest {

using tlxtool::laz::TArithmeticDecoder;
using tlxtool::laz::TBitModel;
using tlxtool::laz::TIntegerDecompressor;
using tlxtool::laz::TSymbolModel;

class TArithmeticEncoder {
public:
  void EncodeBit(TBitModel &aModel, uint32_t aBit) {
    const uint32_t split = aModel.Probability0() * (FLength >> TBitModel::kLengthShift);
    if (aBit == 0) {
      FLength = split;
    } else {
      Add(split);
      FLength -= split;
    }
    Renormalize();
    aModel.Observe(aBit);
  }

  void EncodeSymbol(TSymbolModel &aModel, uint32_t aSymbol) {
    const uint32_t unit = FLength >> TSymbolModel::kLengthShift;
    const uint32_t low = aModel.Lower(aSymbol) * unit;
    if (aSymbol == aModel.Symbols() - 1)
      FLength -= low; // the last symbol takes the rounding slack
    else
      FLength = aModel.Lower(aSymbol + 1) * unit - low;
    Add(low);
    Renormalize();
    aModel.Observe(aSymbol);
  }

  void WriteBits(uint32_t aBits, uint32_t aValue) {
    if (aBits > 19) {
      WriteShortBits(16, aValue & 0xFFFF);
      WriteBits(aBits - 16, aValue >> 16);
      return;
    }
    WriteShortBits(aBits, aValue);
  }
  void WriteInt64(uint64_t aValue) {
    WriteBits(32, static_cast<uint32_t>(aValue));
    WriteBits(32, static_cast<uint32_t>(aValue >> 32));
  }

  // Ends the stream: a value in the middle of the interval, in the four bytes
  // the decoder still has to read.
  std::vector<uint8_t> Finish() {
    Add(FLength >> 1);
    for (int i = 0; i < 4; ++i) {
      FOut.push_back(static_cast<uint8_t>(FBase >> 24));
      FBase <<= 8;
    }
    return FOut;
  }

private:
  void WriteShortBits(uint32_t aBits, uint32_t aValue) {
    FLength >>= aBits;
    Add(aValue * FLength);
    Renormalize();
  }
  void Add(uint32_t aAmount) {
    const uint32_t before = FBase;
    FBase += aAmount;
    if (FBase < before) { // the carry runs into the bytes already written
      std::size_t i = FOut.size();
      while (FOut[--i] == 0xFF)
        FOut[i] = 0;
      ++FOut[i];
    }
  }
  void Renormalize() {
    while (FLength < TArithmeticDecoder::kMinLength) {
      FOut.push_back(static_cast<uint8_t>(FBase >> 24));
      FBase <<= 8;
      FLength <<= 8;
    }
  }

  std::vector<uint8_t> FOut;
  uint32_t FBase = 0;
  uint32_t FLength = TArithmeticDecoder::kMaxLength;
};

// Codes aValue against aPrediction with the models of aModels (a decompressor
// used as the encoder's model set, built with the decoder's parameters).
// Returns the corrector's bucket, which other fields take as context.
inline uint32_t CompressInteger(TArithmeticEncoder &aEncoder, TIntegerDecompressor &aModels, int32_t aPrediction,
                                int32_t aValue, uint32_t aContext = 0) {
  int64_t corrector;
  if (aModels.CorrectorRange() == 0) {
    corrector = static_cast<int32_t>(static_cast<uint32_t>(aValue) - static_cast<uint32_t>(aPrediction));
  } else {
    corrector = static_cast<int64_t>(aValue) - aPrediction;
    if (corrector < aModels.CorrectorMin())
      corrector += aModels.CorrectorRange();
    else if (corrector > aModels.CorrectorMax())
      corrector -= aModels.CorrectorRange();
  }
  const uint64_t magnitude = corrector <= 0 ? static_cast<uint64_t>(-corrector) : static_cast<uint64_t>(corrector - 1);
  uint32_t bucket = 0;
  for (uint64_t rest = magnitude; rest != 0; rest >>= 1)
    ++bucket;
  aEncoder.EncodeSymbol(aModels.BucketModel(aContext), bucket);
  if (bucket == 0) {
    aEncoder.EncodeBit(aModels.ZeroOrOneModel(), static_cast<uint32_t>(corrector));
    return bucket;
  }
  if (bucket >= 32)
    return bucket; // the corrector is the minimum itself
  const uint64_t inBucket = static_cast<uint64_t>(corrector < 0 ? corrector + ((int64_t{1} << bucket) - 1) : corrector - 1);
  if (bucket <= aModels.BitsHigh()) {
    aEncoder.EncodeSymbol(aModels.CorrectorModel(bucket), static_cast<uint32_t>(inBucket));
  } else {
    const uint32_t rawBits = bucket - aModels.BitsHigh();
    aEncoder.EncodeSymbol(aModels.CorrectorModel(bucket), static_cast<uint32_t>(inBucket >> rawBits));
    aEncoder.WriteBits(rawBits, static_cast<uint32_t>(inBucket & ((uint64_t{1} << rawBits) - 1)));
  }
  return bucket;
}

} // namespace laztest
