// File handling under attack: a shared temporary folder may hold links and files
// planted by someone else, and the output path may be a link. The library must
// never write through them, its buffer files must be private (0600), and a job
// must create, change or delete nothing but the named output file and its own
// files in the temporary folder.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "ReliabilityHost.h"
#include "TlxFileReader.h"

namespace tlxrel {
namespace {

void WriteText(const std::string &aPath, const std::string &aText) {
  std::ofstream out(aPath, std::ios::binary | std::ios::trunc);
  out << aText;
  ASSERT_TRUE(out.good()) << aPath;
}

std::string ReadText(const std::string &aPath) {
  std::ifstream in(aPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct stat LinkStat(const std::string &aPath) {
  struct stat info {};
  if (::lstat(aPath.c_str(), &info) != 0) info.st_mode = 0;
  return info;
}

// A temporary folder and an output folder next to files that belong to
// someone else (the victims), all under one root.
class FileSecurity : public ::testing::Test {
protected:
  void SetUp() override {
    for (const std::string &folder : {FOutput, FTemp, FVictims}) ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    for (int k = 1; k <= 3; ++k) WriteText(Victim(k), "victim " + std::to_string(k) + " must stay as it is\n");
    FVictimsBefore = SnapshotTree(FVictims);
  }

  void TearDown() override {
    EXPECT_EQ(SnapshotTree(FVictims), FVictimsBefore) << "a file outside the job's folders was touched";
    for (int k = 1; k <= 3; ++k)
      EXPECT_EQ(ReadText(Victim(k)), "victim " + std::to_string(k) + " must stay as it is\n");
  }

  std::string Victim(int aNumber) const { return FVictims + "/victim" + std::to_string(aNumber) + ".txt"; }
  std::string Buffer(int aOctant) const { return FTemp + "/scan_" + std::to_string(aOctant) + ".tlxbuf"; }
  std::string OutputFile() const { return FOutput + "/scan.tlx"; }

  static const TCloud &Cloud() {
    static const TCloud cloud = UniformCloud(3, 5000, {0, 0, 0}, {20, 20, 20}, 81);
    return cloud;
  }
  std::unique_ptr<TJobHost> Host() {
    auto host = std::make_unique<TJobHost>(Cloud(), TPullMode::Array, OutputFile(), FTemp);
    host->BatchSize = 1000;
    return host;
  }

  tlxtest::TTempDir FRoot;
  std::string FOutput = FRoot.File("out");
  std::string FTemp = FRoot.File("tmp");
  std::string FVictims = FRoot.File("victims");
  std::map<std::string, std::string> FVictimsBefore;
};

// Links at every buffer file name: to files of someone else and one dangling,
// whose target a create through the link would make. The library removes each
// link and creates its own regular file in its place.
TEST_F(FileSecurity, LinksPlantedAtBufferFileNamesAreNotFollowed) {
  const std::string dangling = FVictims + "/would-be-created";
  for (int k = 1; k <= 8; ++k) {
    const std::string target = k == 8 ? dangling : Victim(1 + k % 3);
    ASSERT_EQ(::symlink(target.c_str(), Buffer(k).c_str()), 0);
  }
  auto host = Host();
  std::vector<std::string> notRegular;
  host->Answer = [&](uint8_t aCode, float, uint64_t aOccurrence) -> uint8_t {
    if (aCode == TLX_CODE_INTAKE_PROGRESS && aOccurrence == 0)
      for (int k = 1; k <= 8; ++k)
        if (!S_ISREG(LinkStat(Buffer(k)).st_mode)) notRegular.push_back(Buffer(k));
    return aCode == TLX_CODE_ASK_CANCEL ? 0 : 1;
  };
  const TJobHost::TOutcome outcome = host->RunJob();
  EXPECT_EQ(outcome.FinalCode, TLX_CODE_FINISHED) << outcome.Error;
  EXPECT_EQ(notRegular, std::vector<std::string>{});
  EXPECT_FALSE(tlxtest::PathExists(dangling)) << "a create followed the dangling link";
  EXPECT_EQ(FilesUnder(FTemp), std::vector<std::string>{});
}

// The file named after the output's base name (scan.tlxbuf) is deleted at the
// end of every job; a link there is removed itself, its target stays.
TEST_F(FileSecurity, LinkAtTheTempFileNameIsRemovedNotFollowed) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled job" : "finished job");
    const std::string tempFile = FTemp + "/scan.tlxbuf";
    ASSERT_EQ(::symlink(Victim(2).c_str(), tempFile.c_str()), 0);
    auto host = Host();
    if (cancel) host->Answer = CancelDuringWritingAt(0);
    const TJobHost::TOutcome outcome = host->RunJob();
    EXPECT_EQ(outcome.FinalCode, cancel ? TLX_CODE_CANCELLED : TLX_CODE_FINISHED) << outcome.Error;
    EXPECT_FALSE(tlxtest::PathExists(tempFile));
    EXPECT_EQ(FilesUnder(FTemp), std::vector<std::string>{});
    ::unlink(OutputFile().c_str());
  }
}

// The old file held open by a descriptor, so that its inode stays its own: after
// the job it must have lost its name and kept its content.
class THeldFile {
public:
  explicit THeldFile(const std::string &aPath) : FFd(::open(aPath.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~THeldFile() {
    if (FFd >= 0) ::close(FFd);
  }
  bool IsOpen() const { return FFd >= 0; }
  nlink_t Links() const {
    struct stat info {};
    ::fstat(FFd, &info);
    return info.st_nlink;
  }
  std::string Content() const {
    std::string text(4096, '\0');
    const ssize_t got = ::pread(FFd, text.data(), text.size(), 0);
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return text;
  }

private:
  int FFd;
};

// A stale file and a hard link to someone else's file at buffer names: both
// names get new files; the stale file is not written into, the linked file
// keeps its content and loses the planted link.
TEST_F(FileSecurity, FilesPreCreatedAtBufferNamesAreReplacedNotWrittenThrough) {
  const std::string stale = "stale buffer from an earlier run";
  WriteText(Buffer(3), stale);
  ASSERT_EQ(::chmod(Buffer(3).c_str(), 0644), 0);
  ASSERT_EQ(::link(Victim(3).c_str(), Buffer(4).c_str()), 0);
  const THeldFile oldThird(Buffer(3));
  ASSERT_TRUE(oldThird.IsOpen());
  auto host = Host();
  struct stat third {};
  nlink_t victimLinksDuringIntake = 0;
  host->Answer = [&](uint8_t aCode, float, uint64_t aOccurrence) -> uint8_t {
    if (aCode == TLX_CODE_INTAKE_PROGRESS && aOccurrence == 0) {
      third = LinkStat(Buffer(3));
      victimLinksDuringIntake = LinkStat(Victim(3)).st_nlink;
    }
    return aCode == TLX_CODE_ASK_CANCEL ? 0 : 1;
  };
  EXPECT_EQ(host->RunJob().FinalCode, TLX_CODE_FINISHED);
  EXPECT_TRUE(S_ISREG(third.st_mode));
  EXPECT_EQ(third.st_mode & 07777, 0600u);
  EXPECT_EQ(oldThird.Links(), 0u) << "the stale file still has its name";
  EXPECT_EQ(oldThird.Content(), stale) << "the stale file was written into";
  EXPECT_EQ(victimLinksDuringIntake, 1u) << "the planted hard link was kept as a buffer file";
  EXPECT_EQ(LinkStat(Victim(3)).st_nlink, 1u);
}

// Buffer files are private whatever the process's umask: 0600, regular, ours.
TEST_F(FileSecurity, BufferFilesHaveMode0600) {
  const mode_t previous = ::umask(0);
  auto host = Host();
  std::vector<std::string> wrong;
  size_t seen = 0;
  host->Answer = [&](uint8_t aCode, float, uint64_t aOccurrence) -> uint8_t {
    if (aCode == TLX_CODE_INTAKE_PROGRESS && aOccurrence == 0)
      for (const std::string &name : FilesUnder(FTemp)) {
        ++seen;
        const struct stat info = LinkStat(FTemp + "/" + name);
        if (!S_ISREG(info.st_mode) || (info.st_mode & 07777) != 0600 || info.st_uid != ::geteuid())
          wrong.push_back(name);
      }
    return aCode == TLX_CODE_ASK_CANCEL ? 0 : 1;
  };
  const TJobHost::TOutcome outcome = host->RunJob();
  ::umask(previous);
  EXPECT_EQ(outcome.FinalCode, TLX_CODE_FINISHED);
  EXPECT_EQ(seen, 8u);
  EXPECT_EQ(wrong, std::vector<std::string>{});
}

// The output path holds a symbolic link, a hard link or a plain file: the name
// gets the new Tlx file; whatever the old entry pointed at is untouched.
TEST_F(FileSecurity, OutputReplacesOnlyTheEntryAtTheNamedPath) {
  struct TOldEntry {
    const char *Name;
    std::function<int()> Make;
    nlink_t NamesLeft; // of the old file (a link's target, a hard link's other name) after the job
  };
  const std::vector<TOldEntry> entries = {
      {"a symbolic link", [&] { return ::symlink(Victim(1).c_str(), OutputFile().c_str()); }, 1},
      {"a dangling symbolic link", [&] { return ::symlink((FVictims + "/new").c_str(), OutputFile().c_str()); }, 0},
      {"a hard link", [&] { return ::link(Victim(2).c_str(), OutputFile().c_str()); }, 1},
      {"a plain file", [&] { return ::close(::open(OutputFile().c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)); }, 0},
  };
  for (const TOldEntry &entry : entries) {
    SCOPED_TRACE(entry.Name);
    ASSERT_EQ(entry.Make(), 0);
    const THeldFile old(OutputFile()); // for a link: its target, which must keep its name
    auto host = Host();
    const TJobHost::TOutcome outcome = host->RunJob();
    EXPECT_EQ(outcome.FinalCode, TLX_CODE_FINISHED) << outcome.Error;
    EXPECT_TRUE(S_ISREG(LinkStat(OutputFile()).st_mode));
    EXPECT_EQ(tlx::VerifyTlxFile(OutputFile()), std::vector<std::string>{});
    if (old.IsOpen()) {
      // The entry at the path lost its name, others kept theirs; nothing was written into the old file.
      EXPECT_EQ(old.Links(), entry.NamesLeft);
      EXPECT_EQ(old.Content().find("TLX"), std::string::npos);
      EXPECT_LT(old.Content().size(), 4205u);
    }
    EXPECT_FALSE(tlxtest::PathExists(FVictims + "/new"));
    ASSERT_EQ(::unlink(OutputFile().c_str()), 0);
  }
}

// A snapshot of a whole tree (names, types, modes, sizes, modification times)
// before and after jobs that finish, are cancelled and fail: only the named
// output file differs. The two job folders' own times change, as they must.
TEST_F(FileSecurity, NothingOutsideTheOutputFileAndTheTempFolderChanges) {
  WriteText(FRoot.File("neighbour.txt"), "beside the job");
  WriteText(FOutput + "/other.tlx", "another output");
  WriteText(FTemp + "/someone-elses.tmp", "a file of another program");
  ASSERT_EQ(::mkdir((FTemp + "/nested").c_str(), 0700), 0);
  WriteText(FTemp + "/nested/scan_1.tlxbuf", "same name, other folder");
  ASSERT_EQ(::symlink("neighbour.txt", FRoot.File("link-to-neighbour").c_str()), 0);
  const std::vector<std::string> changing = {FOutput, FTemp};
  const std::map<std::string, std::string> before = SnapshotTree(FRoot.Path(), changing);

  struct TRun {
    const char *Name;
    bool Finishes;
  };
  for (const TRun &run : {TRun{"finished", true}, TRun{"cancelled", false}, TRun{"failed", false}}) {
    SCOPED_TRACE(run.Name);
    auto host = Host();
    tlx::faults::TFaultPlan fault;
    fault.Operation = tlx::TFileOperation::Write;
    fault.FailAt = 12;
    fault.Errno = EIO;
    if (std::string(run.Name) == "cancelled") host->Answer = CancelDuringIntakeAfter(2);
    TJobHost::TOutcome outcome;
    if (std::string(run.Name) == "failed") {
      TFaultGuard guard(fault);
      outcome = host->RunJob();
      EXPECT_TRUE(fault.Fired);
    } else {
      outcome = host->RunJob();
    }
    EXPECT_EQ(outcome.FinalCode, run.Finishes ? TLX_CODE_FINISHED : TLX_CODE_CANCELLED) << outcome.Error;
    std::map<std::string, std::string> after = SnapshotTree(FRoot.Path(), changing);
    if (run.Finishes) {
      ASSERT_EQ(after.count("out/scan.tlx"), 1u);
      after.erase("out/scan.tlx");
    }
    EXPECT_EQ(after, before);
    ::unlink(OutputFile().c_str());
  }
}

} // namespace
} // namespace tlxrel
