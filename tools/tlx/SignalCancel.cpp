#include "SignalCancel.h"

#include <csignal>
#include <unistd.h>

namespace tlxtool {

namespace {

std::atomic<bool> gCancelRequested{false};
std::atomic<int> gCancelSignal{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free); // set from a signal handler
pid_t gOwnProcess = 0;
int gDepth = 0;
std::vector<std::pair<int, struct sigaction>> gPrevious;

constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                                  SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR};

// A SIGPIPE or SIGXFSZ raised by the kernel for this process's own write.
bool CausedByOwnWrite(int aSignal, const siginfo_t *aInfo) {
  if (aSignal != SIGPIPE && aSignal != SIGXFSZ)
    return false;
  return aInfo == nullptr || aInfo->si_code == SI_KERNEL || aInfo->si_pid == gOwnProcess;
}

extern "C" void OnCancelSignal(int aSignal, siginfo_t *aInfo, void *) {
  if (CausedByOwnWrite(aSignal, aInfo))
    return; // the write fails with EPIPE or EFBIG instead
  int none = 0;
  gCancelSignal.compare_exchange_strong(none, aSignal); // the first signal names the cause
  gCancelRequested.store(true);
}

} // namespace

std::vector<int> TSignalCancel::Signals() {
  std::vector<int> signals(std::begin(kEndingSignals), std::end(kEndingSignals));
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
    signals.push_back(signal);
  return signals;
}

TSignalCancel::TSignalCancel() {
  if (gDepth++ > 0)
    return;
  gCancelRequested.store(false);
  gCancelSignal.store(0);
  gOwnProcess = ::getpid();
  struct sigaction action {};
  action.sa_sigaction = OnCancelSignal;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  gPrevious.clear();
  for (int signal : Signals()) {
    struct sigaction previous {};
    if (::sigaction(signal, nullptr, &previous) != 0)
      continue;
    // What the tool was started with ignoring stays ignored: `nohup tlx
    // convert ...` must outlive the terminal's hang-up, as must a command a
    // script runs in the background (its shell ignores SIGINT and SIGQUIT
    // there). SIGPIPE and SIGXFSZ the tool ignores itself (IgnoreWriteFailureSignals).
    if (previous.sa_handler == SIG_IGN && signal != SIGPIPE && signal != SIGXFSZ)
      continue;
    if (::sigaction(signal, &action, nullptr) == 0)
      gPrevious.emplace_back(signal, previous);
  }
}

TSignalCancel::~TSignalCancel() {
  if (--gDepth > 0)
    return;
  for (const auto &[signal, previous] : gPrevious)
    ::sigaction(signal, &previous, nullptr);
  gPrevious.clear();
}

const std::atomic<bool> &TSignalCancel::Flag() const { return gCancelRequested; }

int TSignalCancel::ExitStatus() const {
  const int signal = gCancelSignal.load();
  // SIGTERM (15) gives 143; with no signal recorded the result is SIGINT's 130.
  return 128 + (signal != 0 ? signal : SIGINT);
}

void IgnoreWriteFailureSignals() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

} // namespace tlxtool
