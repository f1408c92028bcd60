// An encoder of the tests' own for the layered chunks of LAS 1.4 point formats
// 6, 7 and 8, and a writer of whole LAZ files around it. It mirrors the format
// (the same models, contexts and predictions as the reader), so that fixtures
// can exercise what the sample files do not: points of several scanner
// channels, NIR, extra bytes, GPS time sequences, several chunks. The
// independent decoder of the oracle test checks that these files are LAZ as
// others write it.
#pragma once

#include "LazFixture.h"
#include "LazTestEncoder.h"
#include "laz/LazLayered.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

namespace laztest {

using tlxtool::laz::LoadPoint14;
using tlxtool::laz::StorePoint14;
using tlxtool::laz::TPoint14;

// The format's running median of five: a multiset of five values that drops its
// largest (while rising) or smallest (while falling) for each new value.
class TTestMedian {
public:
  int32_t Get() const { return FValues[2]; }
  // Whether the direction turns is decided against the old median, before the array changes. From
  // five zeros, adding 7 replaces a zero and turns to falling; 5 and then 6 replace the smallest
  // value without a turn, leaving 0, 0, 5, 6, 7 and a median of 5.
  void Add(int32_t aValue) {
    const bool turn = FRising ? aValue >= FValues[2] : aValue <= FValues[2];
    if (FRising)
      FValues[4] = aValue;
    else
      FValues[0] = aValue;
    std::sort(FValues.begin(), FValues.end());
    if (turn)
      FRising = !FRising;
  }

private:
  std::array<int32_t, 5> FValues{};
  bool FRising = true;
};

inline std::vector<TSymbolModel> SymbolModels(std::size_t aCount, uint32_t aSymbols) {
  std::vector<TSymbolModel> models;
  models.reserve(aCount);
  for (std::size_t i = 0; i < aCount; ++i)
    models.emplace_back(aSymbols);
  return models;
}

// A layer being written: nothing is coded into it when its attribute is
// constant in the chunk, and it is then stored empty.
struct TTestLayer {
  // Set by MarkUsedLayers before the first point is coded, and constant for the rest of the chunk.
  bool Used = false;
  TArithmeticEncoder Encoder;
};

// Stores a chunk's first record raw and codes each later one as differences from remembered
// points, spread over one arithmetic coder per layer. Encode resets all per-chunk state, so one
// object can write several independent chunks.
class TLayeredChunkEncoder {
public:
  // Format 7 adds 6 bytes of RGB, format 8 adds 8 bytes of RGB and NIR, and other formats add
  // none.
  TLayeredChunkEncoder(unsigned aPointFormat, std::size_t aExtraBytes)
      : FColorBytes(aPointFormat == 7 ? 6 : (aPointFormat == 8 ? 8 : 0)), FExtraBytes(aExtraBytes) {}

  std::size_t RecordLength() const { return 30 + FColorBytes + FExtraBytes; }

  // The bytes of one chunk holding aCount records.
  std::vector<uint8_t> Encode(const uint8_t *aRecords, std::size_t aCount) {
    // aCount must be at least 1, because the first record is loaded and copied without a check.
    const std::size_t length = RecordLength();
    // Nine core layers, then one for RGB, one for NIR and one per extra byte: format 8 with two
    // extra bytes has 13. Assigning also drops the coders of the previous chunk.
    FLayers.assign(9 + (FColorBytes != 0) + (FColorBytes == 8) + FExtraBytes, TTestLayer{});
    // Must run before any point is coded, since EncodePoint consults the Used marks.
    MarkUsedLayers(aRecords, aCount);
    FStates = {};
    // The raw first point seeds the state of its own channel only; other channels get theirs when
    // they first appear.
    const TPoint14 first = LoadPoint14(aRecords);
    FChannel = first.Channel;
    FStates[FChannel] = std::make_unique<TState>(first);
    FFollowers = {};
    FFollowers[FChannel] = std::make_unique<TFollower>(aRecords, FColorBytes, FExtraBytes);
    FFollowerContext = FChannel;
    for (std::size_t i = 1; i < aCount; ++i)
      EncodePoint(aRecords + i * length);

    // The chunk is the raw first record, the point count, one size per layer, then the layers in
    // the same order. For format 6 without extra bytes, the streams start at 30 + 4 + 9 * 4 = 70.
    std::vector<uint8_t> chunk(aRecords, aRecords + length);
    std::vector<std::vector<uint8_t>> streams;
    // An unused layer still gets its size entry, of 0, so that the positions of the other sizes
    // stay fixed.
    for (TTestLayer &layer : FLayers)
      streams.push_back(layer.Used ? layer.Encoder.Finish() : std::vector<uint8_t>{});
    AppendU32(chunk, static_cast<uint32_t>(aCount));
    for (const auto &stream : streams)
      AppendU32(chunk, static_cast<uint32_t>(stream.size()));
    for (const auto &stream : streams)
      chunk.insert(chunk.end(), stream.begin(), stream.end());
    return chunk;
  }

  static void AppendU32(std::vector<uint8_t> &aOut, uint32_t aValue) {
    for (int i = 0; i < 4; ++i)
      aOut.push_back(static_cast<uint8_t>(aValue >> (8 * i)));
  }

private:
  // These values index FLayers and also give the order of the layers in the chunk. NIR and the
  // extra bytes have no names here; they follow Color by counting.
  enum { XY,
         Z,
         Class,
         Flags,
         Intensity,
         ScanAngle,
         UserData,
         PointSource,
         Gps,
         Color };

  // Four remembered time sequences: Last is the current one, Next the slot most recently given
  // out. Diffs holds each sequence's usual step and Extremes counts the steps that fitted it
  // badly. Of the 515 symbols of Multi, 0 to 510 are multiples of the step, 511 opens a sequence
  // and 512 to 514 switch; ZeroDiff uses 0, 1 and 2 to 4 likewise.
  struct TGps {
    TSymbolModel Multi{515}, ZeroDiff{5};
    // Context 0 is for a sequence's first difference, 1 to 7 for the cases of EncodeMultiple and 8
    // for the upper half of a new time.
    TIntegerDecompressor Diff{32, 9};
    unsigned Last = 0, Next = 0;
    std::array<uint64_t, 4> Times{};
    std::array<int32_t, 4> Diffs{}, Extremes{};
  };

  // Everything the coding of one scanner channel adapts or predicts from, so that interleaved
  // channels do not disturb each other's predictions.
  struct TState {
    TPoint14 Last;
    bool LastGpsChanged = false;
    // Eight models for the three context bits computed in EncodePoint, each with 128 symbols for
    // the seven bits of the change mask.
    std::vector<TSymbolModel> Changed = SymbolModels(8, 128);
    TSymbolModel Step{3}, ReturnStep{13};
    std::map<unsigned, TSymbolModel> Returns, ReturnNumber, Classes, FlagModels, User;
    // The second number is the count of contexts and must cover what EncodePoint passes: for DY,
    // an even number up to 20 plus 0 or 1 gives 22; for Z, up to 18 plus 0 or 1 gives 20.
    TIntegerDecompressor DX{32, 2}, DY{32, 22}, Z{32, 20}, I{16, 4}, Angle{16, 2}, Source{16, 1};
    TGps Gps;
    std::array<uint16_t, 8> LastIntensity{};
    // Indexed by twice the return map context plus the GPS change bit, so that context must stay
    // below 6.
    std::array<TTestMedian, 12> XDiff, YDiff;
    std::array<int32_t, 8> LastZ{};

    // A channel new to the chunk starts from the last point of another.
    explicit TState(const TPoint14 &aLast) : Last(aLast) {
      // All eight entries are seeded, since each context predicts from its own entry the first
      // time it is used.
      LastIntensity.fill(Last.Intensity);
      LastZ.fill(Last.Z);
      // Only sequence 0 starts with a real time; the others stay zero until a new sequence takes
      // their slot.
      Gps.Times[0] = Last.GpsTime;
    }
  };

  // The items after the core point: colour, NIR, extra bytes.
  struct TFollower {
    std::array<uint16_t, 4> LastColor{}; // R, G, B, NIR
    std::vector<uint8_t> LastBytes;
    TSymbolModel RgbUsed{128}, NirUsed{4};
    // One model per byte of the colour, at the index of that byte's bit in the RgbUsed symbol.
    std::vector<TSymbolModel> RgbDiff = SymbolModels(6, 256);
    std::vector<TSymbolModel> NirDiff = SymbolModels(2, 256);
    std::map<std::size_t, TSymbolModel> ByteModels;

    TFollower(const uint8_t *aRecord, std::size_t aColorBytes, std::size_t aExtra) {
      // Copies three values for format 7, four for format 8 and none for format 6.
      for (std::size_t c = 0; c < aColorBytes / 2; ++c)
        std::memcpy(&LastColor[c], aRecord + 30 + 2 * c, 2);
      LastBytes.assign(aRecord + 30 + aColorBytes, aRecord + 30 + aColorBytes + aExtra);
    }
    // Fresh models, the last values of aOther.
    explicit TFollower(const TFollower &aOther) : LastColor(aOther.LastColor), LastBytes(aOther.LastBytes) {}
  };

  // try_emplace builds a model only when the key is absent, so an adapted model is kept. aSymbols
  // counts only on that first use and must be the same for all keys of a map.
  static TSymbolModel &Lazy(std::map<unsigned, TSymbolModel> &aModels, unsigned aKey, uint32_t aSymbols) {
    return aModels.try_emplace(aKey, aSymbols).first->second;
  }

  void MarkUsedLayers(const uint8_t *aRecords, std::size_t aCount) {
    const std::size_t length = RecordLength();
    // Byte ranges of the record behind each layer but XY (always used).
    const std::vector<std::pair<std::size_t, std::size_t>> ranges = {
        {8, 4}, {16, 1}, {15, 1}, {12, 2}, {18, 2}, {17, 1}, {20, 2}, {22, 8}};
    // Comparing with the first record is enough: if no record differs from it, the attribute is
    // constant and the raw first record already holds its value.
    auto varies = [&](std::size_t aOffset, std::size_t aSize) {
      for (std::size_t i = 1; i < aCount; ++i)
        if (std::memcmp(aRecords + i * length + aOffset, aRecords + aOffset, aSize) != 0)
          return true;
      return false;
    };
    // A chunk of one point codes nothing, so even this layer is then empty.
    FLayers[XY].Used = aCount > 1;
    for (std::size_t l = 0; l < ranges.size(); ++l)
      FLayers[1 + l].Used = varies(ranges[l].first, ranges[l].second);
    // The flags layer also carries the classification flags, not the channel.
    FLayers[Flags].Used = false;
    // The mask 0xCF drops bits 4 and 5, the scanner channel, which travels in the XY layer. Bytes
    // 0x10 and 0x20 differ only there: 0x30 & 0xCF is 0.
    for (std::size_t i = 1; i < aCount; ++i)
      FLayers[Flags].Used |= ((aRecords[i * length + 15] ^ aRecords[15]) & 0xCF) != 0;
    // This walk over the layers must take the same order as the one in EncodeFollowers.
    std::size_t layer = Color;
    if (FColorBytes != 0)
      FLayers[layer++].Used = varies(30, 6);
    if (FColorBytes == 8)
      FLayers[layer++].Used = varies(36, 2);
    for (std::size_t b = 0; b < FExtraBytes; ++b)
      FLayers[layer++].Used = varies(30 + FColorBytes + b, 1);
  }

  // Codes one point after the first. The change mask comes first in the XY layer because it tells
  // a decoder which further symbols follow; the contexts of later attributes depend on the return
  // numbers and coordinates coded before them.
  void EncodePoint(const uint8_t *aRecord) {
    const TPoint14 p = LoadPoint14(aRecord);
    TState *state = FStates[FChannel].get();
    TArithmeticEncoder &xy = FLayers[XY].Encoder;
    const TPoint14 &before = state->Last;
    // Context from the previous point coded, whatever its channel: bit 0 for a first return, bit 1
    // for a last one, bit 2 for a changed GPS time. Return 1 of 1 with an unchanged time gives 3.
    const unsigned lpr = (before.ReturnNumber == 1 ? 1 : 0) + (before.ReturnNumber >= before.NumberOfReturns ? 2 : 0) +
                         (state->LastGpsChanged ? 4 : 0);
    TState *target = state;
    const bool channelChanged = p.Channel != FChannel;
    // A channel seen for the first time starts from the last point of the channel being left, so
    // its state must be made before anything is compared with target->Last.
    if (channelChanged && FStates[p.Channel] == nullptr)
      FStates[p.Channel] = std::make_unique<TState>(state->Last);
    if (channelChanged)
      target = FStates[p.Channel].get();
    TPoint14 &last = target->Last;
    const bool sourceChanged = p.PointSource != last.PointSource;
    const bool gpsChanged = p.GpsTime != last.GpsTime;
    const bool angleChanged = p.ScanAngle != last.ScanAngle;
    const bool returnsChanged = p.NumberOfReturns != last.NumberOfReturns;
    // The step is taken modulo 16: from return 1 to 2 it is 1 (code 1), from 2 to 1 it is 15 (code
    // 2), and no change is code 0. Other steps get code 3 and need a symbol of their own.
    const unsigned step = (p.ReturnNumber - last.ReturnNumber) & 15;
    const unsigned returnCode = step == 0 ? 0 : (step == 1 ? 1 : (step == 15 ? 2 : 3));
    // A changed time with the return number going up by one gives 16 + 1 = 17.
    const unsigned changed = (channelChanged << 6) | (sourceChanged << 5) | (gpsChanged << 4) | (angleChanged << 3) |
                             (returnsChanged << 2) | returnCode;
    // Coded with the models of the channel being left, because a decoder learns of the new channel
    // only from this symbol and the next.
    xy.EncodeSymbol(state->Changed[lpr], changed);
    if (channelChanged) {
      // The three other channels map to 0 to 2, counted upwards with wrap-around: from 3 to 0
      // gives 0, from 0 to 3 gives 2.
      xy.EncodeSymbol(state->Step, (p.Channel - FChannel - 1) & 3);
      FChannel = p.Channel;
      state = target;
      last.Channel = p.Channel;
    }
    if (returnsChanged)
      xy.EncodeSymbol(Lazy(state->Returns, last.NumberOfReturns, 16), p.NumberOfReturns);
    // With a new GPS time the return number is coded itself, in the context of the previous one.
    // Otherwise the step is coded; it lies between 2 and 14 here, which gives the 13 symbols of
    // ReturnStep.
    if (returnCode == 3) {
      if (gpsChanged)
        xy.EncodeSymbol(Lazy(state->ReturnNumber, last.ReturnNumber, 16), p.ReturnNumber);
      else
        xy.EncodeSymbol(state->ReturnStep, step - 2);
    }
    const unsigned n = p.NumberOfReturns, r = p.ReturnNumber;
    const unsigned single = n == 1;
    // 3 for a return that is both first and last, 2 for a first, 1 for a last and 0 for one in
    // between.
    const unsigned cpr = (r == 1 ? 2 : 0) + (r >= n ? 1 : 0);
    const unsigned median = (tlxtool::laz::ReturnMapContext(n, r) << 1) | gpsChanged;

    // Subtracting as unsigned lets a difference beyond 32 bits wrap instead of overflowing a
    // signed type.
    const int32_t dx = static_cast<int32_t>(static_cast<uint32_t>(p.X) - static_cast<uint32_t>(last.X));
    const uint32_t kx = CompressInteger(xy, state->DX, state->XDiff[median].Get(), dx, single);
    state->XDiff[median].Add(dx);
    const int32_t dy = static_cast<int32_t>(static_cast<uint32_t>(p.Y) - static_cast<uint32_t>(last.Y));
    // The result of coding x picks the context for y, so x must be coded first. A kx of 7 gives 6,
    // or 7 for a single return; from 20 on it is capped at 20 or 21.
    const uint32_t ky =
        CompressInteger(xy, state->DY, state->YDiff[median].Get(), dy, single + (kx < 20 ? kx & ~1u : 20));
    state->YDiff[median].Add(dy);
    // The context averages the results for x and y: 9 and 12 give 10, or 11 for a single return.
    // The prediction is the last height at the same return level, not that of the previous point.
    if (FLayers[Z].Used) {
      const uint32_t k = (kx + ky) / 2;
      const unsigned level = tlxtool::laz::ReturnLevelContext(n, r);
      CompressInteger(FLayers[Z].Encoder, state->Z, state->LastZ[level], p.Z, single + (k < 18 ? k & ~1u : 18));
      state->LastZ[level] = p.Z;
    }
    // The low five bits of the channel's previous class, doubled, plus 1 for a single return:
    // class 2 with a single return uses model 5.
    if (FLayers[Class].Used)
      FLayers[Class].Encoder.EncodeSymbol(
          Lazy(state->Classes, ((last.Classification & 0x1F) << 1) + (cpr == 3), 256), p.Classification);
    if (FLayers[Flags].Used)
      FLayers[Flags].Encoder.EncodeSymbol(Lazy(state->FlagModels, last.Flags(), 64), p.Flags());
    if (FLayers[Intensity].Used) {
      // Eight remembered intensities, split by return position and GPS change, share four coding
      // contexts, split by return position only.
      uint16_t &lastIntensity = state->LastIntensity[(cpr << 1) | gpsChanged];
      CompressInteger(FLayers[Intensity].Encoder, state->I, lastIntensity, p.Intensity, cpr);
      lastIntensity = p.Intensity;
    }
    // The angle, like the point source and the GPS time below, is coded only when its bit in the
    // change mask is set, so these conditions must agree with that mask.
    if (angleChanged && FLayers[ScanAngle].Used)
      CompressInteger(FLayers[ScanAngle].Encoder, state->Angle, last.ScanAngle, static_cast<uint16_t>(p.ScanAngle),
                      gpsChanged);
    if (FLayers[UserData].Used)
      FLayers[UserData].Encoder.EncodeSymbol(Lazy(state->User, last.UserData / 4, 256), p.UserData);
    if (sourceChanged && FLayers[PointSource].Used)
      CompressInteger(FLayers[PointSource].Encoder, state->Source, last.PointSource, p.PointSource);
    if (gpsChanged && FLayers[Gps].Used)
      EncodeGps(FLayers[Gps].Encoder, state->Gps, p.GpsTime);
    // last refers into the channel's state, so this must come after every prediction above. The
    // GPS flag then feeds the context of the next point's change mask.
    last = p;
    state->LastGpsChanged = gpsChanged;
    SelectFollower(channelChanged ? p.Channel : 0u, aRecord);
  }

  // As compressor version 3 does: the items after the core point start in the
  // first point's channel, then switch only where the channel changes (context
  // 0 elsewhere), and a switch to a context in use keeps the values of the
  // context left.
  void SelectFollower(unsigned aContext, const uint8_t *aRecord) {
    // values names the context whose last values are used and updated, while the models come from
    // FFollowerContext. Going from 0 to 2 with 2 already in use codes with the models of 2 but
    // reads and writes the values of 0; if 2 is new, it copies those values and uses its own.
    unsigned values = FFollowerContext;
    if (aContext != FFollowerContext) {
      FFollowerContext = aContext;
      if (FFollowers[aContext] == nullptr) {
        FFollowers[aContext] = std::make_unique<TFollower>(*FFollowers[values]);
        values = aContext;
      }
    }
    EncodeFollowers(*FFollowers[FFollowerContext], *FFollowers[values], aRecord);
  }

  static bool FitsInt32(int64_t aValue) { return aValue >= INT32_MIN && aValue <= INT32_MAX; }

  void EncodeGps(TArithmeticEncoder &aEncoder, TGps &g, uint64_t aTime) {
    for (;;) {
      // Times are handled as raw 64-bit patterns, so this is a difference of patterns, not of
      // seconds.
      const int64_t delta = static_cast<int64_t>(aTime - g.Times[g.Last]);
      const bool zeroDiff = g.Diffs[g.Last] == 0;
      TSymbolModel &model = zeroDiff ? g.ZeroDiff : g.Multi;
      const uint32_t switchBase = zeroDiff ? 1 : 511;
      if (!FitsInt32(delta)) {
        // Looks through the other three sequences for one within 32 bits of this time. If found, a
        // switch symbol is written and the loop runs again, where the difference fits; other == 4
        // means none was near.
        unsigned other = 1;
        while (other < 4 && !FitsInt32(static_cast<int64_t>(aTime - g.Times[(g.Last + other) & 3])))
          ++other;
        if (other < 4) {
          aEncoder.EncodeSymbol(model, switchBase + other);
          g.Last = (g.Last + other) & 3;
          continue;
        }
        aEncoder.EncodeSymbol(model, switchBase); // a new sequence
        // Slots are given out in a circle, so a later sequence replaces the oldest one. The upper
        // half is predicted from the sequence being left, so Last may move only afterwards; the
        // lower 32 bits are written unmodelled.
        g.Next = (g.Next + 1) & 3;
        CompressInteger(aEncoder, g.Diff, static_cast<int32_t>(g.Times[g.Last] >> 32),
                        static_cast<int32_t>(aTime >> 32), 8);
        aEncoder.WriteBits(32, static_cast<uint32_t>(aTime));
        g.Last = g.Next;
        g.Times[g.Last] = aTime;
        g.Diffs[g.Last] = g.Extremes[g.Last] = 0;
        return;
      }
      const int32_t difference = static_cast<int32_t>(delta);
      // A sequence without a usual step codes the difference itself, which then becomes the usual
      // step.
      if (zeroDiff) {
        aEncoder.EncodeSymbol(model, 0);
        CompressInteger(aEncoder, g.Diff, 0, difference, 0);
        g.Diffs[g.Last] = difference;
        g.Extremes[g.Last] = 0;
      } else {
        EncodeMultiple(aEncoder, g, difference);
      }
      g.Times[g.Last] = aTime;
      return;
    }
  }

  // The difference as a multiple of the sequence's usual one.
  static void EncodeMultiple(TArithmeticEncoder &aEncoder, TGps &g, int32_t aDifference) {
    // Never zero here, since EncodeGps takes this path only when the sequence has a step; the
    // division below relies on it.
    const int32_t usual = g.Diffs[g.Last];
    // With a usual step of 100, a difference of 310 gives factor 3: code 3, prediction 300 and
    // context 2, which leaves 10 to be coded.
    const int64_t factor = static_cast<int64_t>(std::llround(static_cast<double>(aDifference) / usual));
    // The product is formed in 64 bits and then cut to 32, so a large multiple wraps instead of
    // overflowing.
    auto times = [usual](int64_t aFactor) { return static_cast<int32_t>(static_cast<uint32_t>(aFactor * usual)); };
    // Codes 1 to 499 are the factor itself, 500 stands for 500 and above, 501 to 509 for -1 to -9
    // (so -3 is 503), 510 for -10 and below, and 0 for a factor of zero.
    uint32_t code;
    int32_t prediction;
    uint32_t context;
    bool extreme = false;
    if (factor == 1) {
      code = 1, prediction = usual, context = 1;
    } else if (factor >= 2 && factor < 500) {
      code = static_cast<uint32_t>(factor), prediction = times(factor), context = factor < 10 ? 2 : 3;
    } else if (factor >= 500) {
      code = 500, prediction = times(500), context = 4, extreme = true;
    } else if (factor == 0) {
      code = 0, prediction = 0, context = 7, extreme = true;
    } else if (factor > -10) {
      code = static_cast<uint32_t>(500 - factor), prediction = times(factor), context = 5;
    } else {
      code = 510, prediction = times(-10), context = 6, extreme = true;
    }
    aEncoder.EncodeSymbol(g.Multi, code);
    CompressInteger(aEncoder, g.Diff, prediction, aDifference, context);
    if (code == 1)
      g.Extremes[g.Last] = 0;
    // The fourth extreme difference without a factor of 1 in between becomes the new usual step.
    // With a step of 10, four differences of 9000 are coded as extremes, and a fifth then gets
    // code 1.
    if (extreme && ++g.Extremes[g.Last] > 3) {
      g.Diffs[g.Last] = aDifference;
      g.Extremes[g.Last] = 0;
    }
  }

  // aModels and aState are often the same object, but differ after a switch to a context already
  // in use. The last values are updated and layer moves on even when nothing is coded, which keeps
  // values and layers in step.
  void EncodeFollowers(TFollower &aModels, TFollower &aState, const uint8_t *aRecord) {
    std::size_t layer = Color;
    if (FColorBytes != 0) {
      std::array<uint16_t, 3> rgb;
      std::memcpy(rgb.data(), aRecord + 30, 6);
      if (FLayers[layer].Used)
        EncodeRgb(FLayers[layer].Encoder, aModels, aState, rgb);
      std::copy(rgb.begin(), rgb.end(), aState.LastColor.begin());
      ++layer;
    }
    if (FColorBytes == 8) {
      uint16_t nir;
      std::memcpy(&nir, aRecord + 36, 2);
      if (FLayers[layer].Used) {
        const uint16_t before = aState.LastColor[3];
        // Bit 0 marks a changed low byte and bit 1 a changed high byte. From 0x1201 to 0x1205,
        // used is 1 and a single difference of 4 follows.
        const uint32_t used = ((nir ^ before) & 0xFF ? 1 : 0) | ((nir ^ before) & 0xFF00 ? 2 : 0);
        FLayers[layer].Encoder.EncodeSymbol(aModels.NirUsed, used);
        for (unsigned half = 0; half < 2; ++half)
          if (used & (1u << half))
            FLayers[layer].Encoder.EncodeSymbol(aModels.NirDiff[half],
                                                ((nir >> (8 * half)) - (before >> (8 * half))) & 0xFF);
      }
      aState.LastColor[3] = nir;
      ++layer;
    }
    for (std::size_t b = 0; b < FExtraBytes; ++b, ++layer) {
      // Differences wrap modulo 256: 3 after 250 is coded as 9.
      const uint8_t value = aRecord[30 + FColorBytes + b];
      if (FLayers[layer].Used)
        FLayers[layer].Encoder.EncodeSymbol(aModels.ByteModels.try_emplace(b, 256).first->second,
                                            (value - aState.LastBytes[b]) & 0xFF);
      aState.LastBytes[b] = value;
    }
  }

  static void EncodeRgb(TArithmeticEncoder &aEncoder, TFollower &aModels, const TFollower &aState,
                        const std::array<uint16_t, 3> &aRgb) {
    const auto &last = aState.LastColor;
    auto lo = [](int32_t v) { return v & 0xFF; };
    auto hi = [](int32_t v) { return v >> 8; };
    // Grey means that green and blue equal red. Bit 6 is then clear, only red is coded, and a
    // decoder can copy it to the others.
    const bool colour = aRgb[1] != aRgb[0] || aRgb[2] != aRgb[0];
    uint32_t used = (lo(aRgb[0]) != lo(last[0]) ? 1 : 0) | (hi(aRgb[0]) != hi(last[0]) ? 2 : 0);
    if (colour)
      used |= (lo(aRgb[1]) != lo(last[1]) ? 4 : 0) | (hi(aRgb[1]) != hi(last[1]) ? 8 : 0) |
              (lo(aRgb[2]) != lo(last[2]) ? 16 : 0) | (hi(aRgb[2]) != hi(last[2]) ? 32 : 0) | 64;
    aEncoder.EncodeSymbol(aModels.RgbUsed, used);
    // Codes a byte only when its bit is set, as its distance from the prediction modulo 256.
    auto put = [&](unsigned aBit, int32_t aValue, int32_t aBase) {
      if (used & (1u << aBit))
        aEncoder.EncodeSymbol(aModels.RgbDiff[aBit], (aValue - aBase) & 0xFF);
    };
    put(0, lo(aRgb[0]), lo(last[0]));
    put(1, hi(aRgb[0]), hi(last[0]));
    if (!colour)
      return;
    auto clamp = [](int32_t v) { return std::clamp(v, 0, 255); };
    // Green is expected to change as red did. If red's low byte goes from 100 to 110 and green's
    // was 250, the prediction of 260 is clamped to 255.
    int32_t drift = lo(aRgb[0]) - lo(last[0]);
    put(2, lo(aRgb[1]), clamp(drift + lo(last[1])));
    // Blue is predicted from the mean change of red and green: +10 and +4 give +7. The mean is
    // needed only when blue's byte is coded, since drift is set anew for the high bytes.
    if (used & 16)
      drift = (drift + (lo(aRgb[1]) - lo(last[1]))) / 2;
    put(4, lo(aRgb[2]), clamp(drift + lo(last[2])));
    drift = hi(aRgb[0]) - hi(last[0]);
    put(3, hi(aRgb[1]), clamp(drift + hi(last[1])));
    if (used & 32)
      drift = (drift + (hi(aRgb[1]) - hi(last[1]))) / 2;
    put(5, hi(aRgb[2]), clamp(drift + hi(last[2])));
  }

  std::size_t FColorBytes, FExtraBytes;
  std::vector<TTestLayer> FLayers;
  std::array<std::unique_ptr<TState>, 4> FStates;
  // The channel of the last point coded; EncodePoint compares against it and moves it on a change.
  unsigned FChannel = 0;
  // Indexed by context, null until first used.
  std::array<std::unique_ptr<TFollower>, 4> FFollowers;
  unsigned FFollowerContext = 0;
};

// A whole LAS 1.4 LAZ file of point format 6, 7 or 8: header, the laszip
// VLR, the chunks (of the sizes listed; fixed-size chunks announce the first
// size), the chunk table.
struct TLazFileShape {
  unsigned PointFormat = 6;
  std::size_t ExtraBytes = 0;
  // The counts must add up to the records passed to WriteLaz14File, which does not check them, and
  // fixed-size chunks need at least one entry.
  std::vector<std::size_t> ChunkPoints; // points of each chunk
  bool VariableChunks = false;
};

struct TLaz14File {
  std::vector<uint8_t> Bytes;
  std::vector<std::size_t> ChunkOffsets;
  std::size_t TableOffset = 0;
  std::size_t LeadingVlrOffset = 0; // of the header of the VLR before the laszip one, when there is one
};

// The items follow the order of the record's bytes, and their sizes add up to its length: format 8
// with 4 extra bytes gives 30 + 8 + 4 = 42.
inline std::vector<tlxtool::laz::TLazItem> Items14(const TLazFileShape &aShape) {
  using namespace tlxtool::laz;
  std::vector<TLazItem> items = {{kItemPoint14, 30, 3}};
  if (aShape.PointFormat == 7)
    items.push_back({kItemRgb14, 6, 3});
  if (aShape.PointFormat == 8)
    items.push_back({kItemRgbNir14, 8, 3});
  if (aShape.ExtraBytes != 0)
    items.push_back({kItemByte14, static_cast<uint16_t>(aShape.ExtraBytes), 3});
  return items;
}

// aLeadingVlr: a whole VLR (header and payload) put before the laszip one, as
// COPC puts its info record first; none when empty.
inline TLaz14File WriteLaz14File(const TLazFileShape &aShape, const std::vector<uint8_t> &aRecords,
                                 const std::vector<uint8_t> &aLeadingVlr = {}) {
  TLayeredChunkEncoder encoder(aShape.PointFormat, aShape.ExtraBytes);
  const std::size_t length = encoder.RecordLength();
  TLaz14File file;
  std::vector<uint8_t> &out = file.Bytes;
  out.assign(375, 0);
  std::memcpy(out.data(), "LASF", 4);
  out[24] = 1, out[25] = 4;
  // The LAS 1.4 header size, equal to the 375 bytes reserved above; the VLRs start right after it.
  fixture::PutAt<uint16_t>(out, 94, 375);
  fixture::PutAt<uint32_t>(out, 100, aLeadingVlr.empty() ? 1 : 2);
  // The top bit marks the points as compressed: format 7 is stored as 0x87.
  out[104] = static_cast<uint8_t>(aShape.PointFormat | 0x80);
  fixture::PutAt<uint16_t>(out, 105, static_cast<uint16_t>(length));
  for (int axis = 0; axis < 3; ++axis)
    fixture::PutAt<double>(out, 131 + 8 * axis, 0.01);
  // The 64-bit point count of LAS 1.4; the older 32-bit field stays zero, as formats 6 and up
  // require.
  fixture::PutAt<uint64_t>(out, 247, aRecords.size() / length);

  std::vector<uint8_t> payload = fixture::LaszipPayload(
      Items14(aShape), aShape.VariableChunks ? tlxtool::laz::kVariableChunkSize
                                             : static_cast<uint32_t>(aShape.ChunkPoints.front()));
  fixture::PutAt<uint16_t>(payload, 0, tlxtool::laz::kCompressorLayeredChunked);
  payload[4] = 3, payload[5] = 4; // laszip 3.4
  fixture::PutAt<uint16_t>(payload, 6, 3);
  file.LeadingVlrOffset = out.size();
  out.insert(out.end(), aLeadingVlr.begin(), aLeadingVlr.end());
  // The VLR header takes 54 bytes: 2 reserved, 16 user id, 2 record id, 2 payload length and 32
  // description.
  out.insert(out.end(), 2, 0);
  const char user[16] = "laszip encoded";
  out.insert(out.end(), user, user + 16);
  fixture::Put<uint16_t>(out, 22204);
  fixture::Put<uint16_t>(out, static_cast<uint16_t>(payload.size()));
  out.insert(out.end(), 32, 0);
  out.insert(out.end(), payload.begin(), payload.end());
  // The offset of the point data is known only now, after VLRs of varying length.
  fixture::PutAt<uint32_t>(out, 96, static_cast<uint32_t>(out.size()));

  // The point data opens with the 8-byte position of the chunk table, filled in once the chunks
  // are written. The first chunk therefore starts 8 bytes after the point data offset.
  const std::size_t tableOffsetAt = out.size();
  out.resize(out.size() + 8);
  TLazFixture table; // the chunk list the table is made of
  std::size_t done = 0;
  for (std::size_t points : aShape.ChunkPoints) {
    const std::vector<uint8_t> chunk = encoder.Encode(aRecords.data() + done * length, points);
    file.ChunkOffsets.push_back(out.size());
    out.insert(out.end(), chunk.begin(), chunk.end());
    table.ChunkBytes.push_back(chunk.size());
    table.ChunkPoints.push_back(points);
    done += points;
  }
  file.TableOffset = out.size();
  fixture::PutAt<uint64_t>(out, tableOffsetAt, file.TableOffset);
  const std::vector<uint8_t> coded = fixture::ChunkTable(table, aShape.VariableChunks);
  out.insert(out.end(), coded.begin(), coded.end());
  return file;
}

// Points the way a multi-channel scanner writes them: pulses of one to four
// returns sharing a GPS time, channels interleaved, attributes drifting, now
// and then a jump (a new flight line: another GPS time base and point source).
inline std::vector<uint8_t> ScannerRecords(std::size_t aCount, std::size_t aLength, unsigned aChannels, uint64_t aSeed) {
  // The generator's sequence is fixed by the standard, so the same arguments give the same
  // records. aChannels must be 1 to 4 and aLength at least 30.
  std::mt19937_64 random(aSeed);
  std::vector<uint8_t> records(aCount * aLength);
  std::array<TPoint14, 4> channel{};
  std::array<double, 4> time{};
  for (unsigned c = 0; c < 4; ++c) {
    channel[c].Channel = static_cast<uint8_t>(c);
    channel[c].X = 100000 * static_cast<int32_t>(c);
    time[c] = 3.0e8 + c;
  }
  for (std::size_t i = 0; i < aCount;) {
    const std::size_t c = random() % aChannels;
    TPoint14 &p = channel[c];
    // Happens for about one pulse in 97. The time factor may be 0, in which case only the point
    // source changes.
    if (random() % 97 == 0) {
      time[c] += 1.0e6 * static_cast<double>(random() % 5);
      p.PointSource = static_cast<uint16_t>(random());
    }
    time[c] += 1.0e-5 * static_cast<double>(1 + random() % 3);
    p.GpsTime = std::bit_cast<uint64_t>(time[c]);
    const unsigned returns = 1 + static_cast<unsigned>(random() % 4);
    p.ScanAngle = static_cast<int16_t>(p.ScanAngle + static_cast<int16_t>(random() % 7) - 3);
    p.ScanDirection = random() % 50 == 0 ? !p.ScanDirection : p.ScanDirection;
    // i advances here and not in the outer loop; the second condition cuts the last pulse short at
    // aCount.
    for (unsigned r = 1; r <= returns && i < aCount; ++r, ++i) {
      p.NumberOfReturns = static_cast<uint8_t>(returns);
      // About one return in 40 gets any number from 0 to 15, even above the pulse's count, which
      // brings up return steps that a regular pulse would not.
      p.ReturnNumber = static_cast<uint8_t>(random() % 40 == 0 ? random() % 16 : r);
      p.X += static_cast<int32_t>(random() % 200) - 50;
      p.Y += static_cast<int32_t>(random() % 200) - 100;
      p.Z = static_cast<int32_t>(random() % 3000) - 1000;
      p.Intensity = static_cast<uint16_t>(random() % 4000);
      p.Classification = static_cast<uint8_t>(random() % 8 == 0 ? random() % 32 : 2);
      p.ClassFlags = random() % 30 == 0 ? static_cast<uint8_t>(random() % 16) : 0;
      p.EdgeOfFlightLine = random() % 100 == 0;
      p.UserData = static_cast<uint8_t>(random() % 3);
      uint8_t *out = records.data() + i * aLength;
      StorePoint14(p, out);
      // Colour (grey now and then), NIR, extra bytes of a small range.
      const bool grey = random() % 3 == 0;
      // On grey points, green and blue repeat red's two bytes, which the ascending order has
      // already filled: byte 33 copies byte 31. Bytes from 38 on stay within 0 to 3.
      for (std::size_t b = 30; b < aLength; ++b)
        out[b] = static_cast<uint8_t>(grey && b >= 32 && b < 36 ? out[30 + b % 2] : random() % (b < 38 ? 256 : 4));
    }
  }
  return records;
}

} // namespace laztest
