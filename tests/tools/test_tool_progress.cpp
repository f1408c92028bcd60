// Progress lines: bytes of the file for the reading pass, rates from a moving
// window (none before it spans enough time), points in the write phase, lines
// that fit the terminal, and both streams in order on a pipe.
#include "test_tool_support.h"

#include "Progress.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace tooltest {
namespace {

using tlxtool::TPhaseProgress;
using tlxtool::TProgressLine;
using TClock = TProgressLine::TClock;
using tlxtest::TTempDir;

const TClock::time_point kStart = TClock::time_point{} + std::chrono::hours(1);

TPhaseProgress Reading(double aBytes, double aTotal) {
  return {"reading", aBytes / aTotal, static_cast<uint64_t>(aBytes / 26), static_cast<uint64_t>(aBytes),
          static_cast<uint64_t>(aTotal)};
}

TPhaseProgress Writing(double aFraction, uint64_t aTotal) {
  return {"writing blocks", aFraction, static_cast<uint64_t>(aFraction * static_cast<double>(aTotal))};
}

TEST(ToolProgressLine, ReadingShowsTheBytesReadOfTheFileSize) {
  TProgressLine line;
  const std::string text = line.Format(Reading(130e6, 260e6), kStart, 100);
  EXPECT_TRUE(Contains(text, " 50.0%")) << text;
  EXPECT_TRUE(Contains(text, "130.0/260.0 MB")) << text;
  EXPECT_TRUE(Contains(text, "[###############...............]")) << text;
}

TEST(ToolProgressLine, NoRateUntilTheWindowSpansHalfASecond) {
  TProgressLine line;
  line.Format(Reading(1e6, 260e6), kStart, 100);
  // A millisecond later a whole buffer has arrived: no rate yet, rather than an absurd one.
  const std::string early = line.Format(Reading(65e6, 260e6), kStart + std::chrono::milliseconds(1), 100);
  EXPECT_FALSE(Contains(early, "/s")) << early;
  EXPECT_FALSE(Contains(early, "left")) << early;
  const std::string later = line.Format(Reading(101e6, 260e6), kStart + std::chrono::milliseconds(500), 100);
  EXPECT_TRUE(Contains(later, "  200.0 MB/s")) << later; // 100 MB in half a second
  EXPECT_TRUE(Contains(later, "  1s left")) << later;    // 159 MB at 200 MB/s
}

TEST(ToolProgressLine, RateFollowsTheLastFiveSecondsOnly) {
  TProgressLine line;
  double bytes = 0;
  std::string text;
  // Ten slow seconds at 1 MB/s, then five at 10 MB/s.
  for (int second = 0; second <= 15; ++second) {
    text = line.Format(Reading(bytes, 1000e6), kStart + std::chrono::seconds(second), 100);
    bytes += second < 10 ? 1e6 : 10e6;
  }
  EXPECT_TRUE(Contains(text, "  10.0 MB/s")) << text;
  // 940 MB to go at 10 MB/s.
  EXPECT_TRUE(Contains(text, "  1m34s left")) << text;
}

TEST(ToolProgressLine, TheWritePhaseCountsPointsNotBlocks) {
  TProgressLine line;
  line.Format(Writing(0.0, 10000000), kStart, 100);
  const std::string text = line.Format(Writing(0.25, 10000000), kStart + std::chrono::seconds(1), 100);
  EXPECT_TRUE(Contains(text, "2.50 M pts")) << text;
  EXPECT_TRUE(Contains(text, "  2.50 M pts/s")) << text;
  EXPECT_TRUE(Contains(text, "  3s left")) << text;
}

std::string PercentOf(const TPhaseProgress &aProgress) {
  char text[16];
  std::snprintf(text, sizeof(text), "%.1f%%", 100.0 * aProgress.Fraction);
  return text;
}

// However narrow the terminal, the line fits it and keeps the percentage: the
// amount, the bar, the rate and the end of the phase's name give way first.
TEST(ToolProgressLine, EveryLineFitsTheTerminalWidthAndKeepsThePercentage) {
  const std::vector<int> widths = {8, 10, 12, 16, 20, 24, 30, 40, 50, 60, 80, 132, 400};
  const std::vector<std::pair<TPhaseProgress, TPhaseProgress>> phases = {
      {Reading(0, 90e9), Reading(8.5e9, 90e9)},
      {{"intake", 0.0, 0}, {"intake", 0.999, 999000000}},
      {Writing(0.0, 1), Writing(1.0, 1234567890)}};
  for (const int width : widths) {
    for (const auto &[first, second] : phases) {
      SCOPED_TRACE(std::string(first.Phase) + " in " + std::to_string(width) + " columns");
      TProgressLine line;
      const std::string start = line.Format(first, kStart, width);
      const std::string withRate = line.Format(second, kStart + std::chrono::seconds(3), width);
      for (const auto &[text, progress] : {std::pair{start, first}, std::pair{withRate, second}}) {
        EXPECT_LE(text.size(), static_cast<std::size_t>(width - 1)) << text;
        EXPECT_EQ(text.find_first_of("\r\n\x1b"), std::string::npos) << text;
        EXPECT_TRUE(Contains(text, PercentOf(progress))) << text;
        // The phase's name, or as much of it as the room leaves (none in the
        // narrowest lines, which hold only the percentage).
        if (width >= 12) EXPECT_EQ(text.front(), first.Phase[0]) << text;
        if (text.rfind(PercentOf(progress), 0) != 0)
          EXPECT_EQ(std::string(first.Phase).rfind(text.substr(0, text.find(' ')), 0), 0u) << text;
      }
      // Sixty columns still show the bar, the percentage and the rate.
      if (width >= 60) {
        EXPECT_TRUE(Contains(withRate, "[")) << withRate;
        EXPECT_TRUE(Contains(withRate, "/s")) << withRate;
      }
    }
  }
}

TEST(ToolProgressLine, PlainLinesOfAPipe) {
  EXPECT_EQ(TProgressLine::Plain(Reading(104e6, 260e6), 40), "reading: 40% (104.0/260.0 MB)");
  EXPECT_EQ(TProgressLine::Plain({"intake", 0.4, 400}, 40), "intake: 40% (400 points)");
  EXPECT_EQ(TProgressLine::Plain({"intake", 1.0, 1}, 100), "intake: 100% (1 point)");
}

// Runs tlx with stdout and stderr on a pseudo-terminal of aColumns columns;
// returns what the terminal received, nothing when the machine has no
// pseudo-terminals.
std::optional<std::string> RunOnTerminal(const std::vector<std::string> &aArguments, unsigned short aColumns) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    if (master >= 0) ::close(master);
    return std::nullopt;
  }
  winsize size{};
  size.ws_col = aColumns;
  size.ws_row = 24;
  ::ioctl(master, TIOCSWINSZ, &size);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, slave, 1);
  posix_spawn_file_actions_adddup2(&actions, slave, 2);
  posix_spawn_file_actions_addclose(&actions, master);
  std::vector<std::string> words = {TLX_TOOL_PATH};
  words.insert(words.end(), aArguments.begin(), aArguments.end());
  std::vector<char *> argv;
  for (std::string &word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, TLX_TOOL_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(slave);
  std::string received;
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawn failed: " << std::strerror(spawned);
    ::close(master);
    return received;
  }
  // The terminal ends (EIO) once the tool has closed its side.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{master, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    const ssize_t got = ::read(master, buffer, sizeof(buffer));
    if (got <= 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << received;
  ::close(master);
  return received;
}

// The lines a terminal shows after aText: a carriage return goes back to the
// start of the line, "erase to the end of the line" cuts it there.
std::vector<std::string> ScreenLines(const std::string &aText) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t cursor = 0;
  for (std::size_t k = 0; k < aText.size(); ++k) {
    if (aText.compare(k, 3, "\x1b[K") == 0) {
      line.resize(cursor);
      k += 2;
    } else if (aText[k] == '\r') {
      cursor = 0;
    } else if (aText[k] == '\n') {
      lines.push_back(line);
      line.clear();
      cursor = 0;
    } else {
      if (cursor < line.size())
        line[cursor] = aText[k];
      else
        line += aText[k];
      ++cursor;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

TEST(ToolProgress, OneClearedLinePerPhaseThatFitsTheTerminal) {
  TTempDir dir;
  const std::string input = dir.File("cloud.xyz"), tlx = dir.File("out.tlx");
  const double centre[3] = {100, 200, 30};
  WriteText(input, TextBytes(MakeCloud(200000, 9, centre, 50, 1.0 / 64, {true, false}), TTextLayout::Xyz));
  for (const unsigned short columns : {60, 40, 120}) {
    SCOPED_TRACE(std::to_string(columns) + " columns");
    const std::optional<std::string> terminal = RunOnTerminal({"convert", input, "-o", tlx}, columns);
    if (!terminal) GTEST_SKIP() << "no pseudo-terminal: " << std::strerror(errno);
    const std::string &received = *terminal;
    // Every drawing of a progress line (a return, the line, an erase) fits,
    // so nothing wraps.
    std::size_t drawings = 0;
    for (std::size_t erase = received.find("\x1b[K"); erase != std::string::npos;
         erase = received.find("\x1b[K", erase + 1)) {
      const std::size_t start = received.rfind('\r', erase);
      ASSERT_NE(start, std::string::npos);
      EXPECT_LT(erase - start - 1, static_cast<std::size_t>(columns)) << received.substr(start + 1, erase - start - 1);
      ++drawings;
    }
    EXPECT_GE(drawings, 3u) << received;
    const std::vector<std::string> lines = ScreenLines(received);
    for (const char *phase : {"reading ", "intake ", "writing blocks "}) {
      const auto count = std::count_if(lines.begin(), lines.end(), [&](const std::string &aLine) {
        return aLine.rfind(phase, 0) == 0 && Contains(aLine, "%");
      });
      EXPECT_EQ(count, 1) << phase << " in\n"
                          << received;
    }
    // The last drawing of each phase shows its end, with nothing left of longer ones.
    for (const std::string &line : lines)
      if (line.rfind("writing blocks ", 0) == 0) EXPECT_TRUE(Contains(line, "100.0%")) << line;
  }
}

// On a pipe, what goes to stdout and what goes to stderr keeps its order.
TEST(ToolProgress, StdoutAndStderrLinesKeepTheirOrderOnAPipe) {
  TTempDir dir;
  const std::string input = dir.File("cloud.xyz"), tlx = dir.File("out.tlx");
  const double centre[3] = {100, 200, 30};
  WriteText(input, TextBytes(MakeCloud(20000, 7, centre, 50, 1.0 / 64, {true, false}), TTextLayout::Xyz));
  const TToolResult result = RunToolMerged({"convert", input, "-o", tlx});
  ASSERT_EQ(result.ExitCode, 0) << result.Describe();
  const std::string &text = result.Out;
  const std::size_t announced = text.find("reading " + input + ": ");
  const std::size_t firstProgress = text.find("reading: 0% (0.0/");
  const std::size_t lastProgress = text.find("writing blocks: 100% (");
  const std::size_t wrote = text.find("wrote " + tlx);
  ASSERT_NE(announced, std::string::npos) << text;
  ASSERT_NE(firstProgress, std::string::npos) << text;
  ASSERT_NE(lastProgress, std::string::npos) << text;
  ASSERT_NE(wrote, std::string::npos) << text;
  EXPECT_LT(announced, firstProgress) << text;
  EXPECT_LT(lastProgress, wrote) << text;
  // The reading pass ends at the file's size.
  char size[32];
  std::snprintf(size, sizeof(size), "%.1f", static_cast<double>(tlxtest::FileSizeOf(input)) / 1e6);
  EXPECT_TRUE(Contains(text, std::string("reading: 100% (") + size + "/" + size + " MB)")) << text;
  EXPECT_TRUE(Contains(text, "writing blocks: 100% (20000 points)")) << text;
}

} // namespace
} // namespace tooltest
