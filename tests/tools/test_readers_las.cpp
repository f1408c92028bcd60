// LAS: every point format's layout, 1.4's 64-bit count, the colour rule of
// 16-bit fields, header bounds that lie, malformed and truncated files.
#include "MultiFileReader.h"
#include "ParallelDecode.h"
#include "test_readers_support.h"

#include <array>
#include <cmath>

namespace readertest {
namespace {

using tlxtest::TTempDir;
using tlxtool::OpenPointReader;

// Builds small LAS files in memory, writes them to a temporary directory and checks what the point
// reader makes of them. TLasFixture describes a file; its Build lays out the header, the variable
// length records and the points, while Expected computes from the same fields what the reader must
// return. Malformed inputs come from patching or cutting the built bytes, so offsets in the tests
// depend on the order in which Build writes. Later tests cover warnings about the declared box,
// scales that lose precision, and coordinate systems compared across several files.
constexpr std::array<uint16_t, 11> kRecordLength = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};
// Byte offset of red within a record, with green and blue in the next two 16-bit fields. 0 means
// the format has no colour, which cannot clash with a real offset because X starts there. This
// table and kRecordLength are indexed by point format, so a fixture's Format must stay within 0 to
// 10; the test of format 11 patches the byte after building for that reason.
constexpr std::array<uint16_t, 11> kRgbAt = {0, 0, 20, 28, 0, 28, 0, 30, 30, 0, 30};
// Brings 16-bit colour to the range 0 to 255: 65535 becomes 255, and 1024 becomes about 3.98.
constexpr double kSixteenBit = 255.0 / 65535.0;

// The raw integers of one point, before scale and offset. The tests fill it by position, so the
// order X, Y, Z, intensity, red, green, blue must not change.
struct TLasRecord {
  int32_t X, Y, Z;
  uint16_t Intensity, R, G, B;
};

// One variable length record to be written. User is a plain pointer that is not owned, so it must
// outlive the fixture; the string literals used here do.
struct TVlr {
  const char *User;
  uint16_t Id;
  std::vector<uint8_t> Payload;
};

// Every default yields a valid LAS 1.2 file of format 3 with no extra records, so a test sets just
// what it is about. The three scales and offsets differ from each other, so that mixing up two
// axes changes the coordinates.
struct TLasFixture {
  unsigned Minor = 2;
  uint8_t Format = 3;
  // Writes 0 into the 32-bit point count, leaving the real number to the 64-bit field. That field
  // is written from minor version 4 on, so with a lower version this flag would declare an empty
  // file.
  bool CountIn64BitFieldOnly = false;
  uint16_t ExtraBytes = 0;
  // Size of a filler record's payload; 0 leaves the record out altogether.
  uint16_t VlrPayload = 0;
  const char *VlrUser = "test_records";
  double Scale[3] = {0.01, 0.001, 0.25};
  double Offset[3] = {600000.5, 4800000.25, -12.75};
  double HeaderMin[3] = {0, 0, 0};
  double HeaderMax[3] = {1, 1, 1};
  std::vector<TVlr> Vlrs; // after the one of VlrPayload bytes
  std::vector<TLasRecord> Records;

  // 1.3 adds one 8-byte field to the 227 bytes of the older header, giving 235. 1.4 adds a further
  // 8 + 4 + 8 + 120 bytes, giving 375. Build checks its output against this.
  uint16_t HeaderSize() const { return Minor >= 4 ? 375 : Minor == 3 ? 235
                                                                     : 227; }
  uint16_t RecordLength() const { return kRecordLength[Format] + ExtraBytes; }
  uint32_t VlrCount() const { return (VlrPayload ? 1u : 0u) + static_cast<uint32_t>(Vlrs.size()); }
  // Where the points begin: header, then 54 bytes of record header plus payload for each variable
  // length record. The 54 are 2 reserved, 16 user, 2 id, 2 length and 32 description. A 1.2 file
  // with a 40-byte payload gives 227 + 54 + 40 = 321. It must agree with what Build appends, since
  // Build writes this value before the records exist.
  uint32_t DataOffset() const {
    uint32_t offset = HeaderSize() + (VlrPayload ? 54u + VlrPayload : 0u);
    for (const TVlr &vlr : Vlrs)
      offset += 54 + static_cast<uint32_t>(vlr.Payload.size());
    return offset;
  }

  // Appends the fields strictly in file order, because position alone gives them their meaning.
  // The tests patch the result at fixed places: 24 and 25 hold the version, 94 the header size, 96
  // the data offset, 100 the record count, 104 the point format, 105 the record length and 131 the
  // three scales.
  std::vector<uint8_t> Build() const {
    TBytes bytes;
    const uint64_t count = Records.size();
    bytes.Text("LASF").Put<uint16_t>(0).Put<uint16_t>(0).Fill(16, 0);
    bytes.Put<uint8_t>(1).Put<uint8_t>(static_cast<uint8_t>(Minor));
    bytes.Fill(32, 'S').Fill(32, 'G').Put<uint16_t>(42).Put<uint16_t>(2020);
    bytes.Put<uint16_t>(HeaderSize()).Put<uint32_t>(DataOffset()).Put<uint32_t>(VlrCount());
    bytes.Put<uint8_t>(Format).Put<uint16_t>(RecordLength());
    // The 20 bytes after the count are the five 32-bit counts by return, left at 0.
    bytes.Put<uint32_t>(CountIn64BitFieldOnly ? 0 : static_cast<uint32_t>(count)).Fill(20, 0);
    for (double scale : Scale)
      bytes.Put(scale);
    for (double offset : Offset)
      bytes.Put(offset);
    // The header stores the maximum before the minimum on each axis, so swapping these two would
    // turn the box inside out.
    for (int axis = 0; axis < 3; ++axis)
      bytes.Put(HeaderMax[axis]).Put(HeaderMin[axis]);
    if (Minor >= 3)
      bytes.Put<uint64_t>(0);
    // The 64-bit count sits behind the start and number of the extended records, both 0 here, and
    // before fifteen 64-bit counts by return.
    if (Minor >= 4)
      bytes.Put<uint64_t>(0).Put<uint32_t>(0).Put<uint64_t>(count).Fill(15 * 8, 0);
    // Catches a field added or resized above: the offsets taken from HeaderSize would then point
    // to the wrong place.
    EXPECT_EQ(bytes.Size(), HeaderSize());
    if (VlrPayload) {
      char user[16] = {};
      // strncpy pads the rest of the 16 bytes with zeros and adds no terminator to a name that
      // fills them. The view is therefore given its length, so that the zeros are written too.
      std::strncpy(user, VlrUser, sizeof(user));
      bytes.Put<uint16_t>(0).Text(std::string_view(user, 16)).Put<uint16_t>(22204).Put<uint16_t>(VlrPayload);
      // The payload is a constant byte, so a reader that takes it for a laszip record finds 0x5A5A
      // = 23130 wherever it reads a 16-bit number. The malformed header test relies on that value.
      bytes.Fill(32, 'd').Fill(VlrPayload, 0x5A);
    }
    for (const TVlr &vlr : Vlrs) {
      char user[16] = {};
      std::strncpy(user, vlr.User, sizeof(user));
      bytes.Put<uint16_t>(0).Text(std::string_view(user, 16)).Put<uint16_t>(vlr.Id);
      // The length field has 16 bits, so a payload must stay below 65,536 bytes; a longer one
      // would be written whole under a wrong length, and the following records would be misread.
      bytes.Put<uint16_t>(static_cast<uint16_t>(vlr.Payload.size())).Fill(32, 'd');
      bytes.Data.insert(bytes.Data.end(), vlr.Payload.begin(), vlr.Payload.end());
    }
    for (const TLasRecord &record : Records)
      AppendRecord(bytes, record);
    return bytes.Data;
  }

  // Everything but the fields read is filled with a marker, so that a field read
  // at the wrong offset shows.
  void AppendRecord(TBytes &aBytes, const TLasRecord &aRecord) const {
    // Taken before the fill, since the patches below are relative to the record's first byte and
    // the buffer grows with the next line.
    const std::size_t start = aBytes.Size();
    aBytes.Fill(RecordLength(), 0xA5);
    aBytes.Patch(start, aRecord.X);
    aBytes.Patch(start + 4, aRecord.Y);
    aBytes.Patch(start + 8, aRecord.Z);
    aBytes.Patch(start + 12, aRecord.Intensity);
    // In a format without colour the record's R, G and B are dropped, so one set of records can
    // serve formats with and without it.
    if (const uint16_t rgb = kRgbAt[Format]) {
      aBytes.Patch(start + rgb, aRecord.R);
      aBytes.Patch(start + rgb + 2, aRecord.G);
      aBytes.Patch(start + rgb + 4, aRecord.B);
    }
  }

  // What the reader must return for a record. Coordinates are raw value times scale plus offset in
  // double, and StreamsRecordsAcrossBufferBoundaries compares them exactly, so the order of
  // operations matters. An attribute the file is said to lack must come out as 0, even if the
  // record holds a value. aColorFactor is kSixteenBit, or 1.0 where the colour fields hold 8-bit
  // values.
  TInputPoint Expected(const TLasRecord &aRecord, bool aIntensity, bool aColor, double aColorFactor) const {
    const auto channel = [&](uint16_t aValue) { return aColor ? static_cast<float>(aValue * aColorFactor) : 0.0f; };
    return {aRecord.X * Scale[0] + Offset[0],
            aRecord.Y * Scale[1] + Offset[1],
            aRecord.Z * Scale[2] + Offset[2],
            aIntensity ? static_cast<float>(aRecord.Intensity) : 0.0f,
            channel(aRecord.R),
            channel(aRecord.G),
            channel(aRecord.B)};
  }
};

// Holds channels above 255, which makes the whole file 16-bit: even the 12 and 34 of the last
// record are scaled down. That record also has X and Y at the ends of the 32-bit range. The
// smallest value is written as a subtraction because 2147483648 does not fit an int literal.
const std::vector<TLasRecord> kSixteenBitColour = {{100, -200, 300, 7, 65535, 1024, 256},
                                                   {-5, 6, -7, 0, 0, 300, 12},
                                                   {2147483647, -2147483647 - 1, 0, 65535, 12, 34, 56}};
// No channel exceeds 255, though 255 itself occurs, so the values must be taken as they are.
// Dividing them by 257 would turn the cloud almost black.
const std::vector<TLasRecord> kEightBitColour = {
    {1, 2, 3, 100, 255, 0, 17}, {-1000, 2000, -3000, 2, 3, 200, 100}, {7, 7, 7, 0, 128, 64, 32}};

// Many points that leave one attribute open, then the one that decides it: the
// scan on open has to read past its first batches for that attribute alone.
std::vector<TLasRecord> LateSixteenBitColour() {
  // The first 20,000 records have intensity 3 but no channel above 255, so colour alone stays
  // undecided until 4096 and 65535 in the last record. Stopping early would give a colour factor
  // of 1 and far too large values at the end.
  std::vector<TLasRecord> records;
  for (int i = 0; i < 20000; ++i)
    records.push_back({i, -i, i % 97, 3, static_cast<uint16_t>(i % 256), 255, 0});
  records.push_back({5, 5, 5, 9, 4096, 0, 65535});
  return records;
}

std::vector<TLasRecord> LateIntensity() {
  // The reverse of LateSixteenBitColour: 60000 settles the colour at the first record, while
  // intensity stays 0 up to the last one. Without that last record the file would count as having
  // no intensity.
  std::vector<TLasRecord> records;
  for (int i = 0; i < 20000; ++i)
    records.push_back({i, -i, i % 97, 0, 60000, 255, 0});
  records.push_back({5, 5, 5, 9, 0, 0, 0});
  return records;
}

// With zero in every record, intensity must be reported as absent even though the format has the
// field.
std::vector<TLasRecord> ZeroIntensity() {
  return {{10, 20, 30, 0, 500, 600, 700}, {-10, -20, -30, 0, 1, 2, 3}};
}

// One row of the format table. Intensity and Color are what the reader should report, not what the
// format provides. ColorFactor has no effect when Color is false. The fields with defaults come
// last so that most rows can omit them.
struct TLasCase {
  const char *Name;
  unsigned Minor;
  uint8_t Format;
  std::vector<TLasRecord> Records;
  bool Intensity;
  bool Color;
  double ColorFactor;
  bool CountIn64BitFieldOnly = false;
  uint16_t ExtraBytes = 0;
  uint16_t VlrPayload = 0;
};

TEST(LasReader, DecodesEveryPointFormatWithItsAttributes) {
  // The rows cover formats 0 to 10 and minor versions 0 to 4. In the last row the extra bytes make
  // records of 34 + 5 = 39 bytes and the 40-byte payload moves the points to 321, so a reader that
  // assumes fixed sizes fails there.
  const std::vector<TLasCase> cases = {
      {"1.2 PF3 16-bit colour", 2, 3, kSixteenBitColour, true, true, kSixteenBit},
      {"1.2 PF3 8-bit values in 16-bit fields", 2, 3, kEightBitColour, true, true, 1.0},
      {"1.2 PF3 16-bit colour only in the last point", 2, 3, LateSixteenBitColour(), true, true, kSixteenBit},
      {"1.2 PF3 intensity only in the last point", 2, 3, LateIntensity(), true, true, kSixteenBit},
      {"1.4 PF6 64-bit count", 4, 6, kSixteenBitColour, true, false, 1.0, true},
      {"1.0 PF0 without attributes", 0, 0, ZeroIntensity(), false, false, 1.0},
      {"1.3 PF1", 3, 1, kEightBitColour, true, false, 1.0},
      {"1.1 PF2 colour after the core fields", 1, 2, kSixteenBitColour, true, true, kSixteenBit},
      {"1.3 PF4 waveform, no colour", 3, 4, kEightBitColour, true, false, 1.0},
      {"1.3 PF5 colour before the waveform", 3, 5, kEightBitColour, true, true, 1.0},
      {"1.4 PF7", 4, 7, kSixteenBitColour, true, true, kSixteenBit, true},
      {"1.4 PF8 colour and NIR", 4, 8, kEightBitColour, true, true, 1.0},
      {"1.4 PF9 waveform, no colour", 4, 9, kSixteenBitColour, true, false, 1.0},
      {"1.4 PF10", 4, 10, ZeroIntensity(), false, true, kSixteenBit, true},
      {"1.2 PF3 extra bytes and a VLR", 2, 3, kSixteenBitColour, true, true, kSixteenBit, false, 5, 40},
  };
  TTempDir dir;
  for (const TLasCase &test : cases) {
    SCOPED_TRACE(test.Name);
    TLasFixture fixture;
    fixture.Minor = test.Minor;
    fixture.Format = test.Format;
    fixture.Records = test.Records;
    fixture.CountIn64BitFieldOnly = test.CountIn64BitFieldOnly;
    fixture.ExtraBytes = test.ExtraBytes;
    fixture.VlrPayload = test.VlrPayload;
    const std::string path = dir.File("case.las");
    WriteFile(path, fixture.Build());

    auto reader = OpenPointReader(path);
    const auto &info = reader->Info();
    EXPECT_EQ(info.Format, "LAS 1." + std::to_string(test.Minor) + " point format " + std::to_string(test.Format));
    EXPECT_EQ(info.DeclaredCount, test.Records.size());
    EXPECT_EQ(info.HasIntensity, test.Intensity);
    EXPECT_EQ(info.HasColor, test.Color);
    std::vector<TInputPoint> expected;
    for (const TLasRecord &record : test.Records)
      expected.push_back(fixture.Expected(record, test.Intensity, test.Color, test.ColorFactor));
    ExpectSamePoints(ReadAll(*reader, 7), expected);
    // A second pass with another size must give the same points, so neither the scan on opening
    // nor the first pass may leave state behind that changes the values.
    reader->Rewind();
    ExpectSamePoints(ReadAll(*reader, 4096), expected);
    EXPECT_EQ(reader->SkippedCount(), 0u);
  }
}

TEST(LasReader, StreamsRecordsAcrossBufferBoundaries) {
  // 37-byte records never line up with the buffer, so records straddle refills.
  TLasFixture fixture;
  fixture.ExtraBytes = 3;
  for (int32_t i = 0; i < 50000; ++i)
    fixture.Records.push_back({i * 7 - 100000, 3 - i, i % 1000, static_cast<uint16_t>(i % 65536),
                               static_cast<uint16_t>(i * 13 % 65536), static_cast<uint16_t>(i), 1000});
  // Keeps the test meaningful if the record count is lowered: 50,000 records of 37 bytes are
  // 1,850,000 bytes, more than the 1,048,576 required here.
  ASSERT_GT(fixture.Records.size() * fixture.RecordLength(), std::size_t(1) << 20);
  TTempDir dir;
  WriteFile(dir.File("big.las"), fixture.Build());
  auto reader = OpenPointReader(dir.File("big.las"));
  ASSERT_TRUE(reader->Info().HasColor);
  const auto first = ReadAll(*reader, 777);
  ASSERT_EQ(first.size(), fixture.Records.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    const TInputPoint want = fixture.Expected(fixture.Records[i], true, true, kSixteenBit);
    // Compared by hand so that 50,000 good points produce no assertions. The first bad one goes
    // through ExpectSamePoint for a detailed message, and FAIL then ends the test instead of
    // repeating the error for each later point.
    if (first[i].X != want.X || first[i].Y != want.Y || first[i].Z != want.Z || first[i].I != want.I ||
        std::abs(first[i].R - want.R) > 1e-4f) {
      ExpectSamePoint(first[i], want);
      FAIL() << "point " << i << " differs";
    }
  }
  reader->Rewind();
  const auto second = ReadAll(*reader, 4096);
  ASSERT_EQ(second.size(), first.size());
  // Byte for byte, stricter than the tolerance above: reading in other sizes must not change even
  // the last bit.
  EXPECT_EQ(std::memcmp(first.data(), second.data(), first.size() * sizeof(TInputPoint)), 0);
}

TEST(LasReader, HeaderBoundsAreNotTrusted) {
  TLasFixture fixture;
  fixture.Scale[0] = fixture.Scale[1] = fixture.Scale[2] = 0.001;
  fixture.Offset[0] = fixture.Offset[1] = fixture.Offset[2] = 0;
  // The declared box is 10 to 20 on each axis, while the points reach from -5000 to 99000. A
  // reader that clamped to the box, or dropped what lies outside, would fail the checks below.
  fixture.HeaderMin[0] = fixture.HeaderMin[1] = fixture.HeaderMin[2] = 10;
  fixture.HeaderMax[0] = fixture.HeaderMax[1] = fixture.HeaderMax[2] = 20;
  fixture.Records = {{-5000000, 0, 15000, 1, 0, 0, 0}, {15000, 99000000, -20000, 1, 0, 0, 0}};
  TTempDir dir;
  WriteFile(dir.File("lying.las"), fixture.Build());
  auto reader = OpenPointReader(dir.File("lying.las"));
  const auto points = ReadAll(*reader);
  ASSERT_EQ(points.size(), 2u);
  EXPECT_DOUBLE_EQ(points[0].X, -5000.0);
  EXPECT_DOUBLE_EQ(points[1].Y, 99000.0);
  EXPECT_DOUBLE_EQ(points[1].Z, -20.0);
}

TEST(LasReader, TruncatedFileNamesHowFarItGot) {
  TLasFixture fixture;
  for (int32_t i = 0; i < 1000; ++i)
    fixture.Records.push_back({i, i, i, 1, 2, 3, 4});
  auto bytes = fixture.Build();
  // Leaves 734 whole records and half of the next: 227 + 734 x 34 + 17 = 25,200 bytes. The half
  // record must not be counted as read.
  bytes.resize(fixture.DataOffset() + 734 * fixture.RecordLength() + fixture.RecordLength() / 2);
  TTempDir dir;
  WriteFile(dir.File("cut.las"), bytes);
  ExpectReadError(dir.File("cut.las"), "truncated: 1000 points declared, 734 read");

  // Point data that would begin past the end of the file.
  TBytes lying;
  lying.Data = fixture.Build();
  // Overwrites the data offset with a place 100 bytes past the end. The header itself stays
  // intact, so the reader must report 0 points read, not a broken header.
  lying.Patch<uint32_t>(96, static_cast<uint32_t>(lying.Size() + 100));
  WriteFile(dir.File("no-data.las"), lying.Data);
  ExpectReadError(dir.File("no-data.las"), "truncated: 1000 points declared, 0 read");
}

TEST(LasReader, RefusesMalformedHeadersAndBrokenLazMarks) {
  TLasFixture base;
  base.Records = kSixteenBitColour;
  // One way to damage a file. Apply either patches the bytes it is given or changes the fixture
  // and builds them anew; the second way keeps offsets and counts consistent. Cause is the
  // expected message, in one row just a fragment of it.
  struct TBreak {
    const char *Name;
    std::function<void(TLasFixture &, std::vector<uint8_t> &)> Apply;
    const char *Cause;
  };
  // The numbers in the messages follow from the patched bytes. Format 3 with the top bit set is
  // 131, and setting the major version to 2 leaves the minor at 2, hence 2.2. Byte 139 is the
  // second of the three scales, hence Y. The data offset goes from 227 to 100, which lies inside
  // the header.
  const std::vector<TBreak> breaks = {
      {"laszip point format bit", [](TLasFixture &, std::vector<uint8_t> &aBytes) { aBytes[104] |= 0x80; },
       "LAZ point format mark (131) without a laszip record"},
      {"laszip VLR",
       [](TLasFixture &aFixture, std::vector<uint8_t> &aBytes) {
         // 34 bytes is the least a laszip record may have, so the size passes and the item count
         // is what gets refused.
         aFixture.VlrPayload = 34;
         aFixture.VlrUser = "laszip encoded";
         aBytes = aFixture.Build();
       },
       "LAZ: the laszip record lists 23130 items in 34 bytes"},
      {"laszip VLR after another VLR",
       [](TLasFixture &aFixture, std::vector<uint8_t> &aBytes) {
         // The reader must step over the first VLR by its own length field.
         aFixture.VlrPayload = 10;
         aFixture.VlrUser = "LASF_Projection";
         aBytes = aFixture.Build();
         // Only user name and id are filled in. The payload length at byte 20 stays 0, which is
         // the 0 bytes the message names.
         std::vector<uint8_t> laszip(54, 0);
         std::memcpy(laszip.data() + 2, "laszip encoded", 14);
         const uint16_t laszipRecordId = 22204;
         std::memcpy(laszip.data() + 18, &laszipRecordId, sizeof(laszipRecordId));
         // The points of the rebuilt file start right after its first record, at 227 + 54 + 10 =
         // 291. Inserting there puts the laszip record second and pushes the points to 345, so the
         // data offset and the record count must both be raised to match.
         const std::size_t at = aFixture.DataOffset();
         aBytes.insert(aBytes.begin() + static_cast<std::ptrdiff_t>(at), laszip.begin(), laszip.end());
         const uint32_t dataOffset = static_cast<uint32_t>(at + laszip.size()), vlrCount = 2;
         std::memcpy(aBytes.data() + 96, &dataOffset, sizeof(dataOffset));
         std::memcpy(aBytes.data() + 100, &vlrCount, sizeof(vlrCount));
       },
       "LAZ: the laszip record has 0 bytes, at least 34 expected"},
      {"version 2.0", [](TLasFixture &, std::vector<uint8_t> &aBytes) { aBytes[24] = 2; },
       "LAS version 2.2 is not supported"},
      {"point format 11", [](TLasFixture &, std::vector<uint8_t> &aBytes) { aBytes[104] = 11; },
       "LAS point format 11 is not supported"},
      {"record too short", [](TLasFixture &, std::vector<uint8_t> &aBytes) { aBytes[105] = 30; },
       "point record length 30 is too short for point format 3 (34 bytes)"},
      {"zero scale", [](TLasFixture &, std::vector<uint8_t> &aBytes) { std::memset(aBytes.data() + 139, 0, 8); },
       "unusable Y scale or offset"},
      {"data offset inside the header", [](TLasFixture &, std::vector<uint8_t> &aBytes) { aBytes[96] = 100; },
       "are inconsistent"},
      {"header cut short", [](TLasFixture &, std::vector<uint8_t> &aBytes) { aBytes.resize(150); },
       "truncated: the LAS header needs 227 bytes, the file has 150"},
      {"1.4 with a 1.2-sized header", [](TLasFixture &, std::vector<uint8_t> &aBytes) { aBytes[25] = 4; },
       "LAS 1.4 header of 227 bytes, 375 expected"},
      {"1.4 header cut short",
       [](TLasFixture &, std::vector<uint8_t> &aBytes) {
         aBytes[25] = 4;
         const uint16_t headerSize = 375;
         std::memcpy(aBytes.data() + 94, &headerSize, sizeof(headerSize));
         // 300 is enough for the 227 bytes common to the older versions but not for the 375 of
         // 1.4, so the check specific to 1.4 has to catch it.
         aBytes.resize(300);
       },
       "truncated: the LAS 1.4 header needs 375 bytes, the file has 300"},
  };
  TTempDir dir;
  for (const TBreak &broken : breaks) {
    SCOPED_TRACE(broken.Name);
    // A fresh copy for each row, since Apply may change the fixture and the next row must start
    // from a valid file.
    TLasFixture fixture = base;
    std::vector<uint8_t> bytes = fixture.Build();
    broken.Apply(fixture, bytes);
    WriteFile(dir.File("broken.las"), bytes);
    ExpectReadError(dir.File("broken.las"), broken.Cause);
  }
}

// ---- the header's box against the points ----------------------------------------

// The warnings a first pass through every point with ReadBounded leaves, as
// the tool's first pass does, beyond those known on opening.
std::vector<std::string> WarningsOfABoundedPass(TPointReader &aReader) {
  // Kept as a count, not an iterator, because the vector may grow and move its elements while the
  // points are read.
  const std::size_t before = aReader.Info().Warnings.size();
  std::vector<TInputPoint> batch(5000);
  tlxtool::TPointBounds bounds;
  // The batches are thrown away; the pass is run to the end for its effect on the reader's
  // warnings.
  while (aReader.ReadBounded(batch.data(), batch.size(), bounds) > 0) {
  }
  const auto &warnings = aReader.Info().Warnings;
  return {warnings.begin() + static_cast<std::ptrdiff_t>(before), warnings.end()};
}

TEST(LasReader, PointsBeyondTheHeadersBoxAreReportedAfterTheFirstPass) {
  // 40,000 points on a grid of 0 .. 39999 units of 0.001 in X, 0 .. 199 in Y
  // and Z; the last 1,234 lie 5,000 units (5.0) beyond X's end.
  std::vector<TLasRecord> records;
  // The last 1,234 records have X from 43766 to 44999, so once scaled they lie between -6.234 and
  // -5.001.
  for (int32_t i = 0; i < 40000; ++i)
    records.push_back({i < 40000 - 1234 ? i : i + 5000, i % 200, i % 200, 1, 0, 0, 0});
  const double scale = 0.001, offset = -50.0;
  const auto at = [&](double aUnits) { return aUnits * scale + offset; };
  struct TCase {
    const char *Name;
    std::array<double, 3> Low, High;
    const char *Expected; // "" for no warning
  };
  const double trueHighX = at(39999 + 5000);
  // The box that leaves points out ends at -10.001 in X, and the farthest point at -5.001 is 5
  // beyond it. The rounding case is short by 0.002, two steps of the scale, which must be
  // tolerated. In the unscaled case the bounds equal the raw integers, so that cause is named
  // instead of damage. A box of zeros counts as not declared.
  const std::vector<TCase> cases = {
      {"the true box", {at(0), at(0), at(0)}, {trueHighX, at(199), at(199)}, ""},
      {"a box that leaves points out", {at(0), at(0), at(0)}, {at(39999), at(199), at(199)}, "1,234 of 40,000 points lie up to 5 outside the box the header declares; the file may be damaged"},
      {"a box short by the slack of rounding", {at(0) + 0.002, at(0), at(0)}, {trueHighX - 0.002, at(199), at(199)}, ""},
      {"a box of the unscaled integers", {0, 0, 0}, {44999, 199, 199}, "the box the header declares holds the records' unscaled integers, not coordinates; the points lie within it "
                                                                       "once scaled, so only the header is wrong"},
      {"no box (every bound 0)", {0, 0, 0}, {0, 0, 0}, ""},
      {"one axis far off", {at(0), at(0), 1e7}, {trueHighX, at(199), 2e7}, "40,000 of 40,000 points lie up to 1.0e7 outside the box the header declares; the file may be damaged"},
  };
  TTempDir dir;
  tlxtool::TWorkerPool pool(3);
  for (const TCase &test : cases) {
    SCOPED_TRACE(test.Name);
    TLasFixture fixture;
    fixture.Records = records;
    for (int axis = 0; axis < 3; ++axis) {
      fixture.Scale[axis] = scale;
      fixture.Offset[axis] = offset;
      fixture.HeaderMin[axis] = test.Low[axis];
      fixture.HeaderMax[axis] = test.High[axis];
    }
    WriteFile(dir.File("box.las"), fixture.Build());
    // Both ways of decoding must give the same text, counts included. The cast is needed because a
    // braced list in a range-for must have elements of one type, and a bare nullptr differs from
    // &pool.
    for (tlxtool::TWorkerPool *decoding : {static_cast<tlxtool::TWorkerPool *>(nullptr), &pool}) {
      auto reader = OpenPointReader(dir.File("box.las"), decoding);
      EXPECT_TRUE(reader->Info().Warnings.empty()) << "known before the points are read";
      const std::vector<std::string> first = WarningsOfABoundedPass(*reader);
      const std::vector<std::string> expected =
          *test.Expected ? std::vector<std::string>{test.Expected} : std::vector<std::string>{};
      EXPECT_EQ(first, expected) << (decoding ? "decoded on a pool" : "decoded on one thread");
      reader->Rewind();
      // The warning belongs to the file, not to a pass, so reading the points again must not add
      // it a second time.
      EXPECT_TRUE(WarningsOfABoundedPass(*reader).empty()) << "said once";
    }
  }
}

// A scale and offset whose products leave double's range, or that make every
// position one value, lose the points: refused. One that only coarsens them
// is read, with a warning.
TEST(LasReader, ScalesAndOffsetsThatLoseThePositionsAreRefused) {
  // Opening is what can be told from the header alone, as a warning; Refusal is the error raised
  // while reading points. Opening is matched as a prefix, so some rows give just its beginning,
  // while Refusal must match in full.
  struct TCase {
    const char *Name;
    int Axis;
    double Scale, Offset;
    std::vector<int32_t> Values; // of that axis, one record each
    const char *Opening;         // the warning on opening; "" for none
    const char *Refusal;         // by the pass that meets the fault; "" for none
  };
  // At 1e20 doubles are 16384 apart, so raw values of ±100000 x 0.01 = ±1000 vanish and the file
  // is refused. At 1e17 the step is 16 and ±100000 survives coarsely, so a warning is enough.
  // Three equal records are not refused either, as their integers had no difference to lose. In
  // the overflow row 5 and -7 still fit, while 2000000000 x 1e300 does not, hence record 2,
  // counted from 0.
  const std::vector<TCase> cases = {
      {"an X offset of 1e308", 0, 0.01, 1e308, {1, 2, 3}, "the X offset 1e+308 is too large for the X scale 0.01: doubles there are 1.99584e+292 apart, so X keeps "
                                                          "steps of 1.99584e+292, not 0.01; the header's X scale or offset may be damaged",
       "the records' X runs from 1 to 3, but every X comes out as 1e+308: doubles there are 1.99584e+292 apart; the "
       "header's X scale or offset is damaged"},
      {"one point far out, at the offset", 0, 1e-38, -1.7976931348623157e308, {0}, "the X offset -1.79769e+308 is too large for the X scale 1e-38", ""},
      {"a Z scale whose products overflow", 2, 1e300, -12.75, {5, -7, 2000000000}, "", "record 2: Z = 2000000000 x 1e+300 + -12.75 lies beyond the range of double; the header's Z scale or offset "
                                                                                       "is damaged"},
      {"an X offset at which every record comes out as one X", 0, 0.01, 1e20, {-100000, 0, 100000}, "the X offset 1e+20 is too large for the X scale 0.01: doubles there are 16384 apart, so X keeps steps of "
                                                                                                    "16384, not 0.01; the header's X scale or offset may be damaged",
       "the records' X runs from -100000 to 100000, but every X comes out as 1e+20: doubles there are 16384 apart; "
       "the header's X scale or offset is damaged"},
      {"a Y offset that keeps steps of 16", 1, 0.01, 1e17, {-10000000, 0, 10000000}, "the Y offset 1e+17 is too large for the Y scale 0.01: doubles there are 16 apart, so Y keeps steps of 16, "
                                                                                     "not 0.01; the header's Y scale or offset may be damaged",
       ""},
      {"equal records at a coarse offset", 0, 0.01, 1e20, {7, 7, 7}, "the X offset 1e+20 is too large", ""},
      {"a usual scale and offset", 0, 0.001, 600000, {-2147483647 - 1, 0, 2147483647}, "", ""},
  };
  TTempDir dir;
  for (const TCase &test : cases) {
    SCOPED_TRACE(test.Name);
    TLasFixture fixture;
    fixture.Scale[test.Axis] = test.Scale;
    fixture.Offset[test.Axis] = test.Offset;
    for (int32_t value : test.Values) {
      // The conditional below picks a member itself, not a copy, so the assignment changes the
      // axis under test. The other two keep small values under the usual scales and cause no
      // message of their own.
      TLasRecord record{1, 2, 3, 4, 0, 0, 0};
      (test.Axis == 0 ? record.X : test.Axis == 1 ? record.Y
                                                  : record.Z) = value;
      fixture.Records.push_back(record);
    }
    const std::string path = dir.File("scaled.las");
    WriteFile(path, fixture.Build());
    auto reader = OpenPointReader(path);
    const auto &opening = reader->Info().Warnings;
    ASSERT_EQ(opening.size(), *test.Opening ? 1u : 0u);
    if (*test.Opening)
      EXPECT_EQ(opening[0].rfind(test.Opening, 0), 0u) << opening[0];
    // The second pass shows that a refusal is repeated after Rewind, and that a file which was
    // accepted stays accepted.
    for (int pass = 0; pass < 2; ++pass) {
      const std::string refusal = [&]() -> std::string {
        try {
          ReadAll(*reader);
        } catch (const TInputError &error) {
          return error.what();
        }
        return "";
      }();
      EXPECT_EQ(refusal, *test.Refusal ? path + ": " + test.Refusal : "") << "pass " << pass;
      reader->Rewind();
    }
  }
}

// ---- coordinate systems -------------------------------------------------------

std::vector<uint8_t> TextPayload(std::string_view aText) {
  std::vector<uint8_t> payload(aText.begin(), aText.end());
  payload.push_back(0);
  return payload;
}

// Coordinate systems are recognised by user name and record id together: 2112 holds WKT, 34735 the
// GeoTIFF key directory, 34736 its doubles and 34737 its text.
TVlr Wkt(std::string_view aText) { return {"LASF_Projection", 2112, TextPayload(aText)}; }

// A GeoTIFF key directory of (key, location, count, value) entries.
TVlr GeoKeys(const std::vector<std::array<uint16_t, 4>> &aKeys) {
  TBytes bytes;
  // The directory starts with version 1, revision 1.0 and the number of keys, which must match the
  // entries that follow. In an entry, location 0 means the last number is the value itself;
  // otherwise location names the record holding it and the last number is an index there.
  bytes.Put<uint16_t>(1).Put<uint16_t>(1).Put<uint16_t>(0).Put<uint16_t>(static_cast<uint16_t>(aKeys.size()));
  for (const auto &key : aKeys)
    for (uint16_t value : key)
      bytes.Put(value);
  return {"LASF_Projection", 34735, bytes.Data};
}

TVlr GeoDoubles(const std::vector<double> &aValues) {
  TBytes bytes;
  for (double value : aValues)
    bytes.Put(value);
  return {"LASF_Projection", 34736, bytes.Data};
}

TVlr GeoAscii(std::string_view aText) { return {"LASF_Projection", 34737, TextPayload(aText)}; }

// Oregon's Lambert system on NAD83(HARN) in international feet, as autzen_trim.las writes it.
constexpr std::string_view kOregonEsri =
    R"wkt(PROJCS["NAD_1983_HARN_Lambert_Conformal_Conic",GEOGCS["GCS_North_American_1983_HARN",DATUM["NAD83_High_Accuracy_Regional_Network",SPHEROID["GRS_1980",6378137,298.257222101,AUTHORITY["EPSG","7019"]],AUTHORITY["EPSG","6152"]],PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]],PROJECTION["Lambert_Conformal_Conic_2SP"],PARAMETER["standard_parallel_1",43],PARAMETER["standard_parallel_2",45.5],PARAMETER["latitude_of_origin",41.75],PARAMETER["central_meridian",-120.5],PARAMETER["false_easting",1312335.958005249],PARAMETER["false_northing",0],UNIT["foot",0.3048,AUTHORITY["EPSG","9002"]]])wkt";
// The same system with other names, its parameters in another order and rounded, axes stated.
constexpr std::string_view kOregonOgc =
    R"wkt(PROJCS["NAD83(HARN) / Oregon GIC Lambert (ft)",GEOGCS["NAD83(HARN)",DATUM["NAD83_High_Accuracy_Reference_Network",SPHEROID["GRS 1980",6378137,298.257222101]],PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]],PROJECTION["Lambert_Conformal_Conic_2SP"],PARAMETER["latitude_of_origin",41.75],PARAMETER["central_meridian",-120.5],PARAMETER["standard_parallel_1",43],PARAMETER["standard_parallel_2",45.5],PARAMETER["false_easting",1312335.958],PARAMETER["false_northing",0],UNIT["foot",0.3048],AXIS["Easting",EAST],AXIS["Northing",NORTH]])wkt";
// The same system again in WKT2, the false easting in metres.
constexpr std::string_view kOregonWkt2 =
    R"wkt(PROJCRS["NAD83(HARN) / Oregon GIC Lambert (ft)",BASEGEOGCRS["NAD83(HARN)",DATUM["NAD83 (High Accuracy Reference Network)",ELLIPSOID["GRS 1980",6378137,298.257222101,LENGTHUNIT["metre",1]]],PRIMEM["Greenwich",0,ANGLEUNIT["degree",0.0174532925199433]]],CONVERSION["Oregon GIC Lambert (ft)",METHOD["Lambert Conic Conformal (2SP)"],PARAMETER["Latitude of false origin",41.75,ANGLEUNIT["degree",0.0174532925199433]],PARAMETER["Longitude of false origin",-120.5,ANGLEUNIT["degree",0.0174532925199433]],PARAMETER["Latitude of 1st standard parallel",43,ANGLEUNIT["degree",0.0174532925199433]],PARAMETER["Latitude of 2nd standard parallel",45.5,ANGLEUNIT["degree",0.0174532925199433]],PARAMETER["Easting at false origin",400000,LENGTHUNIT["metre",1]],PARAMETER["Northing at false origin",0,LENGTHUNIT["metre",1]]],CS[Cartesian,2],AXIS["easting",east],AXIS["northing",north],LENGTHUNIT["foot",0.3048]])wkt";
// Lambert with the same parameters but in metres: coordinates 3.28 times smaller.
constexpr std::string_view kOregonMetres =
    R"wkt(PROJCS["Oregon Lambert (m)",GEOGCS["NAD83(HARN)",DATUM["NAD83_High_Accuracy_Reference_Network",SPHEROID["GRS 1980",6378137,298.257222101]],PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]],PROJECTION["Lambert_Conformal_Conic_2SP"],PARAMETER["latitude_of_origin",41.75],PARAMETER["central_meridian",-120.5],PARAMETER["standard_parallel_1",43],PARAMETER["standard_parallel_2",45.5],PARAMETER["false_easting",400000],PARAMETER["false_northing",0],UNIT["metre",1]])wkt";
// A second standard parallel half a degree off.
constexpr std::string_view kOregonOtherParallel =
    R"wkt(PROJCS["NAD_1983_HARN_Lambert_Conformal_Conic",GEOGCS["GCS_North_American_1983_HARN",DATUM["NAD83_High_Accuracy_Regional_Network",SPHEROID["GRS_1980",6378137,298.257222101]],PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]],PROJECTION["Lambert_Conformal_Conic_2SP"],PARAMETER["standard_parallel_1",43],PARAMETER["standard_parallel_2",45],PARAMETER["latitude_of_origin",41.75],PARAMETER["central_meridian",-120.5],PARAMETER["false_easting",1312335.958005249],PARAMETER["false_northing",0],UNIT["foot",0.3048]])wkt";
constexpr std::string_view kWgs84 =
    R"wkt(GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563]],PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]])wkt";

// GeoTIFF keys of a projected system by its EPSG code (2994: NAD83(HARN) /
// Oregon GIC Lambert (ft); 2992: the same on NAD83), with a citation.
std::vector<TVlr> ProjectedKeys(uint16_t aCode, std::string_view aCitation) {
  // The citation's count includes the "|" that ends it in the text record, so "HARN" is stored
  // with length 5. The code in key 3072 identifies the system; the citation must not affect the
  // comparison.
  return {GeoKeys({{1024, 0, 1, 1}, {1026, 34737, static_cast<uint16_t>(aCitation.size() + 1), 0}, {3072, 0, 1, aCode}}),
          GeoAscii(std::string(aCitation) + "|")};
}

// User-defined Lambert keys (as autzen_trim.las has them), no EPSG code.
std::vector<TVlr> UserDefinedLambertKeys(double aSecondParallel) {
  // 32767 marks a system as user-defined, so it has to be compared by its parameters. Keys 3078
  // and 3079 point to entries 0 and 1 of the doubles, the two standard parallels, which makes
  // aSecondParallel the sole difference between two such files.
  return {GeoKeys({{1024, 0, 1, 1}, {2048, 0, 1, 32767}, {3072, 0, 1, 32767}, {3075, 0, 1, 8}, {3076, 0, 1, 9002}, {3078, 34736, 1, 0}, {3079, 34736, 1, 1}}),
          GeoDoubles({43.0, aSecondParallel})};
}

TEST(LasCoordinateSystems, FilesAreComparedByTheSystemTheirRecordsMean) {
  struct TCase {
    const char *Name;
    std::vector<TVlr> First, Second;
    bool Same;
  };
  // Feet and metres are the subtle pair: 400000 m is 1312335.958 ft, so the metre system describes
  // the same projection on the ground, yet its coordinates differ by a factor of about 3.28 and
  // cannot be merged.
  const std::vector<TCase> cases = {
      {"one WKT1 system written by two writers", {Wkt(kOregonEsri)}, {Wkt(kOregonOgc)}, true},
      {"WKT1 and WKT2 of one system", {Wkt(kOregonEsri)}, {Wkt(kOregonWkt2)}, true},
      {"a WKT and the EPSG code of the same system", {Wkt(kOregonOgc)}, ProjectedKeys(2994, "Oregon GIC"), true},
      {"one EPSG code under two citations", ProjectedKeys(2994, "Lambert ft"), ProjectedKeys(2994, "other name"), true},
      {"a geographic WKT and its EPSG code", {Wkt(kWgs84)}, {GeoKeys({{1024, 0, 1, 2}, {2048, 0, 1, 4326}})}, true},
      {"user-defined keys of the same values", UserDefinedLambertKeys(45.5), UserDefinedLambertKeys(45.5), true},
      {"Lambert in feet and in metres", {Wkt(kOregonEsri)}, {Wkt(kOregonMetres)}, false},
      {"another standard parallel", {Wkt(kOregonEsri)}, {Wkt(kOregonOtherParallel)}, false},
      {"another datum by EPSG code", ProjectedKeys(2994, "HARN"), ProjectedKeys(2992, "NAD83"), false},
      {"projected and geographic", {Wkt(kOregonEsri)}, {Wkt(kWgs84)}, false},
      {"user-defined keys of other values", UserDefinedLambertKeys(45.5), UserDefinedLambertKeys(45.0), false},
  };
  TTempDir dir;
  for (const TCase &test : cases) {
    SCOPED_TRACE(test.Name);
    TLasFixture first, second;
    first.Records = second.Records = kEightBitColour;
    first.Vlrs = test.First;
    second.Vlrs = test.Second;
    WriteFile(dir.File("first.las"), first.Build());
    WriteFile(dir.File("second.las"), second.Build());
    // Without this, the rows expecting equality could pass merely because the reader recognised no
    // coordinate system and so had nothing to compare.
    ASSERT_FALSE(OpenPointReader(dir.File("first.las"))->Info().CoordinateSystem.empty());
    tlxtool::TMultiFileReader both({dir.File("first.las"), dir.File("second.las")});
    const std::string warning = "the files declare 2 different coordinate systems (" + dir.File("first.las") + "; " +
                                dir.File("second.las") + ")";
    const auto &warnings = both.Warnings();
    EXPECT_EQ(std::find(warnings.begin(), warnings.end(),
                        warning + "; points of different systems do not line up in one cloud") != warnings.end(),
              !test.Same);
    // Also rules out other warnings, such as one from a system the reader could not interpret.
    EXPECT_EQ(warnings.size(), test.Same ? 0u : 1u);
  }
}

TEST(LasCoordinateSystems, TilesOfOneSystemAmongOthersAreGroupedInTheirOrder) {
  // Five tiles, three systems; the second and fourth say the first's system in other words.
  const std::vector<std::vector<TVlr>> tiles = {{Wkt(kOregonEsri)}, {Wkt(kOregonWkt2)}, {Wkt(kWgs84)}, ProjectedKeys(2994, "x"), {Wkt(kOregonMetres)}};
  TTempDir dir;
  std::vector<std::string> paths;
  for (std::size_t k = 0; k < tiles.size(); ++k) {
    TLasFixture tile;
    tile.Records = kEightBitColour;
    tile.Vlrs = tiles[k];
    paths.push_back(dir.File("tile" + std::to_string(k) + ".las"));
    WriteFile(paths.back(), tile.Build());
  }
  tlxtool::TMultiFileReader reader(paths);
  ASSERT_EQ(reader.Warnings().size(), 1u);
  // Groups appear in the order of their first file, separated by semicolons, and files keep their
  // order within a group. Tile 3 therefore joins 0 and 1 although tile 2 lies between them, which
  // a comparison of neighbours alone would miss.
  EXPECT_EQ(reader.Warnings()[0], "the files declare 3 different coordinate systems (" + paths[0] + ", " + paths[1] +
                                      " and " + paths[3] + "; " + paths[2] + "; " + paths[4] +
                                      "); points of different systems do not line up in one cloud");
}

} // namespace
} // namespace readertest
