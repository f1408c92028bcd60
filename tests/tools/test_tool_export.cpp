// tlx export to LAS: intensities that do not fit 16-bit integers are scaled
// into them (and the export says so); the header's bounds hold every point as
// a reader decodes it.
#include "test_tool_support.h"

#include "TlxFileLayout.h"
#include "TlxFileReader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>

namespace tooltest {
namespace {

using tlxtest::TTempDir;

// Points on a line along X, one per intensity, so the order of X gives the
// order of the intensities back.
TCloud CloudWithIntensities(const std::vector<float> &aIntensities) {
  TCloud cloud;
  cloud.Attributes = {true, false};
  for (std::size_t k = 0; k < aIntensities.size(); ++k)
    cloud.Points.push_back({100.0 + static_cast<double>(k), 200, 30, aIntensities[k], 0, 0, 0});
  return cloud;
}

std::vector<float> IntensitiesByX(std::vector<TInputPoint> aPoints) {
  std::sort(aPoints.begin(), aPoints.end(), [](const TInputPoint &a, const TInputPoint &b) { return a.X < b.X; });
  std::vector<float> intensities;
  for (const TInputPoint &p : aPoints) intensities.push_back(p.I);
  return intensities;
}

TEST(ToolExportLas, IntensitiesThatDoNotFitAreScaledIntoSixteenBits) {
  struct TCase {
    const char *Name;
    std::vector<float> Intensities;
    std::vector<float> Written;
    std::string Note; // "" when none is due
  };
  std::vector<float> wide; // 0 to 4095.75 in quarters: rounding costs little
  for (int k = 0; k < 40; ++k) wide.push_back(static_cast<float>(k) * 105.0f + 0.25f);
  std::vector<float> wideRounded;
  for (float value : wide) wideRounded.push_back(std::round(value));
  const std::vector<TCase> cases = {
      {"0 to 1", {0.03f, 0.5f, 0.996f}, {1966, 32768, 65273}, "scaled by 65535"},
      {"negative", {-100, 0, 2047}, {0, 3052, 65535}, "mapped linearly onto 0 to 65535"},
      {"above 65535", {0, 35000, 140000}, {0, 16384, 65535}, "mapped linearly onto 0 to 65535"},
      {"small fractions", {1.5f, 2.25f, 3.75f}, {0, 21845, 65535}, "mapped linearly onto 0 to 65535"},
      {"whole 16-bit values", {0, 1, 65535}, {0, 1, 65535}, ""},
      {"fractions over a wide range", wide, wideRounded, ""},
  };
  TTempDir dir;
  for (const TCase &test : cases) {
    SCOPED_TRACE(test.Name);
    const std::string input = dir.File("in.ply"), tlx = dir.File("in.tlx"), las = dir.File("out.las");
    WriteBytes(input, PlyBytes(CloudWithIntensities(test.Intensities), TPlyLayout{}));
    ASSERT_EQ(RunTool({"convert", input, "-o", tlx, "--quiet"}).ExitCode, 0);
    const TToolResult exported = RunTool({"export", tlx, "-o", las});
    ASSERT_EQ(exported.ExitCode, 0) << exported.Describe();
    if (test.Note.empty())
      EXPECT_FALSE(Contains(exported.Out, "do not fit")) << exported.Out;
    else
      EXPECT_TRUE(Contains(exported.Out, "do not fit LAS's 16-bit integers: " + test.Note)) << exported.Out;
    EXPECT_EQ(IntensitiesByX(ReadPoints(las)), test.Written);
  }
}

struct TLasBounds {
  double Min[3], Max[3];
};

TLasBounds HeaderBounds(const std::string &aPath) {
  const std::vector<uint8_t> bytes = tlxtest::ReadWholeFile(aPath);
  TLasBounds bounds{};
  EXPECT_GE(bytes.size(), 227u);
  if (bytes.size() < 227) return bounds;
  for (int axis = 0; axis < 3; ++axis) {
    std::memcpy(&bounds.Max[axis], bytes.data() + 179 + 16 * axis, 8);
    std::memcpy(&bounds.Min[axis], bytes.data() + 187 + 16 * axis, 8);
  }
  return bounds;
}

// Positions off any grid, far from the origin: the quantised values round
// beyond the stored extent on both sides.
TEST(ToolExportLas, HeaderBoundsHoldEveryWrittenPoint) {
  TCloud cloud;
  std::mt19937_64 random(17);
  std::uniform_real_distribution<double> spread(0.0, 1.0);
  for (int k = 0; k < 5000; ++k)
    cloud.Points.push_back({637123.456789 + 251.3 * spread(random), 4851234.987654 + 93.7 * spread(random),
                            312.123456 + 27.9 * spread(random), 0, 0, 0, 0});
  TTempDir dir;
  const std::string input = dir.File("in.xyz"), tlx = dir.File("in.tlx"), las = dir.File("out.las");
  WriteText(input, TextBytes(cloud, TTextLayout::Xyz));
  ASSERT_EQ(RunTool({"convert", input, "-o", tlx, "--quiet"}).ExitCode, 0);
  ASSERT_EQ(RunTool({"export", tlx, "-o", las}).ExitCode, 0);
  const TLasBounds bounds = HeaderBounds(las);
  const std::vector<TInputPoint> points = ReadPoints(las);
  ASSERT_EQ(points.size(), cloud.Points.size());
  double low[3] = {INFINITY, INFINITY, INFINITY}, high[3] = {-INFINITY, -INFINITY, -INFINITY};
  for (const TInputPoint &p : points) {
    const double position[3] = {p.X, p.Y, p.Z};
    for (int axis = 0; axis < 3; ++axis) {
      low[axis] = std::min(low[axis], position[axis]);
      high[axis] = std::max(high[axis], position[axis]);
    }
  }
  // Every point inside, and the bounds are the points' own: nothing to spare.
  for (int axis = 0; axis < 3; ++axis) {
    SCOPED_TRACE("axis " + std::to_string(axis));
    EXPECT_EQ(bounds.Min[axis], low[axis]);
    EXPECT_EQ(bounds.Max[axis], high[axis]);
  }
}

// A host may put points far outside the box it declared; the export to LAS
// still holds them, at a coarser scale that it names, never wrapped around.
TEST(ToolExportLas, PointsFarOutsideTheDeclaredBoxAreKept) {
  TTempDir dir;
  WriteText(dir.File("three.xyz"), "1 2 3\n4 5 6\n7 8 9\n");
  const std::string tlx = dir.File("three.tlx"), las = dir.File("three.las");
  ASSERT_EQ(RunTool({"convert", dir.File("three.xyz"), "-o", tlx, "--quiet"}).ExitCode, 0);
  {
    std::fstream file(tlx, std::ios::binary | std::ios::in | std::ios::out);
    const float farAway = -1e6f; // the first stored point's X, in the stored frame
    file.seekp(static_cast<std::streamoff>(tlx::kFirstDataSeekPos));
    file.write(reinterpret_cast<const char *>(&farAway), sizeof(farAway));
  }
  std::vector<double> expected;
  const tlx::TTlxFileReader reader = tlx::TTlxFileReader::Open(tlx);
  for (std::size_t k = 0; k < reader.Toc().size(); ++k)
    for (const auto &p : reader.ReadBlockInHostCoordinates(k)) expected.push_back(p.X);
  ASSERT_LT(expected.front(), -999000.0);
  ASSERT_EQ(expected.size(), 3u);
  const TToolResult exported = RunTool({"export", tlx, "-o", las});
  ASSERT_EQ(exported.ExitCode, 0) << exported.Describe();
  EXPECT_TRUE(Contains(exported.Out, "positions are written at a scale of 0.001 instead of")) << exported.Out;
  std::vector<double> written;
  for (const TInputPoint &p : ReadPoints(las)) written.push_back(p.X);
  std::sort(expected.begin(), expected.end());
  std::sort(written.begin(), written.end());
  ASSERT_EQ(written.size(), expected.size());
  for (std::size_t k = 0; k < written.size(); ++k) EXPECT_NEAR(written[k], expected[k], 0.0005) << k;
}

double LasScale(const std::string &aPath) {
  const std::vector<uint8_t> bytes = tlxtest::ReadWholeFile(aPath);
  double scale = 0;
  EXPECT_GE(bytes.size(), 227u);
  if (bytes.size() >= 227) std::memcpy(&scale, bytes.data() + 131, sizeof(scale));
  return scale;
}

// Overwrites the stored X of record aRecord of block 0 with aValue.
void StoreX(const std::string &aTlx, uint64_t aRecord, float aValue) {
  const uint32_t recordSize = tlx::TTlxFileReader::Open(aTlx).RecordSize();
  std::fstream file(aTlx, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(tlx::kFirstDataSeekPos + aRecord * recordSize));
  file.write(reinterpret_cast<const char *>(&aValue), sizeof(aValue));
}

// A stored point that is not finite, or that lies so far outside the declared
// box that single precision cannot place it within the box's size (a stored
// 3e38 in a box of a few units), is left out of every export by one rule, with
// a count and the first of each kind named; the others are written as they
// would be without it (the LAS scale is not coarsened for it).
TEST(ToolExport, PointsWithoutAPlaceAreLeftOutOfEveryFormatAlike) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // aName(r): how the export names record r of the file ("block 1, point 0").
  using TNamer = std::function<std::string(uint64_t)>;
  struct TCase {
    const char *Name;
    std::vector<std::pair<uint64_t, float>> Stored; // record of the file, its new X
    std::function<std::string(const TNamer &aName)> Said;
  };
  const std::string farOut = " from the declared box, too far for single precision to place it within the box's size";
  const std::vector<TCase> cases = {
      {"far out", {{1, 3e38f}}, [&](const TNamer &aName) { return "1 of 5 points is left out: " + aName(1) + " lies 3e+38" + farOut; }},
      {"not a number", {{0, nan}}, [&](const TNamer &aName) { return "1 of 5 points is left out: " + aName(0) + " is not finite"; }},
      {"infinite", {{2, -inf}}, [&](const TNamer &aName) { return "1 of 5 points is left out: " + aName(2) + " is not finite"; }},
      {"both, twice", {{0, nan}, {1, 1e30f}, {2, inf}, {3, -2e37f}}, [&](const TNamer &aName) {
         return "4 of 5 points are left out: " + aName(0) + " is not finite (and 1 more); " + aName(1) + " lies 1e+30" +
                farOut + " (and 1 more)";
       }},
  };
  TTempDir dir;
  WriteText(dir.File("five.xyz"), "1 2 3\n4 5 6\n7 8 9\n2 4 8\n3 3 3\n");
  const std::string clean = dir.File("clean.tlx");
  ASSERT_EQ(RunTool({"convert", dir.File("five.xyz"), "-o", clean, "--quiet"}).ExitCode, 0);
  const TNamer name = [&](uint64_t aRecord) {
    const tlx::TTlxFileReader reader = tlx::TTlxFileReader::Open(clean);
    std::size_t block = 0;
    for (; aRecord >= reader.Toc()[block].PointCount; ++block) aRecord -= reader.Toc()[block].PointCount;
    return "block " + std::to_string(block) + ", point " + std::to_string(aRecord);
  };
  for (const TCase &test : cases) {
    for (const TExportKind kind : {TExportKind::Xyz, TExportKind::Ply, TExportKind::Las}) {
      SCOPED_TRACE(std::string(test.Name) + " to ." + ExtensionOf(kind));
      const std::string tlx = dir.File("damaged.tlx"), output = dir.File(std::string("out.") + ExtensionOf(kind));
      const std::string reference = dir.File(std::string("clean.") + ExtensionOf(kind));
      std::filesystem::copy_file(clean, tlx, std::filesystem::copy_options::overwrite_existing);
      for (const auto &[record, value] : test.Stored) StoreX(tlx, record, value);
      ASSERT_EQ(RunTool({"export", clean, "-o", reference}).ExitCode, 0);
      const TToolResult exported = RunTool({"export", tlx, "-o", output});
      ASSERT_EQ(exported.ExitCode, 0) << exported.Describe();
      EXPECT_TRUE(Contains(exported.Err, "tlx export: warning: " + test.Said(name) + "\n")) << exported.Err;
      const std::size_t left = test.Stored.size();
      const std::string written = std::to_string(5 - left) + (5 - left == 1 ? " point" : " points");
      EXPECT_TRUE(Contains(exported.Out, "wrote " + written + " to " + output + " (" + std::to_string(left) + " left out)"))
          << exported.Out;
      EXPECT_FALSE(Contains(exported.Out, "positions are written at a scale")) << exported.Out;
      // The points written are the clean file's, those left out aside.
      const std::vector<TInputPoint> expected = ReadPoints(reference);
      const std::vector<TInputPoint> back = ReadPoints(output);
      EXPECT_EQ(back.size(), 5 - left);
      for (const TInputPoint &p : back) {
        const bool inClean = std::any_of(expected.begin(), expected.end(), [&](const TInputPoint &q) {
          return q.X == p.X && q.Y == p.Y && q.Z == p.Z;
        });
        EXPECT_TRUE(inClean) << p.X << " " << p.Y << " " << p.Z;
      }
      if (kind == TExportKind::Las) EXPECT_EQ(LasScale(output), LasScale(reference));
    }
  }
}

// A cloud without an extent to resolve (no points, or all at one place) is
// written to LAS at a scale of 0.001, not at the finest power of ten a double
// holds (1e-38).
TEST(ToolExportLas, ACloudWithoutExtentGetsAMillimetreScale) {
  TTempDir dir;
  const std::pair<const char *, std::string> cases[] = {
      {"no points", "ply\nformat ascii 1.0\nelement vertex 0\nproperty float x\nproperty float y\n"
                    "property float z\nend_header\n"},
      {"one point", "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
                    "property float z\nend_header\n5 6 7\n"},
  };
  for (const auto &[name, ply] : cases) {
    SCOPED_TRACE(name);
    const std::string input = dir.File("in.ply"), tlx = dir.File("in.tlx"), las = dir.File("out.las");
    WriteText(input, ply);
    ASSERT_EQ(RunTool({"convert", input, "-o", tlx, "--quiet"}).ExitCode, 0);
    const TToolResult exported = RunTool({"export", tlx, "-o", las});
    ASSERT_EQ(exported.ExitCode, 0) << exported.Describe();
    EXPECT_EQ(LasScale(las), 0.001);
    const std::vector<TInputPoint> back = ReadPoints(las);
    ASSERT_EQ(back.size(), name == std::string("no points") ? 0u : 1u);
    if (!back.empty()) EXPECT_EQ(back[0].X, 5.0);
  }
}

// Export and render show progress as convert does: plain lines every 10 % on
// a pipe, through both passes of an export; --quiet shows none.
TEST(ToolExport, ProgressLinesLikeConvertsUnlessQuiet) {
  TTempDir dir;
  const double centre[3] = {10, 20, 30};
  WriteText(dir.File("in.xyz"), TextBytes(MakeCloud(5000, 3, centre, 10, 1.0 / 64, {}), TTextLayout::Xyz));
  const std::string tlx = dir.File("in.tlx");
  ASSERT_EQ(RunTool({"convert", dir.File("in.xyz"), "-o", tlx, "--quiet"}).ExitCode, 0);
  struct TCase {
    std::vector<std::string> Arguments;
    std::vector<std::string> Lines; // on stderr, in this order; none with --quiet
  };
  const std::vector<TCase> cases = {
      {{"export", tlx, "-o", dir.File("out.xyz")},
       {"reading: 0% (0 points)\n", "reading: 100% (5000 points)\n", "writing: 0% (0 points)\n",
        "writing: 100% (5000 points)\n"}},
      {{"export", tlx, "-o", dir.File("out.las"), "--quiet"}, {}},
      {{"render", tlx, "-o", dir.File("out.png")}, {"drawing: 0% (0 points)\n", "drawing: 100% (5000 points)\n"}},
      {{"render", tlx, "-o", dir.File("out.png"), "--quiet"}, {}},
  };
  for (const TCase &test : cases) {
    SCOPED_TRACE(test.Arguments.back());
    const TToolResult result = RunTool(test.Arguments);
    ASSERT_EQ(result.ExitCode, 0) << result.Describe();
    std::size_t at = 0;
    for (const std::string &line : test.Lines) {
      const std::size_t found = result.Err.find(line, at);
      EXPECT_NE(found, std::string::npos) << line << " after " << at << " in\n"
                                          << result.Err;
      at = found == std::string::npos ? at : found;
    }
    if (test.Lines.empty()) EXPECT_EQ(result.Err, "");
  }
}

// Coordinates as large as a double holds make the widest text lines: each is
// written whole and read back exactly, in every format, never cut or overrun.
TEST(ToolExport, TheLargestCoordinatesAreWrittenWhole) {
  const double kLargest = std::numeric_limits<double>::max();
  const std::vector<double> values = {-kLargest, kLargest, 1e300, -123456789.125};
  TTempDir dir;
  for (const double value : values) {
    for (const TExportKind kind : {TExportKind::Xyz, TExportKind::Ply, TExportKind::Las}) {
      SCOPED_TRACE(std::to_string(value) + " to ." + ExtensionOf(kind));
      TCloud cloud;
      cloud.Attributes = {true, true};
      cloud.Points.push_back({value, value, value, -123.456789f, 255, 128, 1});
      const std::string input = dir.File("in.ply"), tlx = dir.File("in.tlx");
      const std::string output = dir.File(std::string("out.") + ExtensionOf(kind));
      WriteBytes(input, PlyBytes(cloud, TPlyLayout{}));
      ASSERT_EQ(RunTool({"convert", input, "-o", tlx, "--quiet"}).ExitCode, 0);
      const TToolResult exported = RunTool({"export", tlx, "-o", output});
      ASSERT_EQ(exported.ExitCode, 0) << exported.Describe();
      const std::vector<TInputPoint> back = ReadPoints(output);
      ASSERT_EQ(back.size(), 1u);
      EXPECT_EQ(back[0].X, value);
      EXPECT_EQ(back[0].Y, value);
      EXPECT_EQ(back[0].Z, value);
    }
  }
}

} // namespace
} // namespace tooltest
