// What a job's threads share, whatever its records: the workers, created once
// when the job starts running; the job's one stop token, which a cancellation
// by the host, a failure and a de-initialisation all set; and the pool's own
// measure of how busy each phase kept the workers. StopAndJoin is the only way
// the workers end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "WorkerPool.h"

namespace tlx {

// Why a job's workers stop: the host cancelled (code 9, or a de-initialisation
// while the job runs), a step failed, or the job's work is over.
enum class TStopReason : uint8_t { None,
                                   Cancelled,
                                   Failed,
                                   Ended };

// Set once, read everywhere: the first reason stays.
class TStopToken {
public:
  void Stop(TStopReason aReason) noexcept {
    uint8_t expected = static_cast<uint8_t>(TStopReason::None);
    FReason.compare_exchange_strong(expected, static_cast<uint8_t>(aReason), std::memory_order_relaxed);
  }
  bool StopRequested() const noexcept { return Reason() != TStopReason::None; }
  TStopReason Reason() const noexcept { return static_cast<TStopReason>(FReason.load(std::memory_order_relaxed)); }

private:
  std::atomic<uint8_t> FReason{static_cast<uint8_t>(TStopReason::None)};
};

class TJobConcurrency {
public:
  TJobConcurrency() = default;
  virtual ~TJobConcurrency() { StopAndJoin(); }
  TJobConcurrency(const TJobConcurrency &) = delete;
  TJobConcurrency &operator=(const TJobConcurrency &) = delete;

  // The job's workers, created at the first call: at most one per core besides
  // the conversion thread (VARO_TLX_WORKERS lowers that).
  TWorkerPool &Workers();

  const TStopToken &StopToken() const { return FStop; }
  // Any thread, any time.
  void Stop(TStopReason aReason) noexcept { FStop.Stop(aReason); }
  bool StopRequested() const noexcept { return FStop.StopRequested(); }

  // Stops the workers (the token set, reason Ended unless one was given, so that
  // tasks still running end early), waits for every one of them and lets go of
  // what they worked on. Safe to call again.
  void StopAndJoin() noexcept;

  // The pool's busy time through one phase: BeginPhase and EndPhase bracket it
  // on the conversion thread. When VARO_TLX_POOL_REPORT names a file, every
  // phase appends one line there: its wall seconds, the workers' busy seconds
  // and their ratio, the cores the pool kept busy on average, and the bytes
  // written to buffer files.
  void BeginPhase(const char *aName);
  void EndPhase() noexcept;

protected:
  // What the workers hold (writers, the intake stage): freed once they are joined.
  virtual void ReleaseWorkersState() noexcept {}

private:
  struct TPhase {
    const char *Name = nullptr;
    std::chrono::steady_clock::time_point Start;
    double BusyAtStart = 0;
    uint64_t BufferBytesAtStart = 0;
  };

  TStopToken FStop;
  std::unique_ptr<TWorkerPool> FWorkers;
  TPhase FPhase;
};

} // namespace tlx
