/*
 * Creates a job's worker pool on first use, tears it down in order and measures each phase.
 * BeginPhase stores starting readings of running totals; EndPhase subtracts them and appends the
 * differences to the report file.
 */
#include "JobConcurrency.h"

#include "BufferFile.h"

#include <cstdio>
#include <cstdlib>

namespace tlx {

namespace {

// At most one worker per core besides the conversion thread.
constexpr std::size_t kMostWorkers = 256;

} // namespace

TWorkerPool &TJobConcurrency::Workers() {
  if (!FWorkers) FWorkers = std::make_unique<TWorkerPool>(TWorkerPool::WorkersFor(kMostWorkers));
  return *FWorkers;
}

void TJobConcurrency::StopAndJoin() noexcept {
  FStop.Stop(TStopReason::Ended);
  if (FWorkers) FWorkers->Join();
  // Follows the join, as tasks may use this state until then. The base destructor reaches only the
  // empty base version, so a derived class calls StopAndJoin in its own destructor.
  ReleaseWorkersState();
  FWorkers.reset();
}

void TJobConcurrency::BeginPhase(const char *aName) {
  FPhase.Name = aName;
  FPhase.Start = std::chrono::steady_clock::now();
  FPhase.BusyAtStart = Workers().BusySeconds();
  FPhase.BufferBytesAtStart = gBufferFileBytesWritten.load(std::memory_order_relaxed);
}

void TJobConcurrency::EndPhase() noexcept {
  if (FPhase.Name == nullptr || !FWorkers) return;
  const char *report = std::getenv("VARO_TLX_POOL_REPORT");
  const char *name = FPhase.Name;
  // Cleared even when no report is wanted, so a second EndPhase returns at once.
  FPhase.Name = nullptr;
  if (report == nullptr || *report == '\0') return;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - FPhase.Start).count();
  const double busy = FWorkers->BusySeconds() - FPhase.BusyAtStart;
  if (std::FILE *file = std::fopen(report, "a")) {
    const unsigned long long bufferBytes =
        gBufferFileBytesWritten.load(std::memory_order_relaxed) - FPhase.BufferBytesAtStart;
    // For example, 6 busy seconds over 2 wall seconds give cores=3.00; a zero wall time gives
    // 0.00.
    std::fprintf(file, "phase=%s workers=%zu wall=%.4f busy=%.4f cores=%.2f buffer_bytes=%llu\n", name,
                 FWorkers->Size(), wall, busy, wall > 0 ? busy / wall : 0.0, bufferBytes);
    std::fclose(file);
  }
}

} // namespace tlx
