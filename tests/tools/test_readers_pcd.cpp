// PCD: ascii, binary and binary_compressed with packed colours, fields of
// several counts and types, an organised cloud with NaN points, broken files.
#include "test_readers_support.h"

#include <lzf.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace readertest {
namespace {

using tlxtest::TTempDir;
using tlxtool::OpenPointReader;

// Stands for a missing coordinate in Rows: ValueText writes it as "nan", PutValue as a
// floating-point NaN.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One entry of the header's FIELDS line with its SIZE, TYPE and COUNT. Size is in bytes per value,
// so a field takes Size * Count bytes in each point.
struct TPcdField {
  std::string Name;
  int Size;
  char Type;
  int Count = 1;
  // The name alone decides, in lower case only. Both writers then treat the row value as a 32-bit
  // integer whose bits matter, whatever Type says.
  bool IsPackedColor() const { return Name == "rgb" || Name == "rgba"; }
};

// Describes a cloud once and writes it in any of the three encodings. Each row needs as many
// values as the Counts add up to; a shorter one makes row.at throw. Width and Height go into the
// header as given and are not checked against Rows.
struct TPcdFixture {
  std::vector<TPcdField> Fields;
  uint64_t Width = 0, Height = 1;
  // One row per point: every field's values in order; a packed colour as its
  // 32-bit integer.
  std::vector<std::vector<double>> Rows;

  std::string Header(const std::string &aData) const { return Header(aData, Rows.size()); }
  // The point count is a parameter so that a test can declare points that have no rows, such as a
  // million of them in front of a 20-byte block.
  std::string Header(const std::string &aData, uint64_t aPoints) const {
    // The four lines grow together, so the nth value of each describes the nth field.
    std::string fields = "FIELDS", sizes = "SIZE", types = "TYPE", counts = "COUNT";
    for (const TPcdField &field : Fields) {
      fields += " " + field.Name;
      sizes += " " + std::to_string(field.Size);
      types += std::string(" ") + field.Type;
      counts += " " + std::to_string(field.Count);
    }
    // The header ends with the newline after DATA, and a binary body starts at the very next byte.
    return "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\n" + fields + "\n" + sizes + "\n" + types + "\n" +
           counts + "\nWIDTH " + std::to_string(Width) + "\nHEIGHT " + std::to_string(Height) +
           "\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS " + std::to_string(aPoints) + "\nDATA " + aData + "\n";
  }

  // Appends one value in the width the header declares. A type and size without a branch fails the
  // test and appends nothing. F is a float at size 4 and a double otherwise.
  static void PutValue(TBytes &aBytes, const TPcdField &aField, double aValue) {
    if (aField.IsPackedColor()) {
      // A double holds every 32-bit integer exactly, so no colour bit is lost on the way through
      // Rows.
      const auto packed = static_cast<uint32_t>(aValue);
      // The bits are reinterpreted, not converted: 0x00102030 must stay those bits, where a
      // numeric cast would store the float 1056816.0.
      if (aField.Type == 'F')
        aBytes.Put(std::bit_cast<float>(packed));
      else
        aBytes.Put(packed);
      return;
    }
    if (aField.Type == 'F')
      aField.Size == 4 ? aBytes.Put(static_cast<float>(aValue)).Size() : aBytes.Put(aValue).Size();
    else if (aField.Type == 'U' && aField.Size == 1)
      aBytes.Put(static_cast<uint8_t>(aValue));
    else if (aField.Type == 'U' && aField.Size == 2)
      aBytes.Put(static_cast<uint16_t>(aValue));
    else if (aField.Type == 'U' && aField.Size == 4)
      aBytes.Put(static_cast<uint32_t>(aValue));
    else if (aField.Type == 'I' && aField.Size == 4)
      aBytes.Put(static_cast<int32_t>(aValue));
    else if (aField.Type == 'I' && aField.Size == 2)
      aBytes.Put(static_cast<int16_t>(aValue));
    else
      ADD_FAILURE() << "no writer for " << aField.Type << aField.Size;
  }

  static std::string ValueText(const TPcdField &aField, double aValue) {
    char text[64];
    // A packed colour as the float of its bits, the way older writers put it,
    // unless those bits make a NaN (alpha 255): then as the integer, the way
    // the Point Cloud Library writes it.
    const float bits = std::bit_cast<float>(static_cast<uint32_t>(aValue));
    // A float's exponent takes the low seven bits of alpha and the top bit of red. 0xFFFF8010 has
    // all eight set and a nonzero rest, so it is a NaN and is written as 4294934544 further down.
    // 0x7F00FF00 is finite and goes out as a float, in the shortest text that reads back to the
    // same bits.
    if (aField.IsPackedColor() && aField.Type == 'F' && !std::isnan(bits))
      return std::string(text, std::to_chars(text, text + 64, bits).ptr);
    // Spelled out because the text to_chars gives for a NaN can carry a sign or more.
    if (std::isnan(aValue))
      return "nan";
    return std::string(text, std::to_chars(text, text + 64, aValue).ptr);
  }

  std::vector<uint8_t> Ascii() const {
    std::string text = Header("ascii");
    for (const auto &row : Rows) {
      // Counts values, not fields, and restarts with each row. In OrganisedCloud the normal takes
      // positions 2 to 4, so z is found at 5.
      std::size_t next = 0;
      for (const TPcdField &field : Fields)
        for (int i = 0; i < field.Count; ++i)
          text += (next ? " " : "") + ValueText(field, row.at(next++));
      text += "\n";
    }
    return {text.begin(), text.end()};
  }

  // The bytes of every point, field by field: aFieldMajor gives the layout of
  // binary_compressed (each field for all points in turn).
  std::vector<uint8_t> Body(bool aFieldMajor) const {
    TBytes bytes;
    // Whole points follow one another without padding, each as long as the sum of Size * Count
    // over the fields.
    if (!aFieldMajor) {
      for (const auto &row : Rows) {
        std::size_t next = 0;
        for (const TPcdField &field : Fields)
          for (int i = 0; i < field.Count; ++i)
            PutValue(bytes, field, row.at(next++));
      }
      return bytes.Data;
    }
    // Index in a row of the current field's first value. It moves on by Count, not by one: after x
    // and y it is 2 for the normal, then 5 for z. The Count values of one point stay together
    // within the field's block.
    std::size_t first = 0;
    for (const TPcdField &field : Fields) {
      for (const auto &row : Rows)
        for (int i = 0; i < field.Count; ++i)
          PutValue(bytes, field, row.at(first + i));
      first += field.Count;
    }
    return bytes.Data;
  }

  std::vector<uint8_t> Binary() const {
    TBytes bytes;
    bytes.Text(Header("binary"));
    // The plain binary encoding stores point after point, unlike Compressed, which asks Body for
    // field after field.
    const auto body = Body(false);
    bytes.Data.insert(bytes.Data.end(), body.begin(), body.end());
    return bytes.Data;
  }

  std::vector<uint8_t> Compressed() const {
    const auto body = Body(true);
    // LZF can make data that does not compress slightly longer, and lzf_compress returns 0 when
    // the output does not fit. Twice the size plus 64 leaves ample room even for tiny bodies.
    std::vector<uint8_t> packed(body.size() * 2 + 64);
    const unsigned size = lzf_compress(body.data(), static_cast<unsigned>(body.size()), packed.data(),
                                       static_cast<unsigned>(packed.size()));
    EXPECT_GT(size, 0u);
    TBytes bytes;
    // Two 32-bit sizes stand between header and data, the compressed one first and the expanded
    // one second. The broken cases below forge this same pair.
    bytes.Text(Header("binary_compressed")).Put<uint32_t>(size).Put<uint32_t>(static_cast<uint32_t>(body.size()));
    // Only the first size bytes of the buffer were filled; the rest is spare room.
    bytes.Data.insert(bytes.Data.end(), packed.begin(), packed.begin() + size);
    return bytes.Data;
  }

  // Any name other than "ascii" and "binary" gives the compressed form, so a misspelt name is not
  // reported here.
  std::vector<uint8_t> Build(const std::string &aData) const {
    return aData == "ascii" ? Ascii() : aData == "binary" ? Binary()
                                                          : Compressed();
  }
};

// An organised 3x2 cloud whose second and fifth points are NaN, with normals
// (COUNT 3) between the coordinates and a label after the colour.
TPcdFixture OrganisedCloud(int aZSize, char aColorType, const std::string &aColorName) {
  TPcdFixture fixture;
  // A row holds nine values for seven fields, as the normal takes three. A point is 34 bytes with
  // a 4-byte z and 38 with an 8-byte one, which moves every field after z.
  fixture.Fields = {{"x", 4, 'F'}, {"y", 4, 'F'}, {"normal", 4, 'F', 3}, {"z", aZSize, 'F'}, {"intensity", 4, 'F'}, {aColorName, 4, aColorType}, {"label", 2, 'U'}};
  fixture.Width = 3;
  fixture.Height = 2;
  // The colours put a different value in each channel: 0xFFFF8010 is alpha 255, red 255, green
  // 128, blue 16. The finite coordinates are exact as floats, so the expected points are the same
  // for both sizes of z.
  fixture.Rows = {{1.5, -2.25, 0.1, 0.2, 0.3, 1000.125, 0.75, 0xFFFF8010, 7},
                  {kNaN, kNaN, 0, 0, 0, kNaN, 0, 0xFFC00000, 0},
                  {-3, 4, 1, 1, 1, -0.5, 12, 0x00102030, 8},
                  {0.25, 0.5, 0, 0, 1, 2, 0.0275, 0x000000FF, 9},
                  {kNaN, kNaN, 0, 0, 0, kNaN, 0, 0xFFC00000, 0},
                  {100, 200, 0, 1, 0, 300, 65535, 0x7F00FF00, 10}};
  return fixture;
}

// Rows 1, 3, 4 and 6 of OrganisedCloud in file order. Alpha is gone, and intensity is unscaled:
// 65535 stays 65535.
const std::vector<TInputPoint> kOrganisedFinite = {{1.5, -2.25, 1000.125, 0.75f, 255, 128, 16},
                                                   {-3, 4, -0.5, 12, 16, 32, 48},
                                                   {0.25, 0.5, 2, 0.0275f, 0, 0, 255},
                                                   {100, 200, 300, 65535, 0, 255, 0}};

TEST(PcdReader, ReadsEveryEncodingOfAnOrganisedCloudSkippingNaN) {
  struct TCase {
    const char *Data;
    int ZSize;
    char ColorType;
    const char *ColorName;
  };
  // Each encoding appears with both sizes of z and with both the F and the U form of the packed
  // colour.
  const std::vector<TCase> cases = {{"ascii", 4, 'F', "rgb"},
                                    {"ascii", 8, 'U', "rgba"},
                                    {"binary", 8, 'F', "rgb"},
                                    {"binary", 4, 'U', "rgba"},
                                    {"binary_compressed", 4, 'U', "rgba"},
                                    {"binary_compressed", 8, 'F', "rgb"}};
  TTempDir dir;
  for (const TCase &test : cases) {
    SCOPED_TRACE(std::string(test.Data) + " z F" + std::to_string(test.ZSize) + " " + test.ColorName);
    WriteFile(dir.File("cloud.pcd"), OrganisedCloud(test.ZSize, test.ColorType, test.ColorName).Build(test.Data));
    auto reader = OpenPointReader(dir.File("cloud.pcd"));
    const auto &info = reader->Info();
    EXPECT_EQ(info.Format, std::string("PCD 0.7 ") + test.Data + ", organised 3x2");
    // The declared count includes the NaN points: 6 declared, 4 delivered, 2 skipped.
    EXPECT_EQ(info.DeclaredCount, 6u);
    EXPECT_TRUE(info.HasIntensity);
    EXPECT_TRUE(info.HasColor);
    // The second pass shows that Rewind restores the start of the data and also resets the skipped
    // count, which would otherwise reach 4.
    for (int pass = 0; pass < 2; ++pass) {
      ExpectSamePoints(ReadAll(*reader, 3), kOrganisedFinite);
      EXPECT_EQ(reader->SkippedCount(), 2u);
      reader->Rewind();
    }
  }
}

TEST(PcdReader, UnorganisedCloudWithoutAttributes) {
  TPcdFixture fixture;
  fixture.Fields = {{"x", 4, 'F'}, {"y", 4, 'F'}, {"z", 4, 'F'}, {"curvature", 4, 'F'}};
  // Height keeps its default of 1, so the format text must carry no "organised" part. Intensity
  // and colour are absent and must be delivered as zeros.
  fixture.Width = 2;
  fixture.Rows = {{1, 2, 3, 0.5}, {4, 5, 6, 0.25}};
  TTempDir dir;
  for (const std::string data : {"ascii", "binary", "binary_compressed"}) {
    SCOPED_TRACE(data);
    WriteFile(dir.File("plain.pcd"), fixture.Build(data));
    auto reader = OpenPointReader(dir.File("plain.pcd"));
    EXPECT_EQ(reader->Info().Format, "PCD 0.7 " + data);
    EXPECT_FALSE(reader->Info().HasIntensity);
    EXPECT_FALSE(reader->Info().HasColor);
    ExpectSamePoints(ReadAll(*reader), {{1, 2, 3, 0, 0, 0, 0}, {4, 5, 6, 0, 0, 0, 0}});
  }
}

// Colour in three fields of their own, as other pipelines write it: the names
// in any case, each numeric type read by the tool's colour convention.
TEST(PcdReader, SeparateColourFieldsOfAnyCaseAndType) {
  // Maps 0..65535 to 0..255: 65535 gives 255 and 257 gives 1.
  constexpr float kS16 = 255.0f / 65535.0f;
  struct TCase {
    const char *Data;
    std::vector<std::string> Names;
    int Size;
    char Type;
    std::vector<double> First, Second; // r g b of the two points
    std::string Scaling;
    TInputPoint FirstRgb, SecondRgb; // only R G B are compared from these
  };
  // The largest values choose the scaling, not the type alone: 16-bit fields that stay within 255
  // are taken as stored, and floats are multiplied by 255 only when none exceeds 1. The choice
  // holds for the whole file. In the last row 70000 makes it 16-bit, so the second point's 255
  // becomes about 0.99, while 70000 itself is held at 255.
  const std::vector<TCase> cases = {
      {"binary", {"Red", "Green", "Blue"}, 2, 'U', {65535, 32768, 0}, {257, 514, 1028}, "16-bit, scaled by 255/65535", {0, 0, 0, 0, 255, 32768 * kS16, 0}, {0, 0, 0, 0, 1, 2, 4}},
      {"ascii", {"r", "g", "b"}, 1, 'U', {255, 128, 0}, {1, 2, 3}, "8-bit, as stored", {0, 0, 0, 0, 255, 128, 0}, {0, 0, 0, 0, 1, 2, 3}},
      {"binary_compressed", {"R", "G", "B"}, 4, 'F', {1.0, 0.5, 0}, {0.25, 0, 1}, "float 0..1, scaled by 255", {0, 0, 0, 0, 255, 127.5f, 0}, {0, 0, 0, 0, 63.75f, 0, 255}},
      {"binary", {"red", "GREEN", "blue"}, 2, 'U', {255, 128, 0}, {1, 2, 3}, "8-bit values in 16-bit fields, as stored", {0, 0, 0, 0, 255, 128, 0}, {0, 0, 0, 0, 1, 2, 3}},
      {"ascii", {"r", "g", "b"}, 4, 'F', {200, 100, 2}, {0, 0, 0}, "float 0..255, as stored", {0, 0, 0, 0, 200, 100, 2}, {0, 0, 0, 0, 0, 0, 0}},
      {"binary", {"r", "g", "b"}, 4, 'I', {70000, 0, 0}, {255, 255, 255}, "16-bit, scaled by 255/65535", {0, 0, 0, 0, 255, 0, 0}, {0, 0, 0, 0, 255 * kS16, 255 * kS16, 255 * kS16}},
  };
  TTempDir dir;
  for (const TCase &test : cases) {
    SCOPED_TRACE(std::string(test.Data) + " " + test.Names[0] + " " + test.Type + std::to_string(test.Size));
    TPcdFixture fixture;
    // Capitalised names and 8-byte coordinates check that x, y, z and intensity are also found
    // whatever their case.
    fixture.Fields = {{"X", 8, 'F'}, {"Y", 8, 'F'}, {"Z", 8, 'F'}, {"Intensity", 4, 'F'}};
    // The colour fields come after the four fixed ones, so First and Second fill row positions 4
    // to 6.
    for (const std::string &name : test.Names) fixture.Fields.push_back({name, test.Size, test.Type});
    fixture.Width = 2;
    fixture.Rows = {{1, 2, 3, 0.5, test.First[0], test.First[1], test.First[2]},
                    {4, 5, 6, 0.25, test.Second[0], test.Second[1], test.Second[2]}};
    WriteFile(dir.File("separate.pcd"), fixture.Build(test.Data));
    auto reader = OpenPointReader(dir.File("separate.pcd"));
    EXPECT_TRUE(reader->Info().HasColor);
    EXPECT_TRUE(reader->Info().HasIntensity);
    EXPECT_EQ(reader->Info().ColorScaling, test.Scaling);
    // Fields merged into the colour count as used and must not be listed as dropped.
    EXPECT_TRUE(reader->Info().DroppedAttributes.empty());
    const TInputPoint first = test.FirstRgb, second = test.SecondRgb;
    ExpectSamePoints(ReadAll(*reader), {{1, 2, 3, 0.5f, first.R, first.G, first.B},
                                        {4, 5, 6, 0.25f, second.R, second.G, second.B}});
  }
}

TEST(PcdReader, TwoColourFieldsOfThreeAreNoColourAndAreNamedAsDropped) {
  TPcdFixture fixture;
  // Without b there is no full colour, so r and g must join curvature in the dropped list, in the
  // order of FIELDS, and the point gets zero colour.
  fixture.Fields = {{"x", 4, 'F'}, {"y", 4, 'F'}, {"z", 4, 'F'}, {"r", 1, 'U'}, {"g", 1, 'U'}, {"curvature", 4, 'F'}};
  fixture.Width = 1;
  fixture.Rows = {{1, 2, 3, 10, 20, 0.5}};
  TTempDir dir;
  WriteFile(dir.File("partial.pcd"), fixture.Build("binary"));
  auto reader = OpenPointReader(dir.File("partial.pcd"));
  EXPECT_FALSE(reader->Info().HasColor);
  EXPECT_EQ(reader->Info().DroppedAttributes, (std::vector<std::string>{"r", "g", "curvature"}));
  ExpectSamePoints(ReadAll(*reader), {{1, 2, 3, 0, 0, 0, 0}});
}

// Needs text that ends in a newline and has more than aCount lines. "a\nb\nc\n" without two lines:
// end goes from 5 to 3 to 1, which leaves "a\n".
std::string WithoutLastLines(const std::string &aText, int aCount) {
  std::size_t end = aText.size() - 1; // the final newline
  // The search starts one before end, or it would find the same newline again.
  for (int i = 0; i < aCount; ++i)
    end = aText.rfind('\n', end - 1);
  return aText.substr(0, end + 1);
}

TEST(PcdReader, BrokenFilesGiveClearErrors) {
  const TPcdFixture cloud = OrganisedCloud(4, 'U', "rgba");
  // 34 bytes: x, y and z, the normal, intensity, colour and label. It must match OrganisedCloud
  // with a 4-byte z, or the cut below falls in another point.
  const std::size_t pointSize = 4 * 3 + 12 + 4 + 4 + 2;
  const auto binary = cloud.Binary();
  const auto ascii = cloud.Ascii();
  const std::string asciiText(ascii.begin(), ascii.end());
  const auto compressed = cloud.Compressed();
  // Lets a case cut the file 5 bytes into the 8 bytes of size fields.
  const std::size_t compressedHeader = cloud.Header("binary_compressed").size();

  TPcdFixture xyz;
  xyz.Fields = {{"x", 4, 'F'}, {"y", 4, 'F'}, {"z", 4, 'F'}};
  // Changes the shared fixture so that WIDTH agrees with POINTS. The header is returned as a
  // string, so a later call does not alter an earlier result.
  const auto headerFor = [&](uint64_t aPoints) {
    xyz.Width = aPoints;
    return xyz.Header("binary_compressed", aPoints);
  };
  // Writes both sizes exactly as given, without comparing them with the payload, so that a case
  // can lie about either.
  const auto withSizes = [](const std::string &aHeader, uint32_t aCompressed, uint32_t aExpanded,
                            const std::string &aPayload) {
    TBytes bytes;
    bytes.Text(aHeader).Put(aCompressed).Put(aExpanded).Text(aPayload);
    return bytes.Data;
  };
  const auto bytesOf = [](const std::string &aText) { return std::vector<uint8_t>(aText.begin(), aText.end()); };
  const std::string xyzHeader = "VERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\nWIDTH 1\nHEIGHT 1\n";

  struct TCase {
    const char *Name;
    std::vector<uint8_t> Bytes;
    std::string Cause;
  };
  // Each forged block passes the checks that come before its own. The binary cut removes 2 * 34 +
  // 5 = 73 of 204 bytes and leaves three whole points, the NaN one counted as read. A million
  // points do need the 12000000 bytes declared, so only the ratio to 20 bytes is wrong. A thousand
  // million points need 12000000000 bytes, more than a 32-bit size can hold. The corrupt data
  // declares the right 24 bytes and fails only on expanding.
  const std::vector<TCase> cases = {
      {"binary cut inside the fourth point",
       std::vector<uint8_t>(binary.begin(), binary.end() - static_cast<std::ptrdiff_t>(2 * pointSize + 5)),
       "truncated: 6 points declared, 3 read"},
      {"ascii without its last two lines", bytesOf(WithoutLastLines(asciiText, 2)),
       "truncated: 6 points declared, 4 read"},
      {"ascii line with too few values", bytesOf(xyzHeader + "POINTS 1\nDATA ascii\n1 2\n"),
       "line 10: 2 values, 3 expected"},
      {"compressed block cut", std::vector<uint8_t>(compressed.begin(), compressed.end() - 3),
       "truncated: the binary_compressed block declares"},
      {"compressed sizes missing",
       std::vector<uint8_t>(compressed.begin(), compressed.begin() + static_cast<std::ptrdiff_t>(compressedHeader + 5)),
       "truncated: the binary_compressed block has no size fields"},
      {"compressed block that lies about its size", withSizes(headerFor(2), 10, 48, "0123456789"),
       "the binary_compressed block expands to 48 bytes, but 2 points of 12 bytes need 24"},
      {"compressed block claiming an impossible ratio", withSizes(headerFor(1000000), 20, 12000000, std::string(20, 'a')),
       "cannot expand 20 bytes to 12000000"},
      {"compressed block too large to expand", withSizes(headerFor(1000000000), 20, 0, std::string(20, 'a')),
       "too many for one binary_compressed block"},
      {"corrupt LZF data", withSizes(headerFor(2), 4, 24, std::string("\x20\x00\x20\x00", 4)),
       "corrupt binary_compressed data"},
      {"no xyz fields",
       bytesOf("FIELDS normal_x normal_y\nSIZE 4 4\nTYPE F F\nCOUNT 1 1\nWIDTH 1\nPOINTS 1\nDATA ascii\n1 2\n"),
       "PCD file has no x, y and z fields (it may hold features or normals only)"},
      // A repeated field is named with the one that is missing, not taken for features.
      {"x twice and no y", bytesOf("FIELDS X X Z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\nWIDTH 1\nPOINTS 1\nDATA ascii\n1 2 3\n"),
       "PCD file has no y field, and field 'X' appears twice in its FIELDS line"},
      {"padding repeated and no z",
       bytesOf("FIELDS x y _ _\nSIZE 4 4 4 4\nTYPE F F F F\nCOUNT 1 1 1 1\nWIDTH 1\nPOINTS 1\nDATA ascii\n1 2 3 4\n"),
       "PCD file has no z field (it may hold features or normals only)"},
      {"ascii value beyond double precision", bytesOf(xyzHeader + "POINTS 1\nDATA ascii\n1 2e999 3\n"),
       "line 10: '2e999' lies beyond double precision (field 'y')"},
      {"SIZE for fewer fields", bytesOf("VERSION 0.7\nFIELDS x y z\nSIZE 4 4\n"), "SIZE has 2 values for 3 fields"},
      {"unknown DATA", bytesOf(xyzHeader + "POINTS 1\nDATA zipped\n"), "unknown DATA encoding 'zipped'"},
      {"no DATA line", bytesOf(xyzHeader + "POINTS 1\n"), "the PCD header has no DATA line"},
      {"wide packed colour",
       bytesOf("FIELDS x y z rgb\nSIZE 4 4 4 8\nTYPE F F F F\nCOUNT 1 1 1 1\nPOINTS 0\nDATA ascii\n"),
       "colour field 'rgb' of 8 bytes"},
      {"float of 2 bytes", bytesOf("FIELDS x y z\nSIZE 4 4 2\nTYPE F F F\nPOINTS 0\nDATA ascii\n"),
       "field 'z' has type F of size 2"},
  };
  TTempDir dir;
  for (const TCase &test : cases) {
    // Every case overwrites the same file, so the trace carries the case's name instead of a path.
    SCOPED_TRACE(test.Name);
    WriteFile(dir.File("broken.pcd"), test.Bytes);
    ExpectReadError(dir.File("broken.pcd"), test.Cause);
  }
}

} // namespace
} // namespace readertest
