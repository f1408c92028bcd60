// Version 2 of the pointwise items of LAS 1.0-1.3 records: the core point
// (POINT10), GPS time (GPSTIME11), colour (RGB12) and extra bytes (BYTE).
// Each field is predicted from the chunk's earlier points and only the
// difference is coded, with models chosen by what the point's other fields say.
#include "LazItems.h"

#include "Scalars.h"

#include <array>
#include <cstring>

namespace tlxtool::laz {

TPointwiseItem::~TPointwiseItem() = default;
TLayeredItem::~TLayeredItem() = default;

namespace {

template <typename T> void StoreLE(uint8_t *aBytes, T aValue) {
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
  void Add(int32_t aValue) {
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

private:
  std::array<int32_t, 5> FValues{};
  bool FHigh = true;
};

// 256 symbol models selected by the previous value of a byte field, made when
// first needed (most files use few of them).
class TByteModels {
public:
  TSymbolModel &For(uint8_t aPrevious) {
    auto &model = FModels[aPrevious];
    if (!model)
      model = std::make_unique<TSymbolModel>(256);
    return *model;
  }
  void Reset() {
    for (auto &model : FModels)
      if (model)
        model->Reset();
  }

private:
  std::array<std::unique_ptr<TSymbolModel>, 256> FModels;
};

// Which of the 16 predictor sets serves a return, and how far it is from the
// last return (the set of the height predictor), by number of returns (rows)
// and return number (columns).
constexpr uint8_t kReturnSet[8][8] = {
    {15, 14, 13, 12, 11, 10, 9, 8},  {14, 0, 1, 3, 6, 10, 10, 9},    {13, 1, 2, 4, 7, 11, 11, 10},
    {12, 3, 4, 5, 8, 12, 12, 11},    {11, 6, 7, 8, 9, 13, 13, 12},   {10, 10, 11, 12, 13, 14, 14, 13},
    {9, 10, 11, 12, 13, 14, 15, 14}, {8, 9, 10, 11, 12, 13, 14, 15},
};
constexpr uint8_t kReturnLevel[8][8] = {
    {0, 1, 2, 3, 4, 5, 6, 7}, {1, 0, 1, 2, 3, 4, 5, 6}, {2, 1, 0, 1, 2, 3, 4, 5}, {3, 2, 1, 0, 1, 2, 3, 4},
    {4, 3, 2, 1, 0, 1, 2, 3}, {5, 4, 3, 2, 1, 0, 1, 2}, {6, 5, 4, 3, 2, 1, 0, 1}, {7, 6, 5, 4, 3, 2, 1, 0},
};

// The context of the y and z correctors: the magnitude of the corrector
// before, with its lowest bit dropped, capped.
constexpr uint32_t MagnitudeContext(uint32_t aBits, uint32_t aCap) { return aBits < aCap ? (aBits & ~1u) : aCap; }

class TPoint10Item final : public TPointwiseItem {
public:
  void Start(const uint8_t *aRecord) override {
    for (int i = 0; i < 16; ++i) {
      FDiffX[i].Reset();
      FDiffY[i].Reset();
      FIntensity[i] = 0;
    }
    FHeight.fill(0);
    FChanged.Reset();
    FIntensityCoder.Reset();
    FScanAngle[0].Reset();
    FScanAngle[1].Reset();
    FPointSource.Reset();
    FBitByte.Reset();
    FClassification.Reset();
    FUserData.Reset();
    FDx.Reset();
    FDy.Reset();
    FZ.Reset();
    std::memcpy(FLast.data(), aRecord, FLast.size());
  }

  void Decode(TArithmeticDecoder &aDecoder, uint8_t *aRecord) override {
    uint8_t *last = FLast.data();
    const uint32_t changed = aDecoder.DecodeSymbol(FChanged);
    if (changed & 32)
      last[14] = static_cast<uint8_t>(aDecoder.DecodeSymbol(FBitByte.For(last[14])));
    const uint32_t returnNumber = last[14] & 7;
    const uint32_t returns = (last[14] >> 3) & 7;
    const uint32_t set = kReturnSet[returns][returnNumber];
    const uint32_t level = kReturnLevel[returns][returnNumber];
    // Nothing changed: the intensity too stays that of the point before, which
    // for the chunk's second point is the raw first one's, not the set's.
    if (changed != 0)
      DecodeAttributes(aDecoder, changed, set);

    const uint32_t single = returns == 1 ? 1 : 0;
    const int32_t dx = FDx.Decompress(aDecoder, FDiffX[set].Get(), single);
    StoreLE<int32_t>(last, static_cast<int32_t>(static_cast<uint32_t>(LoadLE<int32_t>(last)) + static_cast<uint32_t>(dx)));
    FDiffX[set].Add(dx);

    const int32_t dy = FDy.Decompress(aDecoder, FDiffY[set].Get(), single + MagnitudeContext(FDx.K(), 20));
    StoreLE<int32_t>(last + 4,
                     static_cast<int32_t>(static_cast<uint32_t>(LoadLE<int32_t>(last + 4)) + static_cast<uint32_t>(dy)));
    FDiffY[set].Add(dy);

    const uint32_t bits = (FDx.K() + FDy.K()) / 2;
    const int32_t z = FZ.Decompress(aDecoder, FHeight[level], single + MagnitudeContext(bits, 18));
    StoreLE<int32_t>(last + 8, z);
    FHeight[level] = z;
    std::memcpy(aRecord, last, FLast.size());
  }

private:
  // The fields a point changes, as flagged by the bits of its first symbol.
  void DecodeAttributes(TArithmeticDecoder &aDecoder, uint32_t aChanged, uint32_t aSet) {
    uint8_t *last = FLast.data();
    if (aChanged & 16) {
      FIntensity[aSet] =
          static_cast<uint16_t>(FIntensityCoder.Decompress(aDecoder, FIntensity[aSet], aSet < 3 ? aSet : 3));
    }
    StoreLE<uint16_t>(last + 12, FIntensity[aSet]);
    if (aChanged & 8)
      last[15] = static_cast<uint8_t>(aDecoder.DecodeSymbol(FClassification.For(last[15])));
    if (aChanged & 4) {
      const uint32_t direction = (last[14] >> 6) & 1;
      last[16] = FoldByte(static_cast<int32_t>(aDecoder.DecodeSymbol(FScanAngle[direction])) + last[16]);
    }
    if (aChanged & 2)
      last[17] = static_cast<uint8_t>(aDecoder.DecodeSymbol(FUserData.For(last[17])));
    if (aChanged & 1)
      StoreLE<uint16_t>(last + 18, static_cast<uint16_t>(FPointSource.Decompress(aDecoder, LoadLE<uint16_t>(last + 18))));
  }

  std::array<uint8_t, 20> FLast{};
  std::array<TStreamingMedian5, 16> FDiffX, FDiffY;
  std::array<uint16_t, 16> FIntensity{};
  std::array<int32_t, 8> FHeight{};
  TSymbolModel FChanged{64};
  TIntegerDecompressor FIntensityCoder{16, 4};
  TSymbolModel FScanAngle[2] = {TSymbolModel(256), TSymbolModel(256)};
  TIntegerDecompressor FPointSource{16};
  TByteModels FBitByte, FClassification, FUserData;
  TIntegerDecompressor FDx{32, 2}, FDy{32, 22}, FZ{32, 20};
};

// GPS times as up to four interleaved sequences (several scanners or
// flight lines), each predicted by its last time and its last step: a point
// codes a multiple of that step, a step of its own, a jump, or a switch of
// sequence.
class TGpsTime11Item final : public TPointwiseItem {
public:
  void Start(const uint8_t *aRecord) override {
    FLast = 0;
    FNext = 0;
    FStep.fill(0);
    FExtremeCount.fill(0);
    FTime.fill(0);
    FTime[0] = LoadLE<int64_t>(aRecord);
    FMulti.Reset();
    FZeroStep.Reset();
    FCoder.Reset();
  }

  void Decode(TArithmeticDecoder &aDecoder, uint8_t *aRecord) override {
    // A switch of sequence leads to decoding the point again from the other
    // sequence; the bound stops a damaged stream from switching for ever.
    for (int switches = 0; switches < 8 && DecodeStep(aDecoder); ++switches) {
    }
    StoreLE<int64_t>(aRecord, FTime[FLast]);
  }

private:
  static constexpr uint32_t kMulti = 500;
  static constexpr int32_t kMultiMinus = -10;
  static constexpr uint32_t kMultiUnchanged = kMulti - kMultiMinus + 1;
  static constexpr uint32_t kMultiCodeFull = kMulti - kMultiMinus + 2;
  static constexpr uint32_t kMultiTotal = kMulti - kMultiMinus + 6;

  // True when the point switched to another sequence and must be decoded again.
  bool DecodeStep(TArithmeticDecoder &aDecoder) {
    if (FStep[FLast] == 0) {
      const uint32_t multi = aDecoder.DecodeSymbol(FZeroStep);
      if (multi == 1) {
        FStep[FLast] = FCoder.Decompress(aDecoder, 0, 0);
        Advance(FStep[FLast]);
        FExtremeCount[FLast] = 0;
      } else if (multi == 2) {
        Jump(aDecoder);
      } else if (multi > 2) {
        FLast = (FLast + multi - 2) & 3;
        return true;
      }
      return false;
    }
    const uint32_t multi = aDecoder.DecodeSymbol(FMulti);
    if (multi == 1) {
      Advance(FCoder.Decompress(aDecoder, FStep[FLast], 1));
      FExtremeCount[FLast] = 0;
    } else if (multi < kMultiUnchanged) {
      Advance(DecodeMultipleStep(aDecoder, multi));
    } else if (multi == kMultiCodeFull) {
      Jump(aDecoder);
    } else if (multi > kMultiCodeFull) {
      FLast = (FLast + multi - kMultiCodeFull) & 3;
      return true;
    }
    return false;
  }

  // A step predicted as a multiple (or, above kMulti, a negative multiple) of
  // the last; extreme ones become the new step after a few in a row.
  int32_t DecodeMultipleStep(TArithmeticDecoder &aDecoder, uint32_t aMulti) {
    const int32_t step = FStep[FLast];
    int32_t diff;
    bool extreme = false;
    if (aMulti == 0) {
      diff = FCoder.Decompress(aDecoder, 0, 7);
      extreme = true;
    } else if (aMulti < kMulti) {
      diff = FCoder.Decompress(aDecoder, Times(static_cast<int32_t>(aMulti), step), aMulti < 10 ? 2 : 3);
    } else if (aMulti == kMulti) {
      diff = FCoder.Decompress(aDecoder, Times(static_cast<int32_t>(kMulti), step), 4);
      extreme = true;
    } else {
      const int32_t negative = static_cast<int32_t>(kMulti) - static_cast<int32_t>(aMulti);
      if (negative > kMultiMinus) {
        diff = FCoder.Decompress(aDecoder, Times(negative, step), 5);
      } else {
        diff = FCoder.Decompress(aDecoder, Times(kMultiMinus, step), 6);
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
  void Jump(TArithmeticDecoder &aDecoder) {
    FNext = (FNext + 1) & 3;
    const int32_t upper = FCoder.Decompress(aDecoder, static_cast<int32_t>(static_cast<uint64_t>(FTime[FLast]) >> 32), 8);
    const uint64_t time = (static_cast<uint64_t>(static_cast<uint32_t>(upper)) << 32) | aDecoder.ReadInt();
    FTime[FNext] = static_cast<int64_t>(time);
    FLast = FNext;
    FStep[FLast] = 0;
    FExtremeCount[FLast] = 0;
  }

  void Advance(int32_t aStep) {
    FTime[FLast] = static_cast<int64_t>(static_cast<uint64_t>(FTime[FLast]) + static_cast<uint64_t>(int64_t{aStep}));
  }

  // 32-bit products wrap, as the encoder's do.
  static int32_t Times(int32_t aFactor, int32_t aStep) {
    return static_cast<int32_t>(static_cast<uint32_t>(aFactor) * static_cast<uint32_t>(aStep));
  }

  uint32_t FLast = 0, FNext = 0;
  std::array<int64_t, 4> FTime{};
  std::array<int32_t, 4> FStep{};
  std::array<int32_t, 4> FExtremeCount{};
  TSymbolModel FMulti{kMultiTotal};
  TSymbolModel FZeroStep{6};
  TIntegerDecompressor FCoder{32, 9};
};

// Colour: which bytes changed, then each changed byte as a difference to
// the last, green and blue predicted from red's change.
class TRgb12Item final : public TPointwiseItem {
public:
  void Start(const uint8_t *aRecord) override {
    for (int i = 0; i < 3; ++i)
      FLast[i] = LoadLE<uint16_t>(aRecord + 2 * i);
    FUsed.Reset();
    for (TSymbolModel &model : FDiff)
      model.Reset();
  }

  void Decode(TArithmeticDecoder &aDecoder, uint8_t *aRecord) override {
    const uint32_t used = aDecoder.DecodeSymbol(FUsed);
    std::array<uint16_t, 3> rgb{};
    rgb[0] = static_cast<uint16_t>(DecodeByte(aDecoder, used, 0, Low(FLast[0])) |
                                   (DecodeByte(aDecoder, used, 1, High(FLast[0])) << 8));
    if (used & (1 << 6)) {
      int32_t diff = Low(rgb[0]) - Low(FLast[0]);
      const uint32_t greenLow = DecodeByte(aDecoder, used, 2, Low(FLast[1]), ClampByte(diff + Low(FLast[1])));
      diff = (diff + (static_cast<int32_t>(greenLow) - Low(FLast[1]))) / 2;
      const uint32_t blueLow = DecodeByte(aDecoder, used, 4, Low(FLast[2]), ClampByte(diff + Low(FLast[2])));
      diff = High(rgb[0]) - High(FLast[0]);
      const uint32_t greenHigh = DecodeByte(aDecoder, used, 3, High(FLast[1]), ClampByte(diff + High(FLast[1])));
      diff = (diff + (static_cast<int32_t>(greenHigh) - High(FLast[1]))) / 2;
      const uint32_t blueHigh = DecodeByte(aDecoder, used, 5, High(FLast[2]), ClampByte(diff + High(FLast[2])));
      rgb[1] = static_cast<uint16_t>(greenLow | (greenHigh << 8));
      rgb[2] = static_cast<uint16_t>(blueLow | (blueHigh << 8));
    } else {
      rgb[1] = rgb[2] = rgb[0]; // grey
    }
    FLast = rgb;
    for (int i = 0; i < 3; ++i)
      StoreLE<uint16_t>(aRecord + 2 * i, rgb[i]);
  }

private:
  static int32_t Low(uint16_t aValue) { return aValue & 0xFF; }
  static int32_t High(uint16_t aValue) { return aValue >> 8; }

  // Byte aIndex of the colour: when its bit of aUsed is set, a difference to
  // aPrediction, else aUnchanged as it was.
  uint32_t DecodeByte(TArithmeticDecoder &aDecoder, uint32_t aUsed, int aIndex, int32_t aUnchanged) {
    return DecodeByte(aDecoder, aUsed, aIndex, aUnchanged, static_cast<uint8_t>(aUnchanged));
  }
  uint32_t DecodeByte(TArithmeticDecoder &aDecoder, uint32_t aUsed, int aIndex, int32_t aUnchanged,
                      uint8_t aPrediction) {
    if ((aUsed & (1u << aIndex)) == 0)
      return static_cast<uint32_t>(aUnchanged);
    return FoldByte(static_cast<int32_t>(aDecoder.DecodeSymbol(FDiff[aIndex])) + aPrediction);
  }

  std::array<uint16_t, 3> FLast{};
  TSymbolModel FUsed{128};
  std::array<TSymbolModel, 6> FDiff = {TSymbolModel(256), TSymbolModel(256), TSymbolModel(256),
                                       TSymbolModel(256), TSymbolModel(256), TSymbolModel(256)};
};

// Extra bytes: each byte a difference to its value in the point before.
class TByteItem final : public TPointwiseItem {
public:
  explicit TByteItem(uint16_t aSize) : FLast(aSize) {
    FModels.reserve(aSize);
    for (uint16_t i = 0; i < aSize; ++i)
      FModels.emplace_back(256);
  }
  void Start(const uint8_t *aRecord) override {
    std::memcpy(FLast.data(), aRecord, FLast.size());
    for (TSymbolModel &model : FModels)
      model.Reset();
  }
  void Decode(TArithmeticDecoder &aDecoder, uint8_t *aRecord) override {
    for (std::size_t i = 0; i < FLast.size(); ++i)
      FLast[i] = FoldByte(static_cast<int32_t>(aDecoder.DecodeSymbol(FModels[i])) + FLast[i]);
    std::memcpy(aRecord, FLast.data(), FLast.size());
  }

private:
  std::vector<uint8_t> FLast;
  std::vector<TSymbolModel> FModels;
};

struct TPointwiseFactory {
  uint16_t Type;
  uint16_t Version;
  uint16_t Size; // 0: any
  std::unique_ptr<TPointwiseItem> (*Make)(uint16_t aSize);
};

constexpr TPointwiseFactory kPointwiseFactories[] = {
    {kItemPoint10, 2, 20, [](uint16_t) -> std::unique_ptr<TPointwiseItem> { return std::make_unique<TPoint10Item>(); }},
    {kItemGpsTime11, 2, 8, [](uint16_t) -> std::unique_ptr<TPointwiseItem> { return std::make_unique<TGpsTime11Item>(); }},
    {kItemRgb12, 2, 6, [](uint16_t) -> std::unique_ptr<TPointwiseItem> { return std::make_unique<TRgb12Item>(); }},
    {kItemByte, 2, 0,
     [](uint16_t aSize) -> std::unique_ptr<TPointwiseItem> { return std::make_unique<TByteItem>(aSize); }},
};

} // namespace

std::unique_ptr<TPointwiseItem> MakePointwiseItem(const TLazItem &aItem) {
  for (const TPointwiseFactory &factory : kPointwiseFactories)
    if (factory.Type == aItem.Type && factory.Version == aItem.Version &&
        (factory.Size == 0 ? aItem.Size > 0 : factory.Size == aItem.Size))
      return factory.Make(aItem.Size);
  return nullptr;
}

} // namespace tlxtool::laz
