// The LAZ chunk framework on files made by the tests: every layout of the chunk
// table reads back the same records, and bad input is refused with a message
// that names the file, the chunk and the cause.
#include "LasRecords.h"
#include "LazFixture.h"
#include "test_readers_support.h"

#include <gtest/gtest.h>

namespace readertest {
namespace {

using laztest::AllRecords;
using laztest::MakeLazFixture;
using laztest::TLazFixture;
using laztest::TLazFixtureOptions;
using laztest::TTablePlacement;
using tlxtool::TLasRecordFile;

// The braces that fill Options run in this order: point format, extra bytes per record, points,
// points per chunk, whether chunks vary in size, table placement, and a last number that differs
// from case to case.
struct TLayoutCase {
  const char *Name;
  TLazFixtureOptions Options;
  const char *Described; // in the reader's description of the compression
};

TEST(LazChunks, EveryTableLayoutReadsBackTheRecords) {
  // The expected chunk count is the point count divided by the chunk size, rounded up: 301 points
  // in chunks of 50 make six full chunks and one of a single point, hence 7. A case with new
  // numbers needs its text worked out again.
  const std::vector<TLayoutCase> cases = {
      {"format 0, table", {0, 0, 250, 100, false, TTablePlacement::Offset, 1}, "3 in the chunk table"},
      {"format 1, table at the end", {1, 0, 250, 100, false, TTablePlacement::OffsetAtEnd, 2}, "3 in the chunk table"},
      {"format 2, no table", {2, 0, 250, 100, false, TTablePlacement::Missing, 3}, "read one after the other"},
      {"format 3, extra bytes", {3, 7, 301, 50, false, TTablePlacement::Offset, 4}, "7 in the chunk table"},
      {"format 3, extra bytes, no table", {3, 3, 120, 50, false, TTablePlacement::Missing, 5}, "read one after the other"},
      {"variable chunks", {3, 0, 400, 90, true, TTablePlacement::Offset, 6}, "variable-size chunks"},
      {"one point", {1, 0, 1, 100, false, TTablePlacement::Offset, 7}, "1 in the chunk table"},
      {"one point per chunk", {0, 0, 5, 1, false, TTablePlacement::Offset, 8}, "5 in the chunk table"},
      // The reader widens how far it decodes ahead with every chunk taken:
      // far more chunks than doublings a counter survives.
      {"many chunks", {1, 0, 600, 2, false, TTablePlacement::Offset, 9}, "300 in the chunk table"},
  };
  tlxtest::TTempDir dir;
  for (const TLayoutCase &test : cases) {
    SCOPED_TRACE(test.Name);
    const TLazFixture fixture = MakeLazFixture(test.Options);
    const std::string path = dir.File("fixture.laz");
    WriteFile(path, fixture.Bytes);
    for (unsigned threads : {1u, 3u}) {
      TLasRecordFile file(path, threads);
      EXPECT_NE(file.Records().Describe().find(test.Described), std::string::npos) << file.Records().Describe();
      // The records must not depend on the second argument: 64 is no multiple or divisor of the
      // chunk sizes 100, 50 and 90, and 1000 in the second pass exceeds the points of the largest
      // case, 600.
      EXPECT_EQ(AllRecords(file, 64), fixture.Records) << threads << " threads";
      file.Records().Rewind();
      EXPECT_EQ(AllRecords(file, 1000), fixture.Records) << threads << " threads, second pass";
    }
    auto reader = tlxtool::OpenPointReader(path);
    EXPECT_EQ(ReadAll(*reader).size(), test.Options.Points);
  }
}

// A table rebuilt from other byte counts, put where the old one was.
std::vector<uint8_t> WithTableBytes(TLazFixture aFixture, const std::vector<uint64_t> &aChunkBytes) {
  // The fixture is passed by value, so the caller's own byte counts stay as they were.
  aFixture.ChunkBytes = aChunkBytes;
  const auto table = laztest::fixture::ChunkTable(aFixture, false);
  // Keeps the bytes up to the old table, including the stored table offset. That offset stays
  // right only because the new table starts at the same byte.
  std::vector<uint8_t> bytes(aFixture.Bytes.begin(), aFixture.Bytes.begin() + static_cast<std::ptrdiff_t>(aFixture.TableOffset));
  bytes.insert(bytes.end(), table.begin(), table.end());
  return bytes;
}

// Break gets the intact fixture and returns the whole file to write. Cause is only a piece of the
// expected message, as several entries stop in mid-sentence.
struct TFaultCase {
  const char *Name;
  std::function<std::vector<uint8_t>(const TLazFixture &)> Break;
  std::string Cause;
};

TEST(LazChunks, BadInputIsRefusedNamingTheChunkAndTheCause) {
  const TLazFixture base = MakeLazFixture({3, 0, 300, 100, false, TTablePlacement::Offset, 11});
  // Chunks are numbered from 0 in the messages, so chunk 1 of 3 is the middle one.
  const std::string chunk1 = "chunk 1 of 3 (at byte " + std::to_string(base.ChunkOffsets[1]) + ")";
  const std::string chunk2 = "chunk 2 of 3 (at byte " + std::to_string(base.ChunkOffsets[2]) + ")";
  // The type of aValue decides how many bytes are overwritten, which is why callers spell out
  // uint16_t or uint32_t. The returned lambda holds its own copies of offset and value, so it can
  // be stored in the table of cases. The offset is not checked against the file's size.
  const auto patched = [](std::size_t aOffset, auto aValue) {
    return [=](const TLazFixture &aFixture) {
      auto bytes = aFixture.Bytes;
      std::memcpy(bytes.data() + aOffset, &aValue, sizeof(aValue));
      return bytes;
    };
  };
  // The item list follows 34 bytes of fixed fields. An item takes 6 bytes, two each for type, size
  // and version, so items + 4 is the first item's version and items + 6 the second item's type.
  const std::size_t items = base.LaszipPayloadOffset + 34;
  // The count at header byte 107 is tested on both sides of 300. With 299, the first two chunks
  // take 200 and leave 99 for a chunk that holds 100. With 301, one point is left for a chunk 3,
  // which would start where the table does.
  const std::vector<TFaultCase> cases = {
      {"a table that moves a chunk's end",
       [](const TLazFixture &aFixture) {
         // Moving 5 bytes from one chunk to the next leaves the sum alone, so the last chunk still
         // ends at the table and the table looks consistent. The fault shows only when chunk 1 is
         // decoded and 5 bytes remain.
         return WithTableBytes(aFixture, {aFixture.ChunkBytes[0], aFixture.ChunkBytes[1] + 5, aFixture.ChunkBytes[2] - 5});
       },
       chunk1 + ": its 100 points take " + std::to_string(base.ChunkBytes[1]) + " of its " +
           std::to_string(base.ChunkBytes[1] + 5) + " bytes"},
      {"a table that cuts a chunk short",
       [](const TLazFixture &aFixture) {
         return WithTableBytes(aFixture, {aFixture.ChunkBytes[0], aFixture.ChunkBytes[1] - 9, aFixture.ChunkBytes[2] + 9});
       },
       chunk1 + ": the compressed data of point"},
      {"fewer points announced than the chunks hold", patched(107, uint32_t{299}),
       chunk2 + ": its 99 points take"},
      {"more points announced than the chunks hold", patched(107, uint32_t{301}),
       "chunk 3 (at byte " + std::to_string(base.TableOffset) + "): the point data end after 300 of 301 points"},
      {"a file cut within the last chunk",
       [](const TLazFixture &aFixture) {
         // The first record of a chunk is stored raw and takes 34 bytes here, so 40 bytes leave it
         // whole and cut the coded data behind it. The table lies after the chunks and is lost
         // too, so the message gives no total.
         return std::vector<uint8_t>(aFixture.Bytes.begin(),
                                     aFixture.Bytes.begin() + static_cast<std::ptrdiff_t>(aFixture.ChunkOffsets[2] + 40));
       },
       "chunk 2 (at byte " + std::to_string(base.ChunkOffsets[2]) + "): the compressed data of point"},
      {"a file cut within the first record",
       [](const TLazFixture &aFixture) {
         // The point data open with the 8-byte table offset, so 20 bytes leave only 12 of the
         // first record's 34.
         return std::vector<uint8_t>(aFixture.Bytes.begin(),
                                     aFixture.Bytes.begin() + static_cast<std::ptrdiff_t>(aFixture.DataOffset + 20));
       },
       "LAZ: the point data end before the first chunk"},
      {"an unknown item version", patched(items + 4, uint16_t{9}),
       "LAZ: POINT10 version 9 (20 bytes) is not supported with compressor 2"},
      {"an unknown item type", patched(items + 6, uint16_t{77}), "item type 77 version 2 (8 bytes) is not supported"},
      {"the unchunked compressor",
       [&](const TLazFixture &aFixture) {
         // Its files leave the chunk size 0.
         auto bytes = patched(base.LaszipPayloadOffset, uint16_t{1})(aFixture);
         // A chunk size of 0 has a refusal of its own in a later case, so the compressor has to be
         // judged before the chunk size for this message to appear.
         laztest::fixture::PutAt<uint32_t>(bytes, base.LaszipPayloadOffset + 12, 0);
         return bytes;
       },
       "LAZ: compressor 1, the unchunked pointwise coding of early LAZ files, is not supported; convert it with a "
       "current LAZ writer first"},
      {"the unchunked compressor with a chunk size", patched(base.LaszipPayloadOffset, uint16_t{1}),
       "LAZ: compressor 1, the unchunked pointwise coding of early LAZ files, is not supported"},
      {"items that do not make the record", patched(105, uint16_t{35}),
       "the laszip items make records of 34 bytes, the header says 35"},
      {"waveform packets",
       [](const TLazFixture &aFixture) {
         auto bytes = aFixture.Bytes;
         // The high bit marks the points as compressed and the low bits give format 4. The laszip
         // items still add up to 34 bytes, so the format must be refused before the items are
         // compared with the record length.
         bytes[104] = 0x84;
         laztest::fixture::PutAt<uint16_t>(bytes, 105, 57); // the record of point format 4
         return bytes;
       },
       "LAZ point format 4 (with waveform packets) is not supported, compressor 2"},
      {"chunks of no points", patched(base.LaszipPayloadOffset + 12, uint32_t{0}), "chunks of 0 points"},
      {"an empty file", [](const TLazFixture &) { return std::vector<uint8_t>{}; }, "empty file"},
  };
  tlxtest::TTempDir dir;
  for (const TFaultCase &test : cases) {
    SCOPED_TRACE(test.Name);
    const std::string path = dir.File("broken.laz");
    WriteFile(path, test.Break(base));
    ExpectReadError(path, test.Cause);
  }
}

TEST(LazChunks, AFailureStaysUntilTheNextPass) {
  // Reading on after a damaged chunk must not hand out the chunks behind it.
  const TLazFixture base = MakeLazFixture({1, 0, 300, 100, false, TTablePlacement::Offset, 12});
  tlxtest::TTempDir dir;
  // Chunk 0 gets 3 bytes that belong to chunk 1, so the very first chunk fails while chunk 2 keeps
  // its true place and could be decoded.
  WriteFile(dir.File("broken.laz"),
            WithTableBytes(base, {base.ChunkBytes[0] + 3, base.ChunkBytes[1] - 3, base.ChunkBytes[2]}));
  // With 3 threads, later chunks may already be decoded when chunk 0 fails, and they must still be
  // held back.
  for (unsigned threads : {1u, 3u}) {
    TLasRecordFile file(dir.File("broken.laz"), threads);
    for (int pass = 0; pass < 2; ++pass) {
      const uint8_t *records = nullptr;
      EXPECT_THROW(file.Records().Next(records, 1000), TInputError);
      EXPECT_THROW(file.Records().Next(records, 1000), TInputError) << "a second call after the failure";
      file.Records().Rewind();
    }
  }
}

TEST(LazChunks, VariableChunksWithoutTheirTableAreRefused) {
  tlxtest::TTempDir dir;
  // Fixed chunks can be found without a table because their point count is known beforehand. The
  // counts of variable chunks stand only in the table, so there is no such way round here.
  const TLazFixture fixture = MakeLazFixture({1, 0, 200, 50, true, TTablePlacement::Missing, 21});
  WriteFile(dir.File("copc-like.laz"), fixture.Bytes);
  ExpectReadError(dir.File("copc-like.laz"), "LAZ: variable-size chunks need the chunk table, which is unusable");
}

TEST(LazChunks, AnUnusableTableOfFixedChunksIsReadAroundItsFaults) {
  // A table that is inconsistent with the file is not used: the chunks are
  // found one after the other and deliver the same records.
  const TLazFixture base = MakeLazFixture({3, 2, 300, 100, false, TTablePlacement::Offset, 31});
  struct TCase {
    const char *Name;
    std::vector<uint8_t> Bytes;
    const char *Why;
  };
  std::vector<uint8_t> farOffset = base.Bytes;
  // The table offset is the first field of the point data; 2 to the power of 40 is far beyond the
  // end of this small file.
  laztest::fixture::PutAt<int64_t>(farOffset, base.DataOffset, int64_t{1} << 40);
  std::vector<uint8_t> badVersion = base.Bytes;
  laztest::fixture::PutAt<uint32_t>(badVersion, base.TableOffset, 3);
  std::vector<uint8_t> badCount = base.Bytes;
  // The table opens with a 4-byte version, followed by the 4-byte chunk count changed here.
  laztest::fixture::PutAt<uint32_t>(badCount, base.TableOffset + 4, 4000000000u);
  const std::vector<TCase> cases = {
      {"offset outside the file", farOffset, "lies outside the file"},
      {"unknown table version", badVersion, "version 3 (0 expected)"},
      {"a count no file of this size holds", badCount, "it lists 4000000000 chunks"},
      {"chunks running past the table",
       WithTableBytes(base, {base.ChunkBytes[0], base.ChunkBytes[1], base.ChunkBytes[2] + 1000}),
       "chunk 2 runs past the table's start"},
  };
  tlxtest::TTempDir dir;
  for (const TCase &test : cases) {
    SCOPED_TRACE(test.Name);
    WriteFile(dir.File("table.laz"), test.Bytes);
    TLasRecordFile file(dir.File("table.laz"), 2);
    // The records come out the same with or without the table, so the description is the only sign
    // that it was turned down and why.
    EXPECT_NE(file.Records().Describe().find(test.Why), std::string::npos) << file.Records().Describe();
    EXPECT_EQ(AllRecords(file, 100), base.Records);
  }
}

TEST(LazChunks, FlippedBytesAreRefusedOrReadInFullNeverCrash) {
  // LAZ holds no checksum: a flipped bit in a raw first record is a different
  // but valid point. Elsewhere the coded points take another number of bytes,
  // which the reader notices in nearly every case.
  const TLazFixture base = MakeLazFixture({3, 1, 120, 40, false, TTablePlacement::Offset, 41});
  tlxtest::TTempDir dir;
  const std::string path = dir.File("flipped.laz");
  std::size_t refused = 0, flipsInCodedData = 0;
  for (std::size_t at = 0; at < base.Bytes.size(); at += 3) {
    std::vector<uint8_t> bytes = base.Bytes;
    // Since 3 and 8 share no factor, steps of 3 bring up all eight bit positions in turn: 0, 3, 6,
    // 1, 4, 7, 2, 5.
    bytes[at] ^= static_cast<uint8_t>(1u << (at % 8));
    WriteFile(path, bytes);
    bool inCodedData = false;
    for (std::size_t chunk = 0; chunk < base.ChunkOffsets.size(); ++chunk)
      inCodedData |= at >= base.ChunkOffsets[chunk] + base.RecordLength &&
                     at < base.ChunkOffsets[chunk] + base.ChunkBytes[chunk];
    // Opening belongs inside the try, as a flip in the header may be refused there. Only
    // TInputError counts as a refusal; another exception type escapes and fails the test.
    try {
      auto reader = tlxtool::OpenPointReader(path);
      const auto points = ReadAll(*reader, 17);
      EXPECT_EQ(points.size(), 120u) << "a flip at byte " << at << " gave a short cloud without error";
    } catch (const TInputError &error) {
      EXPECT_EQ(std::string(error.what()).rfind(path + ": ", 0), 0u) << error.what();
      // Refusals outside the coded data are left out, so that they cannot lift the share checked
      // at the end.
      refused += inCodedData ? 1 : 0;
    }
    flipsInCodedData += inCodedData ? 1 : 0;
  }
  // At least nine in ten, in whole numbers without a rounding division: of 1000 flips, 900
  // refusals pass and 899 fail.
  EXPECT_GE(refused * 10, flipsInCodedData * 9) << refused << " of " << flipsInCodedData << " flips in coded data refused";
}

} // namespace
} // namespace readertest
