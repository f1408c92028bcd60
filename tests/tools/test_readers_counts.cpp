// The point counts files declare, against the points they hold: a file that
// holds more is read to its declared count, as LAS is, and says how many it
// holds; a file that declares no point is an empty cloud.
#include "E57TestWriter.h"
#include "test_readers_support.h"
#include "test_tool_support.h"

#include <optional>

namespace readertest {
namespace {

using tlxtest::TTempDir;
using tlxtool::OpenPointReader;

// The points (k, 2k, 3k), exact in single precision.
tooltest::TCloud Numbered(std::size_t aCount) {
  tooltest::TCloud cloud;
  for (std::size_t k = 0; k < aCount; ++k)
    cloud.Points.push_back({double(k), 2.0 * double(k), 3.0 * double(k), 0, 0, 0, 0});
  return cloud;
}

// aBytes with the first aFrom, which the header holds, replaced by aTo.
std::vector<uint8_t> Redeclared(std::vector<uint8_t> aBytes, const std::string &aFrom, const std::string &aTo) {
  std::string text(aBytes.begin(), aBytes.end());
  const std::size_t at = text.find(aFrom);
  EXPECT_NE(at, std::string::npos) << aFrom;
  if (at != std::string::npos)
    text.replace(at, aFrom.size(), aTo);
  return {text.begin(), text.end()};
}

tooltest::TPlyLayout PlyOf(const std::string &aEncoding) {
  tooltest::TPlyLayout layout;
  layout.Encoding = aEncoding;
  layout.PositionType = "float";
  return layout;
}

e57test::TScan E57Scan(std::size_t aCount, std::vector<e57test::TField> aFields) {
  e57test::TScan scan;
  scan.Name = "numbered";
  scan.Fields = std::move(aFields);
  scan.RecordCount = aCount;
  scan.RecordsPerPacket = 100;
  // Fields of a few bits hold the record's index modulo 4.
  const bool narrow = scan.Fields[0].Kind == e57test::TKind::Integer;
  scan.Record = [narrow](uint64_t aIndex, double *aValues) {
    const double k = static_cast<double>(narrow ? aIndex % 4 : aIndex);
    aValues[0] = k, aValues[1] = 2 * k, aValues[2] = 3 * k;
  };
  return scan;
}

// An E57 scan of aHeld records whose XML declares aDeclared.
std::vector<uint8_t> E57Declaring(std::size_t aHeld, std::size_t aDeclared, std::vector<e57test::TField> aFields) {
  const std::string held = "recordCount=\"" + std::to_string(aHeld) + "\"";
  return e57test::E57Bytes({E57Scan(aHeld, std::move(aFields))}, nullptr, [&](std::string aXml) {
    return aXml.replace(aXml.find(held), held.size(), "recordCount=\"" + std::to_string(aDeclared) + "\"");
  });
}

std::vector<e57test::TField> E57Doubles() {
  return {e57test::Float64Field("cartesianX"), e57test::Float64Field("cartesianY"), e57test::Float64Field("cartesianZ")};
}

// Fields of 2, 3 and 4 bits: each stream's last byte is padded.
std::vector<e57test::TField> E57NarrowIntegers() {
  return {e57test::IntegerField("cartesianX", 0, 3), e57test::IntegerField("cartesianY", 0, 7),
          e57test::IntegerField("cartesianZ", 0, 15)};
}

TEST(DeclaredCounts, MoreThanDeclaredIsReadToTheDeclaredCountWithAWarning) {
  struct TCase {
    const char *Name;
    const char *File;
    std::vector<uint8_t> Bytes;
    uint64_t Declared;
    std::string Warning; // "" when the file holds no point more than it declares
    double LastX;        // of the last point read: the declared points are the first ones
  };
  using tooltest::PcdBytes;
  using tooltest::PlyBytes;
  std::string asciiWithBlanks = "VERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\nWIDTH 100\nPOINTS 100\n"
                                "DATA ascii\n";
  for (int k = 0; k < 1771; ++k)
    asciiWithBlanks += std::to_string(k) + " " + std::to_string(2 * k) + " " + std::to_string(3 * k) + (k % 9 ? "\n" : "\n\n");
  tooltest::TPlyLayout withFaces = PlyOf("binary_little_endian");
  withFaces.ExtraProperties = true; // a face element behind the vertices
  const std::vector<TCase> cases = {
      {"pcd binary", "a.pcd", Redeclared(PcdBytes(Numbered(1065), "binary"), "POINTS 1065", "POINTS 1000"), 1000,
       "the file holds 1065 point records but its header declares 1000; only the first 1000 are read", 999},
      {"pcd ascii, blank lines left out", "a.pcd", std::vector<uint8_t>(asciiWithBlanks.begin(), asciiWithBlanks.end()),
       100, "the file holds 1771 point lines but its header declares 100; only the first 100 are read", 99},
      {"pcd ascii without POINTS, by WIDTH", "a.pcd",
       Redeclared(Redeclared(PcdBytes(Numbered(30), "ascii"), "POINTS 30\n", ""), "WIDTH 30", "WIDTH 20"), 20,
       "the file holds 30 point lines but its header declares 20", 19},
      {"ply binary", "a.ply", Redeclared(PlyBytes(Numbered(12), PlyOf("binary_big_endian")), "vertex 12", "vertex 10"),
       10, "the file holds 12 vertex records but its header declares 10; only the first 10 are read", 9},
      {"ply ascii", "a.ply", Redeclared(PlyBytes(Numbered(5), PlyOf("ascii")), "vertex 5", "vertex 3"), 3,
       "the file holds 5 vertex lines but its header declares 3; only the first 3 are read", 2},
      {"e57 scan", "a.e57", E57Declaring(371, 300, E57Doubles()), 300,
       "scan 1 ('numbered') holds 371 point records but its recordCount declares 300; only the first 300 are read", 299},
      {"e57 scan of fields narrower than a byte", "a.e57", E57Declaring(371, 300, E57NarrowIntegers()), 300,
       "scan 1 ('numbered') holds 371 point records but its recordCount declares 300", 299 % 4},
      // A count of 0 reads none, like any other count, and says so too.
      {"e57 scan declaring none", "a.e57", E57Declaring(371, 0, E57Doubles()), 0,
       "scan 1 ('numbered') holds 371 point records but its recordCount declares 0; none of them is read", 0},
      {"pcd binary declaring none", "a.pcd", Redeclared(PcdBytes(Numbered(20), "binary"), "POINTS 20", "POINTS 0"), 0,
       "the file holds 20 point records but its header declares 0; none of them is read", 0},
      // What lies behind the declared points is no point of theirs.
      {"pcd binary with a partial record behind", "a.pcd",
       [] {
         std::vector<uint8_t> bytes = PcdBytes(Numbered(10), "binary");
         bytes.insert(bytes.end(), 11, 0);
         return bytes;
       }(),
       10, "", 9},
      {"pcd binary_compressed", "a.pcd", PcdBytes(Numbered(50), "binary_compressed"), 50, "", 49},
      {"pcd ascii ending in blank lines", "a.pcd",
       [] {
         std::vector<uint8_t> bytes = PcdBytes(Numbered(10), "ascii");
         bytes.insert(bytes.end(), {'\n', ' ', '\n', '\n'});
         return bytes;
       }(),
       10, "", 9},
      {"ply with faces behind the vertices", "a.ply", PlyBytes(Numbered(8), withFaces), 8, "", 7},
      {"e57 scan of exact narrow fields", "a.e57", E57Declaring(371, 371, E57NarrowIntegers()), 371, "", 370 % 4},
  };
  TTempDir dir;
  for (const TCase &test : cases) {
    SCOPED_TRACE(test.Name);
    WriteFile(dir.File(test.File), test.Bytes);
    auto reader = OpenPointReader(dir.File(test.File));
    const std::vector<std::string> &warnings = reader->Info().Warnings;
    if (test.Warning.empty())
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    else if (warnings.size() != 1 || warnings[0].rfind(test.Warning, 0) != 0)
      ADD_FAILURE() << "warnings: " << (warnings.empty() ? "none" : warnings[0]);
    EXPECT_EQ(reader->Info().DeclaredCount, test.Declared);
    const std::vector<TInputPoint> points = ReadAll(*reader);
    EXPECT_EQ(points.size(), test.Declared);
    if (points.size() != test.Declared || points.empty())
      continue;
    const TInputPoint &last = points.back();
    EXPECT_EQ(last.X, test.LastX);
    EXPECT_EQ(last.Y, 2 * last.X);
    EXPECT_EQ(last.Z, 3 * last.X);
  }
}

} // namespace
} // namespace readertest
