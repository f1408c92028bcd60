// The layered items of LAS 1.4 point formats 6 to 8 (compressor 3, version 3).
#include "LazLayered.h"

#include "LazEntropy.h"
#include "LazFormat.h"
#include "LazPredictors.h"
#include "Scalars.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace tlxtool::laz {

namespace {

constexpr std::size_t kPoint14Size = 30;
constexpr std::size_t kRgbSize = 6;
constexpr std::size_t kNirSize = 2;
constexpr unsigned kChannels = 4;
// Each extra byte keeps a model of 256 symbols per channel; the cap bounds what
// a record length taken from a header can make the decoder allocate.
constexpr std::size_t kMaxExtraBytes = 1024;

// One arithmetic-coded stream of a chunk. An empty layer has no decoder: its
// attribute keeps the value of the chunk's first point.
struct TLayer {
  std::span<const uint8_t> Bytes;
  TArithmeticDecoder Decoder;

  bool Present() const { return !Bytes.empty(); }
  std::size_t Consumed() const { return Present() ? Decoder.Consumed() : 0; }
  void Start(std::span<const uint8_t> aBytes) {
    Bytes = aBytes;
    if (Present())
      Decoder.Init(aBytes);
  }
};

void StartLayers(std::span<TLayer> aLayers, std::span<const std::span<const uint8_t>> aBytes) {
  for (std::size_t i = 0; i < aLayers.size(); ++i)
    aLayers[i].Start(aBytes[i]);
}

bool AnyFaulted(std::span<const TLayer> aLayers) {
  for (const TLayer &layer : aLayers)
    if (layer.Present() && layer.Decoder.Faulted())
      return true;
  return false;
}

template <std::size_t N>
std::array<TSymbolModel, N> MakeModels(uint32_t aSymbols) {
  return [aSymbols]<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<TSymbolModel, N>{((void)I, TSymbolModel(aSymbols))...};
  }
  (std::make_index_sequence<N>());
}

// The per-channel state of an item: up to four contexts, each created when its
// scanner channel first appears in the chunk, from the previous point's state.
// TState needs a constructor from nothing, Seed(const TState &) to take over a
// neighbour's last values, and Seed(first record) for the chunk's first point.
template <typename TState>
class TChannelStates {
public:
  template <typename... TSeed>
  TState &StartChunk(unsigned aChannel, const TSeed &...aSeed) {
    FInUse.fill(false);
    FCurrent = aChannel;
    return Activate(aChannel, aSeed...);
  }
  // The state of aChannel; a channel new to the chunk starts from the state of
  // the channel of the previous point.
  TState &Select(unsigned aChannel) {
    if (aChannel != FCurrent) {
      if (!FInUse[aChannel])
        Activate(aChannel, *FStates[FCurrent]);
      FCurrent = aChannel;
    }
    return *FStates[FCurrent];
  }
  TState &Current() { return *FStates[FCurrent]; }

  // The models and the last values an item after the core point works with.
  struct TSelection {
    TState &Models;
    TState &Values;
  };
  // How compressor version 3 switches the items after the core point (its
  // encoder does the same, so files depend on it): aContext is the channel of
  // the chunk's first point when the chunk starts, then the channel only on the
  // points where the channel changes, and 0 on every other point; and on
  // a switch to a context already in use, the item takes that context's models
  // but goes on predicting from, and storing into, the last values of the
  // context it leaves.
  TSelection SelectAsVersion3(unsigned aContext) {
    unsigned values = FCurrent;
    if (aContext != FCurrent) {
      FCurrent = aContext;
      if (!FInUse[aContext]) {
        Activate(aContext, *FStates[values]);
        values = aContext;
      }
    }
    return {*FStates[FCurrent], *FStates[values]};
  }

private:
  template <typename... TSeed>
  TState &Activate(unsigned aChannel, const TSeed &...aSeed) {
    if (FStates[aChannel] == nullptr)
      FStates[aChannel] = std::make_unique<TState>();
    FStates[aChannel]->Seed(aSeed...);
    FInUse[aChannel] = true;
    return *FStates[aChannel];
  }

  std::array<std::unique_ptr<TState>, kChannels> FStates{};
  std::array<bool, kChannels> FInUse{};
  unsigned FCurrent = 0;
};

// ---- the core point ---------------------------------------------------------

// Row: number of returns n, column: return number r.
constexpr uint8_t kReturnMap6[16][16] = {
    {0, 1, 2, 3, 4, 5, 3, 4, 4, 5, 5, 5, 5, 5, 5, 5}, {1, 0, 1, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}, {2, 1, 2, 4, 4, 4, 4, 4, 4, 4, 4, 3, 3, 3, 3, 3}, {3, 3, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}, {4, 3, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}, {5, 3, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}, {3, 3, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4}, {4, 3, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4}, {4, 3, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4}, {5, 3, 4, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4}, {5, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4}, {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 4, 4, 4}, {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 4, 4}, {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 4}, {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5}, {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5}};

// Everything the core point predicts from, for one scanner channel.
struct TPoint14State {
  TPoint14 Last;
  bool LastGpsChanged = false;

  std::array<TSymbolModel, 8> ChangedValues = MakeModels<8>(128);
  TSymbolModel ChannelStep{3};
  TLazyModels<16> NumberOfReturns{16};
  TLazyModels<16> ReturnNumber{16};
  TSymbolModel ReturnNumberStep{13};
  TIntegerDecompressor DX{32, 2}, DY{32, 22}, Z{32, 20};
  TLazyModels<64> Classification{256};
  TLazyModels<64> Flags{64};
  TLazyModels<64> UserData{256};
  TIntegerDecompressor Intensity{16, 4}, ScanAngle{16, 2}, PointSource{16, 1};
  TGpsTimePredictor GpsTimes{kGpsTimeCodesVersion3};

  std::array<uint16_t, 8> LastIntensity{};
  std::array<TStreamingMedian5, 12> XDiff, YDiff;
  std::array<int32_t, 8> LastZ{};

  void Seed(const TPoint14State &aOther) { Seed(aOther.Last); }
  void Seed(const TPoint14 &aPoint) {
    for (TSymbolModel &model : ChangedValues)
      model.Reset();
    ChannelStep.Reset();
    ReturnNumberStep.Reset();
    NumberOfReturns.Forget();
    ReturnNumber.Forget();
    Classification.Forget();
    Flags.Forget();
    UserData.Forget();
    for (TIntegerDecompressor *coder : {&DX, &DY, &Z, &Intensity, &ScanAngle, &PointSource})
      coder->Reset();
    GpsTimes.Start(aPoint.GpsTime);
    LastIntensity.fill(aPoint.Intensity);
    for (TStreamingMedian5 &median : XDiff)
      median.Reset();
    for (TStreamingMedian5 &median : YDiff)
      median.Reset();
    LastZ.fill(aPoint.Z);
    Last = aPoint;
    LastGpsChanged = false;
  }
};

// The core point. It decodes the scanner channel first, and hands the items
// after it their context (see SelectAsVersion3) through aContext.
class TPoint14Item final : public TLayeredItem {
public:
  enum ELayer { XY,
                Z,
                Classification,
                Flags,
                Intensity,
                ScanAngle,
                UserData,
                PointSource,
                GpsTime,
                kLayers };

  std::size_t LayerCount() const override { return kLayers; }
  std::size_t LayerConsumed(std::size_t aLayer) const override { return FLayers[aLayer].Consumed(); }
  std::string LayerName(std::size_t aLayer) const override {
    static constexpr const char *kNames[kLayers] = {"channel, returns and XY", "Z", "classification", "flags",
                                                    "intensity", "scan angle", "user data", "point source", "GPS time"};
    return kNames[aLayer];
  }

  void Start(const uint8_t *aRecord, std::span<const std::span<const uint8_t>> aLayers, uint32_t &aContext) override {
    StartLayers(FLayers, aLayers);
    const TPoint14 first = LoadPoint14(aRecord);
    FChannel = first.Channel;
    FStates.StartChunk(FChannel, first);
    aContext = FChannel;
  }

  bool Faulted() const override { return AnyFaulted(FLayers); }

  void Decode(uint8_t *aRecord, uint32_t &aContext) override {
    if (!FLayers[XY].Present())
      throw TLazError("the chunk holds several points but its layer of channels, returns and XY is empty");
    TArithmeticDecoder &xy = FLayers[XY].Decoder;
    TPoint14State *state = &FStates.Current();
    const uint32_t changed = xy.DecodeSymbol(state->ChangedValues[ReturnContext(*state)]);
    const bool channelChanged = (changed & (1u << 6)) != 0;
    if (channelChanged) {
      FChannel = (FChannel + xy.DecodeSymbol(state->ChannelStep) + 1) & 3;
      state = &FStates.Select(FChannel);
      state->Last.Channel = static_cast<uint8_t>(FChannel);
    }
    aContext = channelChanged ? FChannel : 0;
    const bool gpsChanged = (changed & (1u << 4)) != 0;
    DecodeReturns(*state, changed, gpsChanged);
    const TPoint14 &point = state->Last;
    const TReturnContexts returns(point.NumberOfReturns, point.ReturnNumber, gpsChanged);
    DecodeXY(*state, returns);
    DecodeLayers(*state, returns, changed);
    StorePoint14(point, aRecord);
    state->LastGpsChanged = gpsChanged;
  }

private:
  // The contexts the point's returns select.
  struct TReturnContexts {
    TReturnContexts(unsigned aReturns, unsigned aReturn, bool aGpsChanged)
        : Median((ReturnMapContext(aReturns, aReturn) << 1) | (aGpsChanged ? 1 : 0)),
          Level(ReturnLevelContext(aReturns, aReturn)), Single(aReturns == 1 ? 1 : 0),
          Kind((aReturn == 1 ? 2 : 0) + (aReturn >= aReturns ? 1 : 0)), GpsChanged(aGpsChanged ? 1 : 0) {}
    unsigned Median; // which running medians predict X and Y
    unsigned Level;  // which last Z predicts Z
    unsigned Single; // a pulse of one return
    unsigned Kind;   // single 3, first 2, last 1, intermediate 0
    unsigned GpsChanged;
  };

  // The fields of the layers after the first, each when its layer holds bytes.
  void DecodeLayers(TPoint14State &aState, const TReturnContexts &aReturns, uint32_t aChanged) {
    TPoint14 &point = aState.Last;
    if (FLayers[Z].Present()) {
      const uint32_t k = (aState.DX.K() + aState.DY.K()) / 2;
      point.Z = aState.Z.Decompress(FLayers[Z].Decoder, aState.LastZ[aReturns.Level],
                                    aReturns.Single + (k < 18 ? k & ~1u : 18));
      aState.LastZ[aReturns.Level] = point.Z;
    }
    if (FLayers[Classification].Present()) {
      const unsigned context = ((point.Classification & 0x1Fu) << 1) + (aReturns.Kind == 3 ? 1 : 0);
      point.Classification =
          static_cast<uint8_t>(FLayers[Classification].Decoder.DecodeSymbol(aState.Classification[context]));
    }
    if (FLayers[Flags].Present())
      point.SetFlags(FLayers[Flags].Decoder.DecodeSymbol(aState.Flags[point.Flags()]));
    if (FLayers[Intensity].Present()) {
      uint16_t &last = aState.LastIntensity[(aReturns.Kind << 1) | aReturns.GpsChanged];
      last = static_cast<uint16_t>(aState.Intensity.Decompress(FLayers[Intensity].Decoder, last, aReturns.Kind));
      point.Intensity = last;
    }
    if ((aChanged & (1u << 3)) != 0 && FLayers[ScanAngle].Present())
      point.ScanAngle = static_cast<int16_t>(static_cast<uint16_t>(
          aState.ScanAngle.Decompress(FLayers[ScanAngle].Decoder, point.ScanAngle, aReturns.GpsChanged)));
    if (FLayers[UserData].Present())
      point.UserData =
          static_cast<uint8_t>(FLayers[UserData].Decoder.DecodeSymbol(aState.UserData[point.UserData / 4]));
    if ((aChanged & (1u << 5)) != 0 && FLayers[PointSource].Present())
      point.PointSource =
          static_cast<uint16_t>(aState.PointSource.Decompress(FLayers[PointSource].Decoder, point.PointSource));
    if (aReturns.GpsChanged != 0 && FLayers[GpsTime].Present())
      point.GpsTime = aState.GpsTimes.Decode(FLayers[GpsTime].Decoder);
  }

  // Context of the change flags from the previous point of the channel: first
  // return (1), last return (2), and whether its GPS time had changed (4).
  static unsigned ReturnContext(const TPoint14State &aState) {
    const TPoint14 &last = aState.Last;
    return (last.ReturnNumber == 1 ? 1u : 0u) + (last.ReturnNumber >= last.NumberOfReturns ? 2u : 0u) +
           (aState.LastGpsChanged ? 4u : 0u);
  }

  void DecodeReturns(TPoint14State &aState, uint32_t aChanged, bool aGpsChanged) {
    TArithmeticDecoder &xy = FLayers[XY].Decoder;
    TPoint14 &point = aState.Last;
    if ((aChanged & (1u << 2)) != 0)
      point.NumberOfReturns = static_cast<uint8_t>(xy.DecodeSymbol(aState.NumberOfReturns[point.NumberOfReturns]));
    const unsigned lastReturn = point.ReturnNumber;
    switch (aChanged & 3) {
    case 0:
      break;
    case 1:
      point.ReturnNumber = (lastReturn + 1) & 0x0F;
      break;
    case 2:
      point.ReturnNumber = (lastReturn + 15) & 0x0F;
      break;
    default:
      // A new pulse codes its return number outright; a return of the same
      // pulse codes its step (2 to 14) from the last one.
      if (aGpsChanged)
        point.ReturnNumber = static_cast<uint8_t>(xy.DecodeSymbol(aState.ReturnNumber[lastReturn]));
      else
        point.ReturnNumber = (lastReturn + xy.DecodeSymbol(aState.ReturnNumberStep) + 2) & 0x0F;
      break;
    }
  }

  // X and Y as differences to the previous point, predicted by the medians of
  // recent differences; Y's context is the size of X's corrector.
  void DecodeXY(TPoint14State &aState, const TReturnContexts &aReturns) {
    TArithmeticDecoder &xy = FLayers[XY].Decoder;
    TPoint14 &point = aState.Last;
    TStreamingMedian5 &xMedian = aState.XDiff[aReturns.Median], &yMedian = aState.YDiff[aReturns.Median];
    const int32_t dx = aState.DX.Decompress(xy, xMedian.Get(), aReturns.Single);
    point.X = static_cast<int32_t>(static_cast<uint32_t>(point.X) + static_cast<uint32_t>(dx));
    xMedian.Add(dx);
    const uint32_t k = aState.DX.K();
    const int32_t dy = aState.DY.Decompress(xy, yMedian.Get(), aReturns.Single + (k < 20 ? k & ~1u : 20));
    point.Y = static_cast<int32_t>(static_cast<uint32_t>(point.Y) + static_cast<uint32_t>(dy));
    yMedian.Add(dy);
  }

  std::array<TLayer, kLayers> FLayers;
  TChannelStates<TPoint14State> FStates;
  unsigned FChannel = 0;
};

// Colour, coded as the bytes that changed (shared with the pointwise item).
struct TRgbState {
  std::array<uint16_t, 3> Last{};
  TRgbModels Models;

  void Seed(const TRgbState &aOther) { Seed(aOther.Last); }
  void Seed(std::span<const uint8_t> aRecord) {
    Seed(std::array<uint16_t, 3>{LoadLE<uint16_t>(aRecord.data()), LoadLE<uint16_t>(aRecord.data() + 2),
                                 LoadLE<uint16_t>(aRecord.data() + 4)});
  }
  void Seed(const std::array<uint16_t, 3> &aLast) {
    Last = aLast;
    Models.Reset();
  }
  // Decodes with the models of aModels (usually this state itself).
  void Decode(TArithmeticDecoder &aDecoder, TRgbState &aModels) { Last = DecodeRgb(aDecoder, aModels.Models, Last); }
  void Store(uint8_t *aRecord) const {
    for (unsigned c = 0; c < 3; ++c)
      StoreLE(aRecord + 2 * c, Last[c]);
  }
};

// NIR, coded as the bytes that changed.
struct TNirState {
  uint16_t Last = 0;
  TSymbolModel BytesUsed{4};
  std::array<TSymbolModel, 2> Diff = MakeModels<2>(256);

  void Seed(const TNirState &aOther) { Seed(aOther.Last); }
  void Seed(std::span<const uint8_t> aRecord) { Seed(LoadLE<uint16_t>(aRecord.data())); }
  void Seed(uint16_t aLast) {
    Last = aLast;
    BytesUsed.Reset();
    for (TSymbolModel &model : Diff)
      model.Reset();
  }
  void Decode(TArithmeticDecoder &aDecoder, TNirState &aModels) {
    const uint32_t used = aDecoder.DecodeSymbol(aModels.BytesUsed);
    uint16_t value = 0;
    for (unsigned half = 0; half < 2; ++half) {
      const unsigned shift = 8 * half;
      const int32_t last = (Last >> shift) & 0xFF;
      const int32_t next =
          (used & (1u << half)) != 0 ? FoldByte(static_cast<int32_t>(aDecoder.DecodeSymbol(aModels.Diff[half])) + last)
                                     : last;
      value = static_cast<uint16_t>(value | (next << shift));
    }
    Last = value;
  }
  void Store(uint8_t *aRecord) const { StoreLE(aRecord, Last); }
};

// The item states as the items see them: Decode(layers, models) decodes the
// next values of one point with the models of aModels (usually the state
// itself), reading each layer only when it holds bytes.
struct TRgbItemState : TRgbState {
  static constexpr std::size_t kLayers = 1;
  static std::string LayerName(std::size_t) { return "RGB"; }
  void Seed(const TRgbItemState &aOther) { TRgbState::Seed(aOther); }
  using TRgbState::Seed;
  void Decode(std::span<TLayer> aLayers, TRgbItemState &aModels) {
    if (aLayers[0].Present())
      TRgbState::Decode(aLayers[0].Decoder, aModels);
  }
};

struct TRgbNirItemState {
  static constexpr std::size_t kLayers = 2;
  static std::string LayerName(std::size_t aLayer) { return aLayer == 0 ? "RGB" : "NIR"; }
  TRgbState Rgb;
  TNirState Nir;
  void Seed(const TRgbNirItemState &aOther) {
    Rgb.Seed(aOther.Rgb);
    Nir.Seed(aOther.Nir);
  }
  void Seed(std::span<const uint8_t> aRecord) {
    Rgb.Seed(aRecord);
    Nir.Seed(aRecord.subspan(kRgbSize));
  }
  void Decode(std::span<TLayer> aLayers, TRgbNirItemState &aModels) {
    if (aLayers[0].Present())
      Rgb.Decode(aLayers[0].Decoder, aModels.Rgb);
    if (aLayers[1].Present())
      Nir.Decode(aLayers[1].Decoder, aModels.Nir);
  }
  void Store(uint8_t *aRecord) const {
    Rgb.Store(aRecord);
    Nir.Store(aRecord + kRgbSize);
  }
};

// Extra bytes: each byte is a layer of its own, coded as its difference to the
// same byte of the previous point.
struct TExtraBytesItemState {
  static std::string LayerName(std::size_t aLayer) { return "extra byte " + std::to_string(aLayer); }
  std::vector<uint8_t> Last;
  TLazyModels<kMaxExtraBytes> Models{256};

  void Seed(const TExtraBytesItemState &aOther) { Seed(std::span<const uint8_t>(aOther.Last)); }
  void Seed(std::span<const uint8_t> aRecord) {
    Last.assign(aRecord.begin(), aRecord.end());
    Models.Forget();
  }
  void Decode(std::span<TLayer> aLayers, TExtraBytesItemState &aModels) {
    for (std::size_t i = 0; i < Last.size(); ++i)
      if (aLayers[i].Present())
        Last[i] = FoldByte(static_cast<int32_t>(aLayers[i].Decoder.DecodeSymbol(aModels.Models[i])) + Last[i]);
  }
  void Store(uint8_t *aRecord) const { std::memcpy(aRecord, Last.data(), Last.size()); }
};

// An item after the core point: RGB, RGB with NIR, or extra bytes.
template <typename TState>
class TFollowerItem final : public TLayeredItem {
public:
  TFollowerItem(std::size_t aSize, std::size_t aLayers) : FSize(aSize), FLayers(aLayers) {}

  std::size_t LayerCount() const override { return FLayers.size(); }
  std::size_t LayerConsumed(std::size_t aLayer) const override { return FLayers[aLayer].Consumed(); }
  std::string LayerName(std::size_t aLayer) const override { return TState::LayerName(aLayer); }

  void Start(const uint8_t *aRecord, std::span<const std::span<const uint8_t>> aLayers, uint32_t &aContext) override {
    StartLayers(FLayers, aLayers);
    FStates.StartChunk(aContext & 3, std::span<const uint8_t>(aRecord, FSize));
  }

  void Decode(uint8_t *aRecord, uint32_t &aContext) override {
    const auto selected = FStates.SelectAsVersion3(aContext & 3);
    selected.Values.Decode(FLayers, selected.Models);
    selected.Values.Store(aRecord);
  }

  bool Faulted() const override { return AnyFaulted(FLayers); }

private:
  std::size_t FSize;
  std::vector<TLayer> FLayers;
  TChannelStates<TState> FStates;
};

} // namespace

TPoint14 LoadPoint14(const uint8_t *aRecord) {
  TPoint14 point;
  point.X = LoadLE<int32_t>(aRecord);
  point.Y = LoadLE<int32_t>(aRecord + 4);
  point.Z = LoadLE<int32_t>(aRecord + 8);
  point.Intensity = LoadLE<uint16_t>(aRecord + 12);
  point.ReturnNumber = aRecord[14] & 0x0F;
  point.NumberOfReturns = aRecord[14] >> 4;
  point.ClassFlags = aRecord[15] & 0x0F;
  point.Channel = (aRecord[15] >> 4) & 3;
  point.ScanDirection = (aRecord[15] >> 6) & 1;
  point.EdgeOfFlightLine = aRecord[15] >> 7;
  point.Classification = aRecord[16];
  point.UserData = aRecord[17];
  point.ScanAngle = LoadLE<int16_t>(aRecord + 18);
  point.PointSource = LoadLE<uint16_t>(aRecord + 20);
  point.GpsTime = LoadLE<uint64_t>(aRecord + 22);
  return point;
}

void StorePoint14(const TPoint14 &aPoint, uint8_t *aRecord) {
  StoreLE(aRecord, aPoint.X);
  StoreLE(aRecord + 4, aPoint.Y);
  StoreLE(aRecord + 8, aPoint.Z);
  StoreLE(aRecord + 12, aPoint.Intensity);
  aRecord[14] = static_cast<uint8_t>(aPoint.ReturnNumber | (aPoint.NumberOfReturns << 4));
  aRecord[15] = static_cast<uint8_t>(aPoint.ClassFlags | (aPoint.Channel << 4) | (aPoint.ScanDirection << 6) |
                                     (aPoint.EdgeOfFlightLine << 7));
  aRecord[16] = aPoint.Classification;
  aRecord[17] = aPoint.UserData;
  StoreLE(aRecord + 18, aPoint.ScanAngle);
  StoreLE(aRecord + 20, aPoint.PointSource);
  StoreLE(aRecord + 22, aPoint.GpsTime);
}

uint32_t ReturnMapContext(uint32_t aReturns, uint32_t aReturn) { return kReturnMap6[aReturns & 15][aReturn & 15]; }

uint32_t ReturnLevelContext(uint32_t aReturns, uint32_t aReturn) {
  const uint32_t level = aReturns > aReturn ? aReturns - aReturn : aReturn - aReturns;
  return level > 7 ? 7 : level;
}

std::unique_ptr<TLayeredItem> MakePoint14Item(uint16_t aSize) {
  return aSize == kPoint14Size ? std::make_unique<TPoint14Item>() : nullptr;
}

std::unique_ptr<TLayeredItem> MakeRgb14Item(uint16_t aSize) {
  return aSize == kRgbSize ? std::make_unique<TFollowerItem<TRgbItemState>>(kRgbSize, 1) : nullptr;
}

std::unique_ptr<TLayeredItem> MakeRgbNir14Item(uint16_t aSize) {
  return aSize == kRgbSize + kNirSize ? std::make_unique<TFollowerItem<TRgbNirItemState>>(kRgbSize + kNirSize, 2)
                                      : nullptr;
}

std::unique_ptr<TLayeredItem> MakeByte14Item(uint16_t aSize) {
  if (aSize > kMaxExtraBytes)
    throw TLazError(DescribeItem({kItemByte14, aSize, 3}) + ": more than the " + std::to_string(kMaxExtraBytes) +
                    " extra bytes this reader decodes");
  return aSize != 0 ? std::make_unique<TFollowerItem<TExtraBytesItemState>>(aSize, aSize) : nullptr;
}

} // namespace tlxtool::laz
