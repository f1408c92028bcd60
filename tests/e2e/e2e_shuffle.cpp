// The points of every block are shuffled with one library-wide random sequence
// that starts at state 0 when the library is loaded. Order-sensitive checks run
// their jobs in a forked child with an instance of the library of its own, so
// that they hold whether the test binary runs one test or all of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "TestHost.h"
#include "TlxFileReader.h"

namespace tlxtest {
namespace {

// The library's generator, as a host that must predict the files would write it.
class TReferenceShuffle {
public:
  uint32_t Next(uint32_t aRange) {
    FState = FState * 134775813u + 1u;
    return static_cast<uint32_t>((static_cast<uint64_t>(FState) * aRange) >> 32);
  }
  // The order in which a block of aCount gathered points is stored.
  std::vector<size_t> Permutation(size_t aCount) {
    std::vector<size_t> order(aCount);
    std::iota(order.begin(), order.end(), 0);
    for (size_t i = 0; i < aCount; ++i) std::swap(order[i], order[i + Next(static_cast<uint32_t>(aCount - i))]);
    return order;
  }

private:
  uint32_t FState = 0;
};

// Five points in first-level box 1 and five in box 2 of a 10 x 10 x 10 box,
// handed over interleaved; each box gathers its own in host order.
std::vector<TCloudPoint> TwoBoxesOfFive() {
  std::vector<TCloudPoint> points;
  for (int k = 0; k < 5; ++k) {
    points.push_back({1.0 + 0.5 * k, 1.0, 1.0, 0, 0, 0, 0});
    points.push_back({6.0 + 0.5 * k, 1.0, 1.0, 0, 0, 0, 0});
  }
  return points;
}

// The points of one box, in the order gathered, as stored before shuffling.
std::vector<TStoredPoint> Gathered(int aBox) {
  std::vector<TStoredPoint> stored;
  const std::vector<TCloudPoint> points = TwoBoxesOfFive();
  for (size_t k = aBox; k < points.size(); k += 2) stored.push_back(ExpectedStoredPoint(0, points[k], {0, 0, 0}));
  return stored;
}

std::vector<TStoredPoint> InOrder(const std::vector<TStoredPoint> &aPoints, const std::vector<size_t> &aOrder) {
  std::vector<TStoredPoint> ordered;
  for (size_t index : aOrder) ordered.push_back(aPoints[index]);
  return ordered;
}

void ExpectSamePoints(const std::vector<TStoredPoint> &aActual, const std::vector<TStoredPoint> &aExpected,
                      const std::string &aWhat) {
  ASSERT_EQ(aActual.size(), aExpected.size()) << aWhat;
  for (size_t k = 0; k < aActual.size(); ++k)
    EXPECT_TRUE(SameBits(aActual[k], aExpected[k]))
        << aWhat << " position " << k << ": " << Describe(aActual[k]) << " instead of " << Describe(aExpected[k]);
}

// Converts the ten points with aLibrary into aFile; the exit code of a child.
int ConvertTwoBoxesOfFive(const TTlxLibrary &aLibrary, const std::string &aFile) {
  TTestHost host(0, TPullMode::Array, aLibrary);
  host.OutputFile = aFile;
  host.MinCorner = {0.0, 0.0, 0.0};
  host.MaxCorner = {10.0, 10.0, 10.0};
  host.Points = TwoBoxesOfFive();
  return host.RunJob() && host.Codes().back() == TLX_CODE_FINISHED ? 0 : 1;
}

TEST(Shuffle, ReferenceGeneratorGivesTheDocumentedOrders) {
  TReferenceShuffle shuffle;
  EXPECT_EQ(shuffle.Permutation(5), (std::vector<size_t>{0, 1, 4, 3, 2}));
  EXPECT_EQ(shuffle.Permutation(5), (std::vector<size_t>{3, 2, 1, 0, 4}));
}

TEST(Shuffle, FirstBlocksOfAFreshLibraryAndTheNextJobContinuingTheSequence) {
  TTempDir shared;
  const std::string first = shared.File("first.tlx");
  const std::string second = shared.File("second.tlx");
  const int exitCode = RunInChildProcess([&] {
    const TTlxLibrary &library = FreshLibrary(shared.Path());
    if (ConvertTwoBoxesOfFive(library, first) != 0) return 1;
    return ConvertTwoBoxesOfFive(library, second); // same loaded instance
  });
  ASSERT_EQ(exitCode, 0);

  ASSERT_EQ(tlx::VerifyTlxFile(first), std::vector<std::string>{});
  ExpectSamePoints(ReadStoredBlock(first, 0), InOrder(Gathered(0), {0, 1, 4, 3, 2}), "first block");
  ExpectSamePoints(ReadStoredBlock(first, 1), InOrder(Gathered(1), {3, 2, 1, 0, 4}), "second block");

  // The second job draws on after the ten draws of the first.
  TReferenceShuffle shuffle;
  shuffle.Permutation(5);
  shuffle.Permutation(5);
  const std::vector<size_t> third = shuffle.Permutation(5);
  const std::vector<size_t> fourth = shuffle.Permutation(5);
  ASSERT_NE(third, (std::vector<size_t>{0, 1, 4, 3, 2}));
  ASSERT_EQ(tlx::VerifyTlxFile(second), std::vector<std::string>{});
  ExpectSamePoints(ReadStoredBlock(second, 0), InOrder(Gathered(0), third), "first block of the second job");
  ExpectSamePoints(ReadStoredBlock(second, 1), InOrder(Gathered(1), fourth), "second block of the second job");
}

TEST(Shuffle, SameJobInTwoFreshProcessesGivesTheSameFileButItsIdentifier) {
  TTempDir shared;
  const std::string files[2] = {shared.File("a.tlx"), shared.File("b.tlx")};
  for (const std::string &file : files) {
    const int exitCode = RunInChildProcess([&] {
      TTestHost host(3, TPullMode::Array, FreshLibrary(shared.Path()));
      host.OutputFile = file;
      host.MinCorner = {-1.0, -2.0, -3.0};
      host.MaxCorner = {1.0, 2.0, 3.0};
      host.Points = UniformPoints(2000, host.MinCorner, host.MaxCorner, 17);
      host.BatchSizes = {700, 700};
      return host.RunJob() && host.Codes().back() == TLX_CODE_FINISHED ? 0 : 1;
    });
    ASSERT_EQ(exitCode, 0) << file;
  }
  const std::vector<uint8_t> a = ReadWholeFile(files[0]);
  const std::vector<uint8_t> b = ReadWholeFile(files[1]);
  ASSERT_EQ(a.size(), b.size());
  ASSERT_GT(a.size(), 4451u);
  std::vector<size_t> differing;
  for (size_t k = 0; k < a.size(); ++k)
    if (a[k] != b[k]) differing.push_back(k);
  ASSERT_FALSE(differing.empty()) << "two jobs got the same file identifier";
  EXPECT_GE(differing.front(), 4u);
  EXPECT_LE(differing.back(), 19u);
}

} // namespace
} // namespace tlxtest
