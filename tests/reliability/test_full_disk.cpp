// Real full disks, reached honestly: the pre-flight check reserves more than a
// job writes, so the disk fills because another writer takes the space after the
// job was accepted, because the host delivers far more points than it announced,
// or because the process may not write files beyond a size (RLIMIT_FSIZE).
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "ReliabilityHost.h"
#include "TlxFileReader.h"

namespace tlxrel {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

uint64_t FreeBytes(const std::string &aFolder) {
  struct statvfs info {};
  if (::statvfs(aFolder.c_str(), &info) != 0) return 0;
  return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}

// Writes into aFile until the file system has no room left; the file stays.
void FillUp(const std::string &aFile) {
  const int fd = ::open(aFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::vector<char> block(64 * 1024, 'x');
  for (;;) {
    const ssize_t written = ::write(fd, block.data(), block.size());
    if (written > 0) continue;
    const int error = errno;
    // Then the page-sized remnants, so that no write of the job can still fit.
    while (::write(fd, block.data(), 1) == 1) {
    }
    ::close(fd);
    ASSERT_EQ(error, ENOSPC) << std::strerror(error);
    return;
  }
}

void ExpectFailedForLackOfSpace(const TJobHost::TOutcome &aOutcome, const std::string &aReason) {
  EXPECT_EQ(aOutcome.FinalCodes, 1u);
  EXPECT_EQ(aOutcome.FinalCode, TLX_CODE_CANCELLED);
  EXPECT_EQ(aOutcome.CodesAfterFinal, 0u);
  EXPECT_NE(aOutcome.Error.find("writing '"), std::string::npos) << aOutcome.Error;
  EXPECT_NE(aOutcome.Error.find(aReason), std::string::npos) << aOutcome.Error;
}

enum class TSmallDisk { Both,
                        OutputOnly,
                        TempOnly };
enum class TFillMoment { AfterInit,
                         AtWritePhase };
using TFullDiskCase = std::tuple<TSmallDisk, TFillMoment>;

void PrintTo(TSmallDisk aDisk, std::ostream *aOut) {
  const char *names[] = {"both folders on the small disk", "the output on it", "the temporary folder on it"};
  *aOut << names[static_cast<int>(aDisk)];
}
void PrintTo(TFillMoment aMoment, std::ostream *aOut) {
  *aOut << (aMoment == TFillMoment::AfterInit ? "filled after the initialisation" : "filled when writing starts");
}

class SecondWriterFillsTheDisk : public ::testing::TestWithParam<TFullDiskCase> {};

// 60,000 points pass the pre-flight check of an 8 MiB file system; then another
// writer takes every byte that is left.
TEST_P(SecondWriterFillsTheDisk, TheJobFailsWithCode10AndLeavesNothing) {
  const auto [smallDisk, moment] = GetParam();
  TTmpfsMount disk(8 * kMiB);
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.Failure();
  tlxtest::TTempDir elsewhere;
  const std::string onDisk = disk.Path() + "/job";
  ASSERT_EQ(::mkdir(onDisk.c_str(), 0700), 0);
  const std::string outputFolder = smallDisk == TSmallDisk::TempOnly ? elsewhere.Path() : onDisk;
  const std::string tempFolder = smallDisk == TSmallDisk::OutputOnly ? elsewhere.Path() : onDisk;
  const std::string filler = disk.Path() + "/filler";
  const uint64_t freeBefore = FreeBytes(disk.Path());

  static const TCloud cloud = UniformCloud(3, 60000, {-20, -20, -20}, {20, 20, 20}, 31);
  TJobHost host(cloud, TPullMode::Array, outputFolder + "/scan.tlx", tempFolder);
  host.BatchSize = 10000;
  host.InMemoryBytes = 0; // every box writes to its buffer file
  host.Answer = [&, moment = moment](uint8_t aCode, float, uint64_t) -> uint8_t {
    if (aCode == TLX_CODE_WRITE_STARTED && moment == TFillMoment::AtWritePhase) FillUp(filler);
    return aCode == TLX_CODE_ASK_CANCEL ? 0 : 1;
  };
  host.Init();
  ASSERT_STREQ(GetTlxConverterLastError(), "") << "the pre-flight check refused the job";
  if (moment == TFillMoment::AfterInit) FillUp(filler);
  host.Run();
  host.WaitForFinalCodeOrDie();
  host.DeInit();
  Figures().ResourceLimitJobs++;

  ExpectFailedForLackOfSpace(host.Outcome(), std::strerror(ENOSPC));
  EXPECT_EQ(FilesUnder(onDisk), std::vector<std::string>{});
  EXPECT_EQ(FilesUnder(elsewhere.Path()), std::vector<std::string>{});
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  EXPECT_EQ(FreeBytes(disk.Path()), freeBefore) << "space is still held by a deleted file";
}

std::string FullDiskName(const ::testing::TestParamInfo<TFullDiskCase> &aInfo) {
  const char *disk[] = {"BothFoldersOnIt", "OutputOnIt", "TempOnIt"};
  const char *moment[] = {"FilledAfterInit", "FilledAtWritePhase"};
  return std::string(disk[static_cast<int>(std::get<0>(aInfo.param))]) + "_" +
         moment[static_cast<int>(std::get<1>(aInfo.param))];
}

// With the temporary folder alone on the small disk, the write phase no longer
// writes there (the divided boxes of this job stay in memory), so that case is
// not a full disk.
INSTANTIATE_TEST_SUITE_P(
    SmallDisks, SecondWriterFillsTheDisk,
    ::testing::Values(TFullDiskCase{TSmallDisk::Both, TFillMoment::AfterInit},
                      TFullDiskCase{TSmallDisk::Both, TFillMoment::AtWritePhase},
                      TFullDiskCase{TSmallDisk::OutputOnly, TFillMoment::AfterInit},
                      TFullDiskCase{TSmallDisk::OutputOnly, TFillMoment::AtWritePhase},
                      TFullDiskCase{TSmallDisk::TempOnly, TFillMoment::AfterInit}),
    FullDiskName);

// A cloud that the job keeps in memory writes no buffer file: with the temporary
// folder alone on the small disk, filled after the initialisation, the job
// finishes with a sound file, and its buffer files are gone.
TEST(SecondWriterFillsTheTemporaryDisk, AJobThatKeepsItsPointsInMemoryFinishes) {
  TTmpfsMount disk(8 * kMiB);
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.Failure();
  tlxtest::TTempDir elsewhere;
  const std::string filler = disk.Path() + "/filler";
  static const TCloud cloud = UniformCloud(3, 60000, {-20, -20, -20}, {20, 20, 20}, 32);
  TJobHost host(cloud, TPullMode::Array, elsewhere.File("scan.tlx"), disk.Path());
  host.BatchSize = 10000;
  host.Init();
  ASSERT_STREQ(GetTlxConverterLastError(), "") << "the pre-flight check refused the job";
  FillUp(filler);
  host.Run();
  host.WaitForFinalCodeOrDie();
  host.DeInit();
  EXPECT_EQ(host.Outcome().FinalCode, TLX_CODE_FINISHED) << host.Outcome().Error;
  EXPECT_EQ(tlx::VerifyTlxFile(elsewhere.File("scan.tlx")), std::vector<std::string>{});
  EXPECT_EQ(FilesUnder(disk.Path()), std::vector<std::string>{"filler"});
  ASSERT_EQ(::unlink(filler.c_str()), 0);
}

// The host announces 1,000 points (the check passes on 4 MiB) and hands over a
// million in its first batch: the buffer files outgrow the disk.
TEST(HostDeliversMoreThanAnnounced, FillsTheDiskAndTheJobFailsWithCode10) {
  TTmpfsMount disk(4 * kMiB);
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.Failure();
  static const TCloud cloud = UniformCloud(0, 1000000, {0, 0, 0}, {100, 100, 100}, 41);
  const uint64_t freeBefore = FreeBytes(disk.Path());
  TJobHost host(cloud, TPullMode::Array, disk.Path() + "/scan.tlx", disk.Path());
  host.Announced = 1000;
  host.BatchSize = cloud.Count();
  const TJobHost::TOutcome outcome = host.RunJob();
  Figures().ResourceLimitJobs++;
  ExpectFailedForLackOfSpace(outcome, std::strerror(ENOSPC));
  EXPECT_EQ(FilesUnder(disk.Path()), std::vector<std::string>{});
  EXPECT_EQ(FreeBytes(disk.Path()), freeBefore) << "space is still held by a deleted file";
}

// A file-size limit with SIGXFSZ ignored makes the write that crosses it fail
// with EFBIG. The limit is set in a child process so that it cannot reach other
// tests. Two jobs: one whose buffer file crosses the limit (every point in one
// octant), one whose buffer files stay below it but whose Tlx file does not.
TEST(FileSizeLimit, AWriteBeyondTheLimitFailsTheJobWithCode10) {
  static const TCloud oneOctant = UniformCloud(0, 200000, {1, 1, 1}, {49, 49, 49}, 51);
  static const TCloud spread = UniformCloud(0, 200000, {1, 1, 1}, {99, 99, 99}, 52);
  struct TLimitCase {
    const char *Name;
    const TCloud *Cloud;
    const char *FailingFile;
  };
  for (const TLimitCase &limitCase : {TLimitCase{"buffer file beyond the limit", &oneOctant, "scan_1.tlxbuf"},
                                      TLimitCase{"Tlx file beyond the limit", &spread, "scan.tlx'"}}) {
    SCOPED_TRACE(limitCase.Name);
    tlxtest::TTempDir folder;
    const std::string report = RunInChild(
        [&]() -> std::string {
          std::signal(SIGXFSZ, SIG_IGN);
          const rlimit limit{kMiB, kMiB};
          if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit: ") + std::strerror(errno);
          TJobHost host(*limitCase.Cloud, TPullMode::Array, folder.File("scan.tlx"), folder.Path());
          host.InMemoryBytes = 0; // the first-level boxes write their buffer files
          host.Min = {0, 0, 0};
          host.Max = {100, 100, 100};
          host.BatchSize = 50000;
          const TJobHost::TOutcome outcome = host.RunJob();
          std::string problems;
          if (outcome.FinalCodes != 1 || outcome.FinalCode != TLX_CODE_CANCELLED)
            problems += "final code " + std::to_string(outcome.FinalCode) + "; ";
          if (outcome.Error.find(std::strerror(EFBIG)) == std::string::npos ||
              outcome.Error.find(limitCase.FailingFile) == std::string::npos)
            problems += "error text '" + outcome.Error + "'; ";
          if (!FilesUnder(folder.Path()).empty()) problems += "files left behind; ";
          return problems;
        },
        std::chrono::seconds(60));
    Figures().ResourceLimitJobs++;
    EXPECT_EQ(report, "");
  }
}

// Too few descriptors: the process may open only a few more files than it has
// open, fewer than a job needs for its Tlx file and eight buffer files. The job
// is refused with the system's reason, and the files it had made are gone.
TEST(DescriptorLimit, AJobThatCannotOpenItsFilesIsRefusedAndLeavesNothing) {
  tlxtest::TTempDir folder, warmUp;
  static const TCloud cloud = UniformCloud(1, 1000, {0, 0, 0}, {10, 10, 10}, 53);
  const std::string report = RunInChild(
      [&]() -> std::string {
        // The same job once with descriptors to spare: a sanitizer that checks
        // an object's dynamic type looks at memory through a pipe of its own
        // the first time, and would find no descriptor left for it below.
        {
          TJobHost first(cloud, TPullMode::SinglePoints, warmUp.File("scan.tlx"), warmUp.Path());
          if (first.RunJob().FinalCode != TLX_CODE_FINISHED)
            return std::string("the job with descriptors to spare did not finish");
        }
        const rlim_t allowed = static_cast<rlim_t>(OpenDescriptorCount() + 4);
        const rlimit limit{allowed, allowed};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("setrlimit: ") + std::strerror(errno);
        TJobHost host(cloud, TPullMode::SinglePoints, folder.File("scan.tlx"), folder.Path());
        host.Init();
        host.Run();
        const TJobHost::TOutcome outcome = host.Outcome();
        host.DeInit();
        std::string problems;
        if (outcome.FinalCodes != 1 || outcome.FinalCode != TLX_CODE_CANCELLED || !outcome.FinalOnCallerThread)
          problems += "not refused at Run; ";
        if (outcome.Error.find("creating '") == std::string::npos ||
            outcome.Error.find(std::strerror(EMFILE)) == std::string::npos)
          problems += "error text '" + outcome.Error + "'; ";
        if (!FilesUnder(folder.Path()).empty()) problems += "files left behind; ";
        return problems;
      },
      std::chrono::seconds(60));
  Figures().ResourceLimitJobs++;
  EXPECT_EQ(report, "");
}

// No thread may be started (the user's process limit is reached): the job cannot
// run, yet the host still gets its one code 10, a text, and no file stays. The
// limit binds only users without the privilege to pass it, so the child gives
// up root first where it has it.
TEST(ThreadLimit, AJobWhoseThreadCannotStartEndsWithCode10AndLeavesNothing) {
  tlxtest::TTempDir folder;
  ASSERT_EQ(::chmod(folder.Path().c_str(), 0777), 0);
  static const TCloud cloud = UniformCloud(2, 1000, {0, 0, 0}, {10, 10, 10}, 54);
  const std::string report = RunInChild(
      [&]() -> std::string {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
          return std::string("giving up root: ") + std::strerror(errno);
        const rlimit none{0, 0};
        if (::setrlimit(RLIMIT_NPROC, &none) != 0) return std::string("setrlimit: ") + std::strerror(errno);
        TJobHost host(cloud, TPullMode::Array, folder.File("scan.tlx"), folder.Path());
        host.Init();
        if (const std::string refused = GetTlxConverterLastError(); !refused.empty()) return "refused: " + refused;
        host.Run();
        const TJobHost::TOutcome outcome = host.Outcome();
        host.DeInit();
        std::string problems;
        if (outcome.FinalCodes != 1 || outcome.FinalCode != TLX_CODE_CANCELLED || !outcome.FinalOnCallerThread)
          problems += "no code 10 from Run; ";
        if (outcome.Error.find("thread could not be started") == std::string::npos)
          problems += "error text '" + outcome.Error + "'; ";
        if (!FilesUnder(folder.Path()).empty()) problems += "files left behind; ";
        return problems;
      },
      std::chrono::seconds(60));
  Figures().ResourceLimitJobs++;
  EXPECT_EQ(report, "");
}

} // namespace
} // namespace tlxrel
