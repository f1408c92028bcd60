// tlx export to LAS: intensities that do not fit 16-bit integers are scaled
// into them (and the export says so); the header's bounds hold every point as
// a reader decodes it.
#include "test_tool_support.h"

#include "TlxFileLayout.h"
#include "TlxFileReader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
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
    std::string Note;  // "" when none is due
  };
  std::vector<float> wide;  // 0 to 4095.75 in quarters: rounding costs little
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
    if (test.Note.empty()) EXPECT_FALSE(Contains(exported.Out, "do not fit")) << exported.Out;
    else EXPECT_TRUE(Contains(exported.Out, "do not fit LAS's 16-bit integers: " + test.Note)) << exported.Out;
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
    const float farAway = -1e6f;  // the first stored point's X, in the stored frame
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
