// The decoders of the items a LAZ point record is made of, and the factories
// that pick one by item type and version.
//
// Two families: pointwise items (compressor 2: all items of a chunk share one
// arithmetic stream, point after point) and layered items (compressor 3: each
// item codes its fields in layers of their own, one stream per layer). Both
// start each chunk from its first record, which is stored raw.
#pragma once

#include "LazEntropy.h"
#include "LazFormat.h"

#include <memory>
#include <span>
#include <string>

namespace tlxtool::laz {

class TPointwiseItem {
public:
  virtual ~TPointwiseItem();
  // The chunk's first record of this item: the models start afresh from it.
  virtual void Start(const uint8_t *aRecord) = 0;
  // The next record of this item, into aRecord (Size() bytes).
  virtual void Decode(TArithmeticDecoder &aDecoder, uint8_t *aRecord) = 0;
};

class TLayeredItem {
public:
  virtual ~TLayeredItem();
  // How many layers (streams with a byte count each) the item has in a chunk.
  virtual std::size_t LayerCount() const = 0;
  // Starts a chunk: its first record of this item, and the bytes of each layer.
  // aContext is shared by the items of a point (the scanner channel of LAS 1.4).
  virtual void Start(const uint8_t *aRecord, std::span<const std::span<const uint8_t>> aLayers, uint32_t &aContext) = 0;
  virtual void Decode(uint8_t *aRecord, uint32_t &aContext) = 0;
  // True once a layer's decoder ran out of bytes or met data no encoder writes.
  virtual bool Faulted() const = 0;
  // Bytes of layer aLayer its decoder has read (0 for a layer stored empty).
  // Once every point of the chunk is decoded, an encoder's layer is used up
  // exactly: any other count means the layer or its byte count is damaged.
  virtual std::size_t LayerConsumed(std::size_t aLayer) const = 0;
  // What the layer holds, for messages: "Z", "RGB", "extra byte 2".
  virtual std::string LayerName(std::size_t aLayer) const = 0;
};

// nullptr when the reader has no decoder for that item type and version.
std::unique_ptr<TPointwiseItem> MakePointwiseItem(const TLazItem &aItem);
std::unique_ptr<TLayeredItem> MakeLayeredItem(const TLazItem &aItem);

} // namespace tlxtool::laz
