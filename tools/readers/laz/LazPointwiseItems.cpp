// Version 2 of the pointwise items of LAS 1.0-1.3 records: the core point
// (POINT10), GPS time (GPSTIME11), colour (RGB12) and extra bytes (BYTE).
// Each field is predicted from the chunk's earlier points and only the
// difference is coded, with models chosen by what the point's other fields say.
#include "LazItems.h"
#include "LazPredictors.h"

#include "Scalars.h"

#include <array>
#include <cstring>

namespace tlxtool::laz {

TPointwiseItem::~TPointwiseItem() = default;
TLayeredItem::~TLayeredItem() = default;

namespace {

// Which of the 16 predictor sets serves a return, and how far it is from the
// last return (the set of the height predictor), by number of returns (rows)
// and return number (columns).
constexpr uint8_t kReturnSet[8][8] = {
    {15, 14, 13, 12, 11, 10, 9, 8},
    {14, 0, 1, 3, 6, 10, 10, 9},
    {13, 1, 2, 4, 7, 11, 11, 10},
    {12, 3, 4, 5, 8, 12, 12, 11},
    {11, 6, 7, 8, 9, 13, 13, 12},
    {10, 10, 11, 12, 13, 14, 14, 13},
    {9, 10, 11, 12, 13, 14, 15, 14},
    {8, 9, 10, 11, 12, 13, 14, 15},
};
constexpr uint8_t kReturnLevel[8][8] = {
    {0, 1, 2, 3, 4, 5, 6, 7},
    {1, 0, 1, 2, 3, 4, 5, 6},
    {2, 1, 0, 1, 2, 3, 4, 5},
    {3, 2, 1, 0, 1, 2, 3, 4},
    {4, 3, 2, 1, 0, 1, 2, 3},
    {5, 4, 3, 2, 1, 0, 1, 2},
    {6, 5, 4, 3, 2, 1, 0, 1},
    {7, 6, 5, 4, 3, 2, 1, 0},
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
    FBitByte.Forget();
    FClassification.Forget();
    FUserData.Forget();
    FDx.Reset();
    FDy.Reset();
    FZ.Reset();
    std::memcpy(FLast.data(), aRecord, FLast.size());
  }

  void Decode(TArithmeticDecoder &aDecoder, uint8_t *aRecord) override {
    uint8_t *last = FLast.data();
    const uint32_t changed = aDecoder.DecodeSymbol(FChanged);
    if (changed & 32)
      last[14] = static_cast<uint8_t>(aDecoder.DecodeSymbol(FBitByte[last[14]]));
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
      last[15] = static_cast<uint8_t>(aDecoder.DecodeSymbol(FClassification[last[15]]));
    if (aChanged & 4) {
      const uint32_t direction = (last[14] >> 6) & 1;
      last[16] = FoldByte(static_cast<int32_t>(aDecoder.DecodeSymbol(FScanAngle[direction])) + last[16]);
    }
    if (aChanged & 2)
      last[17] = static_cast<uint8_t>(aDecoder.DecodeSymbol(FUserData[last[17]]));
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
  TLazyModels<256> FBitByte{256}, FClassification{256}, FUserData{256};
  TIntegerDecompressor FDx{32, 2}, FDy{32, 22}, FZ{32, 20};
};

// GPS times, the double's bits as integers in sequences of steps.
class TGpsTime11Item final : public TPointwiseItem {
public:
  void Start(const uint8_t *aRecord) override { FTimes.Start(LoadLE<uint64_t>(aRecord)); }
  void Decode(TArithmeticDecoder &aDecoder, uint8_t *aRecord) override {
    StoreLE<uint64_t>(aRecord, FTimes.Decode(aDecoder));
  }

private:
  TGpsTimePredictor FTimes{kGpsTimeCodesVersion2};
};

// Colour, coded as the bytes that changed.
class TRgb12Item final : public TPointwiseItem {
public:
  void Start(const uint8_t *aRecord) override {
    for (int i = 0; i < 3; ++i)
      FLast[i] = LoadLE<uint16_t>(aRecord + 2 * i);
    FModels.Reset();
  }
  void Decode(TArithmeticDecoder &aDecoder, uint8_t *aRecord) override {
    FLast = DecodeRgb(aDecoder, FModels, FLast);
    for (int i = 0; i < 3; ++i)
      StoreLE<uint16_t>(aRecord + 2 * i, FLast[i]);
  }

private:
  std::array<uint16_t, 3> FLast{};
  TRgbModels FModels;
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
