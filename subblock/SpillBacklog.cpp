/*
 * Writes queued parts one writer per FIFO at a time, so each FIFO's order holds while different
 * FIFOs are written side by side. WriteAll drops FMutex only around the write itself. A write's
 * error is kept in FFailure and surfaces later, through BeginRun, WaitUntilWritten or
 * RaiseIfFailed.
 */
#include "SpillBacklog.h"

namespace tlx {

void TSpillBacklog::BeginRun(uint64_t aFirstPoint) {
  std::unique_lock<std::mutex> lock(FMutex);
  const auto caughtUp = [&] {
    // The last run stays even when finished, so front() remains valid.
    while (FRuns.size() > 1 && FRuns.front().Queued == 0) {
      FRuns.pop_front();
      ++FFirstRun;
    }
    const TRun &oldest = FRuns.front();
    // With a limit of 100, a run starting at 250 waits while the run from 120 has parts queued
    // (130 > 100).
    return FFailure || oldest.Queued == 0 || aFirstPoint - oldest.FirstPoint <= FMostLagPoints;
  };
  WaitWriting(lock, caughtUp);
  RaiseFailure();
  FRuns.push_back({aFirstPoint, 0});
  FRun = FFirstRun + FRuns.size() - 1;
}

void TSpillBacklog::WaitUntilWritten() {
  std::unique_lock<std::mutex> lock(FMutex);
  WaitWriting(lock, [&] { return Idle(); });
  RaiseFailure();
}

void TSpillBacklog::WaitUntilWrittenQuietly() noexcept {
  std::unique_lock<std::mutex> lock(FMutex);
  WaitWriting(lock, [&] { return Idle(); });
}

void TSpillBacklog::RaiseIfFailed() {
  std::lock_guard<std::mutex> lock(FMutex);
  RaiseFailure();
}

TSpillBacklog::TFifo *TSpillBacklog::UnheldFifo() const {
  for (TFifo *fifo : FFifos)
    if (!fifo->FHeld && !fifo->FParts.empty()) return fifo;
  return nullptr;
}

void TSpillBacklog::WriteAsTask(TFifo &aFifo) noexcept {
  std::unique_lock<std::mutex> lock(FMutex);
  if (!aFifo.FHeld) WriteAll(lock, aFifo); // else its holder writes what this task was queued for
  --FTasks;
  FChanged.notify_all();
}

void TSpillBacklog::WriteAll(std::unique_lock<std::mutex> &aLock, TFifo &aFifo) noexcept {
  // Keeps other writers off this FIFO while the lock is released below.
  aFifo.FHeld = true;
  ++FHolders;
  while (!aFifo.FParts.empty()) {
    // After a failure or a stop the parts left are dropped: the job ends.
    if (!FFailure && !FStop.StopRequested()) {
      aFifo.TakeFront();
      aLock.unlock();
      std::exception_ptr failure;
      try {
        aFifo.WriteTaken();
      } catch (...) {
        failure = std::current_exception();
      }
      aLock.lock();
      if (failure && !FFailure) FFailure = std::move(failure);
    }
    // Dropped parts are counted off too, or waits for an empty backlog would not end.
    PartDone(aFifo);
  }
  aFifo.FHeld = false;
  --FHolders;
  FChanged.notify_all();
}

void TSpillBacklog::PartDone(TFifo &aFifo) noexcept {
  const TFifo::TPart part = aFifo.FParts.front();
  aFifo.FParts.pop_front();
  aFifo.PopFront();
  FBytes -= part.Bytes;
  // Run numbers keep counting as old runs leave: with FFirstRun 5, run 7 is at index 2.
  --FRuns[part.Run - FFirstRun].Queued;
  FChanged.notify_all();
}

} // namespace tlx
