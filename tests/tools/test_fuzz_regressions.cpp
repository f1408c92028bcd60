// The fuzz targets' entry logic outside the fuzzer: every input that once made a
// target crash (kept in fuzz/regressions/<target>/) must now be read or rejected
// cleanly, and every seed a target starts from must be accepted whole.
#include "../../fuzz/FuzzSeeds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using tlxfuzz::TFuzzOutcome;
using tlxfuzz::TFuzzTarget;

// The inputs are part of the source tree, next to the fuzz targets.
fs::path RegressionRoot() { return fs::path(__FILE__).parent_path().parent_path().parent_path() / "fuzz" / "regressions"; }

std::vector<uint8_t> FileBytes(const fs::path &aPath) {
  std::ifstream in(aPath, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(in.bad()) << "cannot read " << aPath;
  return bytes;
}

std::vector<fs::path> InputsOf(const fs::path &aFolder) {
  std::vector<fs::path> inputs;
  for (const fs::directory_entry &entry : fs::directory_iterator(aFolder))
    if (entry.is_regular_file())
      inputs.push_back(entry.path());
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

class FuzzTargetTest : public ::testing::TestWithParam<TFuzzTarget> {};

TEST_P(FuzzTargetTest, KeptCrashInputsAreReadOrRejectedCleanly) {
  const fs::path folder = RegressionRoot() / GetParam().Name;
  if (!fs::is_directory(folder))
    GTEST_SKIP() << "no crash input kept for " << GetParam().Name;
  const std::vector<fs::path> inputs = InputsOf(folder);
  ASSERT_FALSE(inputs.empty()) << folder << " is empty; remove it or keep the input";
  for (const fs::path &input : inputs) {
    SCOPED_TRACE(input.filename().string());
    const std::vector<uint8_t> bytes = FileBytes(input);
    // TFuzzFinding or any other exception escaping is the finding coming back.
    EXPECT_NO_THROW(GetParam().Entry(bytes.data(), bytes.size()));
  }
}

TEST_P(FuzzTargetTest, SeedsAreAcceptedWithEveryPoint) {
  const std::vector<tlxfuzz::TSeed> seeds = tlxfuzz::SeedsOf(GetParam().Name);
  ASSERT_FALSE(seeds.empty()) << "a target without seeds starts from nothing";
  for (const tlxfuzz::TSeed &seed : seeds) {
    SCOPED_TRACE(seed.Name);
    TFuzzOutcome outcome;
    ASSERT_NO_THROW(outcome = GetParam().Entry(seed.Bytes.data(), seed.Bytes.size()));
    EXPECT_TRUE(outcome.Accepted) << outcome.Error;
    EXPECT_EQ(outcome.Points, seed.Points);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzTargetTest, ::testing::ValuesIn(tlxfuzz::kFuzzTargets),
                         [](const ::testing::TestParamInfo<TFuzzTarget> &aInfo) { return std::string(aInfo.param.Name); });

// A folder whose name matches no target would be skipped without a word.
TEST(FuzzRegressions, EveryFolderNamesATarget) {
  const fs::path root = RegressionRoot();
  if (!fs::is_directory(root))
    GTEST_SKIP() << "no regression inputs at " << root;
  std::set<std::string> names;
  for (const TFuzzTarget &target : tlxfuzz::kFuzzTargets)
    names.insert(target.Name);
  for (const fs::directory_entry &entry : fs::directory_iterator(root))
    EXPECT_TRUE(entry.is_directory() && names.count(entry.path().filename().string()) == 1)
        << entry.path().filename() << " is not the folder of a fuzz target";
}

// The checks themselves must catch a reader that breaks its word, or the kept
// inputs prove nothing: a reader that misbehaves in one way per case.
struct TFaultyReaderCase {
  const char *Name;
  bool Guilty; // CheckReader must report a finding
  std::function<void(struct TFaultyReader &)> Setup;
};

struct TFaultyReader final : tlxtool::TPointReader {
  tlxtool::TInputInfo FInfo{"PLY ascii", true, true, 4, "8-bit, as stored"};
  std::vector<tlxtool::TInputPoint> FPoints = {{1, 2, 3, 4, 5, 6, 7}, {2, 3, 4, 5, 6, 7, 8}, {3, 4, 5, 6, 7, 8, 9}};
  bool FOverrun = false; // writes one point past aMax
  bool FSecondPassDiffers = false;
  bool FKeepsSkipped = false;      // Rewind leaves SkippedCount
  bool FBoundsLeaveOneOut = false; // ReadBounded bounds all but the last point of a batch
  std::size_t FNext = 0;
  int FPass = 0;

  const tlxtool::TInputInfo &Info() const override { return FInfo; }
  std::size_t Read(tlxtool::TInputPoint *aOut, std::size_t aMax) override {
    std::size_t count = 0;
    for (; count < aMax && FNext < FPoints.size(); ++count, ++FNext) {
      aOut[count] = FPoints[FNext];
      if (FSecondPassDiffers && FPass > 0)
        aOut[count].Z += 1;
    }
    if (FOverrun && count > 0)
      aOut[aMax] = FPoints[0];
    return count;
  }
  std::size_t ReadBounded(tlxtool::TInputPoint *aOut, std::size_t aMax, tlxtool::TPointBounds &aBounds) override {
    const std::size_t count = Read(aOut, aMax);
    aBounds.AddPoints(aOut, FBoundsLeaveOneOut && count > 0 ? count - 1 : count);
    return count;
  }
  void Rewind() override {
    FNext = 0;
    ++FPass;
  }
  // One point of each pass is skipped, as if it came first: 3 delivered + 1 = 4 declared.
  uint64_t SkippedCount() const override { return FNext > 0 || (FKeepsSkipped && FPass > 0) ? 1 : 0; }
};

class FaultyReaderTest : public ::testing::TestWithParam<TFaultyReaderCase> {};

TEST_P(FaultyReaderTest, IsReportedExactlyWhenItBreaksItsWord) {
  TFaultyReader reader;
  GetParam().Setup(reader);
  if (GetParam().Guilty)
    EXPECT_THROW(tlxfuzz::CheckReader(reader, 2), tlxfuzz::TFuzzFinding);
  else
    EXPECT_EQ(tlxfuzz::CheckReader(reader, 2).Points, reader.FPoints.size());
}

const TFaultyReaderCase kFaultyReaders[] = {
    {"honest", false, [](TFaultyReader &) {}},
    {"writes_past_the_batch", true, [](TFaultyReader &aReader) { aReader.FOverrun = true; }},
    {"second_pass_differs", true, [](TFaultyReader &aReader) { aReader.FSecondPassDiffers = true; }},
    {"rewind_keeps_skipped", true, [](TFaultyReader &aReader) { aReader.FKeepsSkipped = true; }},
    {"bounds_leave_a_point_out", true, [](TFaultyReader &aReader) { aReader.FBoundsLeaveOneOut = true; }},
    {"colour_without_colour", true, [](TFaultyReader &aReader) { aReader.FInfo.HasColor = false; }},
    {"intensity_without_intensity", true, [](TFaultyReader &aReader) { aReader.FInfo.HasIntensity = false; }},
    {"channel_above_255", true, [](TFaultyReader &aReader) { aReader.FPoints[1].G = 256; }},
    {"non_finite_position", true, [](TFaultyReader &aReader) { aReader.FPoints[2].Y = std::nan(""); }},
    {"ends_before_the_declared_count", true, [](TFaultyReader &aReader) { aReader.FInfo.DeclaredCount = 5; }},
    // A PTS file may hold more scans than its first count announces.
    {"text_beyond_the_first_count", false,
     [](TFaultyReader &aReader) {
       aReader.FInfo.Format = "PTS text";
       aReader.FInfo.DeclaredCount = 1;
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, FaultyReaderTest, ::testing::ValuesIn(kFaultyReaders),
                         [](const ::testing::TestParamInfo<TFaultyReaderCase> &aInfo) { return std::string(aInfo.param.Name); });

} // namespace
