// Decoding on a pool: the LAS reader with a pool delivers exactly the points,
// attributes, counts and errors of the reader without one, whatever the read
// sizes, and so do LAZ files and several files read as one cloud; the pool
// runs every range once and hands back the first error.
#include "MultiFileReader.h"
#include "ParallelDecode.h"
#include "test_tool_support.h"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>

namespace tooltest {
namespace {

using tlxtest::TTempDir;
using tlxtool::ForEachRange;
using tlxtool::OpenPointReader;
using tlxtool::TInputError;
using tlxtool::TMultiFileReader;
using tlxtool::TPointBounds;
using tlxtool::TPointReader;
using tlxtool::TWorkerPool;

constexpr unsigned kThreads = 4;

// Inserts aExtra bytes (of a pattern) after every record: writers keep their
// own fields there, and the decoder has to step over them.
std::vector<uint8_t> WithExtraBytes(std::vector<uint8_t> aBytes, uint16_t aExtra) {
  uint16_t length = 0;
  uint32_t offset = 0, count = 0;
  std::memcpy(&length, aBytes.data() + 105, 2);
  std::memcpy(&offset, aBytes.data() + 96, 4);
  std::memcpy(&count, aBytes.data() + 107, 4);
  std::vector<uint8_t> out(aBytes.begin(), aBytes.begin() + offset);
  for (uint32_t k = 0; k < count; ++k) {
    const auto record = aBytes.begin() + offset + static_cast<std::ptrdiff_t>(k) * length;
    out.insert(out.end(), record, record + length);
    for (uint16_t e = 0; e < aExtra; ++e) out.push_back(static_cast<uint8_t>(k * 7 + e));
  }
  const uint16_t extended = static_cast<uint16_t>(length + aExtra);
  std::memcpy(out.data() + 105, &extended, 2);
  return out;
}

struct TPass {
  std::vector<TInputPoint> Points;
  TPointBounds Bounds;
  uint64_t Skipped = 0;
};

// One whole pass in reads of aReadSize, bounded as the counting pass does.
TPass ReadPass(TPointReader &aReader, std::size_t aReadSize, bool aBounded) {
  TPass pass;
  std::vector<TInputPoint> chunk(aReadSize);
  for (;;) {
    const std::size_t got = aBounded ? aReader.ReadBounded(chunk.data(), chunk.size(), pass.Bounds)
                                     : aReader.Read(chunk.data(), chunk.size());
    if (got == 0) break;
    pass.Points.insert(pass.Points.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
  }
  pass.Skipped = aReader.SkippedCount();
  return pass;
}

// Byte for byte: the same doubles and floats, not merely equal values.
void ExpectSamePoints(const std::vector<TInputPoint> &aExpected, const std::vector<TInputPoint> &aActual) {
  ASSERT_EQ(aExpected.size(), aActual.size());
  for (std::size_t k = 0; k < aExpected.size(); ++k)
    if (std::memcmp(&aExpected[k], &aActual[k], sizeof(TInputPoint)) != 0) {
      ADD_FAILURE() << "point " << k << " differs";
      return;
    }
}

TPointBounds BoundsOf(const std::vector<TInputPoint> &aPoints) {
  TPointBounds bounds;
  for (const TInputPoint &point : aPoints) bounds.AddPoints(&point, 1);
  return bounds;
}

void ExpectSameBounds(const TPointBounds &aExpected, const TPointBounds &aActual) {
  EXPECT_EQ(aExpected.Count, aActual.Count);
  EXPECT_EQ(0, std::memcmp(aExpected.Low, aActual.Low, sizeof(aExpected.Low)));
  EXPECT_EQ(0, std::memcmp(aExpected.High, aActual.High, sizeof(aExpected.High)));
}

// The reader with a pool against the one without, over two passes and several
// read sizes: large blocks, sizes that split blocks unevenly, and sizes below
// the block threshold, which mix both paths within one pass. aOpen(pool) opens
// the reader; pool nullptr: without one.
using TOpener = std::function<std::unique_ptr<TPointReader>(TWorkerPool *)>;
void ExpectParallelMatchesSerial(const TOpener &aOpen) {
  TWorkerPool pool(kThreads);
  const std::unique_ptr<TPointReader> serial = aOpen(nullptr);
  const std::unique_ptr<TPointReader> parallel = aOpen(&pool);
  EXPECT_EQ(serial->Info().Format, parallel->Info().Format);
  EXPECT_EQ(serial->Info().HasIntensity, parallel->Info().HasIntensity);
  EXPECT_EQ(serial->Info().HasColor, parallel->Info().HasColor);
  EXPECT_EQ(serial->Info().ColorScaling, parallel->Info().ColorScaling);
  const TPass expected = ReadPass(*serial, 1000, false);
  ASSERT_FALSE(expected.Points.empty());
  for (const std::size_t readSize : {std::size_t{1} << 20, std::size_t{100001}, std::size_t{65537}, std::size_t{4099}}) {
    for (const bool bounded : {false, true}) {
      SCOPED_TRACE("reads of " + std::to_string(readSize) + (bounded ? ", bounded" : ""));
      parallel->Rewind();
      const TPass pass = ReadPass(*parallel, readSize, bounded);
      ExpectSamePoints(expected.Points, pass.Points);
      EXPECT_EQ(expected.Skipped, pass.Skipped);
      if (bounded) ExpectSameBounds(BoundsOf(expected.Points), pass.Bounds);
    }
  }
}

void ExpectParallelMatchesSerial(const std::string &aPath) {
  ExpectParallelMatchesSerial([&](TWorkerPool *aPool) { return OpenPointReader(aPath, aPool); });
}

struct TLasCase {
  const char *Name;
  uint8_t Format;
  std::size_t Records; // odd, and more than one block of the pool
  uint16_t ExtraBytes;
  bool SixteenBitColor; // else 8-bit values in 16-bit fields: the whole file is scanned on open
};

class ParallelLasTest : public ::testing::TestWithParam<TLasCase> {};

TEST_P(ParallelLasTest, DeliversTheSamePointsAsOneThread) {
  const TLasCase &param = GetParam();
  TTempDir dir;
  TLasFile file;
  file.Format = param.Format;
  file.Records = LasRecords(param.Records, 11, param.SixteenBitColor);
  const std::string path = dir.File("cloud.las");
  WriteBytes(path, WithExtraBytes(LasBytes(file), param.ExtraBytes));
  ExpectParallelMatchesSerial(path);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParallelLasTest,
                         ::testing::Values(TLasCase{"format3_extra_bytes", 3, 150001, 7, true},
                                           TLasCase{"format2_eight_bit_colour", 2, 131075, 3, false},
                                           TLasCase{"format1_no_colour", 1, 98305, 0, true},
                                           TLasCase{"format0_positions_only", 0, 65539, 1, false}),
                         [](const auto &aInfo) { return std::string(aInfo.param.Name); });

TEST(ParallelLas, TruncatedFileFailsWithTheSameWordsAfterTheSamePoints) {
  TTempDir dir;
  TLasFile file;
  file.Records = LasRecords(200001, 5, true);
  std::vector<uint8_t> bytes = WithExtraBytes(LasBytes(file), 5);
  bytes.resize(bytes.size() - 60000 * 39 - 11); // a cut inside a record, well before the end
  const std::string path = dir.File("cut.las");
  WriteBytes(path, bytes);
  TWorkerPool pool(kThreads);
  const auto failure = [&](TPointReader &aReader, std::size_t aReadSize, std::size_t &aDelivered) {
    std::vector<TInputPoint> chunk(aReadSize);
    aDelivered = 0;
    try {
      for (std::size_t got; (got = aReader.Read(chunk.data(), chunk.size())) > 0;) aDelivered += got;
    } catch (const TInputError &error) {
      return std::string(error.what());
    }
    return std::string("no error");
  };
  std::size_t serialDelivered = 0, parallelDelivered = 0;
  const std::unique_ptr<TPointReader> serial = OpenPointReader(path);
  const std::unique_ptr<TPointReader> parallel = OpenPointReader(path, &pool);
  const std::string expected = failure(*serial, 65536, serialDelivered);
  EXPECT_NE(expected.find("truncated"), std::string::npos) << expected;
  EXPECT_EQ(expected, failure(*parallel, 65536, parallelDelivered));
  EXPECT_EQ(serialDelivered, parallelDelivered);
}

// Several files as one cloud: each file decodes on the pool, and the bounded
// reads of the counting pass go through to each file's own reader.
TEST(ParallelLas, SeveralFilesGiveTheSamePointsAndBounds) {
  TTempDir dir;
  std::vector<std::string> paths;
  for (const uint16_t extra : {0, 3}) {
    TLasFile file;
    file.Format = 3;
    file.Records = LasRecords(140001 + extra, 17 + extra, true);
    paths.push_back(dir.File("tile" + std::to_string(extra) + ".las"));
    WriteBytes(paths.back(), WithExtraBytes(LasBytes(file), extra));
  }
  ExpectParallelMatchesSerial([&](TWorkerPool *aPool) { return std::make_unique<TMultiFileReader>(paths, aPool); });
}

// LAZ leaves the pool to the tool and decodes on its own workers: the same
// points all the same.
TEST(ParallelLas, RealFilesGiveTheSamePoints) {
  const std::string dir = tlxtest::SharedDataDir();
  if (dir.empty()) GTEST_SKIP() << "../shared/data is absent";
  int files = 0;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".las" && entry.path().extension() != ".laz") continue;
    SCOPED_TRACE(entry.path().filename().string());
    ExpectParallelMatchesSerial(entry.path().string());
    ++files;
  }
  EXPECT_GT(files, 0);
}

// ------------------------------------------------------------------ the pool

TEST(WorkerPool, EveryItemIsTakenOnceInOrderedRanges) {
  for (const unsigned threads : {1u, 2u, 5u}) {
    TWorkerPool pool(threads);
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{99}, std::size_t{100003}}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(count) + " items");
      std::vector<std::atomic<int>> seen(count);
      std::vector<std::pair<std::size_t, std::size_t>> ranges(threads);
      const unsigned parts = ForEachRange(&pool, count, 10, [&](unsigned aPart, std::size_t aBegin, std::size_t aEnd) {
        ranges[aPart] = {aBegin, aEnd};
        for (std::size_t k = aBegin; k < aEnd; ++k) ++seen[k];
      });
      ASSERT_GE(parts, 1u);
      ASSERT_LE(parts, pool.Threads());
      EXPECT_EQ(parts, count >= 10 * threads ? threads : std::max<std::size_t>(1, count / 10));
      for (std::size_t k = 0; k < count; ++k) ASSERT_EQ(seen[k].load(), 1) << "item " << k;
      EXPECT_EQ(ranges[0].first, 0u);
      for (unsigned p = 1; p < parts; ++p) EXPECT_EQ(ranges[p].first, ranges[p - 1].second);
      EXPECT_EQ(ranges[parts - 1].second, count);
    }
  }
}

TEST(WorkerPool, AFailingPartIsReportedAfterAllPartsEndAndThePoolGoesOn) {
  TWorkerPool pool(4);
  for (const unsigned failing : {0u, 3u}) {
    std::atomic<int> finished{0};
    try {
      pool.Run(4, [&](unsigned aPart) {
        if (aPart == failing) throw std::runtime_error("part " + std::to_string(aPart));
        ++finished;
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &error) {
      EXPECT_EQ(std::string(error.what()), "part " + std::to_string(failing));
    }
    EXPECT_EQ(finished.load(), 3);
  }
  std::atomic<int> runs{0};
  pool.Run(4, [&](unsigned) { ++runs; });
  EXPECT_EQ(runs.load(), 4);
}

TEST(WorkerPool, NeverMoreThreadsThanTheHardwareHas) {
  const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  TWorkerPool pool(hardware + 8);
  EXPECT_EQ(pool.Threads(), hardware);
  EXPECT_LE(TWorkerPool::DefaultThreads(), hardware);
}

} // namespace
} // namespace tooltest
