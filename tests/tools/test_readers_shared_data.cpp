// The real clouds beside the project: counts, attribute flags, bounds, intensity
// ranges and colour maxima as their README measured them.
#include "test_readers_support.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

namespace readertest {
namespace {

using tlxtool::OpenPointReader;

// Brings a 16-bit colour maximum to the 0..255 scale of the delivered points: 51456 becomes about
// 200.2. Rows whose maxima are written without it, such as 249, expect the stored values unscaled.
constexpr float kS16 = 255.0f / 65535.0f;

struct TRange {
  double Min, Max;
};

struct TSharedFile {
  const char *Name;
  // Points that Read hands out. Together with Skipped it must give the declared count: 209280 +
  // 97920 = 307200 for the table scene.
  uint64_t Delivered;
  uint64_t Skipped;
  bool Intensity;
  bool Color;
  std::array<double, 3> Min, Max;
  double Tolerance; // half a unit of the README's coarsest printed digit
  // Empty means the range is not checked; the Intensity flag is compared in any case.
  std::optional<TRange> IntensityRange;
  // Also empty for some clouds that do have colour, such as simple.laz, where only the Color flag
  // is compared.
  std::optional<std::array<float, 3>> ColorMax;
};

// Several files share their figures, for instance simple.laz and simple.copc.laz with
// autzen_1.2-with-color.las, so the compressed forms must give the same count and bounds as the
// plain one.
const std::vector<TSharedFile> kFiles = {
    {"autzen_1.2-with-color.las", 1065, 0, true, true, {635619.85, 848899.7, 406.59}, {638982.55, 853535.43, 586.38}, 0.006, TRange{0, 254}, std::array<float, 3>{249, 239, 249}},
    {"autzen_trim.las", 110000, 0, true, true, {636001.76, 848935.2, 406.26}, {637179.22, 849497.9, 520.51}, 0.006, TRange{0, 254}, std::array<float, 3>{236, 228, 219}},
    {"sample_c.las", 14408, 0, true, true, {674521.92, 1206740.08, 627.53}, {674605.32, 1206814.96, 656.23}, 0.006, TRange{103, 2687}, std::array<float, 3>{51456 * kS16, 54272 * kS16, 54016 * kS16}},
    {"spurious.las", 1065, 0, true, true, {-124.069, 44.05, 123.93}, {-123.062, 44.062, 178.73}, 0.0006, TRange{0, 254}, std::array<float, 3>{249, 239, 249}},
    {"test1_4.las", 1000, 0, true, false, {1694038.446, 1816492.706, 5592.75}, {1694539.677, 1816497.976, 5599.07}, 0.0006, TRange{2, 68}, std::nullopt},
    {"vegetation_1_3.las", 10683, 0, true, false, {-98451.205, -55975.417, -81460.091}, {-98447.447, -55969.405, -81455.203}, 0.0006, TRange{0, 37522}, std::nullopt},
    {"table_scene_mug_stereo_textured.pcd", 209280, 97920, false, true, {-0.45643, -0.51074, 0.69001}, {0.71518, 0.17923, 2.593}, 0.0006, std::nullopt, std::nullopt},
    {"cturtle.pcd", 167198, 0, true, false, {-1.42, -1.05, 1.396}, {1.42, 1.065, 2}, 0.006, TRange{0.0275, 0.996}, std::nullopt},
    {"bun0.pcd", 397, 0, false, false, {-0.093938, 0.03742, -0.055026}, {0.059562, 0.1845, 0.057803}, 0.000001, std::nullopt, std::nullopt},
    {"samp11-utm.pcd", 38010, 0, false, false, {512700.875, 5403547.5, 295.25}, {512834.75, 5403850, 404.08}, 0.006, std::nullopt, std::nullopt},
    {"room_scan1.pcd", 112586, 0, false, false, {-13.8, -6.493, -1.352}, {15.447, 7.98, 1.709}, 0.0006, std::nullopt, std::nullopt},
    {"ankylosaurus_mesh.ply", 34820, 0, false, true, {-0.430782, 0.948018, 2.607}, {0.579267, 1.291, 3.211}, 0.0006, std::nullopt, std::array<float, 3>{120, 141, 168}},
    {"lone-star.laz", 518862, 0, true, false, {515368.602, 4918340.364, 2322.896}, {515401.043, 4918381.124, 2338.575}, 0.0006, TRange{17, 2744}, std::nullopt},
    {"simple.laz", 1065, 0, true, true, {635619.85, 848899.7, 406.59}, {638982.55, 853535.43, 586.38}, 0.006, TRange{0, 254}, std::nullopt},
    {"1_4_w_evlr.laz", 1000, 0, true, false, {1694038.446, 1816492.706, 5592.75}, {1694539.677, 1816497.976, 5599.07}, 0.0006, TRange{2, 68}, std::nullopt},
    {"simple.copc.laz", 1065, 0, true, true, {635619.85, 848899.7, 406.59}, {638982.55, 853535.43, 586.38}, 0.006, TRange{0, 254}, std::nullopt},
};

struct TSummary {
  uint64_t Count = 0;
  std::array<double, 3> Min{}, Max{};
  // Starts inverted, so the first point replaces both ends.
  TRange Intensity{std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest()};
  std::array<float, 3> ColorMax{};
};

// Reads from the reader's current position to its end, so a second call needs a Rewind in between.
// Without any points the count is 0 and the bounds stay inverted.
TSummary Summarise(TPointReader &aReader) {
  TSummary summary;
  summary.Min.fill(std::numeric_limits<double>::max());
  // lowest(), not min(): for a double, min() is the smallest positive normal number, which would
  // hide maxima below zero such as -98447.447.
  summary.Max.fill(std::numeric_limits<double>::lowest());
  std::vector<TInputPoint> batch(10000);
  // A batch may come back partly filled, so only the first got entries are valid; the rest may be
  // left over from the batch before. A result of 0 ends the loop.
  for (std::size_t got; (got = aReader.Read(batch.data(), batch.size())) > 0;) {
    for (std::size_t i = 0; i < got; ++i) {
      const TInputPoint &point = batch[i];
      const double position[3] = {point.X, point.Y, point.Z};
      for (int axis = 0; axis < 3; ++axis) {
        summary.Min[axis] = std::min(summary.Min[axis], position[axis]);
        summary.Max[axis] = std::max(summary.Max[axis], position[axis]);
      }
      // The explicit double converts point.I; with deduced types both arguments would have to be
      // of the same type.
      summary.Intensity.Min = std::min<double>(summary.Intensity.Min, point.I);
      summary.Intensity.Max = std::max<double>(summary.Intensity.Max, point.I);
      summary.ColorMax = {std::max(summary.ColorMax[0], point.R), std::max(summary.ColorMax[1], point.G),
                          std::max(summary.ColorMax[2], point.B)};
    }
    summary.Count += got;
  }
  return summary;
}

// Returns an empty string when there is no data directory, rather than a path that starts at the
// root.
std::string SharedFile(const char *aName) {
  const std::string dir = tlxtest::SharedDataDir();
  return dir.empty() ? "" : dir + "/" + aName;
}

// Without the data directory the whole test is skipped, but once it exists each listed file must
// be there. A missing one fails and the loop goes on, so one run reports them all.
TEST(SharedData, EveryCloudMatchesItsMeasuredFigures) {
  if (tlxtest::SharedDataDir().empty())
    GTEST_SKIP() << "../shared/data is absent";
  for (const TSharedFile &file : kFiles) {
    SCOPED_TRACE(file.Name);
    const std::string path = SharedFile(file.Name);
    if (!tlxtest::PathExists(path)) {
      ADD_FAILURE() << "missing " << path;
      continue;
    }
    auto reader = OpenPointReader(path);
    const auto &info = reader->Info();
    EXPECT_EQ(info.HasIntensity, file.Intensity);
    EXPECT_EQ(info.HasColor, file.Color);
    EXPECT_EQ(info.DeclaredCount, file.Delivered + file.Skipped);
    const TSummary summary = Summarise(*reader);
    EXPECT_EQ(summary.Count, file.Delivered);
    // Asked only after Summarise has read to the end, because points are skipped while reading.
    EXPECT_EQ(reader->SkippedCount(), file.Skipped);
    for (int axis = 0; axis < 3; ++axis) {
      EXPECT_NEAR(summary.Min[axis], file.Min[axis], file.Tolerance) << "axis " << axis;
      EXPECT_NEAR(summary.Max[axis], file.Max[axis], file.Tolerance) << "axis " << axis;
    }
    if (file.IntensityRange) {
      // Intensity has its own fixed tolerance, half a unit of the third decimal, since
      // file.Tolerance belongs to the coordinates.
      EXPECT_NEAR(summary.Intensity.Min, file.IntensityRange->Min, 0.0005);
      EXPECT_NEAR(summary.Intensity.Max, file.IntensityRange->Max, 0.0005);
    }
    if (file.ColorMax)
      for (int channel = 0; channel < 3; ++channel)
        EXPECT_FLOAT_EQ(summary.ColorMax[channel], (*file.ColorMax)[channel]) << "channel " << channel;
  }
}

// Reads a single point, so it shows that record 0 itself comes through, neither dropped nor
// clamped. The table checks the same X as the minimum of the file, with a wider tolerance.
TEST(SharedData, SpuriousPointOutsideTheHeaderBoundsIsDelivered) {
  const std::string path = SharedFile("spurious.las");
  // Unlike the test over all clouds, this one also skips when only its own file is missing.
  if (path.empty() || !tlxtest::PathExists(path))
    GTEST_SKIP() << "../shared/data is absent";
  auto reader = OpenPointReader(path);
  TInputPoint first{};
  ASSERT_EQ(reader->Read(&first, 1), 1u);
  // The header's minimum X is -123.075; record 0 lies about a degree west of it.
  EXPECT_NEAR(first.X, -124.0687, 0.0001);
}

} // namespace
} // namespace readertest
