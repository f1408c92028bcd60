// One job of the library in array mode, fed with rows of numpy arrays.
//
// The rows are encoded into the library's host records ahead of its calls:
// whoever feeds (the module's worker thread) fills the next batch, on a small
// pool, while the library's conversion thread takes the one before. Two or
// three batches are in flight at most, and they are released as soon as
// intake ends. Every row handed over is delivered as it is: the library itself
// leaves out points at (0, 0, 0) and points that are not finite in single
// precision once moved to the box's corner.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "PointRows.h"
#include "Varo_TlxConverter.h"

namespace tlxtool {
class TWorkerPool;
}

namespace varotlx {

// A caller's mistake found while feeding, such as more rows than announced.
class TFeedError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Told of the job's phases on the conversion thread: "intake" and "writing
// blocks" with the library's fraction. It cancels through the job's flag.
using TProgressSink = std::function<void(const char *aPhase, double aFraction)>;

struct TArrayJobSetup {
  std::string OutputFile; // where the library writes
  std::string TempFolder; // its buffer files; "" is the output's folder
  uint8_t CloudType = 0;
  uint64_t Total = 0;
  TVertexPosD Min{0, 0, 0}, Max{0, 0, 0};
  std::size_t Batch = 1000000;
  // Told of every block the library has written to OutputFile (on the
  // conversion thread): the output's writeback can start early.
  std::function<void()> OutputWritten;
};

struct TArrayJobOutcome {
  bool Finished = false; // code 8
  std::string Error;     // the library's text, or why the feeding fell short
  uint64_t Blocks = 0;
  uint64_t Delivered = 0;
  TRowDrops Dropped; // of the rows delivered, what intake left out, by cause
};

class TArrayJob {
public:
  // Prepares and starts the job. aCancel is read at every question of the
  // library; after setting it from outside, call Wake.
  TArrayJob(const TArrayJobSetup &aSetup, tlxtool::TWorkerPool *aPool, const std::atomic<bool> &aCancel,
            TProgressSink aProgress);
  // A job still running is cancelled and waited for.
  ~TArrayJob();
  TArrayJob(const TArrayJob &) = delete;
  TArrayJob &operator=(const TArrayJob &) = delete;

  // Encodes aRows into batches for the library, waiting while every batch is
  // taken. False once the job takes no more points (it ended or is being
  // cancelled). Throws TFeedError when the rows exceed the announced total.
  bool Feed(const TPointRows &aRows);
  // No more rows: hands out the last, partial batch and waits for the
  // library's final code.
  TArrayJobOutcome Finish();
  // Lets waits notice a cancellation set from outside.
  void Wake();

private:
  enum class TSlotState { Free,
                          Filling,
                          Ready,
                          Held };
  struct TSlot {
    std::unique_ptr<unsigned char[]> Records;
    std::size_t Count = 0;
    TSlotState State = TSlotState::Free;
  };

  static TGetPointsAsArrayCallbackResult ArrayCallback(void *aUserData);
  static uint8_t CommunicationCallback(uint8_t aAction, float aValue, void *aUserData);
  TGetPointsAsArrayCallbackResult NextBatch();
  uint8_t Communicate(uint8_t aAction, float aValue);
  bool CancelAsked() const;
  // The slot being filled, once it is free; nullptr when no more points are taken.
  TSlot *SlotToFill(std::unique_lock<std::mutex> &aLock);
  void Publish(TSlot &aSlot);
  void ReleaseBatches();
  int WaitForFinalCode();

  const TArrayJobSetup FSetup;
  const std::size_t FRecordSize;
  tlxtool::TWorkerPool *const FPool;
  const std::atomic<bool> &FCancel;
  const TProgressSink FProgress;

  std::mutex FMutex;
  std::condition_variable FChanged;
  std::vector<TSlot> FSlots;
  std::size_t FFill = 0, FTake = 0;
  bool FClosed = false;   // every row was fed
  bool FReleased = false; // intake has ended: no batch is needed any more
  int FFinalCode = -1;
  uint64_t FFed = 0;                 // rows encoded (feeder)
  double FTranslation[3];            // the library's: the box's minimum corner negated
  std::vector<TRowDrops> FPartDrops; // per part of the pool (feeder)
  TRowDrops FDropped;                // of the rows encoded (feeder)
  uint64_t FHandedOut = 0;           // rows given to the library (conversion thread)
  std::string FShortfall;            // the rows ended before the total
  uint64_t FBlocks = 0;              // conversion thread
  bool FStarted = false;
};

} // namespace varotlx
