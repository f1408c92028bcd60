// The layout of a LAZ file around its compressed points: the laszip record
// that names the items of a point and their coder versions, and the chunk
// table that says where each chunk starts and how many points it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace tlxtool::laz {

// What is wrong with the compressed data; the reader adds the file (and the
// chunk) to the message.
class TLazError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

enum TItemType : uint16_t {
  kItemByte = 0,
  kItemPoint10 = 6,
  kItemGpsTime11 = 7,
  kItemRgb12 = 8,
  kItemWavePacket13 = 9,
  kItemPoint14 = 10,
  kItemRgb14 = 11,
  kItemRgbNir14 = 12,
  kItemWavePacket14 = 13,
  kItemByte14 = 14,
};

enum TCompressor : uint16_t {
  kCompressorNone = 0,
  kCompressorPointwise = 1,        // one stream for all points
  kCompressorPointwiseChunked = 2, // LAS 1.0-1.3 items, in chunks
  kCompressorLayeredChunked = 3,   // LAS 1.4 items, each field a layer of its own
};

struct TLazItem {
  uint16_t Type = 0;
  uint16_t Size = 0;
  uint16_t Version = 0;
};

// "POINT10 version 2 (20 bytes)" and the like.
std::string DescribeItem(const TLazItem &aItem);

constexpr uint32_t kVariableChunkSize = 0xFFFFFFFFu;

struct TLaszipInfo {
  uint16_t Compressor = 0;
  uint16_t Coder = 0;
  uint8_t VersionMajor = 0, VersionMinor = 0;
  uint16_t VersionRevision = 0;
  uint32_t Options = 0;
  uint32_t ChunkSize = 0; // points per chunk, or kVariableChunkSize
  std::vector<TLazItem> Items;

  bool VariableChunks() const { return ChunkSize == kVariableChunkSize; }
  // The bytes of a point record that the items make up together.
  uint32_t RecordSize() const;
};

// The payload of the "laszip encoded" VLR (record 22204). Throws TLazError
// when it is malformed.
TLaszipInfo ParseLaszipRecord(std::span<const uint8_t> aPayload);

struct TChunkEntry {
  uint64_t Offset = 0; // of its first byte in the file
  uint64_t Bytes = 0;
  uint64_t Points = 0;
};

// The chunk table's entries from the bytes that follow its version and count
// (an arithmetic-coded list of point counts, for variable chunks, and byte
// counts, each predicted by the one before). aFirstChunk is the file offset of
// the first chunk. Throws TLazError when the bytes end first.
std::vector<TChunkEntry> DecodeChunkTable(std::span<const uint8_t> aCoded, uint32_t aChunkCount,
                                          const TLaszipInfo &aInfo, uint64_t aFirstChunk, uint64_t aPointCount);

} // namespace tlxtool::laz
