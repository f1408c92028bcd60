// LAS: every point format's layout, 1.4's 64-bit count, the colour rule of
// 16-bit fields, header bounds that lie, malformed and truncated files.
#include "test_readers_support.h"

#include <array>
#include <cmath>

namespace readertest {
namespace {

using tlxtest::TTempDir;
using tlxtool::OpenPointReader;

// Indexed by point format 0 to 10: the bytes of a record without extra bytes, such as 34 for
// format 3.
constexpr std::array<uint16_t, 11> kRecordLength = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};
// Offset of the red channel within a record, with green and blue following at 2 and 4 bytes
// further. 0 means the format has no colour, which is unambiguous because offset 0 belongs to X.
constexpr std::array<uint16_t, 11> kRgbAt = {0, 0, 20, 28, 0, 28, 0, 30, 30, 0, 30};
// Takes 65535 to 255 and 257 to 1.
constexpr double kSixteenBit = 255.0 / 65535.0;

// The integers as stored; scale and offset are applied in TLasFixture::Expected.
struct TLasRecord {
  int32_t X, Y, Z;
  uint16_t Intensity, R, G, B;
};

struct TLasFixture {
  unsigned Minor = 2;
  uint8_t Format = 3;
  // Writes 0 into the 32-bit count, so the points can be found only through the 64-bit count of a
  // 1.4 header.
  bool CountIn64BitFieldOnly = false;
  uint16_t ExtraBytes = 0;
  uint16_t VlrPayload = 0;
  const char *VlrUser = "test_records";
  // Scale and offset differ on each axis, so a reader that mixed up two axes would give wrong
  // coordinates.
  double Scale[3] = {0.01, 0.001, 0.25};
  double Offset[3] = {600000.5, 4800000.25, -12.75};
  double HeaderMin[3] = {0, 0, 0};
  double HeaderMax[3] = {1, 1, 1};
  std::vector<TLasRecord> Records;

  uint16_t HeaderSize() const { return Minor >= 4 ? 375 : Minor == 3 ? 235 : 227; }
  uint16_t RecordLength() const { return kRecordLength[Format] + ExtraBytes; }
  // A variable length record has a header of 54 bytes ahead of its payload: version 1.2 with a
  // payload of 40 puts the points at 227 + 54 + 40 = 321.
  uint32_t DataOffset() const { return HeaderSize() + (VlrPayload ? 54u + VlrPayload : 0u); }

  // The header is written strictly in file order, so the position of a field follows from the
  // sizes before it. Tests patch fixed positions such as 96 for the data offset and 104 for the
  // point format, and these hold only while the order stays as it is.
  std::vector<uint8_t> Build() const {
    TBytes bytes;
    const uint64_t count = Records.size();
    bytes.Text("LASF").Put<uint16_t>(0).Put<uint16_t>(0).Fill(16, 0);
    bytes.Put<uint8_t>(1).Put<uint8_t>(static_cast<uint8_t>(Minor));
    bytes.Fill(32, 'S').Fill(32, 'G').Put<uint16_t>(42).Put<uint16_t>(2020);
    bytes.Put<uint16_t>(HeaderSize()).Put<uint32_t>(DataOffset()).Put<uint32_t>(VlrPayload ? 1 : 0);
    bytes.Put<uint8_t>(Format).Put<uint16_t>(RecordLength());
    bytes.Put<uint32_t>(CountIn64BitFieldOnly ? 0 : static_cast<uint32_t>(count)).Fill(20, 0);
    for (double scale : Scale)
      bytes.Put(scale);
    for (double offset : Offset)
      bytes.Put(offset);
    // The format stores the maximum before the minimum for each axis.
    for (int axis = 0; axis < 3; ++axis)
      bytes.Put(HeaderMax[axis]).Put(HeaderMin[axis]);
    if (Minor >= 3)
      bytes.Put<uint64_t>(0);
    // These fields add 8 + 4 + 8 + 120 = 140 bytes, which takes the header from 235 to 375.
    if (Minor >= 4)
      bytes.Put<uint64_t>(0).Put<uint32_t>(0).Put<uint64_t>(count).Fill(15 * 8, 0);
    // Catches a field of the wrong width here, before it could look like an error of the reader.
    EXPECT_EQ(bytes.Size(), HeaderSize());
    if (VlrPayload) {
      // The name fills a fixed 16 bytes padded with zeros. A name of full length has no
      // terminator, so the length is passed explicitly below.
      char user[16] = {};
      std::strncpy(user, VlrUser, sizeof(user));
      bytes.Put<uint16_t>(0).Text(std::string_view(user, 16)).Put<uint16_t>(22204).Put<uint16_t>(VlrPayload);
      bytes.Fill(32, 'd').Fill(VlrPayload, 0x5A);
    }
    for (const TLasRecord &record : Records)
      AppendRecord(bytes, record);
    return bytes.Data;
  }

  // Everything but the fields read is filled with a marker, so that a field read
  // at the wrong offset shows.
  void AppendRecord(TBytes &aBytes, const TLasRecord &aRecord) const {
    const std::size_t start = aBytes.Size();
    aBytes.Fill(RecordLength(), 0xA5);
    aBytes.Patch(start, aRecord.X);
    aBytes.Patch(start + 4, aRecord.Y);
    aBytes.Patch(start + 8, aRecord.Z);
    aBytes.Patch(start + 12, aRecord.Intensity);
    // For formats without colour the marker bytes stay, and a reader that took them for colour
    // would be noticed.
    if (const uint16_t rgb = kRgbAt[Format]) {
      aBytes.Patch(start + rgb, aRecord.R);
      aBytes.Patch(start + rgb + 2, aRecord.G);
      aBytes.Patch(start + rgb + 4, aRecord.B);
    }
  }

  // Intensity is expected as stored, and colour is multiplied by the factor. With the default
  // scale and offset, a stored X of 100 gives 100 * 0.01 + 600000.5 = 600001.5. Attributes the
  // file is not meant to have are expected as 0.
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

// One channel above 255 makes the whole file 16-bit, so even the small values 12, 34 and 56 are
// scaled down. The last record holds both ends of the 32-bit range; the lower is written as a
// difference because its magnitude does not fit an int.
const std::vector<TLasRecord> kSixteenBitColour = {{100, -200, 300, 7, 65535, 1024, 256},
                                                   {-5, 6, -7, 0, 0, 300, 12},
                                                   {2147483647, -2147483647 - 1, 0, 65535, 12, 34, 56}};
// No channel exceeds 255, so the values count as 8-bit colour and are expected unchanged.
const std::vector<TLasRecord> kEightBitColour = {
    {1, 2, 3, 100, 255, 0, 17}, {-1000, 2000, -3000, 2, 3, 200, 100}, {7, 7, 7, 0, 128, 64, 32}};

// Many points that leave one attribute open, then the one that decides it: the
// scan on open has to read past its first batches for that attribute alone.
std::vector<TLasRecord> LateSixteenBitColour() {
  // Intensity 3 settles that attribute at the first point, while the colours stay within 255 for
  // 20000 records until 4096 and 65535 appear.
  std::vector<TLasRecord> records;
  for (int i = 0; i < 20000; ++i)
    records.push_back({i, -i, i % 97, 3, static_cast<uint16_t>(i % 256), 255, 0});
  records.push_back({5, 5, 5, 9, 4096, 0, 65535});
  return records;
}

std::vector<TLasRecord> LateIntensity() {
  // The reverse case: a red of 60000 settles the colour at once, and the intensity is 0 until the
  // last record.
  std::vector<TLasRecord> records;
  for (int i = 0; i < 20000; ++i)
    records.push_back({i, -i, i % 97, 0, 60000, 255, 0});
  records.push_back({5, 5, 5, 9, 0, 0, 0});
  return records;
}

std::vector<TLasRecord> ZeroIntensity() {
  // Intensity that is 0 throughout counts as absent. The colours exceed 255, so formats that have
  // them are expected to scale them.
  return {{10, 20, 30, 0, 500, 600, 700}, {-10, -20, -30, 0, 1, 2, 3}};
}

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
  // Color follows from the point format and the data. Where it is false the factor has no effect,
  // since Expected then gives 0 for the channels.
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

    // The reader lives for one round of the loop, so it is gone before the next case writes a file
    // of the same name.
    auto reader = OpenPointReader(path);
    const auto &info = reader->Info();
    EXPECT_EQ(info.Format, "LAS 1." + std::to_string(test.Minor) + " point format " + std::to_string(test.Format));
    EXPECT_EQ(info.DeclaredCount, test.Records.size());
    EXPECT_EQ(info.HasIntensity, test.Intensity);
    EXPECT_EQ(info.HasColor, test.Color);
    std::vector<TInputPoint> expected;
    for (const TLasRecord &record : test.Records)
      expected.push_back(fixture.Expected(record, test.Intensity, test.Color, test.ColorFactor));
    // A batch of 7 splits the long cases at many places, while 4096 takes the short ones in one
    // go. Both must give the same points, the second after a rewind.
    ExpectSamePoints(ReadAll(*reader, 7), expected);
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
  // 50000 records of 37 bytes make 1850000 bytes, more than the 1048576 asked for here, so the
  // file cannot be taken in by a single buffer of that size.
  ASSERT_GT(fixture.Records.size() * fixture.RecordLength(), std::size_t(1) << 20);
  TTempDir dir;
  WriteFile(dir.File("big.las"), fixture.Build());
  auto reader = OpenPointReader(dir.File("big.las"));
  ASSERT_TRUE(reader->Info().HasColor);
  const auto first = ReadAll(*reader, 777);
  ASSERT_EQ(first.size(), fixture.Records.size());
  // Plain comparisons keep the loop over 50000 points quick, and the detailed check runs just for
  // the first point that differs.
  for (std::size_t i = 0; i < first.size(); ++i) {
    const TInputPoint want = fixture.Expected(fixture.Records[i], true, true, kSixteenBit);
    if (first[i].X != want.X || first[i].Y != want.Y || first[i].Z != want.Z || first[i].I != want.I ||
        std::abs(first[i].R - want.R) > 1e-4f) {
      ExpectSamePoint(first[i], want);
      FAIL() << "point " << i << " differs";
    }
  }
  reader->Rewind();
  const auto second = ReadAll(*reader, 4096);
  ASSERT_EQ(second.size(), first.size());
  // The second pass uses another batch size and must still match the first byte for byte, without
  // tolerance.
  EXPECT_EQ(std::memcmp(first.data(), second.data(), first.size() * sizeof(TInputPoint)), 0);
}

TEST(LasReader, HeaderBoundsAreNotTrusted) {
  TLasFixture fixture;
  fixture.Scale[0] = fixture.Scale[1] = fixture.Scale[2] = 0.001;
  fixture.Offset[0] = fixture.Offset[1] = fixture.Offset[2] = 0;
  // The header claims 10 to 20 on each axis, while the points lie at -5000 and 99000, so clamping
  // to the bounds or rejecting by them would show.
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
  // The file ends halfway through a record: 227 + 734 * 34 + 17 = 25200 bytes. The half record
  // must not be counted, hence 734 in the message.
  bytes.resize(fixture.DataOffset() + 734 * fixture.RecordLength() + fixture.RecordLength() / 2);
  TTempDir dir;
  WriteFile(dir.File("cut.las"), bytes);
  ExpectReadError(dir.File("cut.las"), "truncated: 1000 points declared, 734 read");

  // Point data that would begin past the end of the file.
  TBytes lying;
  lying.Data = fixture.Build();
  // Only the data offset at byte 96 is changed. It points 100 bytes past the end, so the reader
  // must report 0 points read rather than an empty cloud.
  lying.Patch<uint32_t>(96, static_cast<uint32_t>(lying.Size() + 100));
  WriteFile(dir.File("no-data.las"), lying.Data);
  ExpectReadError(dir.File("no-data.las"), "truncated: 1000 points declared, 0 read");
}

TEST(LasReader, RefusesMalformedHeadersAndBrokenLazMarks) {
  // Apply either patches the finished bytes or changes the fixture and builds them again.
  TLasFixture base;
  base.Records = kSixteenBitColour;
  struct TBreak {
    const char *Name;
    std::function<void(TLasFixture &, std::vector<uint8_t> &)> Apply;
    const char *Cause;
  };
  // Byte 104 is the point format, where adding 0x80 turns 3 into 131. Byte 105 is the low byte of
  // the record length, 24 and 25 are the version, and 139 begins the Y scale, 8 bytes after that
  // of X. Writing 100 to byte 96 puts the point data inside the 227-byte header.
  const std::vector<TBreak> breaks = {
      {"laszip point format bit", [](TLasFixture &, std::vector<uint8_t> &aBytes) { aBytes[104] |= 0x80; },
       "LAZ point format mark (131) without a laszip record"},
      {"laszip VLR",
       [](TLasFixture &aFixture, std::vector<uint8_t> &aBytes) {
         // The payload is filled with 0x5A, so a 16-bit item count read from it is 0x5A5A, the
         // 23130 in the message.
         aFixture.VlrPayload = 34;
         aFixture.VlrUser = "laszip encoded";
         aBytes = aFixture.Build();
       },
       "LAZ: the laszip record lists 23130 items in 34 bytes"},
      {"laszip VLR after another VLR",
       [](TLasFixture &aFixture, std::vector<uint8_t> &aBytes) {
         // The reader must step over the first VLR by its own length field.
         aFixture.VlrPayload = 10;
         // This record has the same id, 22204, as the laszip one, so the reader must tell them
         // apart by the user name.
         aFixture.VlrUser = "LASF_Projection";
         aBytes = aFixture.Build();
         // A bare record header, all zeros but for the name at byte 2 and the id at byte 18. Its
         // payload length therefore reads 0.
         std::vector<uint8_t> laszip(54, 0);
         std::memcpy(laszip.data() + 2, "laszip encoded", 14);
         const uint16_t laszipRecordId = 22204;
         std::memcpy(laszip.data() + 18, &laszipRecordId, sizeof(laszipRecordId));
         // The new record goes right where the points began, at 227 + 54 + 10 = 291. The point
         // data move back by 54 bytes, so the data offset and the record count have to be
         // corrected as well, or the second record would not be looked at.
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
  };
  TTempDir dir;
  for (const TBreak &broken : breaks) {
    SCOPED_TRACE(broken.Name);
    // A copy for each case, as some of them change the fixture itself.
    TLasFixture fixture = base;
    std::vector<uint8_t> bytes = fixture.Build();
    broken.Apply(fixture, bytes);
    WriteFile(dir.File("broken.las"), bytes);
    ExpectReadError(dir.File("broken.las"), broken.Cause);
  }
}

} // namespace
} // namespace readertest
