// Ctrl-C: SIGINT sent to a running `tlx convert` during intake and during the
// write phase cancels through the library: exit status 130, no output file, no
// temporary file left. SIGTERM and SIGHUP do the same with 128 + their number,
// and an output that existed before the run is left as it was.
#include "test_tool_support.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>

namespace tooltest {
namespace {

using tlxtest::TTempDir;

// Points of a binary PLY written straight to disk. All but one far corner
// point crowd a cube of side 0.1 at the lowest corner of the box, so the write
// phase divides the lowest octant level after level (about ten times) before
// it writes a block, and so takes a while.
void WriteLargePly(const std::string &aPath, std::size_t aCount) {
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(std::fopen(aPath.c_str(), "wb"), &std::fclose);
  ASSERT_TRUE(file) << "cannot create " << aPath;
  const std::string header = "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(aCount) +
                             "\nproperty float x\nproperty float y\nproperty float z\nend_header\n";
  ASSERT_EQ(std::fwrite(header.data(), 1, header.size(), file.get()), header.size());
  std::mt19937 random(7);
  std::vector<float> chunk;
  for (std::size_t k = 0; k < aCount; ++k) {
    const bool corner = k + 1 == aCount;
    for (int axis = 0; axis < 3; ++axis)
      chunk.push_back(corner ? 200.0f : 1.0f + static_cast<float>(random() % 100000) * 1e-6f);
    if (chunk.size() >= 3 * 65536 || k + 1 == aCount) {
      ASSERT_EQ(std::fwrite(chunk.data(), sizeof(float), chunk.size(), file.get()), chunk.size());
      chunk.clear();
    }
  }
  ASSERT_EQ(std::fclose(file.release()), 0);
}

constexpr std::size_t kPoints = 3000000;

class ToolCancel : public testing::Test {
protected:
  static void SetUpTestSuite() {
    Input = new TTempDir();
    WriteLargePly(Input->File("large.ply"), kPoints);
  }
  static void TearDownTestSuite() {
    delete Input;
    Input = nullptr;
  }

  // Starts the conversion, waits for aPhase in its progress, interrupts it.
  void InterruptDuring(const std::string &aPhase, const std::vector<std::string> &aOptions, int aSignal = SIGINT,
                       bool aPreviousOutput = false) {
    TTempDir work;
    const std::string temp = work.File("temp"), output = work.File("out.tlx");
    std::filesystem::create_directory(temp);
    const std::string previous = "the previous good output";
    if (aPreviousOutput) WriteText(output, previous);
    std::vector<std::string> arguments = {"convert", Input->File("large.ply"), "-o", output, "--temp", temp};
    arguments.insert(arguments.end(), aOptions.begin(), aOptions.end());
    TToolProcess process(arguments);
    // Progress goes to a pipe, so the tool writes plain lines "<phase>: N%".
    const bool reached = process.WaitForError(
        [&](const std::string &aErr) { return Contains(aErr, "\n" + aPhase + ": ") || aErr.rfind(aPhase + ": ", 0) == 0; },
        120s);
    ASSERT_TRUE(reached) << "the conversion never reached " << aPhase << ":\n"
                         << process.ErrSoFar();
    process.Signal(aSignal);
    const TToolResult result = process.Wait(60s);
    EXPECT_EQ(result.ExitCode, 128 + aSignal) << result.Describe();
    EXPECT_TRUE(Contains(result.Err, "cancelled")) << result.Err;
    if (aPreviousOutput) {
      const std::vector<uint8_t> kept = tlxtest::ReadWholeFile(output);
      EXPECT_EQ(std::string(kept.begin(), kept.end()), previous);
      EXPECT_EQ(work.List(), (std::vector<std::string>{"out.tlx", "temp"}));
    } else {
      EXPECT_FALSE(tlxtest::PathExists(output));
      EXPECT_EQ(work.List(), std::vector<std::string>{"temp"});
    }
    std::vector<std::string> left;
    for (const auto &entry : std::filesystem::directory_iterator(temp)) left.push_back(entry.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.size() << " files left, the first " << (left.empty() ? "" : left.front());
    EXPECT_EQ(Input->List(), std::vector<std::string>{"large.ply"});
  }

  static TTempDir *Input;
};
TTempDir *ToolCancel::Input = nullptr;

TEST_F(ToolCancel, InterruptDuringIntake) {
  // Tiny batches make intake long enough to be caught in the middle.
  InterruptDuring("intake", {"--batch", "10"});
}

TEST_F(ToolCancel, InterruptDuringTheWritePhase) { InterruptDuring("writing blocks", {}); }

struct TSignalCase {
  const char *Name;
  int Signal;
  bool DuringIntake;
};

class ToolCancelBySignal : public ToolCancel, public testing::WithParamInterface<TSignalCase> {};

TEST_P(ToolCancelBySignal, KeepsThePreviousOutputAndExitsWithTheSignalsStatus) {
  const TSignalCase &test = GetParam();
  if (test.DuringIntake)
    InterruptDuring("intake", {"--batch", "10"}, test.Signal, true);
  else
    InterruptDuring("writing blocks", {}, test.Signal, true);
}

// Every signal whose default action ends the process cancels alike; SIGPIPE
// and SIGXFSZ too when another process sends them (the tool's own write to a
// closed pipe or past the file-size limit only fails: see test_tool_safe_output).
INSTANTIATE_TEST_SUITE_P(EverySignalAndPhase, ToolCancelBySignal,
                         testing::Values(TSignalCase{"InterruptDuringIntake", SIGINT, true},
                                         TSignalCase{"InterruptWhileWriting", SIGINT, false},
                                         TSignalCase{"TerminateDuringIntake", SIGTERM, true},
                                         TSignalCase{"TerminateWhileWriting", SIGTERM, false},
                                         TSignalCase{"HangUpDuringIntake", SIGHUP, true},
                                         TSignalCase{"HangUpWhileWriting", SIGHUP, false},
                                         TSignalCase{"QuitDuringIntake", SIGQUIT, true},
                                         TSignalCase{"QuitWhileWriting", SIGQUIT, false},
                                         TSignalCase{"User1DuringIntake", SIGUSR1, true},
                                         TSignalCase{"User2WhileWriting", SIGUSR2, false},
                                         TSignalCase{"AlarmDuringIntake", SIGALRM, true},
                                         TSignalCase{"CpuLimitWhileWriting", SIGXCPU, false},
                                         TSignalCase{"FileSizeLimitSentDuringIntake", SIGXFSZ, true},
                                         TSignalCase{"BrokenPipeSentWhileWriting", SIGPIPE, false},
                                         TSignalCase{"VirtualAlarmDuringIntake", SIGVTALRM, true},
                                         TSignalCase{"ProfilingWhileWriting", SIGPROF, false},
                                         TSignalCase{"PollDuringIntake", SIGIO, true},
                                         TSignalCase{"PowerWhileWriting", SIGPWR, false},
                                         TSignalCase{"StackFaultDuringIntake", SIGSTKFLT, true},
                                         TSignalCase{"FirstRealTimeWhileWriting", SIGRTMIN, false},
                                         TSignalCase{"LastRealTimeDuringIntake", SIGRTMAX, true}),
                         [](const testing::TestParamInfo<TSignalCase> &aInfo) { return aInfo.param.Name; });

// --------------------------------------------- every writing command, held

// Each writing command with its output folder, stopped by a signal at its
// first progress line: the temporary output and the run's lock exist by then,
// and the command waits on its full stderr pipe until the signal is sent, so
// the signal always lands in the middle of the work. It exits with 128 + the
// signal, the folder holds what it held before (the old output unchanged), and
// the --temp folder is empty.
struct THeldCase {
  const char *Name;
  const char *Command;
  const char *Extension;
  int Signal;
};

const THeldCase kHeldCases[] = {
    {"ExportTextByQuit", "export", "xyz", SIGQUIT},
    {"ExportPlyByUser1", "export", "ply", SIGUSR1},
    {"ExportLasByTerminate", "export", "las", SIGTERM},
    {"RenderByAlarm", "render", "png", SIGALRM},
    {"RenderByPipeSent", "render", "png", SIGPIPE},
    {"ConvertByFileSizeSent", "convert", "tlx", SIGXFSZ},
    {"ConvertByRealTime", "convert", "tlx", SIGRTMIN + 3},
    {"ConvertByHangUp", "convert", "tlx", SIGHUP},
};

// The inputs of a held command in aDir: a cloud as text (in.xyz) and as a Tlx file (in.tlx).
void WriteHeldInputs(const TTempDir &aDir) {
  const double centre[3] = {10, 20, 30};
  WriteText(aDir.File("in.xyz"), TextBytes(MakeCloud(20000, 5, centre, 10, 1.0 / 64, {true, true}), TTextLayout::Xyz));
  ASSERT_EQ(RunTool({"convert", aDir.File("in.xyz"), "-o", aDir.File("in.tlx"), "--quiet"}).ExitCode, 0);
}

// Sends aSignal to a command started with TToolOutput::HeldErrors once its
// temporary output exists in aFolder, lets it go on, and waits for its end.
TToolResult SignalOnceStarted(TToolProcess &aProcess, const std::string &aFolder, int aSignal) {
  const bool started = aProcess.WaitForOutput(
      [&](const std::string &) { return !TemporaryFilesIn(aFolder).empty(); }, 60s);
  EXPECT_TRUE(started) << "no temporary output appeared";
  aProcess.Signal(aSignal);
  aProcess.ReleaseErrors();
  return aProcess.Wait(60s);
}

class HeldCommand : public testing::TestWithParam<THeldCase> {};

TEST_P(HeldCommand, IsCancelledBySignalAndLeavesTheFoldersAsTheyWere) {
  const THeldCase &test = GetParam();
  TTempDir dir;
  const std::string cloud = dir.File("in.xyz"), tlx = dir.File("in.tlx"), temp = dir.File("temp");
  WriteHeldInputs(dir);
  std::filesystem::create_directory(temp);
  const std::string output = dir.File(std::string("out.") + test.Extension);
  WriteText(output, "the previous good output");
  const std::vector<std::string> listing = dir.List();
  std::vector<std::string> arguments = {test.Command, test.Command == std::string("convert") ? cloud : tlx, "-o", output};
  if (test.Command == std::string("convert")) arguments.insert(arguments.end(), {"--temp", temp});

  TToolProcess process(arguments, TToolOutput::HeldErrors);
  const TToolResult result = SignalOnceStarted(process, dir.Path(), test.Signal);
  EXPECT_EQ(result.ExitCode, 128 + test.Signal) << result.Describe();
  EXPECT_TRUE(Contains(result.Err, "cancelled; no output was written")) << result.Err;
  const std::vector<uint8_t> kept = tlxtest::ReadWholeFile(output);
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "the previous good output");
  EXPECT_EQ(dir.List(), listing);
  EXPECT_EQ(TemporaryFilesIn(dir.Path()), std::vector<std::string>{});
  EXPECT_EQ(TemporaryFilesIn(temp), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(EveryWritingCommand, HeldCommand, testing::ValuesIn(kHeldCases),
                         [](const testing::TestParamInfo<THeldCase> &aInfo) { return aInfo.param.Name; });

// A signal the tool was started with ignoring stays ignored: a conversion under
// `nohup` outlives the terminal's hang-up, and one a script starts in the
// background (whose shell ignores SIGINT and SIGQUIT for it) the Ctrl-C meant
// for the script. The signal comes once the temporary output exists, when the
// tool's handling is in place; the run goes on to a complete output.
struct TIgnoredCase {
  const char *Name;
  const char *Command;
  std::vector<int> Ignored;
  int Sent;
};

class StartedIgnoring : public testing::TestWithParam<TIgnoredCase> {};

TEST_P(StartedIgnoring, TheSignalDoesNotCancel) {
  const TIgnoredCase &test = GetParam();
  TTempDir dir;
  const std::string cloud = dir.File("in.xyz"), tlx = dir.File("in.tlx"), output = dir.File("out.tlx");
  WriteHeldInputs(dir);
  const bool exporting = test.Command == std::string("export");
  const std::string written = exporting ? dir.File("out.ply") : output;
  TToolProcess process({test.Command, exporting ? tlx : cloud, "-o", written}, TToolOutput::HeldErrors, test.Ignored);
  const TToolResult result = SignalOnceStarted(process, dir.Path(), test.Sent);
  EXPECT_EQ(result.ExitCode, 0) << result.Describe();
  EXPECT_TRUE(Contains(result.Out, written)) << result.Describe(); // its "wrote ..." line
  EXPECT_EQ(TemporaryFilesIn(dir.Path()), std::vector<std::string>{});
  if (!exporting) EXPECT_EQ(RunTool({"verify", output}).ExitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(
    NohupAndBackgroundJobs, StartedIgnoring,
    testing::Values(TIgnoredCase{"ConvertUnderNohupHangUp", "convert", {SIGHUP}, SIGHUP},
                    TIgnoredCase{"ConvertInTheBackgroundInterrupted", "convert", {SIGINT, SIGQUIT}, SIGINT},
                    TIgnoredCase{"ExportInTheBackgroundQuit", "export", {SIGINT, SIGQUIT}, SIGQUIT}),
    [](const testing::TestParamInfo<TIgnoredCase> &aInfo) { return aInfo.param.Name; });

// tlx demo converts, then verifies and renders. A signal that comes once the
// conversion has written its last block ends it by that signal too, whether
// it reaches the conversion still running (cancelled, nothing left) or a later
// step (the complete demo.tlx stays, the picture is not started or removed);
// it is never swallowed with the rest of the demo run to exit 0. The scene is
// large enough that verifying and rendering it take seconds after the last
// progress line, so the signal lands within the demo's run.
class ToolDemoInterrupted : public testing::TestWithParam<int> {};

TEST_P(ToolDemoInterrupted, AfterTheWritePhaseEndsWithTheSignalsStatus) {
  const int signal = GetParam();
  TTempDir work;
  const std::string folder = work.File("demo");
  TToolProcess process({"demo", folder, "--points", "4000000"});
  const bool reached = process.WaitForOutput(
      [](const std::string &aOut) { return Contains(aOut, "writing blocks: 100%"); }, 120s);
  ASSERT_TRUE(reached) << "the demo never finished its write phase";
  process.Signal(signal);
  const TToolResult result = process.Wait(120s);
  EXPECT_EQ(result.ExitCode, 128 + signal) << result.Describe();
  EXPECT_FALSE(Contains(result.Out, "wrote " + folder + "/demo.png")) << result.Out;
  // Cancelled in the conversion: not even the folder it made stays.
  if (tlxtest::PathExists(folder)) {
    std::vector<std::string> left;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"demo.tlx"}) << left.size() << " files left";
  }
}

INSTANTIATE_TEST_SUITE_P(EverySignal, ToolDemoInterrupted, testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1),
                         [](const testing::TestParamInfo<int> &aInfo) { return std::string(sigabbrev_np(aInfo.param)); });

} // namespace
} // namespace tooltest
