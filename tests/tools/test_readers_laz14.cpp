// The layered chunks of LAS 1.4 LAZ (point formats 6, 7, 8): the sample files
// decode to their uncompressed partners, fixtures of the tests' own encoder
// (several scanner channels, NIR, extra bytes, several chunks) decode to what
// was written, bad chunks are refused with their cause, and an independent
// decoder (laz-perf, when npm can install it) agrees record by record.
#include "Laz14TestEncoder.h"
#include "TestSupport.h"
#include "test_readers_support.h"

#include "laz/LazLayered.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>

namespace {

using laztest::TLazFileSpec;
using laztest::TPoint14Record;
using tlxtool::laz::TLayeredChunkDecoder;
using tlxtool::laz::TLayeredChunkError;
using tlxtool::laz::TLayeredItemSpec;

template <typename T> T Get(const std::vector<uint8_t> &aBytes, std::size_t aOffset) {
  T value;
  std::memcpy(&value, aBytes.data() + aOffset, sizeof(T));
  return value;
}

// What a test needs of a LAZ file: the point layout, the items of the laszip
// VLR and where the chunks are.
struct TLazLayout {
  unsigned PointFormat = 0;
  uint16_t RecordLength = 0;
  uint64_t PointCount = 0;
  std::size_t FirstChunk = 0; // after the 8-byte chunk table offset
  uint64_t ChunkTable = 0;
  std::vector<TLayeredItemSpec> Items;
};

TLazLayout ParseLaz(const std::vector<uint8_t> &aFile) {
  TLazLayout layout;
  layout.PointFormat = aFile[104] & 0x3F;
  layout.RecordLength = Get<uint16_t>(aFile, 105);
  layout.PointCount = Get<uint64_t>(aFile, 247);
  const uint32_t dataOffset = Get<uint32_t>(aFile, 96);
  std::size_t at = Get<uint16_t>(aFile, 94);
  for (uint32_t v = 0; v < Get<uint32_t>(aFile, 100); ++v) {
    const uint16_t length = Get<uint16_t>(aFile, at + 20);
    if (std::memcmp(aFile.data() + at + 2, "laszip encoded", 14) == 0)
      for (uint16_t i = 0; i < Get<uint16_t>(aFile, at + 54 + 32); ++i) {
        const std::size_t item = at + 54 + 34 + 6 * i;
        layout.Items.push_back({Get<uint16_t>(aFile, item), Get<uint16_t>(aFile, item + 2), Get<uint16_t>(aFile, item + 4)});
      }
    at += 54 + length;
  }
  layout.ChunkTable = Get<uint64_t>(aFile, dataOffset);
  layout.FirstChunk = dataOffset + 8;
  return layout;
}

// Every record of the file, chunk after chunk, each chunk's point count taken
// from the chunk itself; also where the last chunk ends.
std::vector<uint8_t> DecodeAllChunks(const std::vector<uint8_t> &aFile, std::size_t *aEnd = nullptr) {
  const TLazLayout layout = ParseLaz(aFile);
  TLayeredChunkDecoder decoder(layout.Items, layout.PointFormat);
  EXPECT_EQ(decoder.RecordLength(), layout.RecordLength);
  std::vector<uint8_t> records;
  std::size_t at = layout.FirstChunk;
  while (records.size() < layout.PointCount * layout.RecordLength) {
    const uint32_t count = Get<uint32_t>(aFile, at + layout.RecordLength);
    const std::size_t before = records.size();
    records.resize(before + std::size_t{count} * layout.RecordLength);
    at += decoder.Decode(std::span<const uint8_t>(aFile).subspan(at), count, records.data() + before);
  }
  if (aEnd != nullptr)
    *aEnd = at;
  return records;
}

std::string SampleFile(const std::string &aName) {
  const std::string dir = tlxtest::SharedDataDir();
  return dir.empty() ? std::string() : dir + "/" + aName;
}

#define SKIP_WITHOUT_SAMPLES()                                                                                         \
  if (tlxtest::SharedDataDir().empty())                                                                                \
  GTEST_SKIP() << "shared sample data not found"

TEST(Laz14Samples, PointFormat6DecodesToTheRecordsOfItsLasPartner) {
  SKIP_WITHOUT_SAMPLES();
  const auto laz = tlxtest::ReadWholeFile(SampleFile("1_4_w_evlr.laz"));
  const auto las = tlxtest::ReadWholeFile(SampleFile("1_4_w_evlr.las"));
  std::size_t end = 0;
  const std::vector<uint8_t> records = DecodeAllChunks(laz, &end);
  const uint32_t lasData = Get<uint32_t>(las, 96);
  ASSERT_EQ(records.size(), 1000u * 30u);
  EXPECT_TRUE(std::equal(records.begin(), records.end(), las.begin() + lasData));
  EXPECT_EQ(end, ParseLaz(laz).ChunkTable);
}

// The COPC file holds the points of simple.las (point format 3) in point
// format 7 and octree order: the same set of points, field by field.
TEST(Laz14Samples, CopcChunksHoldThePointsOfSimpleLas) {
  SKIP_WITHOUT_SAMPLES();
  const auto copc = tlxtest::ReadWholeFile(SampleFile("simple.copc.laz"));
  const auto las = tlxtest::ReadWholeFile(SampleFile("simple.las"));
  std::size_t end = 0;
  const std::vector<uint8_t> records = DecodeAllChunks(copc, &end);
  EXPECT_EQ(end, ParseLaz(copc).ChunkTable);
  using TKey = std::tuple<int64_t, int64_t, int64_t, uint16_t, unsigned, unsigned, unsigned, double, uint16_t, uint16_t, uint16_t>;
  auto world = [](const std::vector<uint8_t> &aFile, int aAxis, int32_t aValue) {
    return std::llround((aValue * Get<double>(aFile, 131 + 8 * aAxis) + Get<double>(aFile, 155 + 8 * aAxis)) * 100);
  };
  std::multiset<TKey> fromCopc, fromLas;
  for (std::size_t at = 0; at < records.size(); at += 36) {
    const TPoint14Record p = TPoint14Record::Load(records.data() + at);
    fromCopc.emplace(world(copc, 0, p.X), world(copc, 1, p.Y), world(copc, 2, p.Z), p.Intensity, p.ReturnNumber,
                     p.NumberOfReturns, p.Classification, p.GpsTime, Get<uint16_t>(records, at + 30),
                     Get<uint16_t>(records, at + 32), Get<uint16_t>(records, at + 34));
  }
  const uint32_t data = Get<uint32_t>(las, 96);
  const uint16_t length = Get<uint16_t>(las, 105);
  for (uint32_t i = 0; i < Get<uint32_t>(las, 107); ++i) {
    const std::size_t at = data + std::size_t{i} * length;
    fromLas.emplace(world(las, 0, Get<int32_t>(las, at)), world(las, 1, Get<int32_t>(las, at + 4)),
                    world(las, 2, Get<int32_t>(las, at + 8)), Get<uint16_t>(las, at + 12), las[at + 14] & 7u,
                    (las[at + 14] >> 3) & 7u, las[at + 15] & 31u, Get<double>(las, at + 20),
                    Get<uint16_t>(las, at + 28), Get<uint16_t>(las, at + 30), Get<uint16_t>(las, at + 32));
  }
  EXPECT_EQ(fromCopc.size(), 1065u);
  EXPECT_TRUE(fromCopc == fromLas);
}

// ---- fixtures of the tests' own encoder ----------------------------------------

// Points the way a multi-channel scanner writes them: pulses of one to four
// returns sharing a GPS time, channels interleaved, attributes drifting, now
// and then a jump (a new flight line: another GPS time base and point source).
std::vector<uint8_t> ScannerRecords(std::size_t aCount, std::size_t aLength, unsigned aChannels, uint64_t aSeed) {
  std::mt19937_64 random(aSeed);
  std::vector<uint8_t> records(aCount * aLength);
  std::array<TPoint14Record, 4> channel{};
  for (unsigned c = 0; c < 4; ++c) {
    channel[c].Channel = static_cast<uint8_t>(c);
    channel[c].GpsTime = 3.0e8 + c;
    channel[c].X = 100000 * static_cast<int32_t>(c);
  }
  std::size_t i = 0;
  while (i < aCount) {
    const unsigned c = static_cast<unsigned>(random() % aChannels);
    TPoint14Record &p = channel[c];
    if (random() % 97 == 0) {
      p.GpsTime += 1.0e6 * static_cast<double>(random() % 5);
      p.PointSource = static_cast<uint16_t>(random());
    }
    p.GpsTime += 1.0e-5 * static_cast<double>(1 + random() % 3);
    const unsigned returns = 1 + static_cast<unsigned>(random() % 4);
    p.ScanAngle = static_cast<int16_t>(p.ScanAngle + static_cast<int16_t>(random() % 7) - 3);
    p.ScanDirection = random() % 50 == 0 ? !p.ScanDirection : p.ScanDirection;
    for (unsigned r = 1; r <= returns && i < aCount; ++r, ++i) {
      p.NumberOfReturns = static_cast<uint8_t>(returns);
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
      p.Store(out);
      for (std::size_t b = 30; b < aLength; ++b) // colour, NIR and extra bytes
        out[b] = static_cast<uint8_t>(b < 36 && random() % 2 ? out[30 + (b % 2)] : random() % (b < 38 ? 256 : 4));
    }
  }
  return records;
}

struct TFixtureCase {
  const char *Name;
  unsigned PointFormat;
  std::size_t ExtraBytes;
  unsigned Channels;
  std::vector<std::size_t> ChunkPoints;
  bool Variable;
};

const std::vector<TFixtureCase> kFixtureCases = {
    {"pf6_one_channel", 6, 0, 1, {700}, false},
    {"pf6_four_channels", 6, 0, 4, {600, 600, 137}, false},
    {"pf7_two_channels", 7, 0, 2, {500, 321}, false},
    {"pf8_three_channels_extra", 8, 5, 3, {400, 400, 7}, false},
    {"pf6_extra_variable_chunks", 6, 3, 4, {1, 2, 333, 64}, true},
    {"pf7_single_point_chunks", 7, 1, 2, {1, 1, 1}, true},
};

std::vector<uint8_t> FixtureRecords(const TFixtureCase &aCase) {
  const std::size_t length = laztest::TLayeredChunkEncoder(aCase.PointFormat, aCase.ExtraBytes).RecordLength();
  std::size_t count = 0;
  for (std::size_t points : aCase.ChunkPoints)
    count += points;
  return ScannerRecords(count, length, aCase.Channels, count * 31 + aCase.PointFormat);
}

std::vector<uint8_t> FixtureFile(const TFixtureCase &aCase) {
  return laztest::WriteLaz14File({aCase.PointFormat, aCase.ExtraBytes, aCase.ChunkPoints, aCase.Variable},
                                 FixtureRecords(aCase));
}

TEST(Laz14Fixtures, EveryCaseDecodesToTheRecordsWritten) {
  for (const TFixtureCase &fixture : kFixtureCases) {
    SCOPED_TRACE(fixture.Name);
    const std::vector<uint8_t> written = FixtureRecords(fixture);
    EXPECT_TRUE(DecodeAllChunks(FixtureFile(fixture)) == written);
  }
}

TEST(Laz14Fixtures, ChannelsReallyInterleaveInTheFixtures) {
  // The fixture must switch contexts back and forth, or the test above proves
  // nothing about them.
  const std::vector<uint8_t> records = FixtureRecords(kFixtureCases[1]);
  std::size_t switches = 0;
  std::set<unsigned> channels;
  for (std::size_t at = 30; at < records.size(); at += 30) {
    channels.insert((records[at + 15] >> 4) & 3);
    switches += ((records[at + 15] ^ records[at - 30 + 15]) & 0x30) != 0;
  }
  EXPECT_EQ(channels.size(), 4u);
  EXPECT_GT(switches, 300u);
}

// A chunk whose attributes but X and Y never change stores those layers empty;
// the decoder must carry the first point's values through.
TEST(Laz14Fixtures, ConstantAttributesTravelThroughEmptyLayers) {
  std::vector<uint8_t> records(200 * 38);
  for (std::size_t i = 0; i < 200; ++i) {
    TPoint14Record p;
    p.X = static_cast<int32_t>(i * 3);
    p.Y = -static_cast<int32_t>(i);
    p.Z = 77;
    p.Intensity = 9;
    p.Classification = 6;
    p.GpsTime = 12.5;
    p.Store(records.data() + i * 38);
    const uint8_t colour[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::memcpy(records.data() + i * 38 + 30, colour, 8);
  }
  const std::vector<uint8_t> file = laztest::WriteLaz14File({8, 0, {200}, false}, records);
  EXPECT_TRUE(DecodeAllChunks(file) == records);
  const TLazLayout layout = ParseLaz(file);
  std::size_t emptyLayers = 0;
  for (std::size_t layer = 0; layer < 11; ++layer)
    emptyLayers += Get<uint32_t>(file, layout.FirstChunk + 38 + 4 + 4 * layer) == 0;
  EXPECT_EQ(emptyLayers, 10u) << "only the XY layer should hold bytes";
}

// ---- refusals -------------------------------------------------------------------

struct TRefusalCase {
  const char *Name;
  unsigned PointFormat;
  std::vector<TLayeredItemSpec> Items;
  const char *Expected; // a phrase of the message
};

TEST(Laz14Refusals, LayoutsNotImplementedAreNamed) {
  const TLayeredItemSpec point{10, 30, 3}, rgb{11, 6, 3}, nir{12, 8, 3}, wave{13, 29, 3};
  const std::vector<TRefusalCase> cases = {
      {"waveform pf4", 4, {point}, "point format 4"},
      {"waveform pf9", 9, {point, wave}, "waveform"},
      {"waveform pf10", 10, {point, nir, wave}, "point format 10"},
      {"point14 v2", 6, {{10, 30, 2}}, "POINT14 version 2"},
      {"point14 v4", 6, {{10, 30, 4}}, "POINT14 version 4"},
      {"wavepacket item", 6, {point, wave}, "WAVEPACKET14 version 3"},
      {"rgb missing", 7, {point}, "too few"},
      {"rgb wrong size", 7, {point, {11, 8, 3}}, "RGB14 version 3 (8 bytes)"},
      {"nir where rgb belongs", 7, {point, nir}, "RGBNIR14"},
      {"legacy point", 6, {{6, 20, 2}}, "POINT10 version 2"},
      {"byte14 v2", 6, {point, {14, 4, 2}}, "BYTE14 version 2"},
      {"two byte items", 6, {point, {14, 4, 3}, {14, 4, 3}}, "BYTE14"},
      {"too many extra bytes", 6, {point, {14, 2000, 3}}, "extra bytes"},
      {"no items", 6, {}, "too few"},
  };
  for (const TRefusalCase &c : cases) {
    SCOPED_TRACE(c.Name);
    try {
      TLayeredChunkDecoder decoder(c.Items, c.PointFormat);
      ADD_FAILURE() << "accepted";
    } catch (const TLayeredChunkError &error) {
      const std::string message = error.what();
      EXPECT_NE(message.find(c.Expected), std::string::npos) << message;
      EXPECT_NE(message.find("compressor version 3"), std::string::npos) << message;
    }
  }
}

// ---- bad chunks -----------------------------------------------------------------

struct TChunkUnderTest {
  std::vector<uint8_t> Bytes;
  std::vector<TLayeredItemSpec> Items;
  unsigned PointFormat;
  uint32_t Points;
  std::size_t RecordLength;
};

TChunkUnderTest FixtureChunk() {
  const TFixtureCase &fixture = kFixtureCases[3]; // point format 8 with extra bytes, three channels
  const std::vector<uint8_t> file = FixtureFile(fixture);
  const TLazLayout layout = ParseLaz(file);
  TLayeredChunkDecoder decoder(layout.Items, layout.PointFormat);
  std::vector<uint8_t> out(400 * layout.RecordLength);
  const std::size_t used = decoder.Decode(std::span<const uint8_t>(file).subspan(layout.FirstChunk), 400, out.data());
  return {std::vector<uint8_t>(file.begin() + static_cast<std::ptrdiff_t>(layout.FirstChunk),
                               file.begin() + static_cast<std::ptrdiff_t>(layout.FirstChunk + used)),
          layout.Items, layout.PointFormat, 400, layout.RecordLength};
}

std::string DecodeError(const TChunkUnderTest &aChunk, const std::vector<uint8_t> &aBytes, uint32_t aPoints) {
  TLayeredChunkDecoder decoder(aChunk.Items, aChunk.PointFormat);
  std::vector<uint8_t> out(std::size_t{aPoints} * aChunk.RecordLength);
  try {
    decoder.Decode(aBytes, aPoints, out.data());
  } catch (const TLayeredChunkError &error) {
    return error.what();
  }
  return {};
}

TEST(Laz14BadChunks, EveryTruncationIsAnError) {
  const TChunkUnderTest chunk = FixtureChunk();
  for (std::size_t size = 0; size < chunk.Bytes.size(); ++size) {
    const std::vector<uint8_t> cut(chunk.Bytes.begin(), chunk.Bytes.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_FALSE(DecodeError(chunk, cut, chunk.Points).empty()) << "cut to " << size << " bytes";
  }
}

TEST(Laz14BadChunks, CausesAreNamed) {
  const TChunkUnderTest chunk = FixtureChunk();
  const std::size_t sizes = chunk.RecordLength + 4; // the first layer size
  struct TCase {
    const char *Name;
    std::function<void(std::vector<uint8_t> &, uint32_t &)> Damage;
    const char *Expected;
  };
  const std::vector<TCase> cases = {
      {"point count in the chunk differs", [](auto &, uint32_t &aPoints) { ++aPoints; }, "counts 400 points, 401"},
      {"no points announced", [](auto &, uint32_t &aPoints) { aPoints = 0; }, "no points"},
      {"a layer size beyond the chunk",
       [&](auto &aBytes, uint32_t &) { std::memcpy(aBytes.data() + sizes + 4, "\xff\xff\xff\x7f", 4); },
       "(truncated or lying layer sizes)"},
      {"the XY layer said empty",
       [&](auto &aBytes, uint32_t &) { std::memset(aBytes.data() + sizes, 0, 4); }, "channel/returns/XY layer is empty"},
      {"the last layer cut short",
       [&](auto &aBytes, uint32_t &) {
         // Shrink the last extra-byte layer's size and its bytes alike.
         const std::size_t last = sizes + 4 * 15;
         uint32_t size;
         std::memcpy(&size, aBytes.data() + last, 4);
         size -= 3;
         std::memcpy(aBytes.data() + last, &size, 4);
         aBytes.resize(aBytes.size() - 3);
       },
       "extra byte 5 layer"},
  };
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<uint8_t> bytes = chunk.Bytes;
    uint32_t points = chunk.Points;
    c.Damage(bytes, points);
    const std::string message = DecodeError(chunk, bytes, points);
    EXPECT_NE(message.find(c.Expected), std::string::npos) << message;
  }
}

// Flipped bits in the layers cannot all be noticed (arithmetic coding has no
// redundancy), but each one must end as an error or as the full point count,
// never as a crash or a hang; in the counts and sizes they are always noticed.
TEST(Laz14BadChunks, FlippedBytesNeverCrash) {
  const TChunkUnderTest chunk = FixtureChunk();
  std::mt19937 random(5);
  std::size_t errors = 0;
  for (std::size_t at = 0; at < chunk.Bytes.size(); at += 1 + random() % 7) {
    std::vector<uint8_t> bytes = chunk.Bytes;
    bytes[at] ^= static_cast<uint8_t>(1u << (random() % 8));
    const std::string message = DecodeError(chunk, bytes, chunk.Points);
    errors += !message.empty();
    if (at >= chunk.RecordLength && at < chunk.RecordLength + 4 + 4 * 16)
      EXPECT_FALSE(message.empty()) << "flip in the count or the layer sizes at " << at;
  }
  EXPECT_GT(errors, 0u);
}

// ---- the independent decoder ------------------------------------------------------

// laz-perf (the WebAssembly build from npm) installed once into the build
// tree; empty when node or npm or the registry is not there.
std::string LazPerfModule() {
  static const std::string module = [] {
    const std::string dir = std::string(TLX_TEST_BUILD_DIR) + "/laz-perf-oracle";
    const std::string index = dir + "/node_modules/laz-perf/lib/node/index.js";
    if (!tlxtest::PathExists(index)) {
      const std::string command = "mkdir -p '" + dir + "' && cd '" + dir +
                                  "' && timeout 300 npm install --no-save --no-audit --no-fund --silent laz-perf@0.0.7"
                                  " >/dev/null 2>&1";
      if (std::system(command.c_str()) != 0)
        return std::string();
    }
    return tlxtest::PathExists(index) ? index : std::string();
  }();
  return module;
}

constexpr const char *kDumpScript = R"(
const fs = require('fs');
const { createLazPerf } = require(process.argv[2]);
(async () => {
  const lp = await createLazPerf();
  const data = fs.readFileSync(process.argv[3]);
  const filePtr = lp._malloc(data.length);
  lp.HEAPU8.set(data, filePtr);
  const laszip = new lp.LASZip();
  laszip.open(filePtr, data.length);
  const count = laszip.getCount(), length = laszip.getPointLength();
  const pointPtr = lp._malloc(length);
  const out = Buffer.alloc(count * length);
  for (let i = 0; i < count; ++i) {
    laszip.getPoint(pointPtr);
    out.set(lp.HEAPU8.subarray(pointPtr, pointPtr + length), i * length);
  }
  fs.writeFileSync(process.argv[4], out);
})().catch((e) => { console.error(String(e)); process.exit(1); });
)";

// The records laz-perf decodes from aLazPath.
std::vector<uint8_t> OracleRecords(const tlxtest::TTempDir &aDir, const std::string &aLazPath) {
  const std::string script = aDir.File("dump.js");
  readertest::WriteFile(script, std::string(kDumpScript));
  const std::string out = aDir.File("oracle.bin");
  const std::string command = "node '" + script + "' '" + LazPerfModule() + "' '" + aLazPath + "' '" + out + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return tlxtest::PathExists(out) ? tlxtest::ReadWholeFile(out) : std::vector<uint8_t>{};
}

TEST(Laz14Oracle, LazPerfDecodesTheSameRecords) {
  if (LazPerfModule().empty())
    GTEST_SKIP() << "laz-perf could not be installed with npm";
  tlxtest::TTempDir dir;
  std::vector<std::pair<std::string, std::string>> files; // name, path
  for (const TFixtureCase &fixture : kFixtureCases) {
    const std::string path = dir.File(std::string(fixture.Name) + ".laz");
    readertest::WriteFile(path, FixtureFile(fixture));
    files.emplace_back(fixture.Name, path);
  }
  if (!tlxtest::SharedDataDir().empty())
    for (const char *name : {"1_4_w_evlr.laz", "simple.copc.laz"})
      files.emplace_back(name, SampleFile(name));
  for (const auto &[name, path] : files) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> ours = DecodeAllChunks(tlxtest::ReadWholeFile(path));
    const std::vector<uint8_t> theirs = OracleRecords(dir, path);
    ASSERT_EQ(ours.size(), theirs.size());
    const std::size_t length = ParseLaz(tlxtest::ReadWholeFile(path)).RecordLength;
    for (std::size_t at = 0; at < ours.size(); at += length)
      ASSERT_TRUE(std::equal(ours.begin() + static_cast<std::ptrdiff_t>(at),
                             ours.begin() + static_cast<std::ptrdiff_t>(at + length),
                             theirs.begin() + static_cast<std::ptrdiff_t>(at)))
          << "record " << at / length;
  }
}

} // namespace
