#include "LazChunkDecoder.h"

#include "LazItems.h"
#include "Scalars.h"

#include <cstring>
#include <string>
#include <vector>

namespace tlxtool::laz {

TChunkDecoder::~TChunkDecoder() = default;

namespace {

std::string CompressorName(uint16_t aCompressor) {
  switch (aCompressor) {
  case kCompressorNone:
    return "compressor 0 (none)";
  case kCompressorPointwise:
    return "compressor 1 (pointwise, unchunked)";
  case kCompressorPointwiseChunked:
    return "compressor 2 (pointwise chunked)";
  case kCompressorLayeredChunked:
    return "compressor 3 (layered chunked)";
  default:
    return "compressor " + std::to_string(aCompressor);
  }
}

// What the items of a chunk have in common: their place in the record, and
// the bookkeeping of how far the chunk has got.
template <typename TItem>
class TChunkDecoderBase : public TChunkDecoder {
public:
  std::size_t RecordSize() const final { return FRecordSize; }

  // Nothing is read here, so a chunk that is cut short or has a bad header throws at the first
  // DecodeSome. The bytes are not copied: they must stay alive until the chunk is decoded.
  void Begin(std::span<const uint8_t> aBytes, uint64_t aPoints) final {
    FBytes = aBytes;
    FPoints = aPoints;
    FDone = 0;
  }

  void DecodeSome(uint8_t *aOut, std::size_t aCount) final {
    if (aCount > FPoints - FDone)
      throw TLazError("asked for more points than the chunk holds");
    for (std::size_t i = 0; i < aCount; ++i, aOut += FRecordSize) {
      if (FDone == 0)
        StartChunk(aOut);
      else
        DecodeNext(aOut);
      ++FDone;
    }
    if (aCount > 0 && FDone == FPoints)
      EndChunk();
  }

protected:
  // The decoder of each item, from aMake; refuses an item it gives none for.
  void AddItems(const TLaszipInfo &aInfo, std::unique_ptr<TItem> (*aMake)(const TLazItem &)) {
    for (const TLazItem &item : aInfo.Items) {
      auto decoder = aMake(item);
      if (!decoder)
        throw TLazError(DescribeItem(item) + " is not supported with " + CompressorName(aInfo.Compressor));
      FItems.push_back(std::move(decoder));
      // The offset is taken before the size is added: items of 20, 8 and 6 bytes get offsets 0, 20
      // and 28, and the record 34 bytes.
      FOffsets.push_back(FRecordSize);
      FRecordSize += item.Size;
    }
  }

  // The first record is stored raw at the start of the chunk.
  void CopyFirstRecord(uint8_t *aOut) const {
    // Later steps rely on this check too: both StartChunk methods go on from FRecordSize without
    // testing that it lies within the span.
    if (FBytes.size() < FRecordSize)
      throw TLazError("the chunk's " + std::to_string(FBytes.size()) + " bytes end within its first point");
    std::memcpy(aOut, FBytes.data(), FRecordSize);
  }

  [[noreturn]] void FailDamaged() const {
    throw TLazError("the compressed data of point " + std::to_string(FDone) + " of " + std::to_string(FPoints) +
                    " runs past the chunk's bytes or is damaged");
  }

  virtual void StartChunk(uint8_t *aOut) = 0;
  virtual void DecodeNext(uint8_t *aOut) = 0;
  // After the chunk's last point: what the decoding can still tell of damage.
  virtual void EndChunk() {}

  std::vector<std::unique_ptr<TItem>> FItems;
  std::vector<std::size_t> FOffsets;
  std::size_t FRecordSize = 0;
  std::span<const uint8_t> FBytes;
  uint64_t FPoints = 0, FDone = 0;
};

// Compressor 2: the items of each point in turn, on one arithmetic stream
// that starts after the raw first record.
class TPointwiseChunkDecoder final : public TChunkDecoderBase<TPointwiseItem> {
public:
  explicit TPointwiseChunkDecoder(const TLaszipInfo &aInfo) { AddItems(aInfo, MakePointwiseItem); }

  // Before the first point FDecoder may still stand in the previous chunk, hence the 0. Afterwards
  // its four-byte look-ahead is included.
  std::size_t Consumed() const override { return FDone == 0 ? 0 : FRecordSize + FDecoder.Consumed(); }

private:
  void StartChunk(uint8_t *aOut) override {
    CopyFirstRecord(aOut);
    for (std::size_t i = 0; i < FItems.size(); ++i)
      FItems[i]->Start(aOut + FOffsets[i]);
    // Fewer than four bytes left make Init fault, but only DecodeNext looks at that, so a chunk of
    // a single point may end right after its raw record.
    FDecoder.Init(FBytes.subspan(FRecordSize));
  }

  void DecodeNext(uint8_t *aOut) override {
    // The items share one stream, so they must be decoded in record order: each starts where the
    // one before it stopped.
    for (std::size_t i = 0; i < FItems.size(); ++i)
      FItems[i]->Decode(FDecoder, aOut + FOffsets[i]);
    // One test per point is enough: past its end the decoder returns zeros, and the fault stays
    // raised until the next Init.
    if (FDecoder.Faulted())
      FailDamaged();
  }

  TArithmeticDecoder FDecoder;
};

// Compressor 3: after the raw first record, the chunk's point count and the
// byte count of every layer of every item, then the layers themselves.
class TLayeredChunkDecoder final : public TChunkDecoderBase<TLayeredItem> {
public:
  explicit TLayeredChunkDecoder(const TLaszipInfo &aInfo) { AddItems(aInfo, MakeLayeredItem); }

  // StartChunk has already walked over all the layers, so this is the whole chunk's size from the
  // first point on.
  std::size_t Consumed() const override { return FDone == 0 ? 0 : FConsumed; }

private:
  void StartChunk(uint8_t *aOut) override {
    CopyFirstRecord(aOut);
    std::size_t at = FRecordSize;
    const uint32_t count = ReadCount(at, "point count");
    if (count != FPoints)
      throw TLazError("the chunk holds " + std::to_string(count) + " points, " + std::to_string(FPoints) +
                      " were announced");
    FLayerBytes.clear();
    for (std::size_t i = 0; i < FItems.size(); ++i)
      for (std::size_t layer = 0; layer < FItems[i]->LayerCount(); ++layer)
        FLayerBytes.push_back({i, layer, 0, ReadCount(at, "layer sizes")});
    std::size_t next = 0;
    for (std::size_t i = 0; i < FItems.size(); ++i) {
      FLayers.clear();
      for (std::size_t layer = 0; layer < FItems[i]->LayerCount(); ++layer) {
        TLayerBytes &bytes = FLayerBytes[next++];
        if (bytes.Size > FBytes.size() - at)
          throw TLazError("a layer of " + std::to_string(bytes.Size) + " bytes runs past the chunk's end");
        bytes.Start = at;
        FLayers.push_back(FBytes.subspan(at, bytes.Size));
        at += bytes.Size;
      }
      FItems[i]->Start(aOut + FOffsets[i], FLayers, FContext);
    }
    FConsumed = at;
  }

  void DecodeNext(uint8_t *aOut) override {
    for (std::size_t i = 0; i < FItems.size(); ++i)
      FItems[i]->Decode(aOut + FOffsets[i], FContext);
    // Each item reads its own layers, so a fault in one does not show in the others and all are
    // asked.
    for (const auto &item : FItems)
      if (item->Faulted())
        FailDamaged();
  }

  // Each layer is a stream of its own, which an encoder ends where its last
  // symbol needs it to: a layer that decoding leaves unread was not written
  // for these points. (A chunk of one point decodes no layer: what a writer
  // stores for it tells nothing.)
  void EndChunk() override {
    if (FDone <= 1)
      return;
    for (const TLayerBytes &bytes : FLayerBytes) {
      const std::size_t used = FItems[bytes.Item]->LayerConsumed(bytes.Layer);
      if (used != bytes.Size)
        throw TLazError("its " + FItems[bytes.Item]->LayerName(bytes.Layer) + " layer (at byte " +
                        std::to_string(bytes.Start) + " of the chunk) holds " + std::to_string(bytes.Size) +
                        " bytes, decoding its " + std::to_string(FPoints) + " points used " + std::to_string(used));
    }
  }

  uint32_t ReadCount(std::size_t &aAt, const char *aWhat) const {
    if (FBytes.size() - aAt < 4)
      throw TLazError(std::string("the chunk ends within its ") + aWhat);
    const uint32_t value = LoadLE<uint32_t>(FBytes.data() + aAt);
    aAt += 4;
    return value;
  }

  // Where each layer of the chunk lies, item by item.
  struct TLayerBytes {
    std::size_t Item = 0, Layer = 0, Start = 0;
    uint32_t Size = 0;
  };

  uint32_t FContext = 0;
  std::size_t FConsumed = 0;
  std::vector<TLayerBytes> FLayerBytes;          // kept between chunks: no allocation per chunk
  std::vector<std::span<const uint8_t>> FLayers; // of the item being started
};

} // namespace

std::unique_ptr<TChunkDecoder> MakeChunkDecoder(const TLaszipInfo &aInfo) {
  switch (aInfo.Compressor) {
  case kCompressorPointwiseChunked:
    return std::make_unique<TPointwiseChunkDecoder>(aInfo);
  case kCompressorLayeredChunked:
    return std::make_unique<TLayeredChunkDecoder>(aInfo);
  default:
    throw TLazError(CompressorName(aInfo.Compressor) + " is not supported (2 and 3, the chunked ones, are)");
  }
}

} // namespace tlxtool::laz
