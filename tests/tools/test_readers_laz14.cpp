// The layered chunks of LAS 1.4 LAZ (point formats 6, 7, 8) through the LAZ
// reader: the COPC sample holds the points of its LAS partner, files of the
// tests' own layered encoder (several scanner channels, NIR, extra bytes,
// chunk layouts) read back as written and as laz-perf decodes them, layouts
// not implemented are refused by name, and damaged chunks are errors naming
// the chunk, never a crash.
#include "Laz14TestEncoder.h"
#include "LasRecords.h"
#include "LazPerfOracle.h"
#include "test_readers_support.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <bit>
#include <cmath>
#include <random>
#include <set>
#include <tuple>

namespace readertest {
namespace {

using laztest::LoadPoint14;
using laztest::StorePoint14;
using laztest::TLaz14File;
using laztest::TLazFileShape;
using laztest::TPoint14;
using tlxtool::TLasRecordFile;

template <typename T>
T Get(const std::vector<uint8_t> &aBytes, std::size_t aOffset) {
  T value;
  std::memcpy(&value, aBytes.data() + aOffset, sizeof(T));
  return value;
}

std::vector<uint8_t> ReadRecords(const std::string &aPath, unsigned aThreads = 0) {
  TLasRecordFile file(aPath, aThreads);
  std::vector<uint8_t> records;
  const uint8_t *batch = nullptr;
  for (std::size_t got; (got = file.Records().Next(batch, 1000)) > 0;)
    records.insert(records.end(), batch, batch + got * file.RecordLength());
  return records;
}

// The COPC file holds the points of simple.las (point format 3) in point
// format 7 and octree order: the same set of points, field by field.
TEST(Laz14Reader, CopcHoldsThePointsOfSimpleLas) {
  const std::string dir = tlxtest::SharedDataDir();
  if (dir.empty() || !tlxtest::PathExists(dir + "/simple.copc.laz"))
    GTEST_SKIP() << "../shared/data is absent";
  const auto copc = tlxtest::ReadWholeFile(dir + "/simple.copc.laz");
  const auto las = tlxtest::ReadWholeFile(dir + "/simple.las");
  const std::vector<uint8_t> records = ReadRecords(dir + "/simple.copc.laz");
  using TKey = std::tuple<int64_t, int64_t, int64_t, uint16_t, unsigned, unsigned, unsigned, unsigned, double,
                          uint16_t, uint16_t, uint16_t, uint16_t>;
  auto world = [](const std::vector<uint8_t> &aFile, int aAxis, int32_t aValue) {
    return std::llround((aValue * Get<double>(aFile, 131 + 8 * aAxis) + Get<double>(aFile, 155 + 8 * aAxis)) * 100);
  };
  std::multiset<TKey> fromCopc, fromLas;
  for (std::size_t at = 0; at < records.size(); at += 36) {
    const TPoint14 p = LoadPoint14(records.data() + at);
    fromCopc.emplace(world(copc, 0, p.X), world(copc, 1, p.Y), world(copc, 2, p.Z), p.Intensity, p.ReturnNumber,
                     p.NumberOfReturns, p.Classification, p.UserData, std::bit_cast<double>(p.GpsTime), p.PointSource,
                     Get<uint16_t>(records, at + 30), Get<uint16_t>(records, at + 32), Get<uint16_t>(records, at + 34));
  }
  const uint32_t data = Get<uint32_t>(las, 96);
  const uint16_t length = Get<uint16_t>(las, 105);
  for (uint32_t i = 0; i < Get<uint32_t>(las, 107); ++i) {
    const std::size_t at = data + std::size_t{i} * length;
    fromLas.emplace(world(las, 0, Get<int32_t>(las, at)), world(las, 1, Get<int32_t>(las, at + 4)),
                    world(las, 2, Get<int32_t>(las, at + 8)), Get<uint16_t>(las, at + 12), las[at + 14] & 7u,
                    (las[at + 14] >> 3) & 7u, las[at + 15] & 31u, las[at + 17], Get<double>(las, at + 20),
                    Get<uint16_t>(las, at + 18), Get<uint16_t>(las, at + 28), Get<uint16_t>(las, at + 30),
                    Get<uint16_t>(las, at + 32));
  }
  EXPECT_EQ(fromCopc.size(), 1065u);
  EXPECT_TRUE(fromCopc == fromLas);
}

// ---- files of the tests' own encoder ------------------------------------------

struct TFixtureCase {
  const char *Name;
  TLazFileShape Shape;
  unsigned Channels;
};

const std::vector<TFixtureCase> kFixtureCases = {
    {"pf6_one_channel", {6, 0, {700}, false}, 1},
    {"pf6_four_channels", {6, 0, {600, 600, 137}, false}, 4},
    {"pf7_two_channels", {7, 0, {500, 321}, false}, 2},
    {"pf8_three_channels_extra_bytes", {8, 5, {400, 400, 7}, false}, 3},
    {"pf6_extra_bytes_variable_chunks", {6, 3, {1, 2, 333, 64}, true}, 4},
    {"pf7_single_point_chunks", {7, 1, {1, 1, 1}, true}, 2},
};

std::vector<uint8_t> FixtureRecords(const TFixtureCase &aCase) {
  const std::size_t length = laztest::TLayeredChunkEncoder(aCase.Shape.PointFormat, aCase.Shape.ExtraBytes).RecordLength();
  std::size_t count = 0;
  for (std::size_t points : aCase.Shape.ChunkPoints)
    count += points;
  return laztest::ScannerRecords(count, length, aCase.Channels, count * 31 + aCase.Shape.PointFormat);
}

TLaz14File FixtureFile(const TFixtureCase &aCase) {
  return laztest::WriteLaz14File(aCase.Shape, FixtureRecords(aCase));
}

// The same file without its chunk table: fixed-size chunks are found one
// after the other, each where the one before ends.
std::vector<uint8_t> WithoutChunkTable(const TLaz14File &aFile) {
  std::vector<uint8_t> bytes(aFile.Bytes.begin(), aFile.Bytes.begin() + static_cast<std::ptrdiff_t>(aFile.TableOffset));
  laztest::fixture::PutAt<int64_t>(bytes, Get<uint32_t>(bytes, 96), -1);
  return bytes;
}

TEST(Laz14Fixtures, EveryCaseReadsBackTheRecordsWritten) {
  tlxtest::TTempDir dir;
  for (const TFixtureCase &fixture : kFixtureCases) {
    SCOPED_TRACE(fixture.Name);
    const TLaz14File file = FixtureFile(fixture);
    const std::vector<uint8_t> written = FixtureRecords(fixture);
    WriteFile(dir.File("fixture.laz"), file.Bytes);
    for (unsigned threads : {1u, 3u})
      EXPECT_TRUE(ReadRecords(dir.File("fixture.laz"), threads) == written) << threads << " threads";
    if (!fixture.Shape.VariableChunks) {
      WriteFile(dir.File("no-table.laz"), WithoutChunkTable(file));
      EXPECT_TRUE(ReadRecords(dir.File("no-table.laz")) == written) << "read without the chunk table";
    }
  }
}

TEST(Laz14Fixtures, ChannelsReallyInterleave) {
  // Unless the fixtures switch channels back and forth, also at chunk starts,
  // the test above proves nothing about the channel contexts.
  const std::vector<uint8_t> records = FixtureRecords(kFixtureCases[1]);
  std::size_t switches = 0;
  std::set<unsigned> channels;
  for (std::size_t at = 30; at < records.size(); at += 30) {
    channels.insert((records[at + 15] >> 4) & 3);
    switches += ((records[at + 15] ^ records[at - 30 + 15]) & 0x30) != 0;
  }
  EXPECT_EQ(channels.size(), 4u);
  EXPECT_GT(switches, 300u);
  EXPECT_NE((records[600 * 30 + 15] >> 4) & 3, 0) << "the second chunk should start off channel 0";
}

// A chunk whose attributes but X and Y never change stores their layers empty;
// the reader must carry the first point's values through.
TEST(Laz14Fixtures, ConstantAttributesTravelThroughEmptyLayers) {
  std::vector<uint8_t> records(200 * 38);
  for (std::size_t i = 0; i < 200; ++i) {
    TPoint14 p;
    p.X = static_cast<int32_t>(i * 3);
    p.Y = -static_cast<int32_t>(i);
    p.Z = 77;
    p.Intensity = 9;
    p.Classification = 6;
    p.GpsTime = std::bit_cast<uint64_t>(12.5);
    StorePoint14(p, records.data() + i * 38);
    const uint8_t colour[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::memcpy(records.data() + i * 38 + 30, colour, 8);
  }
  const TLaz14File file = laztest::WriteLaz14File({8, 0, {200}, false}, records);
  std::size_t emptyLayers = 0;
  for (std::size_t layer = 0; layer < 11; ++layer)
    emptyLayers += Get<uint32_t>(file.Bytes, file.ChunkOffsets[0] + 38 + 4 + 4 * layer) == 0;
  ASSERT_EQ(emptyLayers, 10u) << "only the XY layer should hold bytes";
  tlxtest::TTempDir dir;
  WriteFile(dir.File("constant.laz"), file.Bytes);
  EXPECT_TRUE(ReadRecords(dir.File("constant.laz")) == records);
}

TEST(Laz14Oracle, LazPerfReadsTheFixturesAsWritten) {
  const std::string oracle = laztest::LazPerfFolder(TLX_LAZPERF_DIR);
  if (oracle.empty())
    GTEST_SKIP() << "laz-perf cannot be installed (no node, npm or registry)";
  tlxtest::TTempDir dir;
  for (const TFixtureCase &fixture : kFixtureCases) {
    SCOPED_TRACE(fixture.Name);
    const std::string path = dir.File(std::string(fixture.Name) + ".laz");
    WriteFile(path, FixtureFile(fixture).Bytes);
    const auto theirs = laztest::LazPerfRecords(oracle, TLX_LAZPERF_SCRIPT, path, dir.File("records.bin"));
    ASSERT_TRUE(theirs.has_value()) << "laz-perf failed";
    const std::vector<uint8_t> written = FixtureRecords(fixture);
    ASSERT_EQ(theirs->size(), written.size());
    const auto mismatch = std::mismatch(written.begin(), written.end(), theirs->begin());
    EXPECT_TRUE(mismatch.first == written.end())
        << "first difference in record " << (mismatch.first - written.begin()) / (written.size() / theirs->size());
  }
}

// ---- refusals and damage ----------------------------------------------------------

// The message of the error reading aBytes raises; empty when it reads in full.
std::string ReadError(const std::vector<uint8_t> &aBytes, std::size_t aExpectedRecords) {
  tlxtest::TTempDir dir;
  const std::string path = dir.File("damaged.laz");
  WriteFile(path, aBytes);
  try {
    TLasRecordFile file(path);
    std::size_t records = 0;
    const uint8_t *batch = nullptr;
    for (std::size_t got; (got = file.Records().Next(batch, 500)) > 0;)
      records += got;
    EXPECT_EQ(records, aExpectedRecords) << "a damaged file read short without an error";
  } catch (const tlxtool::TInputError &error) {
    EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
    return error.what();
  }
  return {};
}

// Where the laszip VLR's items start in a file of WriteLaz14File.
constexpr std::size_t kItemsAt = 375 + 54 + 34;

TEST(Laz14Refusals, LayoutsNotImplementedAreNamed) {
  struct TCase {
    const char *Name;
    std::function<void(std::vector<uint8_t> &)> Change;
    const char *Expected;
  };
  const std::vector<TCase> cases = {
      {"core point version 2", [](auto &aBytes) { aBytes[kItemsAt + 4] = 2; }, "POINT14 version 2 (30 bytes)"},
      {"core point version 4", [](auto &aBytes) { aBytes[kItemsAt + 4] = 4; }, "POINT14 version 4 (30 bytes)"},
      {"colour version 2", [](auto &aBytes) { aBytes[kItemsAt + 6 + 4] = 2; }, "RGB14 version 2 (6 bytes)"},
      {"wave packets in place of colour", [](auto &aBytes) { aBytes[kItemsAt + 6] = 13; }, "WAVEPACKET14 version 3"},
      {"legacy point item", [](auto &aBytes) { aBytes[kItemsAt] = 6; }, "POINT10 version 3 (30 bytes)"},
      {"waveform point format",
       [](auto &aBytes) {
         // Point format 9: the core point and a wave packet of 29 bytes.
         std::vector<uint8_t> records(20 * 59);
         for (std::size_t i = 0; i < 20; ++i)
           StorePoint14(TPoint14{.X = static_cast<int32_t>(i)}, records.data() + i * 59);
         aBytes = laztest::WriteLaz14File({6, 29, {20}, false}, records).Bytes;
         aBytes[104] = 0x80 | 9;
         aBytes[kItemsAt + 6] = 13;
       },
       "point format 9 (with waveform packets)"},
  };
  const TLaz14File file = FixtureFile(kFixtureCases[2]); // point format 7
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<uint8_t> bytes = file.Bytes;
    c.Change(bytes);
    const std::string message = ReadError(bytes, 0);
    EXPECT_NE(message.find(c.Expected), std::string::npos) << message;
    EXPECT_NE(message.find("compressor 3"), std::string::npos) << message;
  }
}

TEST(Laz14Refusals, ExtraBytesBeyondTheDecodersBoundAreRefused) {
  // 2000 extra bytes would take models of 256 symbols per byte and channel.
  const TLaz14File file = FixtureFile(kFixtureCases[4]); // point format 6 with 3 extra bytes
  std::vector<uint8_t> bytes = file.Bytes;
  laztest::fixture::PutAt<uint16_t>(bytes, kItemsAt + 6 + 2, 2000);
  laztest::fixture::PutAt<uint16_t>(bytes, 105, 2030);
  const std::string message = ReadError(bytes, 0);
  EXPECT_NE(message.find("BYTE14 version 3 (2000 bytes)"), std::string::npos) << message;
}

TEST(Laz14BadChunks, CausesAreNamedWithTheChunk) {
  const TFixtureCase &fixture = kFixtureCases[3]; // point format 8, 5 extra bytes, three chunks
  const TLaz14File file = FixtureFile(fixture);
  const std::size_t length = 43, points = 807;
  const std::size_t second = file.ChunkOffsets[1];
  const std::size_t sizes = second + length + 4; // the second chunk's first layer size
  struct TCase {
    const char *Name;
    std::function<void(std::vector<uint8_t> &)> Damage;
    const char *Expected;
  };
  const std::vector<TCase> cases = {
      {"the chunk counts another number of points",
       [&](auto &aBytes) { laztest::fixture::PutAt<uint32_t>(aBytes, second + length, 401); }, "chunk 1"},
      {"a layer size beyond the chunk",
       [&](auto &aBytes) { laztest::fixture::PutAt<uint32_t>(aBytes, sizes + 4, 0x7FFFFFFF); }, "chunk 1"},
      {"the XY layer said empty", [&](auto &aBytes) { laztest::fixture::PutAt<uint32_t>(aBytes, sizes, 0); },
       "layer of channels, returns and XY is empty"},
      {"the last layer said shorter than it is",
       [&](auto &aBytes) {
         const std::size_t last = sizes + 4 * 15;
         laztest::fixture::PutAt<uint32_t>(aBytes, last, Get<uint32_t>(aBytes, last) - 3);
       },
       "chunk 1"},
      {"the file cut within the last chunk", [&](auto &aBytes) { aBytes.resize(file.ChunkOffsets[2] + 20); },
       "chunk"},
  };
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<uint8_t> bytes = file.Bytes;
    c.Damage(bytes);
    const std::string message = ReadError(bytes, points);
    EXPECT_NE(message.find(c.Expected), std::string::npos) << message;
  }
}

// Bytes an encoder never wrote at the end of a layer change no point, but
// they mean the layer's count (or the layer) is not what was written: the
// chunk is refused naming the layer.
TEST(Laz14BadChunks, ALayerNotUsedUpIsRefusedNamingIt) {
  const TFixtureCase &fixture = kFixtureCases[3]; // point format 8, 5 extra bytes, three chunks
  const TLaz14File file = FixtureFile(fixture);
  const std::size_t length = 43, layers = 16;
  struct TCase {
    const char *Name;
    std::size_t Layer;
    std::string LayerName;
    bool Table;
  };
  const std::vector<TCase> cases = {{"Z, through the table", 1, "Z", true},
                                    {"NIR, through the table", 10, "NIR", true},
                                    {"the last extra byte, chunks one after the other", 15, "extra byte 4", false}};
  for (const TCase &test : cases) {
    SCOPED_TRACE(test.Name);
    // Four more bytes at the end of the layer of the second chunk, its count grown to match.
    const std::size_t chunk = file.ChunkOffsets[1], sizes = chunk + length + 4;
    std::size_t start = sizes + 4 * layers;
    for (std::size_t layer = 0; layer < test.Layer; ++layer)
      start += Get<uint32_t>(file.Bytes, sizes + 4 * layer);
    const uint32_t size = Get<uint32_t>(file.Bytes, sizes + 4 * test.Layer);
    ASSERT_GT(size, 0u);
    std::vector<uint8_t> bytes(file.Bytes.begin(), file.Bytes.begin() + static_cast<std::ptrdiff_t>(file.TableOffset));
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(start + size), {0x12, 0x34, 0x56, 0x78});
    laztest::fixture::PutAt<uint32_t>(bytes, sizes + 4 * test.Layer, size + 4);
    laztest::TLazFixture table;
    for (std::size_t k = 0; k < 3; ++k) {
      const std::size_t end = k + 1 < 3 ? file.ChunkOffsets[k + 1] : file.TableOffset;
      table.ChunkBytes.push_back(end - file.ChunkOffsets[k] + (k == 1 ? 4 : 0));
      table.ChunkPoints.push_back(fixture.Shape.ChunkPoints[k]);
    }
    if (test.Table) {
      laztest::fixture::PutAt<int64_t>(bytes, Get<uint32_t>(bytes, 96), static_cast<int64_t>(bytes.size()));
      const std::vector<uint8_t> coded = laztest::fixture::ChunkTable(table, false);
      bytes.insert(bytes.end(), coded.begin(), coded.end());
    } else {
      laztest::fixture::PutAt<int64_t>(bytes, Get<uint32_t>(bytes, 96), -1);
    }
    const std::string message = ReadError(bytes, 807);
    EXPECT_NE(message.find("LAZ: chunk 1" + std::string(test.Table ? " of 3" : "") + " (at byte " +
                           std::to_string(chunk) + "): its " + test.LayerName + " layer (at byte " +
                           std::to_string(start - chunk) + " of the chunk) holds " + std::to_string(size + 4) +
                           " bytes, decoding its 400 points used " + std::to_string(size)),
              std::string::npos)
        << message;
  }
}

// Flipped bits in the layers cannot all be noticed (arithmetic coding has no
// redundancy), but each one must end as an error or as the full point count,
// never as a crash, a hang or a short cloud.
TEST(Laz14BadChunks, FlippedBytesAreRefusedOrReadInFull) {
  const TLaz14File file = FixtureFile(kFixtureCases[4]); // several channels, extra bytes, variable chunks
  std::mt19937 random(5);
  std::size_t errors = 0;
  for (std::size_t at = file.ChunkOffsets[0]; at < file.Bytes.size(); at += 1 + random() % 23) {
    std::vector<uint8_t> bytes = file.Bytes;
    bytes[at] ^= static_cast<uint8_t>(1u << (random() % 8));
    errors += !ReadError(bytes, 400).empty();
  }
  EXPECT_GT(errors, 0u);
}

// ---- COPC: the hierarchy's boxes ------------------------------------------------

// A COPC file of the tests' encoder, point format 7 at a scale of 0.01: an
// octree around (0, 0, 0) of half size 100, its root node and its eight
// children each a chunk, each child's points in its octant, some on its faces.
struct TCopcFixture {
  std::vector<uint8_t> Records;
  TLaz14File File;
  std::size_t HierarchyEntries = 0; // where the entries of the root page start
};

constexpr std::size_t kCopcRecord = 36;
constexpr std::size_t kCopcNodePoints = 60;

// The points of node (aLevel, aKey) of the fixture's octree, in the records' units.
std::vector<uint8_t> NodeRecords(int aLevel, const std::array<int, 3> &aKey, std::mt19937 &aRandom) {
  const int32_t side = 20000 >> aLevel;
  std::vector<uint8_t> records(kCopcNodePoints * kCopcRecord);
  for (std::size_t i = 0; i < kCopcNodePoints; ++i) {
    TPoint14 p;
    int32_t *axes[3] = {&p.X, &p.Y, &p.Z};
    for (int axis = 0; axis < 3; ++axis) {
      const int32_t low = -10000 + aKey[axis] * side;
      // The first points lie on the node's faces, the rest inside.
      *axes[axis] = i == 0 ? low : i == 1 ? low + side
                                          : low + static_cast<int32_t>(aRandom() % side);
    }
    p.Intensity = static_cast<uint16_t>(aRandom() % 3000);
    p.ReturnNumber = p.NumberOfReturns = 1;
    p.GpsTime = std::bit_cast<uint64_t>(1000.0 + static_cast<double>(i));
    StorePoint14(p, records.data() + i * kCopcRecord);
    for (std::size_t b = 30; b < kCopcRecord; ++b)
      records[i * kCopcRecord + b] = static_cast<uint8_t>(aRandom());
  }
  return records;
}

// aChange may alter the records before they are encoded.
TCopcFixture MakeCopcFixture(const std::function<void(std::vector<uint8_t> &)> &aChange = {}) {
  std::mt19937 random(99);
  std::vector<std::pair<int, std::array<int, 3>>> nodes = {{0, {0, 0, 0}}};
  for (int child = 0; child < 8; ++child)
    nodes.push_back({1, {child & 1, (child >> 1) & 1, child >> 2}});
  TCopcFixture copc;
  for (const auto &[level, key] : nodes) {
    const std::vector<uint8_t> records = NodeRecords(level, key, random);
    copc.Records.insert(copc.Records.end(), records.begin(), records.end());
  }
  std::vector<uint8_t> recordsToWrite = copc.Records;
  if (aChange)
    aChange(recordsToWrite);
  const TLazFileShape shape{7, 0, std::vector<std::size_t>(nodes.size(), kCopcNodePoints), true};
  // The info VLR: centre, half size, spacing, then the root page's offset and size (patched below).
  const char user[16] = "copc";
  std::vector<uint8_t> info(54 + 160, 0);
  std::memcpy(info.data() + 2, user, sizeof(user));
  laztest::fixture::PutAt<uint16_t>(info, 18, 1);
  laztest::fixture::PutAt<uint16_t>(info, 20, 160);
  laztest::fixture::PutAt<double>(info, 54 + 24, 100.0); // the centre stays (0, 0, 0)
  laztest::fixture::PutAt<double>(info, 54 + 32, 1.0);
  copc.File = laztest::WriteLaz14File(shape, recordsToWrite, info);
  std::vector<uint8_t> &bytes = copc.File.Bytes;
  // The true box in the header, then the hierarchy as an extended VLR.
  for (int axis = 0; axis < 3; ++axis) {
    laztest::fixture::PutAt<double>(bytes, 179 + 16 * axis, 100.0);
    laztest::fixture::PutAt<double>(bytes, 187 + 16 * axis, -100.0);
  }
  const uint64_t evlr = bytes.size();
  laztest::fixture::PutAt<uint64_t>(bytes, 235, evlr);
  laztest::fixture::PutAt<uint32_t>(bytes, 243, 1);
  bytes.insert(bytes.end(), 2, 0);
  bytes.insert(bytes.end(), user, user + 16);
  laztest::fixture::Put<uint16_t>(bytes, 1000);
  laztest::fixture::Put<uint64_t>(bytes, 32 * nodes.size());
  bytes.insert(bytes.end(), 32, 0);
  copc.HierarchyEntries = bytes.size();
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    laztest::fixture::Put<int32_t>(bytes, nodes[k].first);
    for (int axis = 0; axis < 3; ++axis)
      laztest::fixture::Put<int32_t>(bytes, nodes[k].second[axis]);
    const std::size_t end = k + 1 < nodes.size() ? copc.File.ChunkOffsets[k + 1] : copc.File.TableOffset;
    laztest::fixture::Put<uint64_t>(bytes, copc.File.ChunkOffsets[k]);
    laztest::fixture::Put<int32_t>(bytes, static_cast<int32_t>(end - copc.File.ChunkOffsets[k]));
    laztest::fixture::Put<int32_t>(bytes, static_cast<int32_t>(kCopcNodePoints));
  }
  const std::size_t infoPayload = copc.File.LeadingVlrOffset + 54;
  laztest::fixture::PutAt<uint64_t>(bytes, infoPayload + 40, copc.HierarchyEntries);
  laztest::fixture::PutAt<uint64_t>(bytes, infoPayload + 48, 32 * nodes.size());
  return copc;
}

TEST(Copc, ChunksAreCheckedAgainstTheirNodesBoxes) {
  const TCopcFixture intact = MakeCopcFixture();
  const std::size_t third = intact.File.ChunkOffsets[3];
  // Node 1-0-1-0 holds X and Z in [-100, 0], Y in [0, 100].
  const std::string thirdNode = "chunk 3 of 9 (at byte " + std::to_string(third) +
                                "): point 0 of its 60 lies outside its COPC node 1-0-1-0 (X -100 .. 0, Y 0 .. 100, "
                                "Z -100 .. 0): ";
  struct TCase {
    const char *Name;
    std::vector<uint8_t> Bytes;
    const std::string Refusal; // "" when the records are read in full
    const char *Warning;       // "" for none
  };
  std::vector<uint8_t> flippedFirstRecord = intact.File.Bytes;
  flippedFirstRecord[third + 1] ^= 0x9F; // X of the chunk's first point, stored raw
  std::vector<uint8_t> otherCount = intact.File.Bytes;
  laztest::fixture::PutAt<int32_t>(otherCount, intact.HierarchyEntries + 2 * 32 + 28, 59);
  std::vector<uint8_t> pageOutside = intact.File.Bytes;
  laztest::fixture::PutAt<uint64_t>(pageOutside, intact.File.LeadingVlrOffset + 54 + 40, uint64_t{1} << 40);
  const std::vector<TCase> cases = {
      {"as written", intact.File.Bytes, "", ""},
      {"a point written into a node of another octant",
       MakeCopcFixture([](std::vector<uint8_t> &aRecords) {
         laztest::fixture::PutAt<int32_t>(aRecords, (3 * kCopcNodePoints + 20) * kCopcRecord, 5000);
       }).File.Bytes,
       "chunk 3 of 9 (at byte " + std::to_string(third) +
           "): point 20 of its 60 lies outside its COPC node 1-0-1-0 (X -100 .. 0, Y 0 .. 100, Z -100 .. 0): X 50",
       ""},
      {"a changed byte in the raw first point of a chunk", flippedFirstRecord,
       thirdNode + "X -471.2", ""},
      {"a node of another point count", otherCount, "",
       "the COPC hierarchy and the chunk table disagree (9 chunks, 9 nodes with points; chunk 2 at byte "},
      {"a hierarchy beyond the file", pageOutside, "",
       "the COPC hierarchy is unusable (a page of 288 bytes at byte 1099511627776 does not lie in the file); the "
       "points are read without checking them against its nodes"},
  };
  tlxtest::TTempDir dir;
  const std::string path = dir.File("octree.copc.laz");
  for (const TCase &test : cases) {
    SCOPED_TRACE(test.Name);
    WriteFile(path, test.Bytes);
    if (!test.Refusal.empty()) {
      ExpectReadError(path, test.Refusal);
      continue;
    }
    for (unsigned threads : {1u, 4u})
      EXPECT_TRUE(ReadRecords(path, threads) == intact.Records) << threads << " threads";
    auto reader = tlxtool::OpenPointReader(path);
    const std::vector<std::string> &warnings = reader->Info().Warnings;
    ASSERT_EQ(warnings.size(), *test.Warning ? 1u : 0u);
    if (*test.Warning)
      EXPECT_EQ(warnings[0].rfind(test.Warning, 0), 0u) << warnings[0];
    EXPECT_EQ(ReadAll(*reader).size(), 9 * kCopcNodePoints);
  }
}

TEST(Copc, TheSampleIsCheckedAgainstItsNodesAndAChangedFirstPointRefused) {
  const std::string dir = tlxtest::SharedDataDir();
  if (dir.empty() || !tlxtest::PathExists(dir + "/simple.copc.laz"))
    GTEST_SKIP() << "../shared/data is absent";
  auto reader = tlxtool::OpenPointReader(dir + "/simple.copc.laz");
  EXPECT_TRUE(reader->Info().Warnings.empty());
  EXPECT_EQ(ReadAll(*reader).size(), 1065u);
  // The byte of the report: X of chunk 23's first point, 16,000 km away.
  std::vector<uint8_t> bytes = tlxtest::ReadWholeFile(dir + "/simple.copc.laz");
  ASSERT_EQ(bytes[12608], 0x00);
  bytes[12608] = 0x9F;
  tlxtest::TTempDir scratch;
  WriteFile(scratch.File("flipped.copc.laz"), bytes);
  ExpectReadError(scratch.File("flipped.copc.laz"),
                  "LAZ: chunk 23 of 65 (at byte 12605): point 0 of its 16 lies outside its COPC node 3-3-3-0");
}

} // namespace
} // namespace readertest
