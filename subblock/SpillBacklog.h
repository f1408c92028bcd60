// The writes of intake's buffer files, off the path of the runs. A first-level
// box that spills converts its part of a run at once and queues it on a FIFO of
// its own; a worker takes the FIFO and writes its parts in the order queued, so
// every buffer file receives the bytes it would receive if each part were
// written at once, while the boxes' files are written side by side and the next
// runs are routed. Two bounds make intake wait: the bytes queued (memory), and
// how far intake may run ahead of the oldest run with a write still queued (how
// late a failed write can be seen). A thread that waits writes queued parts
// itself, so every wait ends with any number of workers, none included.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include "JobConcurrency.h"
#include "WorkerPool.h"

namespace tlx {

class TSpillBacklog {
public:
  // One box's FIFO. The box keeps the parts themselves; the backlog calls it
  // back to write or drop the oldest one.
  class TFifo {
  public:
    virtual ~TFifo() = default;

  protected:
    TFifo() = default;
    TFifo(const TFifo &) = delete;
    TFifo &operator=(const TFifo &) = delete;

    // Under the backlog's lock: the oldest part becomes the one WriteTaken writes.
    virtual void TakeFront() noexcept = 0;
    // Without the lock, on the one thread that holds the FIFO: writes the part taken.
    virtual void WriteTaken() = 0;
    // Under the backlog's lock: the oldest part goes (written or dropped).
    virtual void PopFront() noexcept = 0;

  private:
    friend class TSpillBacklog;
    struct TPart {
      uint64_t Bytes;
      uint64_t Run;
    };
    std::deque<TPart> FParts; // in the order queued
    bool FHeld = false;       // a thread writes its parts
    bool FKnown = false;      // in the backlog's list of FIFOs
  };

  // aMostBytes: bytes queued at most (a larger part waits until nothing is
  // queued); aMostLagPoints: how many points intake may take in after the
  // first point of the oldest run with a write still queued.
  TSpillBacklog(TWorkerPool &aWorkers, const TStopToken &aStop, uint64_t aMostBytes, uint64_t aMostLagPoints)
      : FWorkers(aWorkers), FStop(aStop), FMostBytes(aMostBytes), FMostLagPoints(aMostLagPoints) {}
  ~TSpillBacklog() { WaitUntilWrittenQuietly(); }
  TSpillBacklog(const TSpillBacklog &) = delete;
  TSpillBacklog &operator=(const TSpillBacklog &) = delete;

  // On the conversion thread, before a run is routed: aFirstPoint is the count
  // of points the host had handed over before it. Waits while the oldest run
  // with a queued write began more than the lag before it; raises the first
  // failed write.
  void BeginRun(uint64_t aFirstPoint);

  // Waits for room for aBytes, then queues a part of aFifo: aPush(), run under
  // the lock, appends it to the box's own parts. A worker will write it. After
  // a failed write nothing is queued: the conversion thread raises the failure
  // (at the next run or the end of intake), and only that thread, so that the
  // failure is never in the hands of two threads at once.
  template <typename TPush>
  void Queue(TFifo &aFifo, uint64_t aBytes, const TPush &aPush) {
    {
      std::unique_lock<std::mutex> lock(FMutex);
      WaitWriting(lock, [&] { return FFailure || FBytes == 0 || FBytes + aBytes <= FMostBytes; });
      if (FFailure) return;
      aPush();
      if (!std::exchange(aFifo.FKnown, true)) FFifos.push_back(&aFifo);
      aFifo.FParts.push_back({aBytes, FRun});
      FBytes += aBytes;
      ++FRuns.back().Queued;
      if (aFifo.FHeld) return;
      ++FTasks;
    }
    FWorkers.Submit([this, &aFifo] { WriteAsTask(aFifo); });
  }

  // Waits until every queued part is written (or dropped, after a failure or a
  // stop) and no task of the backlog is left; raises the first failed write.
  void WaitUntilWritten();
  void WaitUntilWrittenQuietly() noexcept;

  // The first failed write, if any, without waiting. The conversion thread's.
  void RaiseIfFailed();

private:
  struct TRun {
    uint64_t FirstPoint;
    std::size_t Queued; // parts not yet written
  };

  void RaiseFailure() {
    if (FFailure) std::rethrow_exception(FFailure);
  }
  bool Idle() const { return FBytes == 0 && FHolders == 0 && FTasks == 0; }

  // Waits under aLock until aDone(), writing the parts of FIFOs no thread holds
  // meanwhile, so that progress never needs a free worker.
  template <typename TDone>
  void WaitWriting(std::unique_lock<std::mutex> &aLock, const TDone &aDone) {
    while (!aDone()) {
      if (TFifo *fifo = UnheldFifo()) {
        WriteAll(aLock, *fifo);
        continue;
      }
      FChanged.wait(aLock);
    }
  }

  TFifo *UnheldFifo() const;
  void WriteAsTask(TFifo &aFifo) noexcept;
  // Under aLock, released while writing: every part of aFifo, in order.
  void WriteAll(std::unique_lock<std::mutex> &aLock, TFifo &aFifo) noexcept;
  void PartDone(TFifo &aFifo) noexcept;

  TWorkerPool &FWorkers;
  const TStopToken &FStop;
  const uint64_t FMostBytes;
  const uint64_t FMostLagPoints;

  std::mutex FMutex;
  std::condition_variable FChanged;
  std::deque<TFifo *> FFifos; // every FIFO that has had a part, once
  std::deque<TRun> FRuns{TRun{0, 0}};
  uint64_t FFirstRun = 0; // the number of FRuns.front()
  uint64_t FRun = 0;      // the number of the run being routed
  uint64_t FBytes = 0;
  std::size_t FHolders = 0; // threads writing a FIFO's parts
  std::size_t FTasks = 0;   // tasks queued on the workers, not yet ended
  std::exception_ptr FFailure;
};

} // namespace tlx
