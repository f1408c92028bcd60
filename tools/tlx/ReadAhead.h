// Batches of host records prepared ahead of the library's calls: a thread of its
// own reads the next batch from the source, keeps the finite points and encodes
// them into the record layout (on the pool, in ranges) while the library takes
// in the current one. The batches and their points are exactly those a reader
// calling the source from the library's callbacks would hand out.
//
// Small batches are read ahead a run of whole batches at a time (at least
// kReadAheadRunPoints points) and handed out from it one by one, so that a
// batch of one point costs no hand-off between the threads.
//
// Memory stays bounded: two or three runs of records in flight, and one chunk
// of source points.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "ParallelDecode.h"
#include "PointSource.h"

namespace tlxtool {

// Memory for values that are written before they are read. Unlike a vector's,
// its growth does not fill it first: its pages are first touched by the
// threads that write the values, in parallel, instead of by one thread ahead.
template <typename T>
class TUninitialisedBuffer {
  static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);

public:
  // Room for at least aCount values; what was held goes when it grows.
  void Reserve(std::size_t aCount) {
    if (aCount <= FCapacity)
      return;
    FData.reset(new T[aCount]);
    FCapacity = aCount;
  }
  void Release() {
    FData.reset();
    FCapacity = 0;
  }
  T *Data() const { return FData.get(); }
  std::size_t Capacity() const { return FCapacity; }
  T &operator[](std::size_t aIndex) const { return FData[aIndex]; }

private:
  std::unique_ptr<T[]> FData;
  std::size_t FCapacity = 0;
};

class TReadAhead {
public:
  // Writes aCount points as records at aOut; called on ranges from several
  // threads at once.
  using TEncoder = std::function<void(const TSourcePoint *aPoints, std::size_t aCount, unsigned char *aOut)>;
  // What the receiver of the records will drop of the points handed out, by cause.
  struct TDrops {
    uint64_t AtOrigin = 0, Overflow = 0;
  };
  // Adds to aDrops what of aCount points will be dropped; called on ranges from
  // several threads at once, each with its own aDrops.
  using TDropCounter = std::function<void(const TSourcePoint *aPoints, std::size_t aCount, TDrops &aDrops)>;

  struct TBatch {
    unsigned char *Records = nullptr;
    std::size_t Count = 0;
  };

  // Starts reading at once; aSource must be at its first point and is not
  // touched by anyone else until Stop (or the destructor) returns. aPool and
  // aCountDrops may be nullptr.
  TReadAhead(TPointSource &aSource, uint64_t aAnnounced, std::size_t aBatchSize, std::size_t aRecordSize,
             TEncoder aEncode, TWorkerPool *aPool, TDropCounter aCountDrops = nullptr);
  ~TReadAhead();
  TReadAhead(const TReadAhead &) = delete;
  TReadAhead &operator=(const TReadAhead &) = delete;

  // The next batch of min(batch size, points still due) finite points, fewer
  // only when the source ends; its records stay valid until the next call.
  // Count 0 once all announced points were handed out, the source ended, or
  // reading failed (then Error() says why), and on every call after that.
  TBatch Next();
  // The source's error; "" when reading did not fail. Read it after Next
  // returned a count of 0.
  const std::string &Error() const { return FError; }
  // Ends the reading thread and frees the buffers; Next then returns 0.
  void Stop();
  // The drops among the points of every run Next has begun to hand out: once
  // the stream has ended without an error, those of every batch handed out.
  const TDrops &Drops() const { return FDrops; }

  // A run of small batches holds at least this many points.
  static constexpr std::size_t kReadAheadRunPoints = 65536;

private:
  enum class TSlotState { Free,
                          Filled,
                          Held };
  struct TSlot {
    TUninitialisedBuffer<unsigned char> Records;
    std::size_t Count = 0;
    TDrops Drops;
    TSlotState State = TSlotState::Free;
  };

  void Produce();
  // The next run into aSlot; returns its point count: aWanted, or fewer when
  // the source ends, or the whole batches read before a reading error.
  std::size_t FillRun(TSlot &aSlot, std::size_t aWanted, std::string &aError);
  // Fills aSlot, counting in aCount the points read so far.
  void FillRunOrThrow(TSlot &aSlot, std::size_t aWanted, std::size_t &aCount);
  // The next batch of the run handed out last, if it has one left.
  bool NextOfHeldRun(TBatch &aBatch);
  // Up to aWanted finite points into FPoints; fewer only at the source's end or
  // at a reading error, which lands in aFailure.
  std::size_t ReadFinite(std::size_t aWanted, std::exception_ptr &aFailure);

  TPointSource &FSource;
  const uint64_t FAnnounced;
  const std::size_t FBatchSize;
  const std::size_t FRunPoints; // whole batches
  const std::size_t FRecordSize;
  const TEncoder FEncode;
  TWorkerPool *const FPool;
  const TDropCounter FCountDrops;
  TDrops FDrops; // Next's thread only

  TUninitialisedBuffer<TSourcePoint> FPoints; // the reading thread's chunk
  std::vector<TSlot> FSlots;
  std::string FError;

  std::mutex FMutex;
  std::condition_variable FChanged;
  bool FStop = false;
  std::size_t FTake = 0; // the slot Next hands out next
  bool FEnded = false;   // Next has handed out the last batch
  // Next's thread only: the run being handed out and how far.
  TSlot *FHeld = nullptr;
  std::size_t FHeldOffset = 0;
  std::thread FThread;
};

} // namespace tlxtool
