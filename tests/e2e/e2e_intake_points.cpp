// Which host points end up in the file, and where: null and non-finite points,
// the minimum corner, points outside the declared box or on a splitting plane,
// and batches the host refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>

#include "TestHost.h"
#include "TlxFileReader.h"

namespace tlxtest {
namespace {

using TJobKind = std::tuple<uint8_t, TPullMode>;

std::string JobKindName(const ::testing::TestParamInfo<TJobKind> &aInfo) {
  return "CloudType" + std::to_string(std::get<0>(aInfo.param)) + "_" + PullModeName(std::get<1>(aInfo.param));
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TCloudPoint At(double aX, double aY, double aZ) { return {aX, aY, aZ, 0.25f, 10.0f, 20.0f, 30.0f}; }

// The block whose TOC entry contains the stored point of host point aHostIndex.
const TTlxTocEntry *BlockOf(const TFileCheck &aCheck, size_t aHostIndex) {
  for (const TPlacement &placement : aCheck.Placements)
    if (placement.HostIndex == aHostIndex) return &aCheck.Toc[placement.Block];
  return nullptr;
}

// Declared box (-10, -6, -2) .. (30, 10, 14): extents 40, 16, 16, all exact, so
// the centre (10, 2, 6) in the host's frame is (20, 8, 8) in the file's frame.
class IntakeEdgePoints : public ::testing::TestWithParam<TJobKind> {
protected:
  enum TNamed : size_t { kNull,
                         kMinimumCorner,
                         kCentre,
                         kAboveMaxX,
                         kBelowMin,
                         kHugeFinite,
                         kNamedCount };

  void SetUp() override {
    const auto [cloudType, mode] = GetParam();
    FHost = std::make_unique<TTestHost>(cloudType, mode);
    FHost->MinCorner = {-10.0, -6.0, -2.0};
    FHost->MaxCorner = {30.0, 10.0, 14.0};
    std::vector<TCloudPoint> &points = FHost->Points;
    points.resize(kNamedCount);
    points[kNull] = At(0.0, 0.0, 0.0);
    points[kMinimumCorner] = At(-10.0, -6.0, -2.0);
    points[kCentre] = At(10.0, 2.0, 6.0);
    points[kAboveMaxX] = At(35.0, 0.0, 1.0);
    points[kBelowMin] = At(-13.0, -9.0, -5.0);
    points[kHugeFinite] = At(3.0e38, 1.0, 1.0); // outside the box, still a float32
    for (const TCloudPoint &dropped : {At(kNaN, 1, 1), At(1, kInf, 1), At(1, 1, -kInf), At(1e300, 1, 1),
                                       At(1, -1e300, 1), At(1, 1, 4e38)})
      points.push_back(dropped);
    const auto inside = UniformPoints(40, FHost->MinCorner, FHost->MaxCorner, 99);
    points.insert(points.end(), inside.begin(), inside.end());
    FHost->BatchSizes = {7, 20};
    ASSERT_TRUE(FHost->RunJob());
    FCheck = CheckConvertedFile(*FHost);
  }

  std::unique_ptr<TTestHost> FHost;
  TFileCheck FCheck;
};

TEST_P(IntakeEdgePoints, KeepsExactlyThePointsThatCanBeStored) {
  EXPECT_EQ(FCheck.Problems, std::vector<std::string>{});
  // Six dropped beside the null point: NaN, two infinities, three beyond float32.
  EXPECT_EQ(Unpacked(FCheck.Header.TotalPointsCount), FHost->Points.size() - 7);
  // Dropped points were still accounted for in the progress of intake.
  ASSERT_FALSE(FHost->ValuesOf(TLX_CODE_INTAKE_PROGRESS).empty());
  EXPECT_EQ(FHost->ValuesOf(TLX_CODE_INTAKE_PROGRESS).back(), 1.0f);
}

TEST_P(IntakeEdgePoints, KeepsTheMinimumCornerAsTheOrigin) {
  const TTlxTocEntry *block = BlockOf(FCheck, kMinimumCorner);
  ASSERT_NE(block, nullptr) << "the host point at the declared minimum corner was lost";
  EXPECT_EQ(Unpacked(block->StartPos.X), 0.0);
  EXPECT_EQ(Unpacked(block->StartPos.Y), 0.0);
  EXPECT_EQ(Unpacked(block->StartPos.Z), 0.0);
  for (const TPlacement &placement : FCheck.Placements) {
    if (placement.HostIndex == kMinimumCorner) {
      EXPECT_TRUE(placement.Stored.X == 0.0f && placement.Stored.Y == 0.0f && placement.Stored.Z == 0.0f);
    }
  }
}

TEST_P(IntakeEdgePoints, PutsAPointOnTheCentrePlanesIntoTheUpperOctant) {
  const TTlxTocEntry *block = BlockOf(FCheck, kCentre);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(Unpacked(block->StartPos.X), 20.0);
  EXPECT_EQ(Unpacked(block->StartPos.Y), 8.0);
  EXPECT_EQ(Unpacked(block->StartPos.Z), 8.0);
}

TEST_P(IntakeEdgePoints, KeepsPointsOutsideTheBoxInTheOctantOnTheirSide) {
  struct TSide {
    size_t HostIndex;
    TVertexPosD ExpectedStart;
  };
  // Octant boxes start at 0 or at the centre (20, 8, 8) on each axis.
  for (const TSide &side : {TSide{kAboveMaxX, {20.0, 0.0, 0.0}}, TSide{kBelowMin, {0.0, 0.0, 0.0}},
                            TSide{kHugeFinite, {20.0, 0.0, 0.0}}}) {
    const TTlxTocEntry *block = BlockOf(FCheck, side.HostIndex);
    ASSERT_NE(block, nullptr) << "host point " << side.HostIndex << " was dropped";
    EXPECT_EQ(Unpacked(block->StartPos.X), side.ExpectedStart.X) << "host point " << side.HostIndex;
    EXPECT_EQ(Unpacked(block->StartPos.Y), side.ExpectedStart.Y) << "host point " << side.HostIndex;
    EXPECT_EQ(Unpacked(block->StartPos.Z), side.ExpectedStart.Z) << "host point " << side.HostIndex;
  }
}

INSTANTIATE_TEST_SUITE_P(AllCloudTypes, IntakeEdgePoints,
                         ::testing::Combine(::testing::Values<uint8_t>(0, 1, 2, 3),
                                            ::testing::Values(TPullMode::Array, TPullMode::SinglePoints)),
                         JobKindName);

// A box whose centre has no exact float32: points sort against the float32
// planes, so a point may sit below the start of its box by less than one
// float32 step of the plane, and never further.
TEST(IntakeSplittingPlanes, SortPointsNearACentrePlaneByItsFloat32Value) {
  TTestHost host(0, TPullMode::Array);
  host.MinCorner = {0.1, 0.2, 0.3};
  host.MaxCorner = {1000.7, 1000.9, 1001.1};
  const double centreX = (host.MaxCorner.X - host.MinCorner.X) / 2.0; // in the file's frame
  const float planeX = static_cast<float>(centreX);
  ASSERT_LT(static_cast<double>(planeX), centreX) << "the fixture needs a plane below the double centre";
  const double step = std::nextafter(planeX, 2000.0f) - planeX;
  for (double offset : {-2 * step, -step, -step / 4, -1e-9, 0.0, 1e-9, step / 4, step, 2 * step})
    host.Points.push_back(At(host.MinCorner.X + centreX + offset, 300.0, 300.0));
  ASSERT_TRUE(host.RunJob());

  const TFileCheck check = CheckConvertedFile(host);
  EXPECT_EQ(check.Problems, std::vector<std::string>{});
  ASSERT_EQ(check.Placements.size(), host.Points.size());
  bool belowItsBoxStart = false;
  for (const TPlacement &placement : check.Placements) {
    const TTlxTocEntry &block = check.Toc[placement.Block];
    const bool upper = placement.Stored.X >= planeX;
    EXPECT_EQ(Unpacked(block.StartPos.X), upper ? centreX : 0.0) << Describe(placement.Stored);
    belowItsBoxStart = belowItsBoxStart || placement.Stored.X < block.StartPos.X;
  }
  EXPECT_TRUE(belowItsBoxStart) << "no point exercised the float32 plane";
}

// ---------------------------------------------------------- refused batches

TEST(IntakeRefusedBatch, ArrayModeLosesOnlyTheRefusedBatch) {
  TTestHost host(1, TPullMode::Array);
  host.MinCorner = {-5.0, -5.0, -5.0};
  host.MaxCorner = {5.0, 5.0, 5.0};
  host.Points = UniformPoints(1000, host.MinCorner, host.MaxCorner, 5);
  host.BatchSizes = {400, 400, 200};
  host.SetAnswers(TLX_CODE_INTAKE_PROGRESS, {1, 0, 1});
  ASSERT_TRUE(host.RunJob());

  EXPECT_EQ(host.ValuesOf(TLX_CODE_INTAKE_PROGRESS), (std::vector<float>{0.4f, 0.8f, 1.0f}));
  EXPECT_EQ(ParseCompletedSequence(host.Codes()).Batches, 3u);
  const TFileCheck check = CheckConvertedFile(host);
  EXPECT_EQ(check.Problems, std::vector<std::string>{});
  EXPECT_EQ(Unpacked(check.Header.TotalPointsCount), 600u);
  for (const TPlacement &placement : check.Placements)
    EXPECT_TRUE(placement.HostIndex < 400 || placement.HostIndex >= 800) << placement.HostIndex;
}

// Single-point batches hold 1,250,000 indexes. A refused batch gives up exactly
// those indexes; the next batch requests the ones after them.
TEST(IntakeRefusedBatch, SinglePointModeSkipsExactlyTheRefusedIndexes) {
  constexpr uint64_t kBatch = 1250000;
  TTestHost host(2, TPullMode::SinglePoints);
  host.MinCorner = {0.0, 0.0, 0.0};
  host.MaxCorner = {8.0, 8.0, 8.0};
  host.Points = UniformPoints(kBatch + 3, {0.5, 0.5, 0.5}, {7.5, 7.5, 7.5}, 11);
  host.SetAnswers(TLX_CODE_INTAKE_PROGRESS, {0});
  ASSERT_TRUE(host.RunJob());

  EXPECT_EQ(host.RequestedIndexes(), (std::vector<uint64_t>{kBatch, kBatch + 1, kBatch + 2}));
  const float first = static_cast<float>(static_cast<double>(kBatch) / static_cast<double>(kBatch + 3));
  EXPECT_EQ(host.ValuesOf(TLX_CODE_INTAKE_PROGRESS), (std::vector<float>{first, 1.0f}));
  const TFileCheck check = CheckConvertedFile(host);
  EXPECT_EQ(check.Problems, std::vector<std::string>{});
  EXPECT_EQ(Unpacked(check.Header.TotalPointsCount), 3u);
}

// An announced total beyond float32's exact integers: each progress value is the
// double quotient narrowed once, not a quotient of narrowed counts. Every batch
// is refused, so no point is ever requested and the file has no block.
TEST(IntakeRefusedBatch, ProgressIsTheNarrowedDoubleQuotient) {
  constexpr uint64_t kAnnounced = (1u << 24) + 1; // 16,777,217
  constexpr uint64_t kBatch = 1250000;
  TTestHost host(0, TPullMode::SinglePoints);
  host.AnnouncedTotal = kAnnounced;
  host.MaxCorner = {1.0, 1.0, 1.0};
  host.SetAnswers(TLX_CODE_INTAKE_PROGRESS, std::vector<uint8_t>(20, 0));
  ASSERT_TRUE(host.RunJob());

  std::vector<float> expected;
  bool differsFromSinglePrecision = false;
  for (uint64_t processed = kBatch;; processed += kBatch) {
    processed = std::min(processed, kAnnounced);
    expected.push_back(static_cast<float>(static_cast<double>(processed) / static_cast<double>(kAnnounced)));
    differsFromSinglePrecision = differsFromSinglePrecision ||
                                 expected.back() != static_cast<float>(processed) / static_cast<float>(kAnnounced);
    if (processed == kAnnounced) break;
  }
  ASSERT_TRUE(differsFromSinglePrecision) << "the fixture does not tell the two computations apart";
  EXPECT_EQ(host.ValuesOf(TLX_CODE_INTAKE_PROGRESS), expected);
  EXPECT_TRUE(host.RequestedIndexes().empty());
  const TFileCheck check = CheckConvertedFile(host);
  EXPECT_EQ(check.Problems, std::vector<std::string>{});
  EXPECT_EQ(check.FileSize, 4451u);
}

// An array host may deliver more than it announced: intake stops once the
// announced count is reached, progress passes 1.0, and the header counts the
// points received rather than the points announced.
TEST(IntakeCounts, ArrayHostDeliveringMoreThanAnnouncedIsServedInFull) {
  TTestHost host(3, TPullMode::Array);
  host.MinCorner = {0.0, 0.0, 0.0};
  host.MaxCorner = {6.0, 6.0, 6.0};
  host.Points = UniformPoints(1000, {0.1, 0.1, 0.1}, {5.9, 5.9, 5.9}, 12);
  host.AnnouncedTotal = 600;
  host.BatchSizes = {400, 400, 200};
  ASSERT_TRUE(host.RunJob());

  EXPECT_EQ(host.ArrayRequestCount(), 2u);
  EXPECT_EQ(host.ValuesOf(TLX_CODE_INTAKE_PROGRESS),
            (std::vector<float>{static_cast<float>(400.0 / 600.0), static_cast<float>(800.0 / 600.0)}));
  const TFileCheck check = CheckConvertedFile(host);
  EXPECT_EQ(check.Problems, std::vector<std::string>{});
  EXPECT_EQ(Unpacked(check.Header.TotalPointsCount), 800u);
  ASSERT_FALSE(host.ValuesOf(TLX_CODE_BLOCK_WRITTEN).empty());
  EXPECT_EQ(host.ValuesOf(TLX_CODE_BLOCK_WRITTEN).back(), 1.0f);
}

} // namespace
} // namespace tlxtest
