#include "LazPredictors.h"

#include <string>

namespace tlxtool::laz {

void TStreamingMedian5::Add(int32_t aValue) {
  auto &v = FValues;
  if (FHigh) {
    if (aValue < v[2]) {
      v[4] = v[3];
      v[3] = v[2];
      if (aValue < v[0]) {
        v[2] = v[1];
        v[1] = v[0];
        v[0] = aValue;
      } else if (aValue < v[1]) {
        v[2] = v[1];
        v[1] = aValue;
      } else {
        v[2] = aValue;
      }
    } else {
      if (aValue < v[3]) {
        v[4] = v[3];
        v[3] = aValue;
      } else {
        v[4] = aValue;
      }
      FHigh = false;
    }
  } else {
    if (v[2] < aValue) {
      v[0] = v[1];
      v[1] = v[2];
      if (v[4] < aValue) {
        v[2] = v[3];
        v[3] = v[4];
        v[4] = aValue;
      } else if (v[3] < aValue) {
        v[2] = v[3];
        v[3] = aValue;
      } else {
        v[2] = aValue;
      }
    } else {
      if (v[1] < aValue) {
        v[0] = v[1];
        v[1] = aValue;
      } else {
        v[0] = aValue;
      }
      FHigh = true;
    }
  }
}

TGpsTimePredictor::TGpsTimePredictor(const TGpsTimeCodes &aCodes)
    : FCodes(aCodes), FMulti(aCodes.MultiSymbols), FZeroStep(aCodes.ZeroStepSymbols) {}

void TGpsTimePredictor::Start(uint64_t aTime) {
  FLast = FNext = 0;
  FStep.fill(0);
  FExtremeCount.fill(0);
  FTime = {aTime, 0, 0, 0};
  FMulti.Reset();
  FZeroStep.Reset();
  FCoder.Reset();
}

uint64_t TGpsTimePredictor::Decode(TArithmeticDecoder &aDecoder) {
  // A switch of sequence leads to decoding the time again from the other
  // sequence; the bound stops a damaged stream from switching for ever (an
  // encoder switches once at most, to where the time fits).
  for (int switches = 0; switches < 8 && DecodeStep(aDecoder); ++switches) {
  }
  return FTime[FLast];
}

// True when the point switched to another sequence and must be decoded again.
bool TGpsTimePredictor::DecodeStep(TArithmeticDecoder &aDecoder) {
  if (FStep[FLast] == 0) {
    const uint32_t code = aDecoder.DecodeSymbol(FZeroStep);
    if (code + 1 == FCodes.ZeroStepJump) {
      FStep[FLast] = FCoder.Decompress(aDecoder, 0, 0);
      Advance(FStep[FLast]);
      FExtremeCount[FLast] = 0;
    } else if (code == FCodes.ZeroStepJump) {
      Jump(aDecoder);
    } else if (code > FCodes.ZeroStepJump) {
      FLast = (FLast + code - FCodes.ZeroStepJump) & 3;
      return true;
    }
    return false; // below those: the time is unchanged
  }
  const uint32_t code = aDecoder.DecodeSymbol(FMulti);
  if (code == 1) {
    Advance(FCoder.Decompress(aDecoder, FStep[FLast], 1));
    FExtremeCount[FLast] = 0;
  } else if (code < kMultiCodes) {
    Advance(DecodeMultipleStep(aDecoder, code));
  } else if (code == FCodes.MultiJump) {
    Jump(aDecoder);
  } else if (code > FCodes.MultiJump) {
    FLast = (FLast + code - FCodes.MultiJump) & 3;
    return true;
  }
  return false; // between the multiples and the jump: the time is unchanged
}

// A step predicted as a multiple (or, above kMulti, a negative multiple) of
// the last; extreme ones become the new step after a few in a row.
int32_t TGpsTimePredictor::DecodeMultipleStep(TArithmeticDecoder &aDecoder, uint32_t aMulti) {
  const int32_t step = FStep[FLast];
  // 32-bit products wrap, as the encoder's do.
  const auto times = [step](int32_t aFactor) {
    return static_cast<int32_t>(static_cast<uint32_t>(aFactor) * static_cast<uint32_t>(step));
  };
  int32_t diff;
  bool extreme = false;
  if (aMulti == 0) {
    diff = FCoder.Decompress(aDecoder, 0, 7);
    extreme = true;
  } else if (aMulti < kMulti) {
    diff = FCoder.Decompress(aDecoder, times(static_cast<int32_t>(aMulti)), aMulti < 10 ? 2 : 3);
  } else if (aMulti == kMulti) {
    diff = FCoder.Decompress(aDecoder, times(static_cast<int32_t>(kMulti)), 4);
    extreme = true;
  } else {
    const int32_t negative = static_cast<int32_t>(kMulti) - static_cast<int32_t>(aMulti);
    if (negative > kMultiMinus) {
      diff = FCoder.Decompress(aDecoder, times(negative), 5);
    } else {
      diff = FCoder.Decompress(aDecoder, times(kMultiMinus), 6);
      extreme = true;
    }
  }
  if (extreme && ++FExtremeCount[FLast] > 3) {
    FStep[FLast] = diff;
    FExtremeCount[FLast] = 0;
  }
  return diff;
}

// A time too far from the last for 32 bits: its upper half predicted by the
// last one's, its lower half raw; it starts a new sequence.
void TGpsTimePredictor::Jump(TArithmeticDecoder &aDecoder) {
  FNext = (FNext + 1) & 3;
  const int32_t upper = FCoder.Decompress(aDecoder, static_cast<int32_t>(FTime[FLast] >> 32), 8);
  FTime[FNext] = (static_cast<uint64_t>(static_cast<uint32_t>(upper)) << 32) | aDecoder.ReadInt();
  FLast = FNext;
  FStep[FLast] = 0;
  FExtremeCount[FLast] = 0;
}

void TRgbModels::Reset() {
  Used.Reset();
  for (TSymbolModel &model : Diff)
    model.Reset();
}

namespace {

int32_t Low(uint16_t aValue) { return aValue & 0xFF; }
int32_t High(uint16_t aValue) { return aValue >> 8; }

// Byte aIndex of the colour: when its bit of aUsed is set, a difference to
// aPrediction, else aUnchanged as it was.
uint32_t DecodeColourByte(TArithmeticDecoder &aDecoder, TRgbModels &aModels, uint32_t aUsed, int aIndex,
                          int32_t aUnchanged, uint8_t aPrediction) {
  if ((aUsed & (1u << aIndex)) == 0)
    return static_cast<uint32_t>(aUnchanged);
  return FoldByte(static_cast<int32_t>(aDecoder.DecodeSymbol(aModels.Diff[aIndex])) + aPrediction);
}
uint32_t DecodeColourByte(TArithmeticDecoder &aDecoder, TRgbModels &aModels, uint32_t aUsed, int aIndex,
                          int32_t aUnchanged) {
  return DecodeColourByte(aDecoder, aModels, aUsed, aIndex, aUnchanged, static_cast<uint8_t>(aUnchanged));
}

} // namespace

std::array<uint16_t, 3> DecodeRgb(TArithmeticDecoder &aDecoder, TRgbModels &aModels,
                                  const std::array<uint16_t, 3> &aLast) {
  const uint32_t used = aDecoder.DecodeSymbol(aModels.Used);
  std::array<uint16_t, 3> rgb{};
  rgb[0] = static_cast<uint16_t>(DecodeColourByte(aDecoder, aModels, used, 0, Low(aLast[0])) |
                                 (DecodeColourByte(aDecoder, aModels, used, 1, High(aLast[0])) << 8));
  if ((used & (1 << 6)) == 0) {
    rgb[1] = rgb[2] = rgb[0]; // grey
    return rgb;
  }
  int32_t diff = Low(rgb[0]) - Low(aLast[0]);
  const uint32_t greenLow =
      DecodeColourByte(aDecoder, aModels, used, 2, Low(aLast[1]), ClampByte(diff + Low(aLast[1])));
  diff = (diff + (static_cast<int32_t>(greenLow) - Low(aLast[1]))) / 2;
  const uint32_t blueLow = DecodeColourByte(aDecoder, aModels, used, 4, Low(aLast[2]), ClampByte(diff + Low(aLast[2])));
  diff = High(rgb[0]) - High(aLast[0]);
  const uint32_t greenHigh =
      DecodeColourByte(aDecoder, aModels, used, 3, High(aLast[1]), ClampByte(diff + High(aLast[1])));
  diff = (diff + (static_cast<int32_t>(greenHigh) - High(aLast[1]))) / 2;
  const uint32_t blueHigh =
      DecodeColourByte(aDecoder, aModels, used, 5, High(aLast[2]), ClampByte(diff + High(aLast[2])));
  rgb[1] = static_cast<uint16_t>(greenLow | (greenHigh << 8));
  rgb[2] = static_cast<uint16_t>(blueLow | (blueHigh << 8));
  return rgb;
}

} // namespace tlxtool::laz
