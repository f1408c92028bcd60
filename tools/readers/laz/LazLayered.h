// The layered chunk compressor of LAS 1.4 point formats 6, 7 and 8 (LAZ
// compressor 3, items of version 3): the core point (POINT14), RGB14, RGBNIR14
// and extra bytes (BYTE14).
//
// A chunk holds its first record raw, then the number of points in the chunk,
// then the byte count of every layer (nine for the core point, one for RGB, two
// for RGB+NIR, one per extra byte), then the layers back to back. Each layer is
// an arithmetic-coded stream of its own, so one attribute can be decoded
// without the others; a layer of zero bytes means the attribute never changes
// in the chunk.
//
// Every prediction is made from the previous point of the same scanner channel:
// each item keeps up to four channel contexts, created when a channel first
// appears in a chunk from the point decoded just before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

namespace tlxtool::laz {

// What is wrong with one chunk; the caller names the file and the chunk.
class TLayeredChunkError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// An item of the laszip VLR: its type code, record bytes and version.
struct TLayeredItemSpec {
  uint16_t Type = 0;
  uint16_t Size = 0;
  uint16_t Version = 0;
};

// Item type codes of the laszip VLR that the layered compressor uses.
inline constexpr uint16_t kItemPoint14 = 10;
inline constexpr uint16_t kItemRgb14 = 11;
inline constexpr uint16_t kItemRgbNir14 = 12;
inline constexpr uint16_t kItemWavePacket14 = 13;
inline constexpr uint16_t kItemByte14 = 14;

// Decodes the chunks of one file; one object per thread (it keeps its models
// between calls only to spare allocations, every chunk starts afresh).
// Contexts from the return number r and the number of returns n: which of the
// usual return patterns the point belongs to (0..5), and how far r is from n
// (0..7). Combinations no scanner produces map to contexts too, so that any
// record selects one. Encoders need the same contexts.
uint32_t ReturnMapContext(uint32_t aReturns, uint32_t aReturn);
uint32_t ReturnLevelContext(uint32_t aReturns, uint32_t aReturn);

class TLayeredChunkDecoder {
public:
  // Throws TLayeredChunkError naming the item, the point format and the
  // compressor when the items are not a layout this decoder implements.
  TLayeredChunkDecoder(std::span<const TLayeredItemSpec> aItems, unsigned aPointFormat);
  ~TLayeredChunkDecoder();
  TLayeredChunkDecoder(TLayeredChunkDecoder &&) noexcept;
  TLayeredChunkDecoder &operator=(TLayeredChunkDecoder &&) noexcept;

  std::size_t RecordLength() const;

  // Decodes the aPointCount records of the chunk held by aChunk into aOut
  // (aPointCount * RecordLength() bytes). Returns the bytes of aChunk the chunk
  // occupies. Throws TLayeredChunkError when the chunk is truncated, announces
  // another point count, has layer sizes that do not fit, or its streams run
  // out before its points do.
  std::size_t Decode(std::span<const uint8_t> aChunk, uint64_t aPointCount, uint8_t *aOut);

  // Whether these items can be read by this decoder (same check as the
  // constructor); the empty string when they can, else why not.
  static std::string Refusal(std::span<const TLayeredItemSpec> aItems, unsigned aPointFormat);

private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

} // namespace tlxtool::laz
