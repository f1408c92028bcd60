/*
 * Turns the two coded descriptions of a LAZ file into plain structs: the laszip record into a
 * TLaszipInfo, and the chunk table into a list of TChunkEntry. The record has to be parsed first,
 * because its chunk size decides whether the table carries point counts or they are worked out
 * from the file's total. Both parsers throw TLazError on bad input and return nothing partial.
 */
#include "LazFormat.h"

#include "LazEntropy.h"
#include "Scalars.h"

#include <algorithm>

namespace tlxtool::laz {

namespace {

constexpr std::size_t kLaszipFixedPart = 34;
constexpr std::size_t kLaszipItemSize = 6;

// Returns nullptr for an unknown type, so that DescribeItem can fall back to the number, as in
// "item type 99 version 1 (4 bytes)".
const char *ItemTypeName(uint16_t aType) {
  switch (aType) {
  case kItemByte:
    return "BYTE";
  case 1:
    return "SHORT";
  case 2:
    return "INT";
  case 3:
    return "LONG";
  case 4:
    return "FLOAT";
  case 5:
    return "DOUBLE";
  case kItemPoint10:
    return "POINT10";
  case kItemGpsTime11:
    return "GPSTIME11";
  case kItemRgb12:
    return "RGB12";
  case kItemWavePacket13:
    return "WAVEPACKET13";
  case kItemPoint14:
    return "POINT14";
  case kItemRgb14:
    return "RGB14";
  case kItemRgbNir14:
    return "RGBNIR14";
  case kItemWavePacket14:
    return "WAVEPACKET14";
  case kItemByte14:
    return "BYTE14";
  default:
    return nullptr;
  }
}

} // namespace

std::string DescribeItem(const TLazItem &aItem) {
  const char *name = ItemTypeName(aItem.Type);
  return (name != nullptr ? std::string(name) : "item type " + std::to_string(aItem.Type)) + " version " +
         std::to_string(aItem.Version) + " (" + std::to_string(aItem.Size) + " bytes)";
}

// Cannot overflow for a parsed record: 65535 items of 65535 bytes still sum to less than 2^32.
uint32_t TLaszipInfo::RecordSize() const {
  uint32_t size = 0;
  for (const TLazItem &item : Items)
    size += item.Size;
  return size;
}

TLaszipInfo ParseLaszipRecord(std::span<const uint8_t> aPayload) {
  // Covers every fixed read below, the last being the item count in bytes 32 and 33.
  if (aPayload.size() < kLaszipFixedPart)
    throw TLazError("the laszip record has " + std::to_string(aPayload.size()) + " bytes, at least " +
                    std::to_string(kLaszipFixedPart) + " expected");
  const uint8_t *bytes = aPayload.data();
  TLaszipInfo info;
  info.Compressor = LoadLE<uint16_t>(bytes);
  info.Coder = LoadLE<uint16_t>(bytes + 2);
  info.VersionMajor = bytes[4];
  info.VersionMinor = bytes[5];
  info.VersionRevision = LoadLE<uint16_t>(bytes + 6);
  info.Options = LoadLE<uint32_t>(bytes + 8);
  info.ChunkSize = LoadLE<uint32_t>(bytes + 12);
  // Then the special EVLRs' count and offset (8 + 8, unused), and the items.
  const uint16_t itemCount = LoadLE<uint16_t>(bytes + 32);
  // Three items need 34 + 3 * 6 = 52 bytes; bytes beyond the last item are ignored.
  if (aPayload.size() < kLaszipFixedPart + kLaszipItemSize * itemCount)
    throw TLazError("the laszip record lists " + std::to_string(itemCount) + " items in " +
                    std::to_string(aPayload.size()) + " bytes");
  if (itemCount == 0)
    throw TLazError("the laszip record lists no items");
  for (uint16_t i = 0; i < itemCount; ++i) {
    const uint8_t *item = bytes + kLaszipFixedPart + kLaszipItemSize * i;
    info.Items.push_back({LoadLE<uint16_t>(item), LoadLE<uint16_t>(item + 2), LoadLE<uint16_t>(item + 4)});
  }
  if (info.Coder != 0)
    throw TLazError("laszip coder " + std::to_string(info.Coder) + " is not supported (0, arithmetic, is)");
  // Its files give no chunk size, which would otherwise read as damage.
  if (info.Compressor == kCompressorPointwise)
    throw TLazError("compressor 1, the unchunked pointwise coding of early LAZ files, is not supported; convert it "
                    "with a current LAZ writer first");
  if (info.ChunkSize == 0)
    throw TLazError("the laszip record gives chunks of 0 points");
  return info;
}

std::vector<TChunkEntry> DecodeChunkTable(std::span<const uint8_t> aCoded, uint32_t aChunkCount,
                                          const TLaszipInfo &aInfo, uint64_t aFirstChunk, uint64_t aPointCount) {
  TArithmeticDecoder decoder;
  decoder.Init(aCoded);
  // Context 0 codes point counts and context 1 byte counts. The two share the corrector models, so
  // the numbers must be decoded in the order they were stored.
  TIntegerDecompressor numbers(32, 2);
  std::vector<TChunkEntry> entries;
  // Grown as entries are decoded: a count that lies runs out of bytes first.
  entries.reserve(std::min<uint32_t>(aChunkCount, 1u << 16));
  uint32_t points = 0, bytes = 0;
  uint64_t offset = aFirstChunk, pointsLeft = aPointCount;
  for (uint32_t i = 0; i < aChunkCount; ++i) {
    if (aInfo.VariableChunks())
      points = static_cast<uint32_t>(numbers.Decompress(decoder, static_cast<int32_t>(points), 0));
    else
      points = static_cast<uint32_t>(std::min<uint64_t>(aInfo.ChunkSize, pointsLeft));
    bytes = static_cast<uint32_t>(numbers.Decompress(decoder, static_cast<int32_t>(bytes), 1));
    // Past its end the decoder goes on returning values made from zeros, so this check must come
    // before the entry is kept.
    if (decoder.Faulted())
      throw TLazError("the chunk table ends within entry " + std::to_string(i) + " of " + std::to_string(aChunkCount));
    // Chunks lie back to back: from 1000, sizes 300 and 250 give offsets 1000 and 1300.
    entries.push_back({offset, bytes, points});
    offset += bytes;
    // Clamped so the unsigned count stops at 0. With 120000 points in chunks of 50000, the entries
    // get 50000, 50000 and 20000, and any further one 0.
    pointsLeft -= std::min<uint64_t>(points, pointsLeft);
  }
  return entries;
}

} // namespace tlxtool::laz
