// A machine short of memory: the children of every division keep their points
// in buffer files instead of memory, and are read back from them when they are
// written or divided in turn. The file must not depend on it.
#include "ReliabilityHost.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tlxrel {
namespace {

void Append(TCloud &aCloud, const TCloud &aMore) { aCloud.Bytes.insert(aCloud.Bytes.end(), aMore.Bytes.begin(), aMore.Bytes.end()); }

// Box [0, 16]^3. First-level box 1 holds a crowd in its first child, which is
// divided again; box 8 holds a cube of side 0.04, divided down to boxes below
// 0.1 wide, which are written a chunk at a time; a few points everywhere.
TCloud TwoDivisionsAndASmallCell() {
  TCloud cloud = UniformCloud(2, kFewestPointsThatDivide, {0.01, 0.01, 0.01}, {3.99, 3.99, 3.99}, 31);
  Append(cloud, UniformCloud(2, kFewestPointsThatDivide, {8.01, 8.01, 8.01}, {8.05, 8.05, 8.05}, 32));
  Append(cloud, UniformCloud(2, 2000, {0.0, 0.0, 0.0}, {16.0, 16.0, 16.0}, 33));
  cloud.Min = {0.0, 0.0, 0.0};
  cloud.Max = {16.0, 16.0, 16.0};
  return cloud;
}

// Converts aCloud in a forked child, so that every conversion starts from the
// same random state; aMemoryCap bytes of memory are available (0: what there is).
std::string ConvertInChild(const TCloud &aCloud, uint64_t aMemoryCap, const std::string &aOutputFile,
                           const std::string &aTempFolder, uint64_t aFewestCreations) {
  return RunInChild(
      [&]() -> std::string {
        tlx::faults::CapAvailableMemory(aMemoryCap);
        tlx::faults::TOperationCounts counts;
        TCounterGuard counting(counts);
        TJobHost host(aCloud, TPullMode::Array, aOutputFile, aTempFolder);
        host.BatchSize = 300000;
        const TJobHost::TOutcome outcome = host.RunJob();
        if (outcome.FinalCode != TLX_CODE_FINISHED) return "the job ended with code " + std::to_string(outcome.FinalCode) + ": " + outcome.Error;
        if (!FilesUnder(aTempFolder).empty()) return "files were left in the temporary folder";
        const uint64_t creations = Snapshot(counts)[tlx::TFileOperation::Create];
        if (creations < aFewestCreations)
          return std::to_string(creations) + " files were created, fewer than " + std::to_string(aFewestCreations);
        return "";
      },
      std::chrono::seconds(240));
}

TEST(LowMemory, ChildrenInBufferFilesGiveTheSameFile) {
  const TCloud cloud = TwoDivisionsAndASmallCell();
  tlxtest::TTempDir folder;
  const std::string temp = folder.File("tmp");
  ASSERT_EQ(::mkdir(temp.c_str(), 0700), 0);
  const std::string plenty = folder.File("plenty.tlx"), scarce = folder.File("scarce.tlx");
  ASSERT_EQ(ConvertInChild(cloud, 0, plenty, temp, 9), "");
  // The output file, eight first-level buffer files and eight for the children
  // of each of the nine divisions (box 1 and its first child, box 8 and the
  // six boxes down to the cube's).
  ASSERT_EQ(ConvertInChild(cloud, 1 << 20, scarce, temp, 9 + 9 * 8), "");

  std::vector<uint8_t> expected = tlxtest::ReadWholeFile(plenty), actual = tlxtest::ReadWholeFile(scarce);
  ASSERT_GT(expected.size(), 2 * kFewestPointsThatDivide * 24);
  for (std::size_t k = 4; k < 20; ++k) expected[k] = actual[k] = 0; // the identifiers
  ASSERT_EQ(actual.size(), expected.size());
  std::size_t first = 0;
  while (first < actual.size() && actual[first] == expected[first]) ++first;
  EXPECT_EQ(first, actual.size()) << "the files differ first at byte " << first;
}

} // namespace
} // namespace tlxrel
