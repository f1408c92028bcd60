// Small LAZ files made by the tests (and the fuzz seeds) without an item
// encoder: each chunk's coded part is random bytes, cut where the reader's own
// decoder stops after the chunk's points, so that the file is well formed and
// its records are known. Which values the bytes decode to does not matter here:
// these files check the chunk framework, the chunk table and bad input; the
// values themselves are checked on real files against an independent decoder.
#pragma once

#include "LasRecords.h"
#include "LazTestEncoder.h"
#include "laz/LazChunkDecoder.h"

#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace laztest {

enum class TTablePlacement {
  Offset,      // the 8 bytes before the first chunk point to the table
  OffsetAtEnd, // they hold -1 and the file's last 8 bytes point to it
  Missing,     // they hold -1 and there is no table
};

struct TLazFixtureOptions {
  uint8_t PointFormat = 3; // 0 to 3
  uint16_t ExtraBytes = 0;
  uint32_t Points = 300;
  uint32_t ChunkSize = 100;
  bool VariableChunks = false; // chunks of 1 to ChunkSize points, in the table
  TTablePlacement Table = TTablePlacement::Offset;
  uint64_t Seed = 1;
};

struct TLazFixture {
  std::vector<uint8_t> Bytes;
  std::vector<uint8_t> Records; // what the reader must deliver
  uint16_t RecordLength = 0;
  uint64_t DataOffset = 0;
  uint64_t TableOffset = 0;
  std::vector<uint64_t> ChunkOffsets, ChunkBytes, ChunkPoints;
  std::size_t LaszipPayloadOffset = 0;
};

namespace fixture {

template <typename T>
void Put(std::vector<uint8_t> &aBytes, T aValue) {
  uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &aValue, sizeof(T));
  aBytes.insert(aBytes.end(), bytes, bytes + sizeof(T));
}
template <typename T>
void PutAt(std::vector<uint8_t> &aBytes, std::size_t aOffset, T aValue) {
  std::memcpy(aBytes.data() + aOffset, &aValue, sizeof(T));
}

inline std::vector<tlxtool::laz::TLazItem> ItemsOf(uint8_t aPointFormat, uint16_t aExtraBytes) {
  using namespace tlxtool::laz;
  std::vector<TLazItem> items = {{kItemPoint10, 20, 2}};
  if (aPointFormat == 1 || aPointFormat == 3)
    items.push_back({kItemGpsTime11, 8, 2});
  if (aPointFormat == 2 || aPointFormat == 3)
    items.push_back({kItemRgb12, 6, 2});
  if (aExtraBytes > 0)
    items.push_back({kItemByte, aExtraBytes, 2});
  return items;
}

inline std::vector<uint8_t> LaszipPayload(const std::vector<tlxtool::laz::TLazItem> &aItems, uint32_t aChunkSize) {
  std::vector<uint8_t> payload;
  Put<uint16_t>(payload, 2); // pointwise chunked
  Put<uint16_t>(payload, 0); // arithmetic coder
  payload.push_back(2);
  payload.push_back(2);
  Put<uint16_t>(payload, 0);
  Put<uint32_t>(payload, 0);
  Put<uint32_t>(payload, aChunkSize);
  Put<int64_t>(payload, -1);
  Put<int64_t>(payload, -1);
  Put<uint16_t>(payload, static_cast<uint16_t>(aItems.size()));
  for (const auto &item : aItems) {
    Put<uint16_t>(payload, item.Type);
    Put<uint16_t>(payload, item.Size);
    Put<uint16_t>(payload, item.Version);
  }
  return payload;
}

// A LAS 1.2 header of 227 bytes with one VLR.
inline std::vector<uint8_t> Header(uint8_t aPointFormat, uint16_t aRecordLength, uint32_t aPoints,
                                   uint32_t aDataOffset) {
  std::vector<uint8_t> header(227, 0);
  std::memcpy(header.data(), "LASF", 4);
  header[24] = 1;
  header[25] = 2;
  PutAt<uint16_t>(header, 94, 227);
  PutAt<uint32_t>(header, 96, aDataOffset);
  PutAt<uint32_t>(header, 100, 1);
  header[104] = static_cast<uint8_t>(aPointFormat | 0x80);
  PutAt<uint16_t>(header, 105, aRecordLength);
  PutAt<uint32_t>(header, 107, aPoints);
  for (int axis = 0; axis < 3; ++axis)
    PutAt<double>(header, 131 + 8 * axis, 0.01);
  return header;
}

// One chunk of aPoints records: the raw first record, then random bytes cut
// where the decoder stops. Appends the chunk to aBytes and its records to aRecords.
// Random bytes that hold what no encoder writes (the decoder refuses them)
// are drawn again.
inline void AppendChunk(tlxtool::laz::TChunkDecoder &aDecoder, uint32_t aPoints, std::mt19937_64 &aRandom,
                        std::vector<uint8_t> &aBytes, std::vector<uint8_t> &aRecords) {
  const std::size_t recordLength = aDecoder.RecordSize();
  std::vector<uint8_t> chunk(recordLength + (aPoints + 1) * (4 * recordLength + 16) + 64);
  std::vector<uint8_t> records(aPoints * recordLength);
  for (bool decoded = false; !decoded;) {
    for (uint8_t &byte : chunk)
      byte = static_cast<uint8_t>(aRandom());
    try {
      aDecoder.Begin(chunk, aPoints);
      aDecoder.DecodeSome(records.data(), aPoints);
      decoded = true;
    } catch (const tlxtool::laz::TLazError &) {
    }
  }
  chunk.resize(aDecoder.Consumed());
  aBytes.insert(aBytes.end(), chunk.begin(), chunk.end());
  aRecords.insert(aRecords.end(), records.begin(), records.end());
}

inline std::vector<uint8_t> ChunkTable(const TLazFixture &aFixture, bool aVariable) {
  std::vector<uint8_t> table;
  Put<uint32_t>(table, 0);
  Put<uint32_t>(table, static_cast<uint32_t>(aFixture.ChunkBytes.size()));
  TArithmeticEncoder encoder;
  TIntegerDecompressor models(32, 2);
  int32_t points = 0, bytes = 0;
  for (std::size_t i = 0; i < aFixture.ChunkBytes.size(); ++i) {
    if (aVariable) {
      CompressInteger(encoder, models, points, static_cast<int32_t>(aFixture.ChunkPoints[i]), 0);
      points = static_cast<int32_t>(aFixture.ChunkPoints[i]);
    }
    CompressInteger(encoder, models, bytes, static_cast<int32_t>(aFixture.ChunkBytes[i]), 1);
    bytes = static_cast<int32_t>(aFixture.ChunkBytes[i]);
  }
  const auto coded = encoder.Finish();
  table.insert(table.end(), coded.begin(), coded.end());
  return table;
}

} // namespace fixture

inline TLazFixture MakeLazFixture(const TLazFixtureOptions &aOptions) {
  using namespace tlxtool::laz;
  TLazFixture result;
  const auto items = fixture::ItemsOf(aOptions.PointFormat, aOptions.ExtraBytes);
  TLaszipInfo info;
  info.Compressor = kCompressorPointwiseChunked;
  info.ChunkSize = aOptions.VariableChunks ? kVariableChunkSize : aOptions.ChunkSize;
  info.Items = items;
  result.RecordLength = static_cast<uint16_t>(info.RecordSize());
  const auto payload = fixture::LaszipPayload(items, info.ChunkSize);
  result.DataOffset = 227 + 54 + payload.size();
  result.Bytes = fixture::Header(aOptions.PointFormat, result.RecordLength, aOptions.Points,
                                 static_cast<uint32_t>(result.DataOffset));
  result.Bytes.insert(result.Bytes.end(), 2, 0);
  const char user[16] = "laszip encoded";
  result.Bytes.insert(result.Bytes.end(), user, user + 16);
  fixture::Put<uint16_t>(result.Bytes, 22204);
  fixture::Put<uint16_t>(result.Bytes, static_cast<uint16_t>(payload.size()));
  result.Bytes.insert(result.Bytes.end(), 32, 0);
  result.LaszipPayloadOffset = result.Bytes.size();
  result.Bytes.insert(result.Bytes.end(), payload.begin(), payload.end());
  fixture::Put<int64_t>(result.Bytes, -1); // patched below

  std::mt19937_64 random(aOptions.Seed);
  const auto decoder = MakeChunkDecoder(info);
  for (uint32_t done = 0; done < aOptions.Points;) {
    const uint32_t points = std::min<uint32_t>(
        aOptions.Points - done,
        aOptions.VariableChunks ? 1 + static_cast<uint32_t>(random() % aOptions.ChunkSize) : aOptions.ChunkSize);
    result.ChunkOffsets.push_back(result.Bytes.size());
    fixture::AppendChunk(*decoder, points, random, result.Bytes, result.Records);
    result.ChunkBytes.push_back(result.Bytes.size() - result.ChunkOffsets.back());
    result.ChunkPoints.push_back(points);
    done += points;
  }
  result.TableOffset = result.Bytes.size();
  if (aOptions.Table != TTablePlacement::Missing) {
    const auto table = fixture::ChunkTable(result, aOptions.VariableChunks);
    result.Bytes.insert(result.Bytes.end(), table.begin(), table.end());
  }
  if (aOptions.Table == TTablePlacement::Offset)
    fixture::PutAt<int64_t>(result.Bytes, result.DataOffset, static_cast<int64_t>(result.TableOffset));
  if (aOptions.Table == TTablePlacement::OffsetAtEnd)
    fixture::Put<int64_t>(result.Bytes, static_cast<int64_t>(result.TableOffset));
  return result;
}

// Every record of aFile, fetched aBatch at a time.
inline std::vector<uint8_t> AllRecords(tlxtool::TLasRecordFile &aFile, std::size_t aBatch) {
  std::vector<uint8_t> records;
  const uint8_t *batch = nullptr;
  for (std::size_t got; (got = aFile.Records().Next(batch, aBatch)) > 0;)
    records.insert(records.end(), batch, batch + got * aFile.RecordLength());
  return records;
}

} // namespace laztest
