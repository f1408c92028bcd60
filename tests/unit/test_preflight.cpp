// The pre-flight disk check, the memory figures and the file identifier.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "CommonUtilities.h"
#include "PointCloudUtilities.h"
#include "TlxFileLayout.h"

namespace tlx {
namespace {

// Passed as the free space of one drive, this largest possible figure keeps that drive from
// causing a refusal, so the result rests on the other drive.
constexpr int64_t kMostBytes = std::numeric_limits<int64_t>::max();

// ---------------------------------------------------------------- record sizes

TEST(DetermineDataSizes, GivesDoubleRecordForOutputAndSingleRecordForTemp) {
  // Expected bytes per point. Output and temporary record differ by 12 bytes for types 0 to 3, as
  // three 8-byte numbers differ from three 4-byte ones. Type 1 adds 4 bytes to type 0, type 2 adds
  // 12, and type 3 adds both, 16. Types above 3 must give 0 for both sizes.
  struct TCase {
    uint8_t CloudType;
    uint32_t Output, Temp;
  };
  for (const TCase c : {TCase{0, 24, 12}, TCase{1, 28, 16}, TCase{2, 36, 24}, TCase{3, 40, 28},
                        TCase{4, 0, 0}, TCase{255, 0, 0}}) {
    // 99 is none of the expected sizes, so a call that leaves an argument unwritten fails, also
    // for the unknown types that must be set to 0.
    uint32_t output = 99, temp = 99;
    DetermineDataSizes(c.CloudType, output, temp);
    // The cast makes the type print as a number; a uint8_t would be streamed as a character.
    EXPECT_EQ(output, c.Output) << "cloud type " << int(c.CloudType);
    EXPECT_EQ(temp, c.Temp) << "cloud type " << int(c.CloudType);
  }
}

// ---------------------------------------------------------------- arithmetic

// Each case names the free bytes a drive must exceed; the check must refuse
// exactly that many and accept one byte more, on each drive separately.
struct TThresholdCase {
  const char *Name;
  uint64_t TotalPointsCount;
  uint8_t CloudType;
  bool SameDrive;
  // On one drive this is the figure for both files together, on two drives for the output file
  // alone.
  int64_t OutputThreshold;
  int64_t TempThreshold; // unused on one drive
};

void PrintTo(const TThresholdCase &aCase, std::ostream *aOut) { *aOut << aCase.Name; }

class SpaceThresholdTest : public ::testing::TestWithParam<TThresholdCase> {};

TEST_P(SpaceThresholdTest, RefusesTheThresholdAndAcceptsOneByteMore) {
  const TThresholdCase &c = GetParam();
  if (c.SameDrive) {
    // The temporary figure is at its maximum here and 0 in the next check, so neither the refusal
    // nor the acceptance can come from it.
    EXPECT_FALSE(IsEnoughSpace(c.TotalPointsCount, c.CloudType, true, c.OutputThreshold, kMostBytes));
    EXPECT_TRUE(IsEnoughSpace(c.TotalPointsCount, c.CloudType, true, c.OutputThreshold + 1, 0))
        << "on one drive only the output drive's figure counts";
    return;
  }
  // First both drives are one byte above their thresholds. Then one drive at a time is put exactly
  // on its threshold while the other has the maximum, so each refusal can be traced to a single
  // drive.
  EXPECT_TRUE(IsEnoughSpace(c.TotalPointsCount, c.CloudType, false, c.OutputThreshold + 1, c.TempThreshold + 1));
  EXPECT_FALSE(IsEnoughSpace(c.TotalPointsCount, c.CloudType, false, c.OutputThreshold, kMostBytes));
  EXPECT_FALSE(IsEnoughSpace(c.TotalPointsCount, c.CloudType, false, kMostBytes, c.TempThreshold));
}

INSTANTIATE_TEST_SUITE_P(
    WorkedValues, SpaceThresholdTest,
    ::testing::Values(
        // 1.5 × (4,000,016,384 + 2,800,016,384)
        TThresholdCase{"HundredMillionType3OneDrive", 100000000, 3, true, 10200049152, 0},
        TThresholdCase{"HundredMillionType3TwoDrives", 100000000, 3, false, 5000020480, 3500020480},
        TThresholdCase{"NoPointsOneDrive", 0, 3, true, 49152, 0},
        TThresholdCase{"NoPointsTwoDrives", 0, 0, false, 20480, 20480},
        TThresholdCase{"MillionType2TwoDrives", 1000000, 2, false, 45020480, 30020480},
        // An unknown type sizes its records 0: only the extra bytes are needed.
        TThresholdCase{"UnknownTypeOneDrive", 1000000000, 7, true, 49152, 0},
        TThresholdCase{"UnknownTypeTwoDrives", 1000000000, 200, false, 20480, 20480}),
    [](const ::testing::TestParamInfo<TThresholdCase> &aInfo) { return std::string(aInfo.param.Name); });

TEST(IsEnoughSpace, OneDriveBoundaryComputedInDoublePrecision) {
  // Odd counts make the need a fraction of 2^30 that is not a round number.
  for (const uint64_t count : {uint64_t{1}, uint64_t{12345677}, uint64_t{987654321}}) {
    // Dividing by 2^30, a power of two, changes only the exponent of a double, so going to this
    // unit and back loses no byte.
    const double unit = 1073741824.0;
    const double needOutput = static_cast<double>(40 * count + 16384) / unit;
    const double needTemp = static_cast<double>(28 * count + 16384) / unit;
    // In bytes this comes to 102 × count + 49,152, which is 49,254 for a single point.
    const double threshold = (needOutput + needTemp) * 1.5;
    const auto exactFree = static_cast<int64_t>(threshold * unit);
    // The cast above drops a fraction. If there were one, exactFree would lie below the threshold
    // and the refusal would no longer show that the exact amount is still too little.
    ASSERT_EQ(static_cast<double>(exactFree) / unit, threshold) << "the boundary must be a whole byte count";
    EXPECT_FALSE(IsEnoughSpace(count, 3, true, exactFree, exactFree)) << count;
    EXPECT_TRUE(IsEnoughSpace(count, 3, true, exactFree + 1, exactFree + 1)) << count;
  }
}

TEST(IsEnoughSpace, SameFreeSpacePassesTwoDrivesButNotOne) {
  // 1.25 per drive asks less than 1.5 on the sum, so the rule chosen matters.
  const int64_t free = 5000020481;
  // The figure is one byte above the 5,000,020,480 the output drive must exceed, and well above
  // the 3,500,020,480 of the temporary one. On a single drive more than 10,200,049,152 would be
  // needed.
  EXPECT_TRUE(IsEnoughSpace(100000000, 3, false, free, free));
  EXPECT_FALSE(IsEnoughSpace(100000000, 3, true, free, free));
}

TEST(IsEnoughSpace, CountsThatWouldWrapNeverPass) {
  // 24 × 2^61 wraps to 0 in 64 bits, which would make the job look free.
  const uint64_t wrappingCount = uint64_t{1} << 61;
  // With a product wrapped to 0 only the 16,384 extra bytes would be left, and the maximum free
  // space would pass easily. The true need, about 5.5 × 10^19 bytes, is more than a signed 64-bit
  // figure can express.
  EXPECT_FALSE(IsEnoughSpace(wrappingCount, 0, false, kMostBytes, kMostBytes));
  EXPECT_FALSE(IsEnoughSpace(std::numeric_limits<uint64_t>::max(), 3, true, kMostBytes, kMostBytes));
}

// Read as an unsigned number, -1 would be the largest free space there is and would pass. The
// first check puts it on the single drive that counts, the second on the temporary drive while the
// output drive has plenty.
TEST(IsEnoughSpace, NegativeFreeSpaceNeverPasses) {
  EXPECT_FALSE(IsEnoughSpace(0, 0, true, -1, kMostBytes));
  EXPECT_FALSE(IsEnoughSpace(0, 0, false, kMostBytes, -1));
}

// ---------------------------------------------------------------- real drives

class TempFolder : public ::testing::Test {
protected:
  // mkdtemp writes the generated name over the six X characters in the string's own buffer, so the
  // pattern must be a modifiable string. FRoot is set only after the folder exists; a failed
  // assertion leaves it empty.
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "tlx_preflight_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    FRoot = pattern;
  }
  // GoogleTest calls this even when SetUp failed, hence the test for an empty FRoot. The
  // error_code overload reports a failed removal through its argument instead of throwing out of
  // the cleanup.
  void TearDown() override {
    std::error_code ignored;
    if (!FRoot.empty()) std::filesystem::remove_all(FRoot, ignored);
  }
  // Only joins the text and creates nothing, so tests can use it to name folders that do not
  // exist.
  std::string Path(const std::string &aName) const { return FRoot + "/" + aName; }
  // An ASSERT macro needs a function returning void, so this one uses EXPECT and falls back to 0.
  // A caller that needs real space has to check for that, as the one-drive test does through its
  // lower bound on the count.
  int64_t FreeBytes() const {
    const std::optional<TDiskSpaceInfo> space = GetSpaceInfoFromDrive(FRoot);
    EXPECT_TRUE(space.has_value());
    return space ? space->FreeDiskSpace : 0;
  }

  // Kept without a trailing slash, because tests compare it literally with the folder a probe
  // reports and look for it between quotes in messages.
  std::string FRoot;
};

TEST_F(TempFolder, SpaceInfoOfAnExistingFolderIsConsistent) {
  const std::optional<TDiskSpaceInfo> space = GetSpaceInfoFromDrive(FRoot);
  ASSERT_TRUE(space.has_value());
  EXPECT_GT(space->TotalDiskSpace, 0);
  // A full drive has 0 bytes free and is still valid, whereas the total must be above 0.
  EXPECT_GE(space->FreeDiskSpace, 0);
  EXPECT_LE(space->FreeDiskSpace, space->TotalDiskSpace);
}

TEST_F(TempFolder, MissingFoldersResolveToTheNearestExistingOne) {
  const std::optional<uint64_t> root = GetDriveOfPath(FRoot);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(GetDriveOfPath(Path("missing")), root);
  EXPECT_EQ(GetDriveOfPath(Path("missing/deeper/still/")), root);
  // The search climbs past both missing levels and reports the folder it ended at, not the one it
  // was asked for.
  EXPECT_EQ(ProbeDrive(Path("missing/deeper")).Folder, FRoot);
  EXPECT_TRUE(GetSpaceInfoFromDrive(Path("missing/deeper")).has_value());

  // Even with 0 points the check wants more than 49,152 bytes free, since both missing folders
  // resolve to the same drive.
  const std::optional<std::string> shortage = SpaceShortageForConversion(0, 3, Path("missing/out/scan.tlx"), Path("tmp"));
  // The message is evaluated only when the comparison fails, which is when shortage holds a value,
  // so the dereference is valid.
  EXPECT_EQ(shortage, std::nullopt) << *shortage;
}

TEST_F(TempFolder, DifferentFileSystemsHaveDifferentDrives) {
  // The kernel's process file system is never the one a temporary folder is on.
  const std::optional<uint64_t> proc = GetDriveOfPath("/proc/self");
  if (!proc) GTEST_SKIP() << "no process file system";
  EXPECT_NE(proc, GetDriveOfPath(FRoot));
}

TEST_F(TempFolder, TwoDriveRuleJudgesEachDriveOnItsOwn) {
  // The process file system has no free space at all, the temporary folder has
  // plenty: only the output drive may be blamed, which the one-drive rule cannot do.
  const std::optional<uint64_t> proc = GetDriveOfPath("/proc/self/");
  if (!proc || proc == GetDriveOfPath(FRoot)) GTEST_SKIP() << "no second file system to write to";
  // An absent reason becomes an empty text, so the checks below can search it without first
  // testing for a value. Zero points of type 0 leave only the extra bytes to be needed: 1.25 ×
  // 16,384 = 20,480 on each drive.
  const std::string reason = SpaceShortageForConversion(0, 0, "/proc/self/scan.tlx", FRoot).value_or("");
  EXPECT_NE(reason, "");
  EXPECT_NE(reason.find("output file '/proc/self/scan.tlx'"), std::string::npos) << reason;
  EXPECT_NE(reason.find("more than 20480 bytes"), std::string::npos) << reason;
  EXPECT_EQ(reason.find("temporary folder"), std::string::npos) << reason;
}

TEST_F(TempFolder, OneDriveRuleAppliesWhenBothPathsShareAFileSystem) {
  ASSERT_TRUE(std::filesystem::create_directory(Path("tmp")));
  // Type 3 needs 102 bytes a point on one drive but only 50 on the larger of
  // two: with this count only the one-drive rule refuses.
  const int64_t free = FreeBytes();
  // Dividing by 75 puts the free space between the two rules. With 75,000,000 bytes free the count
  // is 1,000,000: two drives ask for 50,020,480 at most, which fits, and one drive asks for
  // 102,049,152, which does not.
  const uint64_t count = static_cast<uint64_t>(free / 75);
  // For small counts the fixed 20,480 bytes would outweigh the gap between 50 and 75 bytes a
  // point; that gap covers them from 820 points on.
  ASSERT_GT(count, 1000u) << "too little space to tell the rules apart";
  // These two assertions prove that the count tells the rules apart on this machine. Without them
  // a refusal below could not be put down to the one-drive rule.
  ASSERT_TRUE(IsEnoughSpace(count, 3, false, free, free));
  ASSERT_FALSE(IsEnoughSpace(count, 3, true, free, free));

  const std::string reason = SpaceShortageForConversion(count, 3, Path("scan.tlx"), Path("tmp")).value_or("");
  EXPECT_NE(reason, "");
  // The reason names the drive's folder and the bytes needed, so a user can act on it.
  const double unit = 1073741824.0;
  // Follows the same steps in the same unit as the boundary test above, so that the digits can
  // match the message exactly. A count of 1,000,000 gives 102,049,152.
  const double needed =
      (static_cast<double>(40 * count + 16384) / unit + static_cast<double>(28 * count + 16384) / unit) * 1.5;
  char neededText[64];
  // The format %.0f rounds to the nearest whole number, so floor comes first to keep a fraction
  // from raising the figure by one.
  std::snprintf(neededText, sizeof neededText, "%.0f", std::floor(needed * unit));
  EXPECT_NE(reason.find(neededText), std::string::npos) << reason;
  // With the quotes on both sides only the folder itself matches, not a longer path that merely
  // begins with it.
  EXPECT_NE(reason.find("'" + FRoot + "'"), std::string::npos) << reason;
  EXPECT_NE(reason.find("bytes are free"), std::string::npos) << reason;

  // The same paths pass without points, so the refusal above came from the count and not from the
  // folders.
  EXPECT_EQ(SpaceShortageForConversion(0, 3, Path("scan.tlx"), Path("tmp")), std::nullopt);
}

// A missing folder is replaced by its nearest existing parent, but a regular file in the middle of
// a path is an error: nothing can be created below it, so the search must not climb past it to the
// folder above.
TEST_F(TempFolder, PathThroughAFileHasNoFolderAndIsRefusedWithTheCause) {
  { std::ofstream(Path("plain")) << "x"; }
  // The stream was a temporary, closed at the end of its statement, so the file is already on disk
  // here.
  ASSERT_TRUE(std::filesystem::is_regular_file(Path("plain")));
  EXPECT_FALSE(GetDriveOfPath(Path("plain/sub")).has_value());
  EXPECT_FALSE(GetSpaceInfoFromDrive(Path("plain/sub")).has_value());

  const std::string temp = SpaceShortageForConversion(0, 0, Path("scan.tlx"), Path("plain/sub")).value_or("");
  EXPECT_NE(temp, "");
  EXPECT_NE(temp.find("temporary folder '" + Path("plain/sub") + "'"), std::string::npos) << temp;
  // The message must carry the system's own text for ENOTDIR, so that the user sees the cause and
  // not just a lack of space.
  EXPECT_NE(temp.find(std::strerror(ENOTDIR)), std::string::npos) << temp;

  // Here the file itself is given as the temporary folder. It exists and lies on a drive with
  // space, yet it must be refused.
  const std::string fileAsTemp = SpaceShortageForConversion(0, 0, Path("scan.tlx"), Path("plain")).value_or("");
  EXPECT_NE(fileAsTemp, "") << "a file cannot hold the buffer files";
  EXPECT_NE(fileAsTemp.find(std::strerror(ENOTDIR)), std::string::npos) << fileAsTemp;

  // The fault lies in the folder part, but the message has to name the whole output path the user
  // gave.
  const std::string output = SpaceShortageForConversion(0, 0, Path("plain/scan.tlx"), FRoot).value_or("");
  EXPECT_NE(output, "");
  EXPECT_NE(output.find("output file '" + Path("plain/scan.tlx") + "'"), std::string::npos)
      << output;
}

TEST(Drives, EmptyPathNamesNoFolder) {
  EXPECT_FALSE(GetDriveOfPath("").has_value());
  EXPECT_FALSE(GetSpaceInfoFromDrive("").has_value());
  // A failed probe has to explain itself, since the callers' messages need a cause.
  EXPECT_FALSE(ProbeDrive("").Failure.empty());
}

TEST(Drives, BareFileNameAndEmptyTempPathMeanTheWorkingFolder) {
  // Both name files relative to the working folder, which exists.
  const std::optional<std::string> shortage = SpaceShortageForConversion(0, 0, "scan.tlx", "");
  EXPECT_EQ(shortage, std::nullopt) << *shortage;
}

// ---------------------------------------------------------------- memory

const char *const kMeminfo =
    "MemTotal:       16000000 kB\n"
    "MemFree:         2000000 kB\n"
    "MemAvailable:    8000000 kB\n"
    "Buffers:          100000 kB\n"
    "HugePages_Total:       0\n";

// The kernel writes "kB" in /proc/meminfo but counts units of 1024 bytes, so a MemTotal of
// 16000000 is 16,384,000,000 bytes.
constexpr uint64_t kKiB = 1024;

// The files a machine would show, keyed by their path; anything else is unreadable.
struct TFakeFiles {
  std::map<std::string, std::string> Files;
  // The returned reader captures this object by pointer, so it must not be used after the object
  // is gone. An unknown path gives no value, which differs from a file with empty text.
  TFileTextReader Reader() const {
    return [this](const std::string &aPath) -> std::optional<std::string> {
      const auto found = Files.find(aPath);
      if (found == Files.end()) return std::nullopt;
      return found->second;
    };
  }
  // The reader is made and used up within this one call, while the object is sure to exist.
  TPhysicalMemoryInfo Usage() const { return ComputePhysicalMemoryUsage(Reader()); }
};

TEST(MemoryParsing, MeminfoFieldsInBytes) {
  EXPECT_EQ(ParseMeminfoBytes(kMeminfo, "MemTotal"), 16000000 * kKiB);
  EXPECT_EQ(ParseMeminfoBytes(kMeminfo, "MemAvailable"), 8000000 * kKiB);
  // This line has no unit, and its value 0 is a real result, not a missing one.
  EXPECT_EQ(ParseMeminfoBytes(kMeminfo, "HugePages_Total"), 0u);
  EXPECT_EQ(ParseMeminfoBytes(kMeminfo, "Total"), std::nullopt) << "only whole keys match";
  EXPECT_EQ(ParseMeminfoBytes(kMeminfo, "Cached"), std::nullopt);
  // The last three checks refuse a value that is no number, a unit other than kB, and a number
  // beyond 64 bits (the limit is 18446744073709551615). Each must give no value rather than a
  // wrong amount.
  EXPECT_EQ(ParseMeminfoBytes("MemTotal: lots kB\n", "MemTotal"), std::nullopt);
  EXPECT_EQ(ParseMeminfoBytes("MemTotal: 5 MB\n", "MemTotal"), std::nullopt);
  EXPECT_EQ(ParseMeminfoBytes("MemTotal: 99999999999999999999 kB\n", "MemTotal"), std::nullopt);
}

// The text has to be a plain number up to its line end. "max" is how a cgroup says it has no
// limit, so it gives no value instead of a huge one, and "12a" must not be cut down to 12.
TEST(MemoryParsing, CgroupFigures) {
  EXPECT_EQ(ParseCgroupBytes("536870912\n"), 536870912u);
  EXPECT_EQ(ParseCgroupBytes("max\n"), std::nullopt);
  EXPECT_EQ(ParseCgroupBytes(""), std::nullopt);
  EXPECT_EQ(ParseCgroupBytes("12a\n"), std::nullopt);
  EXPECT_EQ(ParseCgroupBytes("-1\n"), std::nullopt);
}

// A line reads number:controllers:path. Version 2 is the one with number 0 and no controllers;
// version 1 is found by looking for memory as a whole entry in the comma-separated list, so
// "cpu,memory" matches and "memoryx" does not. The hybrid text holds both kinds, and each parser
// must pick its own line whatever the order.
TEST(MemoryParsing, CgroupPaths) {
  const std::string v2 = "0::/user.slice/session-3.scope\n";
  const std::string v1 = "12:pids:/a\n5:cpu,memory:/docker/abc\n1:name=systemd:/b\n";
  const std::string hybrid = "4:memory:/job\n0::/unified\n";
  EXPECT_EQ(ParseCgroupV2Path(v2), "/user.slice/session-3.scope");
  EXPECT_EQ(ParseCgroupV2Path(v1), std::nullopt);
  EXPECT_EQ(ParseCgroupV2Path(hybrid), "/unified");
  EXPECT_EQ(ParseCgroupV1MemoryPath(v1), "/docker/abc");
  EXPECT_EQ(ParseCgroupV1MemoryPath(hybrid), "/job");
  EXPECT_EQ(ParseCgroupV1MemoryPath(v2), std::nullopt);
  EXPECT_EQ(ParseCgroupV1MemoryPath("3:memoryx:/no\n"), std::nullopt);
}

struct TMemoryCase {
  const char *Name;
  // A path left out here is unreadable for the code under test, so each case lists just the files
  // its machine shows.
  std::map<std::string, std::string> Files;
  // Both are in bytes; 0 in both stands for a machine about which nothing could be found out.
  uint64_t Total, Available;
};

void PrintTo(const TMemoryCase &aCase, std::ostream *aOut) { *aOut << aCase.Name; }

class MemoryUsageTest : public ::testing::TestWithParam<TMemoryCase> {};

TEST_P(MemoryUsageTest, CombinesKernelAndCgroupFigures) {
  // Kept in a named variable because the reader made from it refers back to this object.
  const TFakeFiles files{GetParam().Files};
  const TPhysicalMemoryInfo info = files.Usage();
  EXPECT_EQ(info.TotalPhysicalMemory, GetParam().Total);
  EXPECT_EQ(info.AvailablePhysicalMemory, GetParam().Available);
}

// The shift is done in 64 bits, so multiples such as 2 × kGiB = 2147483648 cannot overflow an int.
const uint64_t kGiB = uint64_t{1} << 30;

// Total is the smallest of the machine's memory and the limits from the process's cgroup up to the
// root; available is the smallest of MemAvailable and each limit minus its usage. The two may come
// from different levels: in V2ParentLeavesLessRoomThanLeaf the leaf sets the total of
// 1,073,741,824 and leaves 973,741,824, but the parent leaves only 3,221,225,472 - 3,000,000,000 =
// 221,225,472. Usage above a limit gives 0 instead of wrapping, and a missing usage file counts as
// 0 used.
INSTANTIATE_TEST_SUITE_P(
    Machines, MemoryUsageTest,
    ::testing::Values(
        TMemoryCase{"KernelOnly", {{"/proc/meminfo", kMeminfo}}, 16000000 * kKiB, 8000000 * kKiB},
        TMemoryCase{"OldKernelWithoutMemAvailable",
                    {{"/proc/meminfo", "MemTotal: 4000 kB\nMemFree: 1000 kB\n"}},
                    4000 * kKiB,
                    1000 * kKiB},
        TMemoryCase{"V2LimitAtLeaf",
                    {{"/proc/meminfo", kMeminfo},
                     {"/proc/self/cgroup", "0::/box/job\n"},
                     {"/sys/fs/cgroup/box/job/memory.max", "2147483648\n"},
                     {"/sys/fs/cgroup/box/job/memory.current", "536870912\n"}},
                    2 * kGiB,
                    2 * kGiB - 536870912},
        TMemoryCase{"V2UnlimitedLeafUnderLimitedParent",
                    {{"/proc/meminfo", kMeminfo},
                     {"/proc/self/cgroup", "0::/box/job\n"},
                     {"/sys/fs/cgroup/box/job/memory.max", "max\n"},
                     {"/sys/fs/cgroup/box/job/memory.current", "100\n"},
                     {"/sys/fs/cgroup/box/memory.max", "1073741824\n"},
                     {"/sys/fs/cgroup/box/memory.current", "73741824\n"}},
                    kGiB,
                    1000000000},
        TMemoryCase{"V2ParentLeavesLessRoomThanLeaf",
                    // The leaf's own limit is the smaller, but its siblings have used up the parent.
                    {{"/proc/meminfo", kMeminfo},
                     {"/proc/self/cgroup", "0::/box/job\n"},
                     {"/sys/fs/cgroup/box/job/memory.max", "1073741824\n"},
                     {"/sys/fs/cgroup/box/job/memory.current", "100000000\n"},
                     {"/sys/fs/cgroup/box/memory.max", "3221225472\n"},
                     {"/sys/fs/cgroup/box/memory.current", "3000000000\n"}},
                    kGiB,
                    3221225472 - 3000000000},
        TMemoryCase{"V2LimitAboveMachine",
                    {{"/proc/meminfo", kMeminfo},
                     {"/proc/self/cgroup", "0::/big\n"},
                     {"/sys/fs/cgroup/big/memory.max", "68719476736\n"},
                     {"/sys/fs/cgroup/big/memory.current", "1073741824\n"}},
                    16000000 * kKiB,
                    8000000 * kKiB},
        TMemoryCase{"V2UsageAboveLimit",
                    {{"/proc/meminfo", kMeminfo},
                     {"/proc/self/cgroup", "0::/full\n"},
                     {"/sys/fs/cgroup/full/memory.max", "1000000\n"},
                     {"/sys/fs/cgroup/full/memory.current", "1000100\n"}},
                    1000000,
                    0},
        TMemoryCase{"V2NamespaceRootIsTheContainer",
                    {{"/proc/meminfo", kMeminfo},
                     {"/proc/self/cgroup", "0::/\n"},
                     {"/sys/fs/cgroup/memory.max", "536870912\n"},
                     {"/sys/fs/cgroup/memory.current", "36870912\n"}},
                    536870912,
                    500000000},
        TMemoryCase{"V2HostPathNotVisibleInContainer",
                    {{"/proc/meminfo", kMeminfo},
                     {"/proc/self/cgroup", "0::/../outside\n"},
                     {"/sys/fs/cgroup/memory.max", "536870912\n"}},
                    536870912,
                    536870912},
        TMemoryCase{"V1Fallback",
                    {{"/proc/meminfo", kMeminfo},
                     {"/proc/self/cgroup", "5:cpu,memory:/docker/abc\n0::/\n"},
                     {"/sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes", "1073741824\n"},
                     {"/sys/fs/cgroup/memory/docker/abc/memory.usage_in_bytes", "73741824\n"}},
                    kGiB,
                    1000000000},
        TMemoryCase{"V1UnlimitedIsAHugeNumber",
                    {{"/proc/meminfo", kMeminfo},
                     {"/proc/self/cgroup", "5:memory:/\n"},
                     {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
                     {"/sys/fs/cgroup/memory/memory.usage_in_bytes", "1073741824\n"}},
                    16000000 * kKiB,
                    8000000 * kKiB},
        TMemoryCase{"CgroupOnly",
                    {{"/proc/self/cgroup", "0::/job\n"},
                     {"/sys/fs/cgroup/job/memory.max", "1000\n"},
                     {"/sys/fs/cgroup/job/memory.current", "400\n"}},
                    1000,
                    600},
        TMemoryCase{"NothingReadable", {}, 0, 0},
        TMemoryCase{"NoLimitAnywhere",
                    {{"/proc/self/cgroup", "0::/job\n"}, {"/sys/fs/cgroup/job/memory.max", "max\n"}},
                    0,
                    0}),
    [](const ::testing::TestParamInfo<TMemoryCase> &aInfo) { return std::string(aInfo.param.Name); });

// The real figures change from run to run, so only their order and their being above 0 can be
// checked.
TEST(MemoryUsage, RealMachineGivesPlausibleFigures) {
  if (!std::filesystem::exists("/proc/meminfo")) GTEST_SKIP() << "no /proc/meminfo";
  const TPhysicalMemoryInfo info = GetCurrentPhysicalMemoryUsage();
  EXPECT_GT(info.TotalPhysicalMemory, 0u);
  EXPECT_GT(info.AvailablePhysicalMemory, 0u);
  EXPECT_LE(info.AvailablePhysicalMemory, info.TotalPhysicalMemory);
}

TEST(MemoryUsage, CreateSetsBothFields) {
  // Two different values, so that swapped arguments would show.
  const TPhysicalMemoryInfo info = TPhysicalMemoryInfo::Create(7, 3);
  EXPECT_EQ(info.TotalPhysicalMemory, 7u);
  EXPECT_EQ(info.AvailablePhysicalMemory, 3u);
}

// ---------------------------------------------------------------- identifiers

TEST(CreateGuid, IsAVersion4UuidInGuidMemoryOrder) {
  std::set<std::array<uint8_t, 16>> seen;
  for (int i = 0; i < 200; ++i) {
    const std::array<uint8_t, 16> guid = CreateGuid();
    // A GUID stores its 16-bit Data3 in bytes 6 and 7 with the low byte first, so the version
    // digit sits in byte 7 and not in byte 6, as it would in the plain UUID byte order. Data4 is a
    // byte array and keeps its order, so the variant stays in byte 8.
    EXPECT_EQ(guid[7] >> 4, 4) << "version in the high byte of little-endian Data3";
    EXPECT_EQ(guid[8] >> 6, 2) << "variant 10 in the top bits of Data4[0]";
    seen.insert(guid);
  }
  // The set drops duplicates, so a single repeat among the 200 draws makes it smaller.
  EXPECT_EQ(seen.size(), 200u) << "identifiers repeat";
}

TEST(CreateGuid, RandomBitsAroundTheFixedOnesVary) {
  // Masking must keep the low nibble of byte 7 and the low six bits of byte 8 random.
  uint8_t seenLow7 = 0, seenLow8 = 0;
  // A bit that was 1 in at least one draw stays set in the collected value. A random bit stays 0
  // through 200 draws with a chance of 2^-200, so a gap means that the masking has fixed it.
  for (int i = 0; i < 200; ++i) {
    const std::array<uint8_t, 16> guid = CreateGuid();
    seenLow7 |= guid[7] & 0x0F;
    seenLow8 |= guid[8] & 0x3F;
  }
  EXPECT_EQ(seenLow7, 0x0F);
  EXPECT_EQ(seenLow8, 0x3F);
}

TEST(CreateGuid, VersionAndVariantLandOnFileBytes11And12) {
  const std::array<uint8_t, 16> guid = CreateGuid();
  const std::vector<uint8_t> start = BuildFileStart(kTlxFileVersion, guid, TTlxHeader{}, TTlxTocInfo{});
  // Fatal on purpose, because the checks below index into the buffer.
  ASSERT_EQ(start.size(), kFileStartSize);
  EXPECT_TRUE(std::equal(guid.begin(), guid.end(), start.begin() + kGuidOffset));
  // The literal positions pin the file layout apart from the constant: with the identifier
  // starting at file byte 4, its bytes 7 and 8 fall on 11 and 12.
  EXPECT_EQ(start[11] >> 4, 4);
  EXPECT_EQ(start[12] >> 6, 2);
}

} // namespace
} // namespace tlx
