#include "Progress.h"

#include <unistd.h>

namespace tlxtool {

namespace {
constexpr int kBarWidth = 30;
constexpr int kPlainStepPercent = 10;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
} // namespace

TProgressPrinter::TProgressPrinter(std::FILE *aOut, bool aQuiet)
    : FOut(aOut), FQuiet(aQuiet), FTerminal(::isatty(::fileno(aOut)) == 1) {}

void TProgressPrinter::StartPhase(const char *aPhase) {
  if (FTerminal && !FPhase.empty()) std::fputc('\n', FOut);
  FPhase = aPhase;
  FPhaseStart = std::chrono::steady_clock::now();
  FLastDraw = {};
  FLastStep = -1;
}

void TProgressPrinter::Update(const TPhaseProgress &aProgress) {
  if (FQuiet) return;
  std::lock_guard<std::mutex> lock(FMutex);
  if (FPhase != aProgress.Phase) StartPhase(aProgress.Phase);
  const auto now = std::chrono::steady_clock::now();
  const double seconds = std::chrono::duration<double>(now - FPhaseStart).count();
  const double fraction = aProgress.Fraction < 0 ? 0 : aProgress.Fraction > 1 ? 1 : aProgress.Fraction;
  const bool known = aProgress.Fraction > 0;
  if (FTerminal) {
    if (now - FLastDraw < kRedrawInterval && fraction < 1.0) return;
    FLastDraw = now;
    const int filled = static_cast<int>(fraction * kBarWidth);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(kBarWidth, '.');
    const double rate = seconds > 0 ? static_cast<double>(aProgress.Points) / seconds : 0;
    const double left = known && fraction > 0 ? seconds * (1 - fraction) / fraction : 0;
    std::fprintf(FOut, "\r%-15s [%s] %5.1f%%  %8.2f M/s  %5.0fs left ", aProgress.Phase, bar.c_str(),
                 100.0 * fraction, rate / 1e6, left);
  } else {
    const int step = static_cast<int>(100.0 * fraction) / kPlainStepPercent;
    if (step == FLastStep) return;
    FLastStep = step;
    std::fprintf(FOut, "%s: %d%% (%llu)\n", aProgress.Phase, step * kPlainStepPercent,
                 static_cast<unsigned long long>(aProgress.Points));
  }
  std::fflush(FOut);
}

void TProgressPrinter::Finish() {
  std::lock_guard<std::mutex> lock(FMutex);
  if (!FQuiet && FTerminal && !FPhase.empty()) std::fputc('\n', FOut);
  FPhase.clear();
}

} // namespace tlxtool
