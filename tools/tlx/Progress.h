// Progress on the terminal: a live bar per phase with rate and time left, or a
// plain line every few percent when the output is not a terminal.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "ConverterHost.h"

namespace tlxtool {

class TProgressPrinter {
public:
  TProgressPrinter(std::FILE *aOut, bool aQuiet);
  void Update(const TPhaseProgress &aProgress);
  void Finish();  // ends the current bar's line

private:
  void StartPhase(const char *aPhase);
  std::FILE *FOut;
  bool FQuiet;
  bool FTerminal;
  std::mutex FMutex;
  std::string FPhase;
  std::chrono::steady_clock::time_point FPhaseStart, FLastDraw;
  int FLastStep = -1;
};

} // namespace tlxtool
