// Progress lines: bytes of the file for the reading pass, rates from a moving
// window (none before it spans enough time), points in the write phase, lines
// that fit the terminal, and both streams in order on a pipe.
#include "test_tool_support.h"

#include "Progress.h"

#include <cstdio>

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
  EXPECT_TRUE(Contains(later, "  200.0 MB/s")) << later;  // 100 MB in half a second
  EXPECT_TRUE(Contains(later, "  1s left")) << later;     // 159 MB at 200 MB/s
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

TEST(ToolProgressLine, EveryLineFitsTheTerminalWidth) {
  const std::vector<int> widths = {8, 20, 40, 50, 60, 80, 132, 400};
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
      for (const std::string &text : {start, withRate}) {
        EXPECT_LE(text.size(), static_cast<std::size_t>(width - 1)) << text;
        EXPECT_EQ(text.find_first_of("\r\n\x1b"), std::string::npos) << text;
        EXPECT_EQ(text.rfind(std::string(first.Phase).substr(0, width - 1), 0), 0u) << text;
      }
      // Sixty columns still show the bar, the percentage and the rate.
      if (width >= 60) {
        EXPECT_TRUE(Contains(withRate, "[")) << withRate;
        EXPECT_TRUE(Contains(withRate, "%")) << withRate;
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
