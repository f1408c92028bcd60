// Boxes with more than 1,250,000 points are divided into their octants until no
// block holds more; a box with a side below 0.1 is written as several blocks of
// the same box instead. These jobs pull a few million points each.
#include <gtest/gtest.h>

#include "TestHost.h"
#include "TlxFileReader.h"

namespace tlxtest {
namespace {

constexpr uint64_t kMostPerBlock = 1250000;

std::vector<size_t> Repeat(size_t aCount, size_t aValue) { return std::vector<size_t>(aCount, aValue); }

std::vector<size_t> Joined(std::initializer_list<std::vector<size_t>> aParts) {
  std::vector<size_t> all;
  for (const auto &part : aParts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

void Append(std::vector<TCloudPoint> &aPoints, const std::vector<TCloudPoint> &aMore) {
  aPoints.insert(aPoints.end(), aMore.begin(), aMore.end());
}

// The octant corners of a box, X varying fastest, then Z, then Y.
std::vector<TVertexPosD> OctantStarts(const TVertexPosD &aStart, double aHalf) {
  std::vector<TVertexPosD> starts;
  for (int y = 0; y < 2; ++y)
    for (int z = 0; z < 2; ++z)
      for (int x = 0; x < 2; ++x) starts.push_back({aStart.X + x * aHalf, aStart.Y + y * aHalf, aStart.Z + z * aHalf});
  return starts;
}

void ExpectBlock(const TTlxTocEntry &aEntry, const TVertexPosD &aStart, float aDimX, float aDimY, float aDimZ,
                 const std::string &aWhat) {
  EXPECT_EQ(Unpacked(aEntry.StartPos.X), aStart.X) << aWhat;
  EXPECT_EQ(Unpacked(aEntry.StartPos.Y), aStart.Y) << aWhat;
  EXPECT_EQ(Unpacked(aEntry.StartPos.Z), aStart.Z) << aWhat;
  EXPECT_EQ(Unpacked(aEntry.DimX), aDimX) << aWhat;
  EXPECT_EQ(Unpacked(aEntry.DimY), aDimY) << aWhat;
  EXPECT_EQ(Unpacked(aEntry.DimZ), aDimZ) << aWhat;
}

uint64_t CountIn(const std::vector<TTlxTocEntry> &aToc, size_t aFirst, size_t aEnd) {
  uint64_t count = 0;
  for (size_t k = aFirst; k < aEnd; ++k) count += aToc[k].PointCount;
  return count;
}

// Declared box 16 x 16 x 16, first-level boxes 8 x 8 x 8:
// - first-level box 1 holds exactly 1,250,000 points: one block;
// - box 2 holds 1,250,001 spread over it: divided once, eight blocks;
// - box 3 holds 1,250,001 inside its first octant only: divided twice, the seven
//   empty children write nothing, the eight grandchildren one block each;
// - boxes 4 to 8 are empty.
TEST(Division, DividesCrowdedBoxesDepthFirstInOctantOrder) {
  TTestHost host(0, TPullMode::Array);
  host.MinCorner = {0.0, 0.0, 0.0};
  host.MaxCorner = {16.0, 16.0, 16.0};
  Append(host.Points, UniformPoints(kMostPerBlock, {0.01, 0.01, 0.01}, {7.99, 7.99, 7.99}, 1));
  Append(host.Points, UniformPoints(kMostPerBlock + 1, {8.01, 0.01, 0.01}, {15.99, 7.99, 7.99}, 2));
  Append(host.Points, UniformPoints(kMostPerBlock + 1, {0.01, 0.01, 8.01}, {3.99, 3.99, 11.99}, 3));
  host.BatchSizes = std::vector<uint64_t>(5, 900000);
  ASSERT_TRUE(host.RunJob());

  const TCompletedSequence sequence = ParseCompletedSequence(host.Codes());
  ASSERT_EQ(sequence.Problem, "");
  EXPECT_EQ(sequence.BlocksPerNine,
            Joined({{1}, {0}, Repeat(8, 1), {0}, {0}, Repeat(8, 1), Repeat(7, 0), Repeat(5, 0)}));

  const TFileCheck check = CheckConvertedFile(host);
  EXPECT_EQ(check.Problems, std::vector<std::string>{});
  ASSERT_EQ(check.Toc.size(), 17u);
  EXPECT_EQ(Unpacked(check.Toc[0].PointCount), kMostPerBlock);
  ExpectBlock(check.Toc[0], {0, 0, 0}, 8, 8, 8, "first-level box 1");
  const auto children = OctantStarts({8, 0, 0}, 4);
  for (size_t k = 0; k < 8; ++k) {
    ExpectBlock(check.Toc[1 + k], children[k], 4, 4, 4, "child " + std::to_string(k + 1) + " of box 2");
    EXPECT_GT(Unpacked(check.Toc[1 + k].PointCount), 0u);
  }
  EXPECT_EQ(CountIn(check.Toc, 1, 9), kMostPerBlock + 1);
  const auto grandchildren = OctantStarts({0, 0, 8}, 2);
  for (size_t k = 0; k < 8; ++k)
    ExpectBlock(check.Toc[9 + k], grandchildren[k], 2, 2, 2, "grandchild " + std::to_string(k + 1) + " of box 3");
  EXPECT_EQ(CountIn(check.Toc, 9, 17), kMostPerBlock + 1);

  std::vector<float> progress;
  for (size_t k = 1; k <= check.Toc.size(); ++k)
    progress.push_back(static_cast<float>(static_cast<double>(CountIn(check.Toc, 0, k)) /
                                          static_cast<double>(host.Points.size())));
  EXPECT_EQ(host.ValuesOf(TLX_CODE_BLOCK_WRITTEN), progress);
}

// Z extent 0: every box is flat and never divided; 3,000,000 points of one
// first-level box become blocks of 1,250,000, 1,250,000 and 500,000 of one box.
TEST(Division, WritesAFlatCrowdedBoxAsSeveralBlocksOfOneBox) {
  TTestHost host(1, TPullMode::Array);
  host.MinCorner = {0.0, 0.0, 2.0};
  host.MaxCorner = {10.0, 10.0, 2.0};
  host.Points = UniformPoints(3000000, {0.01, 0.01, 2.0}, {4.99, 4.99, 2.0}, 4);
  host.BatchSizes = std::vector<uint64_t>(5, 700000); // chunks that do not line up with the blocks
  ASSERT_TRUE(host.RunJob());

  const TCompletedSequence sequence = ParseCompletedSequence(host.Codes());
  ASSERT_EQ(sequence.Problem, "");
  // On the Z plane the points lie in the upper half: first-level box 3.
  EXPECT_EQ(sequence.BlocksPerNine, (std::vector<size_t>{0, 0, 3, 0, 0, 0, 0, 0}));
  const TFileCheck check = CheckConvertedFile(host);
  EXPECT_EQ(check.Problems, std::vector<std::string>{});
  ASSERT_EQ(check.Toc.size(), 3u);
  const uint32_t counts[3] = {1250000, 1250000, 500000};
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(Unpacked(check.Toc[k].PointCount), counts[k]);
    ExpectBlock(check.Toc[k], {0, 0, 0}, 5, 5, 0, "block " + std::to_string(k));
  }
}

struct TSideCase {
  const char *Name;
  double DeclaredX; // the first-level boxes are half as wide
  TPullMode Mode;
  bool Divides;
};
void PrintTo(const TSideCase &aCase, std::ostream *aStream) { *aStream << aCase.Name; }

class DivisionMinimumSide : public ::testing::TestWithParam<TSideCase> {};

TEST_P(DivisionMinimumSide, DividesUnlessASideIsBelowOneTenth) {
  const TSideCase &param = GetParam();
  TTestHost host(2, param.Mode);
  host.MinCorner = {0.0, 0.0, 0.0};
  host.MaxCorner = {param.DeclaredX, 10.0, 10.0};
  const double side = param.DeclaredX / 2.0;
  ASSERT_EQ(side >= 0.1, param.Divides);
  host.Points = UniformPoints(kMostPerBlock + 1, {side * 0.001, 0.01, 0.01}, {side * 0.999, 4.99, 4.99}, 5);
  ASSERT_TRUE(host.RunJob());

  const TCompletedSequence sequence = ParseCompletedSequence(host.Codes());
  ASSERT_EQ(sequence.Problem, "");
  const TFileCheck check = CheckConvertedFile(host);
  EXPECT_EQ(check.Problems, std::vector<std::string>{});
  if (param.Divides) {
    EXPECT_EQ(sequence.BlocksPerNine, Joined({{0}, Repeat(8, 1), Repeat(7, 0)}));
    ASSERT_EQ(check.Toc.size(), 8u);
    const float half = static_cast<float>(side / 2.0);
    for (size_t k = 0; k < 8; ++k) {
      EXPECT_EQ(Unpacked(check.Toc[k].DimX), half);
      EXPECT_EQ(Unpacked(check.Toc[k].StartPos.X), (k % 2) * (side / 2.0));
    }
  } else {
    EXPECT_EQ(sequence.BlocksPerNine, Joined({{2}, Repeat(7, 0)}));
    ASSERT_EQ(check.Toc.size(), 2u);
    EXPECT_EQ(Unpacked(check.Toc[0].PointCount), kMostPerBlock);
    EXPECT_EQ(Unpacked(check.Toc[1].PointCount), 1u);
    for (const TTlxTocEntry &entry : check.Toc)
      ExpectBlock(entry, {0, 0, 0}, static_cast<float>(side), 5, 5, "block of the undivided box");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sides, DivisionMinimumSide,
    ::testing::Values(TSideCase{"ExactlyOneTenth", 0.2, TPullMode::SinglePoints, true},
                      TSideCase{"JustBelowOneTenth", 0.19998, TPullMode::Array, false}),
    [](const auto &aInfo) { return std::string(aInfo.param.Name); });

// The host's batches do not shape the file: however the points are cut into
// batches (one, one point at a time, sizes around what intake gathers before
// the workers take it), a fresh library writes the same bytes but the
// identifier. A first-level box of 1,300,000 points is divided, so its buffer
// file is read back in chunk groups.
TEST(Division, WritesTheSameFileWhateverTheHostsBatches) {
  struct TLayout {
    const char *Name;
    std::vector<uint64_t> Batches; // then the rest in one batch
  };
  constexpr uint64_t kPoints = 1400000;
  std::vector<uint64_t> onePointAtBothEnds(70000, 1);
  for (const uint64_t size : {65535, 1, 65537, 3, 0, 2, 1197922}) onePointAtBothEnds.push_back(size);
  onePointAtBothEnds.insert(onePointAtBothEnds.end(), 1000, 1); // the last points come one by one
  const TLayout layouts[] = {{"one batch", {}}, {"one point at a time first and last", onePointAtBothEnds}, {"odd sizes", std::vector<uint64_t>(20, 70001)}};
  TTempDir shared;
  std::vector<std::vector<uint8_t>> files;
  for (const TLayout &layout : layouts) {
    SCOPED_TRACE(layout.Name);
    const std::string file = shared.File("out.tlx");
    const int exitCode = RunInChildProcess([&] {
      TTestHost host(1, TPullMode::Array, FreshLibrary(shared.Path()));
      host.OutputFile = file;
      host.MinCorner = {0.0, 0.0, 0.0};
      host.MaxCorner = {16.0, 16.0, 16.0};
      host.Points = UniformPoints(1300000, {8.01, 0.01, 0.01}, {15.99, 7.99, 7.99}, 6);
      Append(host.Points, UniformPoints(100000, {0.01, 0.01, 0.01}, {15.99, 15.99, 15.99}, 7));
      host.BatchSizes = layout.Batches;
      return host.RunJob() && host.Codes().back() == TLX_CODE_FINISHED ? 0 : 1;
    });
    ASSERT_EQ(exitCode, 0);
    ASSERT_EQ(tlx::VerifyTlxFile(file), std::vector<std::string>{});
    files.push_back(ReadWholeFile(file));
    for (std::size_t k = 4; k < 20 && k < files.back().size(); ++k) files.back()[k] = 0; // the identifier
  }
  ASSERT_GT(files[0].size(), kPoints * 16u);
  for (std::size_t k = 1; k < files.size(); ++k) EXPECT_TRUE(files[k] == files[0]) << layouts[k].Name;
}

} // namespace
} // namespace tlxtest
