// Progress of a conversion: one line per phase with a bar, the amount done, the
// rate over a moving window and the time left. On a terminal the line is
// redrawn in place, cleared and cut to the terminal's width; on a pipe a plain
// line is printed every 10 %. Standard output is flushed before every progress
// line, so that both streams keep their order when they share a pipe.
#pragma once

#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

#include "ConverterHost.h"

namespace tlxtool {

// The text of one phase's line. Rates come from the updates of the last few
// seconds, and only once they span enough time to mean something.
class TProgressLine {
public:
  using TClock = std::chrono::steady_clock;

  // The line for aProgress at aNow in at most aColumns - 1 characters (the last
  // column stays free: writing into it makes some terminals wrap).
  std::string Format(const TPhaseProgress &aProgress, TClock::time_point aNow, int aColumns);
  // The line printed on a pipe at aPercent.
  static std::string Plain(const TPhaseProgress &aProgress, int aPercent);

  static constexpr std::chrono::seconds kWindow{5};
  static constexpr std::chrono::milliseconds kMinimumSpan{500};

private:
  struct TSample {
    TClock::time_point At;
    double Amount; // bytes or points
    double Fraction;
  };
  std::deque<TSample> FWindow;
};

class TProgressPrinter {
public:
  TProgressPrinter(std::FILE *aOut, bool aQuiet);
  // Ends the line of a phase still drawn, so that a message after a failure
  // starts on a line of its own.
  ~TProgressPrinter() { Finish(); }
  TProgressPrinter(const TProgressPrinter &) = delete;
  TProgressPrinter &operator=(const TProgressPrinter &) = delete;
  void Update(const TPhaseProgress &aProgress);
  void Finish(); // ends the current phase's line

private:
  void StartPhase(const char *aPhase);
  int Columns() const;
  std::FILE *FOut;
  bool FQuiet;
  bool FTerminal;
  std::mutex FMutex;
  std::string FPhase;
  TProgressLine FLine;
  TProgressLine::TClock::time_point FLastDraw;
  int FLastStep = -1;
};

} // namespace tlxtool
