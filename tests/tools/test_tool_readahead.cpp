// The read-ahead stage of tlx convert: the batches it hands out are those the
// host would read itself (finite points only, never more than announced, full
// batches until the source ends), the drops it counts are those of the batches
// handed out, a reading error ends the stream with its text, and stopping it
// at any moment ends its thread.
#include "ReadAhead.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

namespace tooltest {
namespace {

using tlxtool::TReadAhead;
using tlxtool::TSourcePoint;
using tlxtool::TWorkerPool;

// Points numbered by X; every 13th has a NaN coordinate. Hands them out in
// uneven pieces, and throws once aFailAt points have been read, if set.
class TNumberedSource final : public tlxtool::TPointSource {
public:
  TNumberedSource(std::size_t aCount, std::optional<std::size_t> aFailAt) : FCount(aCount), FFailAt(aFailAt) {}
  std::string Describe() const override { return "numbered"; }
  bool HasIntensity() const override { return false; }
  bool HasColor() const override { return false; }
  void Rewind() override { FNext = 0; }
  tlxtool::TSourcePosition Position() const override { return {FNext, FCount, false}; }
  std::size_t Read(TSourcePoint *aOut, std::size_t aMax) override {
    if (FFailAt && FNext >= *FFailAt) throw std::runtime_error("numbered: read error at " + std::to_string(FNext));
    const std::size_t untilFailure = FFailAt ? *FFailAt - FNext : FCount;
    const std::size_t count = std::min({aMax, FCount - FNext, std::size_t{777}, untilFailure});
    for (std::size_t k = 0; k < count; ++k, ++FNext) {
      const double x = static_cast<double>(FNext);
      aOut[k] = {x, IsHole(FNext) ? std::numeric_limits<double>::quiet_NaN() : 1.0, 2.0, 0, 0, 0, 0};
    }
    return count;
  }
  static bool IsHole(std::size_t aIndex) { return aIndex % 13 == 12; }

private:
  std::size_t FCount;
  std::optional<std::size_t> FFailAt;
  std::size_t FNext = 0;
};

// A record of one double: the point's number.
void EncodeNumbers(const TSourcePoint *aPoints, std::size_t aCount, unsigned char *aOut) {
  for (std::size_t k = 0; k < aCount; ++k) std::memcpy(aOut + k * sizeof(double), &aPoints[k].X, sizeof(double));
}

// Stands in for the library's rules: numbers divisible by 5 count as dropped
// at the origin, the others divisible by 7 as overflowing.
void CountDrops(const TSourcePoint *aPoints, std::size_t aCount, TReadAhead::TDrops &aDrops) {
  for (std::size_t k = 0; k < aCount; ++k) {
    const auto number = static_cast<uint64_t>(aPoints[k].X);
    aDrops.AtOrigin += number % 5 == 0 ? 1 : 0;
    aDrops.Overflow += number % 5 != 0 && number % 7 == 0 ? 1 : 0;
  }
}

// The numbers of the finite points of the source, in order, the first aLimit.
std::vector<double> FiniteNumbers(std::size_t aCount, uint64_t aLimit) {
  std::vector<double> numbers;
  for (std::size_t k = 0; k < aCount && numbers.size() < aLimit; ++k)
    if (!TNumberedSource::IsHole(k)) numbers.push_back(static_cast<double>(k));
  return numbers;
}

struct TDrained {
  std::vector<std::size_t> BatchSizes;
  std::vector<double> Numbers;
  std::string Error;
};

TDrained Drain(TReadAhead &aReadAhead) {
  TDrained drained;
  for (TReadAhead::TBatch batch; (batch = aReadAhead.Next()).Count > 0;) {
    drained.BatchSizes.push_back(batch.Count);
    for (std::size_t k = 0; k < batch.Count; ++k) {
      double number = 0;
      std::memcpy(&number, batch.Records + k * sizeof(double), sizeof(double));
      drained.Numbers.push_back(number);
    }
  }
  EXPECT_EQ(aReadAhead.Next().Count, 0u) << "the stream stays ended";
  drained.Error = aReadAhead.Error();
  return drained;
}

struct TStreamCase {
  const char *Name;
  std::size_t SourcePoints;
  uint64_t Announced;
  std::size_t Batch;
  unsigned Threads; // 0: no pool
};

class ReadAheadStreamTest : public ::testing::TestWithParam<TStreamCase> {};

TEST_P(ReadAheadStreamTest, HandsOutTheHostsBatches) {
  const TStreamCase &param = GetParam();
  const std::size_t finite = FiniteNumbers(param.SourcePoints, UINT64_MAX).size();
  std::optional<TWorkerPool> pool;
  if (param.Threads > 0) pool.emplace(param.Threads);
  TNumberedSource source(param.SourcePoints, std::nullopt);
  TReadAhead readAhead(source, param.Announced, param.Batch, sizeof(double), &EncodeNumbers,
                       pool ? &*pool : nullptr, &CountDrops);
  const TDrained drained = Drain(readAhead);
  const std::vector<double> expected = FiniteNumbers(param.SourcePoints, param.Announced);
  EXPECT_EQ(drained.Numbers, expected);
  EXPECT_EQ(drained.Error, "");
  // The drops are those of the points handed out, not of the points read ahead.
  uint64_t atOrigin = 0, overflow = 0;
  for (const double number : expected) {
    const auto n = static_cast<uint64_t>(number);
    atOrigin += n % 5 == 0 ? 1 : 0;
    overflow += n % 5 != 0 && n % 7 == 0 ? 1 : 0;
  }
  EXPECT_EQ(readAhead.Drops().AtOrigin, atOrigin);
  EXPECT_EQ(readAhead.Drops().Overflow, overflow);
  // Full batches until the announced count or the source's end.
  const std::size_t total = std::min<uint64_t>(finite, param.Announced);
  ASSERT_EQ(drained.BatchSizes.size(), (total + param.Batch - 1) / param.Batch);
  for (std::size_t b = 0; b + 1 < drained.BatchSizes.size(); ++b) EXPECT_EQ(drained.BatchSizes[b], param.Batch);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadAheadStreamTest,
    ::testing::Values(TStreamCase{"every_point_in_odd_batches", 100000, 92308, 999, 0},
                      TStreamCase{"on_a_pool_in_large_batches", 3000000, 2769231, 1000000, 4},
                      TStreamCase{"announced_fewer_than_the_source_has", 50000, 20001, 4096, 2},
                      TStreamCase{"source_ends_before_the_announced_count", 10000, 20000, 3000, 0},
                      TStreamCase{"one_point_batches", 300, 277, 1, 0},
                      // Small batches are read ahead in runs of whole batches.
                      TStreamCase{"one_point_batches_over_several_runs", 150000, 138462, 1, 2},
                      TStreamCase{"batches_that_do_not_divide_a_run", 200000, 184615, 7000, 0},
                      TStreamCase{"source_ends_inside_a_run", 70000, 80000, 3, 0}),
    [](const auto &aInfo) { return std::string(aInfo.param.Name); });

TEST(ReadAhead, AReadingErrorEndsTheStreamWithItsText) {
  // Batches of a run of their own, and small ones read ahead in runs.
  for (const std::size_t batch : {std::size_t{10000}, std::size_t{1}, std::size_t{999}}) {
    SCOPED_TRACE(batch);
    TNumberedSource source(100000, 50000);
    TReadAhead readAhead(source, 92308, batch, sizeof(double), &EncodeNumbers, nullptr);
    const TDrained drained = Drain(readAhead);
    EXPECT_EQ(drained.Error, "numbered: read error at 50000");
    // Every full batch before the error is handed out, as the host would have read them.
    const std::size_t finiteBeforeError = FiniteNumbers(50000, UINT64_MAX).size();
    EXPECT_EQ(drained.Numbers, FiniteNumbers(100000, finiteBeforeError - finiteBeforeError % batch));
  }
}

TEST(ReadAhead, StopsAtAnyMomentAndEndsTheStream) {
  for (const int taken : {0, 1, 3}) {
    TNumberedSource source(1000000, std::nullopt);
    TReadAhead readAhead(source, 923077, 1000, sizeof(double), &EncodeNumbers, nullptr);
    for (int k = 0; k < taken; ++k) EXPECT_EQ(readAhead.Next().Count, 1000u);
    readAhead.Stop();
    EXPECT_EQ(readAhead.Next().Count, 0u);
    readAhead.Stop(); // twice, as the host does at intake's end and at the job's
  }
}

} // namespace
} // namespace tooltest
