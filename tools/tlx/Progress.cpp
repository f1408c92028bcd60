/*
 * Formats and prints conversion progress, phase by phase. TProgressPrinter::Update handles reports
 * one at a time under a mutex and begins a new line when the phase's name changes. On a terminal
 * it redraws through TProgressLine::Format, which keeps recent samples for the rate and time left
 * and lets Fitted drop parts until the line fits; elsewhere it prints Plain when the ten percent
 * step changes. Finish ends a line still being drawn.
 */
#include "Progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tlxtool {

namespace {

constexpr int kPlainStepPercent = 10;
constexpr int kDefaultColumns = 80;
constexpr std::size_t kLabelWidth = 15;
constexpr std::size_t kMaxBarWidth = 30;
constexpr std::size_t kMinBarWidth = 8;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr const char *kClearToEndOfLine = "\x1b[K";

// aFormat must hold exactly one conversion, for a double; text beyond 63 characters is cut.
std::string Printed(const char *aFormat, double aValue) {
  char text[64];
  std::snprintf(text, sizeof(text), aFormat, aValue);
  return text;
}

std::string Megabytes(double aBytes) { return Printed("%.1f", aBytes / 1e6); }

std::string Amount(const TPhaseProgress &aProgress) {
  if (aProgress.TotalBytes > 0)
    return Megabytes(static_cast<double>(aProgress.Bytes)) + "/" +
           Megabytes(static_cast<double>(aProgress.TotalBytes)) + " MB";
  return Printed("%.2f", static_cast<double>(aProgress.Points) / 1e6) + " M pts";
}

std::string Rate(double aPerSecond, bool aInBytes) {
  return aInBytes ? Printed("%.1f MB/s", aPerSecond / 1e6) : Printed("%.2f M pts/s", aPerSecond / 1e6);
}

// Seconds are rounded up below a minute, so work still to do never shows as 0s. 125 gives "2m05s
// left", 3725 gives "1h02m left", and from 100 hours on the result is empty and Format leaves it
// out.
std::string TimeLeft(double aSeconds) {
  if (aSeconds < 60)
    return Printed("%.0fs left", std::ceil(aSeconds));
  const long seconds = std::lround(aSeconds);
  if (seconds >= 100 * 3600)
    return "";
  char text[32];
  if (seconds < 3600)
    std::snprintf(text, sizeof(text), "%ldm%02lds left", seconds / 60, seconds % 60);
  else
    std::snprintf(text, sizeof(text), "%ldh%02ldm left", seconds / 3600, seconds / 60 % 60);
  return text;
}

// A longer text is returned uncut.
std::string Padded(std::string aText, std::size_t aWidth) {
  if (aText.size() < aWidth)
    aText.resize(aWidth, ' ');
  return aText;
}

// Needs a fraction from 0 to 1, which Format ensures by clamping. Half of a width of 30 gives 15
// marks, and resize fills the rest with dots.
std::string Bar(double aFraction, std::size_t aWidth) {
  std::string bar(static_cast<std::size_t>(std::lround(aFraction * static_cast<double>(aWidth))), '#');
  bar.resize(aWidth, '.');
  return "[" + bar + "]";
}

// The line in at most aWidth characters. What does not fit gives way in this
// order: the amount, the bar, the rate and time left, then the end of the
// phase's name; the percentage goes last.
std::string Fitted(const std::string &aPhase, double aFraction, const std::string &aPercent, const std::string &aDone,
                   const std::string &aSpeed, std::size_t aWidth) {
  const std::string label = Padded(aPhase, kLabelWidth);
  for (const std::string &tail : {aPercent + aDone + aSpeed, aPercent + aSpeed}) {
    // The 2 is for the bar's brackets. With a label of 15, a tail of 41 and a width of 79, 58 are
    // used and the bar gets 21.
    const std::size_t used = label.size() + tail.size() + 2;
    // This test also keeps the unsigned difference aWidth - used from wrapping below zero.
    if (used + kMinBarWidth <= aWidth)
      return label + Bar(aFraction, std::min(aWidth - used, kMaxBarWidth)) + tail;
  }
  for (const std::string &tail : {aPercent + aSpeed, aPercent})
    if (label.size() + tail.size() <= aWidth)
      return label + tail;
  const std::string percent = aPercent.substr(aPercent.find_first_not_of(' '));
  // The name needs room for at least one character and a blank. For "42.0%" in a width of 10, four
  // characters of the name remain.
  if (percent.size() + 2 > aWidth)
    return percent.substr(0, aWidth);
  return aPhase.substr(0, aWidth - percent.size() - 1) + " " + percent;
}

} // namespace

std::string TProgressLine::Format(const TPhaseProgress &aProgress, TClock::time_point aNow, int aColumns) {
  const double fraction = std::clamp(aProgress.Fraction, 0.0, 1.0);
  const bool inBytes = aProgress.TotalBytes > 0;
  const double amount = static_cast<double>(inBytes ? aProgress.Bytes : aProgress.Points);
  FWindow.push_back({aNow, amount, fraction});
  // Pops the front only while the next sample is itself old enough, so the front is the newest
  // sample at least kWindow old, if there is one. With samples at each second from 0 to 7, the
  // front ends at 2 and the span is 5 s.
  while (FWindow.size() > 1 && FWindow[1].At <= aNow - kWindow)
    FWindow.pop_front();

  const std::string percent = " " + Printed("%5.1f%%", 100.0 * fraction);
  const std::string done = "  " + Amount(aProgress);
  std::string speed;
  const double span = std::chrono::duration<double>(aNow - FWindow.front().At).count();
  // Also keeps the first update, whose span is zero, away from the division.
  if (span >= std::chrono::duration<double>(kMinimumSpan).count()) {
    speed = "  " + Rate((amount - FWindow.front().Amount) / span, inBytes);
    // Time left follows the fraction, not the bytes or points: at 0.6 and 0.05 per second, 0.4
    // remains, which is 8 s.
    const double fractionRate = (fraction - FWindow.front().Fraction) / span;
    if (fractionRate > 0 && fraction < 1) {
      const std::string left = TimeLeft((1 - fraction) / fractionRate);
      if (!left.empty())
        speed += "  " + left;
    }
  }
  // The lower bound of 2 keeps the width at 1 or more, so the conversion to unsigned cannot wrap.
  const std::size_t width = static_cast<std::size_t>(std::max(aColumns, 2) - 1);
  return Fitted(aProgress.Phase, fraction, percent, done, speed, width);
}

std::string TProgressLine::Plain(const TPhaseProgress &aProgress, int aPercent) {
  const std::string amount = aProgress.TotalBytes > 0
                                 ? Amount(aProgress)
                                 : std::to_string(aProgress.Points) + (aProgress.Points == 1 ? " point" : " points");
  return std::string(aProgress.Phase) + ": " + std::to_string(aPercent) + "% (" + amount + ")";
}

TProgressPrinter::TProgressPrinter(std::FILE *aOut, bool aQuiet)
    : FOut(aOut), FQuiet(aQuiet), FTerminal(::isatty(::fileno(aOut)) == 1) {}

// Asked at each redraw, so a resized window takes effect. COLUMNS serves when the terminal gives
// no width, and a value that is not a positive number falls back to 80.
int TProgressPrinter::Columns() const {
  winsize size{};
  if (::ioctl(::fileno(FOut), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
    return size.ws_col;
  const char *columns = std::getenv("COLUMNS");
  const int fromEnvironment = columns != nullptr ? std::atoi(columns) : 0;
  return fromEnvironment > 0 ? fromEnvironment : kDefaultColumns;
}

// Update calls this with FMutex held.
void TProgressPrinter::StartPhase(const char *aPhase) {
  if (FTerminal && !FPhase.empty())
    std::fputc('\n', FOut);
  FPhase = aPhase;
  // A fresh window, since samples of the previous phase may count points where this one counts
  // bytes.
  FLine = TProgressLine();
  FLastDraw = {};
  // Differs from every step, so a plain line appears even at 0%.
  FLastStep = -1;
}

void TProgressPrinter::Update(const TPhaseProgress &aProgress) {
  if (FQuiet)
    return;
  std::lock_guard<std::mutex> lock(FMutex);
  if (FPhase != aProgress.Phase)
    StartPhase(aProgress.Phase);
  const auto now = TProgressLine::TClock::now();
  const double fraction = std::clamp(aProgress.Fraction, 0.0, 1.0);
  if (FTerminal) {
    // A finished phase skips the interval, so its last drawing shows 100%.
    if (now - FLastDraw < kRedrawInterval && fraction < 1.0)
      return;
    FLastDraw = now;
    const std::string line = FLine.Format(aProgress, now, Columns());
    if (FOut != stdout)
      std::fflush(stdout);
    // The return moves to the line's start, and the clearing removes what a longer previous line
    // left behind.
    std::fprintf(FOut, "\r%s%s", line.c_str(), kClearToEndOfLine);
  } else {
    // Rounds down: 37% is step 3 and prints as 30%. A jump from 12% to 47% prints only the line
    // for 40%.
    const int step = static_cast<int>(100.0 * fraction) / kPlainStepPercent;
    if (step == FLastStep)
      return;
    FLastStep = step;
    if (FOut != stdout)
      std::fflush(stdout);
    std::fprintf(FOut, "%s\n", TProgressLine::Plain(aProgress, step * kPlainStepPercent).c_str());
  }
  std::fflush(FOut);
}

void TProgressPrinter::Finish() {
  std::lock_guard<std::mutex> lock(FMutex);
  if (!FQuiet && FTerminal && !FPhase.empty())
    std::fputc('\n', FOut);
  // Makes a second Finish, such as the destructor's, print nothing.
  FPhase.clear();
}

} // namespace tlxtool
