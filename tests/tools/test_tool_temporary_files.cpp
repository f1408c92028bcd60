// What runs that could not clean up (SIGKILL, a crash, a power cut) leave in a
// folder is removed by the next run of any writing command, and nothing else:
// only the tool's own names, only when no live run holds their lock, never
// through a link, never another user's file.
#include "test_tool_support.h"

#include "TemporaryFiles.h"

#include <algorithm>
#include <csignal>
#include <functional>
#include <filesystem>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tooltest {
namespace {

namespace fs = std::filesystem;
using tlxtest::TTempDir;

TEST(TemporaryFileNames, OnlyTheToolsOwnPatternsHaveAStem) {
  const std::pair<std::string, std::string> cases[] = {
      {".tlx-AbC123.part", ".tlx-AbC123"},
      {".tlx-AbC123.lock", ".tlx-AbC123"},
      {".tlx-AbC123.tlxbuf", ".tlx-AbC123"},
      {".tlx-AbC123_7.tlxbuf", ".tlx-AbC123"},
      {".tlx-AbC123_0_5.tlxbuf", ".tlx-AbC123"},
      {".tlx-zzzzzz_3_0_5_0_12.tlxbuf", ".tlx-zzzzzz"},
      {".tlx-AbC12.part", ""},   // five characters
      {".tlx-AbC1234.part", ""}, // seven
      {".tlx-AbC-23.part", ""},  // not a letter or digit
      {"tlx-AbC123.part", ""},   // no dot
      {".tlx-AbC123.part.bak", ""},
      {".tlx-AbC123.txt", ""},
      {".tlx-AbC123_.tlxbuf", ""},
      {".tlx-AbC123_1_x.tlxbuf", ""},
      {".tlx-AbC123__1.tlxbuf", ""},
      {".tlx-AbC123", ""},
      {"survey.tlxbuf", ""},
      {"survey_1.tlxbuf", ""},
  };
  for (const auto &[name, stem] : cases) EXPECT_EQ(tlxtool::RunStemOf(name), stem) << name;
}

std::vector<std::string> Plant(const TTempDir &aDir, const std::string &aStem, const std::vector<std::string> &aEndings) {
  std::vector<std::string> names;
  for (const std::string &ending : aEndings) {
    names.push_back(aStem + ending);
    WriteText(aDir.File(aStem + ending), "left by a run: " + ending);
  }
  return names;
}

const std::vector<std::string> kRunFiles = {".part", ".tlxbuf", "_1.tlxbuf", "_8.tlxbuf", "_0_3.tlxbuf", "_2_0_7_0_1.tlxbuf"};

// A run's files stay while it holds its lock, whether or not its .part exists
// yet (a starting run makes its buffer files' names before the output is
// there); once the lock is gone, a sweep removes all of them and says how many.
TEST(StaleFiles, ALockedRunsFilesStayAndAnAbandonedRunsGo) {
  TTempDir dir;
  std::vector<std::string> names;
  {
    const tlxtool::TRunLock lock({dir.Path()});
    ASSERT_EQ(tlxtool::RunStemOf(lock.Stem() + ".lock"), lock.Stem());
    names = Plant(dir, lock.Stem(), {"_1.tlxbuf", "_0_3.tlxbuf"});
    names.push_back(lock.Stem() + ".lock");
    std::sort(names.begin(), names.end());
    const tlxtool::TStaleFiles removed = tlxtool::RemoveStaleFiles(dir.Path(), "");
    EXPECT_EQ(removed.Files, 0u);
    EXPECT_EQ(dir.List(), names);
  }
  const std::vector<std::string> abandoned = Plant(dir, ".tlx-Gone42", kRunFiles);
  WriteText(dir.File(".tlx-Gone42.lock"), ""); // no process holds it
  const tlxtool::TStaleFiles removed = tlxtool::RemoveStaleFiles(dir.Path(), "");
  EXPECT_EQ(removed.Files, 2 + abandoned.size() + 1); // the first run's two buffers, then all of the second's
  EXPECT_EQ(dir.List(), std::vector<std::string>{});
}

// Another process holding a stem's lock (flock on another open file) keeps its
// files, exactly as this process's own lock does.
TEST(StaleFiles, ALockHeldElsewhereKeepsTheFiles) {
  TTempDir dir;
  const std::vector<std::string> names = Plant(dir, ".tlx-Live01", {".part", "_4.tlxbuf"});
  const int held = ::open(dir.File(".tlx-Live01.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  EXPECT_EQ(tlxtool::RemoveStaleFiles(dir.Path(), "").Files, 0u);
  EXPECT_EQ(dir.List(), (std::vector<std::string>{".tlx-Live01.lock", ".tlx-Live01.part", ".tlx-Live01_4.tlxbuf"}));
  ::close(held);
  EXPECT_EQ(tlxtool::RemoveStaleFiles(dir.Path(), "").Files, 3u);
  EXPECT_EQ(dir.List(), std::vector<std::string>{});
}

// What only looks like the tool's, or is not a regular file of the user's, is
// never removed, and a link is not followed.
TEST(StaleFiles, NothingButTheToolsOwnRegularFilesIsRemoved) {
  TTempDir dir;
  const std::string kept = dir.File("the user's.las");
  WriteText(kept, "a point cloud");
  std::vector<std::string> decoys = {".tlx-AbC12.part", "tlx-AbC123.part", ".tlx-AbC123.txt", ".tlx-AbC123.part.bak",
                                     "cloud.tlxbuf", "cloud_1.tlxbuf"};
  for (const std::string &name : decoys) WriteText(dir.File(name), "not the tool's");
  fs::create_symlink(kept, dir.File(".tlx-Link01.part"));
  fs::create_directory(dir.File(".tlx-Fold01.part"));
  ASSERT_EQ(::mkfifo(dir.File(".tlx-Fifo01.lock").c_str(), 0600), 0); // a lock that is no file: its stem is left
  WriteText(dir.File(".tlx-Fifo01.part"), "kept with its lock");
  decoys.insert(decoys.end(), {".tlx-Link01.part", ".tlx-Fold01.part", ".tlx-Fifo01.lock", ".tlx-Fifo01.part"});
  if (::geteuid() == 0) {
    WriteText(dir.File(".tlx-Other1.part"), "another user's");
    ASSERT_EQ(::chown(dir.File(".tlx-Other1.part").c_str(), 65534, 65534), 0);
    decoys.push_back(".tlx-Other1.part");
  }
  decoys.push_back("the user's.las");
  std::sort(decoys.begin(), decoys.end());
  const tlxtool::TStaleFiles removed = tlxtool::RemoveStaleFiles(dir.Path(), "");
  EXPECT_EQ(removed.Files, 0u);
  EXPECT_EQ(dir.List(), decoys);
  const std::vector<uint8_t> bytes = tlxtest::ReadWholeFile(kept);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "a point cloud");
}

const double kCentre[3] = {30, 40, 50};

std::vector<std::string> Listing(const std::string &aFolder) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(aFolder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string SmallInput(const TTempDir &aDir) {
  const std::string input = aDir.File("small.xyz");
  WriteText(input, TextBytes(MakeCloud(500, 9, kCentre, 10, 1.0 / 64, {}), TTextLayout::Xyz));
  return input;
}

// A real `tlx convert` killed by SIGKILL in the middle of its intake leaves
// its lock, its temporary output and its buffer files; the next conversion
// into that folder, with the same --temp folder, removes them and every buffer
// name the library derives for that run, says so in one line, and leaves the
// user's files and names that only look like the tool's.
TEST(StaleFiles, WhatAKilledConversionLeftIsRemovedByTheNext) {
  TTempDir dir;
  const std::string out = dir.File("out"), temp = dir.File("temp");
  fs::create_directory(out);
  fs::create_directory(temp);
  const std::string input = dir.File("large.xyz");
  WriteText(input, TextBytes(MakeCloud(300000, 11, kCentre, 50, 1.0 / 64, {}), TTextLayout::Xyz));
  TToolProcess killed({"convert", input, "-o", out + "/big.tlx", "--temp", temp, "--batch", "10"});
  ASSERT_TRUE(killed.WaitForError([](const std::string &aErr) { return Contains(aErr, "intake: "); }, 120s))
      << killed.ErrSoFar();
  killed.Signal(SIGKILL);
  const TToolResult result = killed.Wait(60s);
  ASSERT_EQ(result.TermSignal, SIGKILL) << result.Describe();
  const std::vector<std::string> leftInOut = TemporaryFilesIn(out), leftInTemp = TemporaryFilesIn(temp);
  ASSERT_EQ(leftInOut.size(), 2u) << "the lock and the temporary output";
  const std::string stem(tlxtool::RunStemOf(leftInOut.front()));
  EXPECT_EQ(leftInOut, (std::vector<std::string>{stem + ".lock", stem + ".part"}));
  EXPECT_NE(std::find(leftInTemp.begin(), leftInTemp.end(), stem + ".lock"), leftInTemp.end());
  // Buffer files of that run that the library would have made later.
  for (const std::string &ending : {"_3_0_5.tlxbuf", "_3_0_5_0_1.tlxbuf", ".tlxbuf"})
    WriteText(temp + "/" + stem + ending, "x");
  WriteText(temp + "/.tlx-notours.tlxbuf", "only looks like it");
  WriteText(out + "/notes.txt", "the user's");

  const TToolResult next = RunTool({"convert", SmallInput(dir), "-o", out + "/small.tlx", "--temp", temp});
  EXPECT_EQ(next.ExitCode, 0) << next.Describe();
  const std::size_t removed = leftInOut.size() + leftInTemp.size() + 3;
  EXPECT_TRUE(Contains(next.Err, "tlx convert: removed " + std::to_string(removed) + " temporary files (")) << next.Err;
  EXPECT_TRUE(Contains(next.Err, "that interrupted runs left in '" + out + "' and '" + temp + "'\n")) << next.Err;
  EXPECT_EQ(next.Err.find("removed"), next.Err.rfind("removed")) << "said once: " << next.Err;
  EXPECT_EQ(Listing(out), (std::vector<std::string>{"notes.txt", "small.tlx"}));
  EXPECT_EQ(Listing(temp), std::vector<std::string>{".tlx-notours.tlxbuf"});
}

// Every writing command sweeps the folders it writes into before it starts.
struct TSweepingCommand {
  const char *Name;
  std::function<std::vector<std::string>(const TTempDir &aDir, const std::string &aFolder)> Arguments;
  const char *Written; // the file in aFolder afterwards
};

const TSweepingCommand kSweepingCommands[] = {
    {"convert",
     [](const TTempDir &aDir, const std::string &aFolder) {
       return std::vector<std::string>{"convert", SmallInput(aDir), "-o", aFolder + "/out.tlx"};
     },
     "out.tlx"},
    {"export",
     [](const TTempDir &aDir, const std::string &aFolder) {
       return std::vector<std::string>{"export", aDir.File("small.tlx"), "-o", aFolder + "/out.ply"};
     },
     "out.ply"},
    {"render",
     [](const TTempDir &aDir, const std::string &aFolder) {
       return std::vector<std::string>{"render", aDir.File("small.tlx"), "-o", aFolder + "/out.png"};
     },
     "out.png"},
    {"demo", [](const TTempDir &, const std::string &aFolder) { return std::vector<std::string>{"demo", aFolder, "--points", "3000", "--quiet"}; },
     "demo.png"},
};

class SweepingCommand : public testing::TestWithParam<TSweepingCommand> {};

TEST_P(SweepingCommand, RemovesWhatAKilledRunLeftInItsFolder) {
  const TSweepingCommand &command = GetParam();
  TTempDir dir;
  ASSERT_EQ(RunTool({"convert", SmallInput(dir), "-o", dir.File("small.tlx"), "--quiet"}).ExitCode, 0);
  const std::string folder = dir.File("out");
  fs::create_directory(folder);
  for (const std::string &ending : {".lock", ".part", "_2.tlxbuf", "_2_0_6.tlxbuf"})
    WriteText(folder + "/.tlx-Dead99" + ending, "left by a killed run");
  const TToolResult result = RunTool(command.Arguments(dir, folder));
  EXPECT_EQ(result.ExitCode, 0) << result.Describe();
  EXPECT_TRUE(Contains(result.Err, std::string("tlx ") + command.Name + ": removed 4 temporary files (0.1 kB) that "
                                                                        "interrupted runs left in '" +
                                       folder + "'"))
      << result.Err;
  EXPECT_EQ(TemporaryFilesIn(folder), std::vector<std::string>{});
  const std::vector<std::string> listing = Listing(folder);
  EXPECT_NE(std::find(listing.begin(), listing.end(), command.Written), listing.end());
}

INSTANTIATE_TEST_SUITE_P(EveryWritingCommand, SweepingCommand, testing::ValuesIn(kSweepingCommands),
                         [](const testing::TestParamInfo<TSweepingCommand> &aInfo) { return aInfo.param.Name; });

// A run in the middle of its work (held at its first progress line, lock and
// temporary output made) is not disturbed by another run into the same
// folders: its files stay, and it finishes its output.
TEST(StaleFiles, ARunningConversionKeepsItsFilesWhileAnotherSweeps) {
  TTempDir dir;
  const std::string temp = dir.File("temp");
  fs::create_directory(temp);
  const std::string input = SmallInput(dir);
  TToolProcess running({"convert", input, "-o", dir.File("first.tlx"), "--temp", temp}, TToolOutput::HeldErrors);
  ASSERT_TRUE(running.WaitForOutput([&](const std::string &) { return TemporaryFilesIn(dir.Path()).size() == 2; }, 60s));
  const std::vector<std::string> held = TemporaryFilesIn(dir.Path()), heldInTemp = TemporaryFilesIn(temp);
  for (const char *command : {"convert", "export"}) {
    SCOPED_TRACE(command);
    const std::vector<std::string> arguments =
        command == std::string("convert")
            ? std::vector<std::string>{"convert", input, "-o", dir.File("second.tlx"), "--temp", temp}
            : std::vector<std::string>{"export", dir.File("second.tlx"), "-o", dir.File("second.xyz")};
    const TToolResult other = RunTool(arguments);
    EXPECT_EQ(other.ExitCode, 0) << other.Describe();
    EXPECT_FALSE(Contains(other.Err, "removed")) << other.Err;
    EXPECT_EQ(TemporaryFilesIn(dir.Path()), held);
    EXPECT_EQ(TemporaryFilesIn(temp), heldInTemp);
  }
  running.ReleaseErrors();
  const TToolResult result = running.Wait(60s);
  EXPECT_EQ(result.ExitCode, 0) << result.Describe();
  EXPECT_EQ(RunTool({"verify", dir.File("first.tlx")}).ExitCode, 0);
  EXPECT_EQ(TemporaryFilesIn(dir.Path()), std::vector<std::string>{});
  EXPECT_EQ(TemporaryFilesIn(temp), std::vector<std::string>{});
}

} // namespace
} // namespace tooltest
