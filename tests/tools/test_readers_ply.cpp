// PLY: the three encodings with extra properties, lists and other elements to
// skip, every colour type and intensity name, NaN positions, broken files.
#include "test_readers_support.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace readertest {
namespace {

using tlxtest::TTempDir;
using tlxtool::OpenPointReader;

// Meant for float and double columns only: PutBinary casts to the column's type, and casting NaN
// to an integer is undefined.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct TPlyProperty {
  // For a list property this is the type of the items; CountType gives the type of the length in
  // front of them.
  std::string Type;
  std::string Name;
  std::string CountType; // non-empty for a list property
};

// One element; a list property takes its length and then its items from the row.
struct TPlyElement {
  std::string Name;
  std::vector<TPlyProperty> Properties;
  // A double holds every value of the integer types PutBinary knows exactly, so one row type
  // serves all columns. With lists the rows of one element may differ in length, as those of
  // kCamera do: five values, then two.
  std::vector<std::vector<double>> Rows;
};

// The cast picks the type that Put receives, and with it the width on disk. The value must fit
// that type, since an out-of-range conversion from double to an integer is undefined. An unknown
// type name fails the test but appends nothing, so the bytes after it would be out of step with
// the header.
void PutBinary(TBytes &aBytes, const std::string &aType, double aValue, bool aBigEndian) {
  if (aType == "char")
    aBytes.Put(static_cast<int8_t>(aValue), aBigEndian);
  else if (aType == "uchar")
    aBytes.Put(static_cast<uint8_t>(aValue), aBigEndian);
  else if (aType == "short")
    aBytes.Put(static_cast<int16_t>(aValue), aBigEndian);
  else if (aType == "ushort")
    aBytes.Put(static_cast<uint16_t>(aValue), aBigEndian);
  else if (aType == "int")
    aBytes.Put(static_cast<int32_t>(aValue), aBigEndian);
  else if (aType == "uint")
    aBytes.Put(static_cast<uint32_t>(aValue), aBigEndian);
  else if (aType == "float")
    aBytes.Put(static_cast<float>(aValue), aBigEndian);
  else if (aType == "double")
    aBytes.Put(aValue, aBigEndian);
  else
    ADD_FAILURE() << "unknown type " << aType;
}

// to_chars gives the shortest text that reads back as the same double, in fixed or scientific
// form. So 1000000.125 stays as it is, but -2000000 becomes "-2e+06", even in an int column, and
// the ascii reader has to accept an exponent there.
std::string AsText(double aValue) {
  // The library's own text for NaN may carry a sign or a suffix depending on the platform, so one
  // spelling is fixed here.
  if (std::isnan(aValue))
    return "nan";
  // The shortest form of a double needs far fewer than 64 characters, so the error code is not
  // looked at. to_chars writes no terminating zero; the string must be built from the pointer
  // pair.
  char text[64];
  const auto end = std::to_chars(text, text + sizeof(text), aValue).ptr;
  return std::string(text, end);
}

// Writes the whole header first, then the rows of each element in the same order. Counts come from
// Rows.size(), so header and data agree; the test for broken files gets its mismatches by cutting
// or splicing the result. aEncoding goes into the format line as given, and any name other than
// ascii or binary_big_endian gets little-endian data.
std::vector<uint8_t> BuildPly(const std::string &aEncoding, const std::vector<TPlyElement> &aElements) {
  TBytes bytes;
  bytes.Text("ply\nformat " + aEncoding + " 1.0\ncomment written by the reader tests\n");
  for (const TPlyElement &element : aElements) {
    bytes.Text("element " + element.Name + " " + std::to_string(element.Rows.size()) + "\n");
    for (const TPlyProperty &property : element.Properties)
      bytes.Text(property.CountType.empty() ? "property " + property.Type + " " + property.Name + "\n"
                                            : "property list " + property.CountType + " " + property.Type + " " +
                                                  property.Name + "\n");
  }
  bytes.Text("end_header\n");
  const bool ascii = aEncoding == "ascii";
  const bool bigEndian = aEncoding == "binary_big_endian";
  for (const TPlyElement &element : aElements) {
    for (const auto &row : element.Rows) {
      // Counts values of the row, not properties: a list uses up one value for its length plus one
      // for each item.
      std::size_t next = 0;
      std::string line;
      // Ascii values gather in line, with a space before all but the first; binary values go
      // straight to bytes, where nothing separates them.
      const auto put = [&](const std::string &aType, double aValue) {
        if (ascii)
          line += (line.empty() ? "" : " ") + AsText(aValue);
        else
          PutBinary(bytes, aType, aValue, bigEndian);
      };
      for (const TPlyProperty &property : element.Properties) {
        if (!property.CountType.empty()) {
          // In the first kFaces row, 3 0 1 2 7, the length 3 goes out as CountType, 0 1 2 follow
          // as Type, and 7 is left for the flags property. A length of 0, as in the second kCamera
          // row, writes the count alone.
          const auto length = static_cast<std::size_t>(row.at(next++));
          put(property.CountType, static_cast<double>(length));
          for (std::size_t i = 0; i < length; ++i)
            put(property.Type, row.at(next++));
        } else {
          put(property.Type, row.at(next++));
        }
      }
      // A row that is too short already throws from at(); this check catches the opposite, values
      // left over because the row and the property list disagree.
      EXPECT_EQ(next, row.size()) << "row of element " << element.Name;
      if (ascii)
        bytes.Text(line + "\n");
    }
  }
  return bytes.Data;
}

// Stands before the vertices, and its rows differ in size: in binary 4 + 1 + 12 = 17 bytes, then 4
// + 1 = 5. The start of the vertex data can only be found by walking through the list lengths.
const TPlyElement kCamera = {"camera",
                             {{"float", "view_px", ""}, {"float", "matrix", "uchar"}},
                             {{0.5, 3, 1, 2, 3}, {1.5, 0}}};
// Stands after the vertices, so a reader that runs past the declared vertex count would take these
// bytes for points.
const TPlyElement kFaces = {"face",
                            {{"int", "vertex_indices", "uchar"}, {"uchar", "flags", ""}},
                            {{3, 0, 1, 2, 7}, {4, 0, 1, 2, 3, 8}}};

TEST(PlyReader, ReadsEveryEncodingSkippingOtherPropertiesAndElements) {
  // x y z of three types, colour and intensity among properties that are skipped;
  // one layout with a list inside the vertex, which turns off the fixed-size path.
  const std::vector<TPlyProperty> fixedVertex = {
      {"double", "x", ""}, {"float", "nx", ""}, {"float", "y", ""}, {"int", "z", ""}, {"uchar", "red", ""}, {"uchar", "green", ""}, {"uchar", "blue", ""}, {"ushort", "alpha", ""}, {"float", "scalar_Intensity", ""}};
  // Each number is exact in the type of its column, so a trip through float or text loses nothing
  // and every encoding can share one set of expected points.
  const std::vector<std::vector<double>> fixedRows = {{1000000.125, 0.5, -2.25, 7, 255, 0, 17, 65535, 0.75},
                                                      {-3.5, 1, 4.5, -2000000, 1, 2, 3, 0, 1200},
                                                      {0, 0, 0, 0, 128, 64, 32, 9, 0}};
  std::vector<TPlyProperty> listVertex = fixedVertex;
  // Index 4 lies between z and red, so the colours and the intensity no longer sit at a fixed
  // offset.
  listVertex.insert(listVertex.begin() + 4, {"int", "tags", "uchar"});
  std::vector<std::vector<double>> listRows = fixedRows;
  // The properties and the rows must be changed at the same index. The lengths 2, 0 and 1 take 9,
  // 1 and 5 bytes in binary, which puts red at byte 29, 21 and 25 of its vertex.
  listRows[0].insert(listRows[0].begin() + 4, {2, 11, 12});
  listRows[1].insert(listRows[1].begin() + 4, {0});
  listRows[2].insert(listRows[2].begin() + 4, {1, 99});

  // Intensity comes before colour here although the file stores it last. The values of nx, alpha
  // and tags must not turn up anywhere.
  const std::vector<TInputPoint> expected = {{1000000.125, -2.25, 7, 0.75f, 255, 0, 17},
                                             {-3.5, 4.5, -2000000, 1200, 1, 2, 3},
                                             {0, 0, 0, 0, 128, 64, 32}};
  TTempDir dir;
  for (const std::string encoding : {"ascii", "binary_little_endian", "binary_big_endian"}) {
    for (const bool withList : {false, true}) {
      SCOPED_TRACE(encoding + (withList ? " with a list in the vertex" : ""));
      const TPlyElement vertex = {"vertex", withList ? listVertex : fixedVertex, withList ? listRows : fixedRows};
      WriteFile(dir.File("case.ply"), BuildPly(encoding, {kCamera, vertex, kFaces}));
      auto reader = OpenPointReader(dir.File("case.ply"));
      EXPECT_EQ(reader->Info().Format, "PLY " + encoding);
      EXPECT_EQ(reader->Info().DeclaredCount, 3u);
      EXPECT_TRUE(reader->Info().HasIntensity);
      EXPECT_TRUE(reader->Info().HasColor);
      // All three points must come back with an argument of 2, which does not divide 3, and once
      // more after Rewind, which has to find the first vertex again behind the camera rows.
      ExpectSamePoints(ReadAll(*reader, 2), expected);
      reader->Rewind();
      ExpectSamePoints(ReadAll(*reader), expected);
    }
  }
}

// The expected scale depends on the values of the whole file, not only on the type. Ushort colours
// up to 255 stay as they are, but a single 256 or more scales both points, so a stored 1 becomes
// about 0.0039. Floats up to 1 are multiplied by 255, while one value of 200 keeps a 0.5 at 0.5.
TEST(PlyReader, ColourTypesFollowTheConvention) {
  struct TCase {
    const char *Name;
    std::string Type;
    std::vector<std::string> Names;
    std::vector<double> Values; // r g b of two points
    std::vector<float> Expected;
    // Only a part of the ColorScaling text, looked up with find, so the wording around it may
    // change.
    const char *Scaling;
  };
  const double s16 = 255.0 / 65535.0;
  const std::vector<TCase> cases = {
      {"uchar", "uchar", {"red", "green", "blue"}, {0, 128, 255, 1, 2, 3}, {0, 128, 255, 1, 2, 3}, "8-bit"},
      {"ushort holding 8-bit values", "ushort", {"red", "green", "blue"}, {0, 200, 255, 1, 2, 3}, {0, 200, 255, 1, 2, 3}, "8-bit values in 16-bit fields"},
      {"ushort 16-bit", "ushort", {"red", "green", "blue"}, {0, 256, 65535, 1, 2, 3}, {0, float(256 * s16), 255, float(1 * s16), float(2 * s16), float(3 * s16)}, "scaled by 255/65535"},
      {"float 0..1", "float", {"r", "g", "b"}, {0, 0.5, 1, 0.25, 0.125, 1}, {0, 127.5, 255, 63.75, 31.875, 255}, "scaled by 255"},
      {"float 0..255", "float", {"r", "g", "b"}, {0, 0.5, 200, 1, 2, 3}, {0, 0.5, 200, 1, 2, 3}, "as stored"},
      {"double diffuse", "double", {"diffuse_red", "diffuse_green", "diffuse_blue"}, {1, 0, 0.5, 0, 1, 1}, {255, 0, 127.5, 0, 255, 255}, "scaled by 255"},
  };
  TTempDir dir;
  for (const TCase &test : cases) {
    SCOPED_TRACE(test.Name);
    TPlyElement vertex = {"vertex", {{"float", "x", ""}, {"float", "y", ""}, {"float", "z", ""}}, {}};
    for (const std::string &name : test.Names)
      vertex.Properties.push_back({test.Type, name, ""});
    // The colour properties were appended after x y z, so each row must list its three colour
    // values last.
    vertex.Rows = {{1, 2, 3, test.Values[0], test.Values[1], test.Values[2]},
                   {4, 5, 6, test.Values[3], test.Values[4], test.Values[5]}};
    WriteFile(dir.File("colour.ply"), BuildPly("binary_little_endian", {vertex}));
    auto reader = OpenPointReader(dir.File("colour.ply"));
    EXPECT_TRUE(reader->Info().HasColor);
    EXPECT_FALSE(reader->Info().HasIntensity);
    EXPECT_NE(reader->Info().ColorScaling.find(test.Scaling), std::string::npos) << reader->Info().ColorScaling;
    const auto points = ReadAll(*reader);
    ASSERT_EQ(points.size(), 2u);
    // Flattened in the order of Expected: channel 3 in a failure message is the red of the second
    // point.
    const std::vector<float> got = {points[0].R, points[0].G, points[0].B, points[1].R, points[1].G, points[1].B};
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_FLOAT_EQ(got[i], test.Expected[i]) << "channel " << i;
  }
}

TEST(PlyReader, RecognisesTheCommonIntensityNamesOnly) {
  const std::vector<std::pair<std::string, bool>> names = {
      {"intensity", true}, {"scalar_intensity", true}, {"scalar_Intensity", true}, {"reflectance", true}, {"i", true}, {"Intensity", true}, {"confidence", false}, {"scalar_distance", false}};
  TTempDir dir;
  for (const auto &[name, isIntensity] : names) {
    SCOPED_TRACE(name);
    const TPlyElement vertex = {"vertex",
                                {{"float", "x", ""}, {"float", "y", ""}, {"float", "z", ""}, {"ushort", name, ""}},
                                {{1, 2, 3, 4000}}};
    WriteFile(dir.File("intensity.ply"), BuildPly("ascii", {vertex}));
    auto reader = OpenPointReader(dir.File("intensity.ply"));
    EXPECT_EQ(reader->Info().HasIntensity, isIntensity);
    const auto points = ReadAll(*reader);
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].I, isIntensity ? 4000.0f : 0.0f);
  }
}

TEST(PlyReader, SkipsAndCountsPointsWithNonFiniteCoordinates) {
  // NaN stands once in a float x and once in a double z, in the second and fourth rows, so good
  // points lie before, between and after the bad ones.
  const TPlyElement vertex = {"vertex",
                              {{"float", "x", ""}, {"float", "y", ""}, {"double", "z", ""}},
                              {{1, 2, 3}, {kNaN, 0, 0}, {4, 5, 6}, {0, 0, kNaN}, {7, 8, 9}}};
  TTempDir dir;
  for (const std::string encoding : {"ascii", "binary_big_endian"}) {
    SCOPED_TRACE(encoding);
    WriteFile(dir.File("nan.ply"), BuildPly(encoding, {vertex}));
    auto reader = OpenPointReader(dir.File("nan.ply"));
    // The second pass shows that Rewind clears the count: two skipped points must be reported
    // again, not four.
    for (int pass = 0; pass < 2; ++pass) {
      const auto points = ReadAll(*reader, 1);
      ASSERT_EQ(points.size(), 3u);
      EXPECT_EQ(points[1].X, 4.0);
      EXPECT_EQ(points[2].Z, 9.0);
      EXPECT_EQ(reader->SkippedCount(), 2u);
      reader->Rewind();
      EXPECT_EQ(reader->SkippedCount(), 0u);
    }
  }
}

// Some cases cut or splice a valid file, others are written by hand. The camera element declares
// 1000 doubles, 8000 bytes, and gets 8. The list length ff ff ff 0f is 268435455 in little-endian
// order, with no items behind it.
TEST(PlyReader, BrokenFilesGiveClearErrors) {
  const TPlyElement vertex = {"vertex",
                              {{"float", "x", ""}, {"float", "y", ""}, {"float", "z", ""}, {"uchar", "red", ""}},
                              {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}}};
  const auto binary = BuildPly("binary_little_endian", {vertex});
  const auto ascii = BuildPly("ascii", {vertex});
  const auto text = [](const std::vector<uint8_t> &aBytes) { return std::string(aBytes.begin(), aBytes.end()); };
  const std::string asciiText = text(ascii);
  // 11 is the length of "end_header\n", so this is the offset of the first data row.
  const std::size_t dataStart = asciiText.find("end_header\n") + 11;
  struct TCase {
    const char *Name;
    std::vector<uint8_t> Bytes;
    std::string Cause;
  };
  const auto bytesOf = [](const std::string &aText) { return std::vector<uint8_t>(aText.begin(), aText.end()); };
  const std::vector<TCase> cases = {
      {"binary cut inside the third vertex",
       std::vector<uint8_t>(binary.begin(), binary.end() - 13 - 6), "truncated: 4 points declared, 2 read"},
      {"ascii missing its last line", bytesOf(asciiText.substr(0, asciiText.rfind("13 "))),
       "truncated: 4 points declared, 3 read"},
      {"ascii line with too few values", bytesOf(asciiText.substr(0, dataStart) + "1 2 3 4\n5 6\n9 10 11 12\n13 14 15 16\n"),
       "line 11: vertex 1 has fewer values than its 4 properties"},
      {"ascii value that is no number", bytesOf(asciiText.substr(0, dataStart) + "1 2 3 4\n5 six 7 8\n"),
       "line 11: 'six' is not a number (property 'y')"},
      {"no end_header", bytesOf("ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\n"),
       "the PLY header has no end_header line"},
      {"no vertex element", bytesOf("ply\nformat ascii 1.0\nelement face 0\nproperty list uchar int i\nend_header\n"),
       "PLY file has no vertex element"},
      {"no z", bytesOf("ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\nend_header\n1 2\n"),
       "PLY vertex element has no z property"},
      {"x twice and no y",
       bytesOf("ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float X\nproperty float z\n"
               "end_header\n1 2 3\n"),
       "PLY vertex element has no y property, and property 'X' appears twice"},
      {"ascii value beyond double precision", bytesOf(asciiText.substr(0, dataStart) + "1 2 3 4\n5 6 7e308 8\n"),
       "line 11: '7e308' lies beyond double precision (property 'z')"},
      {"unknown type", bytesOf("ply\nformat ascii 1.0\nelement vertex 1\nproperty quad x\nend_header\n"),
       "unknown property type 'quad'"},
      {"unknown format", bytesOf("ply\nformat binary_middle_endian 1.0\nend_header\n"), "unknown format"},
      {"element before the vertices cut",
       bytesOf("ply\nformat binary_little_endian 1.0\nelement camera 1000\nproperty double a\nelement vertex 1\n"
               "property float x\nproperty float y\nproperty float z\nend_header\n12345678"),
       "the file ends inside the 'camera' element"},
      {"list longer than the file",
       bytesOf("ply\nformat binary_little_endian 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
               "property float z\nproperty list uint int l\nend_header\n123456789012\xff\xff\xff\x0f"),
       "truncated: 1 point declared, 0 read"},
  };
  TTempDir dir;
  for (const TCase &test : cases) {
    SCOPED_TRACE(test.Name);
    WriteFile(dir.File("broken.ply"), test.Bytes);
    ExpectReadError(dir.File("broken.ply"), test.Cause);
  }
}

} // namespace
} // namespace readertest
