// Signals that end the process by default become a cancellation: while a
// TSignalCancel lives, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2,
// SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT, the real-time
// signals, and SIGPIPE and SIGXFSZ sent by another process, set a flag. The
// running command sees it at its next step (a conversion through the library's
// own cancel question), removes its temporary output and buffer files, and
// exits with 128 + the signal's number, as a shell reports a process ended by
// it. A signal ignored when the tool started (nohup's SIGHUP, the SIGINT and
// SIGQUIT of a script's background command) stays ignored. SIGPIPE and SIGXFSZ that the tool's own write causes (a closed pipe, the
// file-size limit) only make that write fail, which is reported like any
// failed write. What cannot be caught (SIGKILL), or is a fault of the tool
// itself (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS), ends the
// process where it stands: the files it leaves are removed by the next run
// (TemporaryFiles.h). The previous handlers come back when the outermost
// TSignalCancel goes out of scope; nested ones share its flag.
#pragma once

#include <atomic>
#include <vector>

namespace tlxtool {

class TSignalCancel {
public:
  TSignalCancel();
  ~TSignalCancel();
  TSignalCancel(const TSignalCancel &) = delete;
  TSignalCancel &operator=(const TSignalCancel &) = delete;
  const std::atomic<bool> &Flag() const;
  // The exit status of a process ended by the signal that cancelled: 128 + its
  // number, as a shell reports it.
  int ExitStatus() const;

  // The signals that cancel, in ascending order.
  static std::vector<int> Signals();
};

// Outside a TSignalCancel, SIGPIPE and SIGXFSZ are ignored for the whole
// process: a write to a closed pipe fails with EPIPE, and one past the
// file-size limit (`ulimit -f`) with EFBIG, and each is reported like any failed
// write, instead of killing the tool halfway through.
void IgnoreWriteFailureSignals();

} // namespace tlxtool
