/*
 * Reads and encodes source points on a thread of its own and hands the records out in batches, a
 * few runs ahead of the consumer. Produce fills the slots as a ring and Next takes them in the
 * same order; each goes from Free to Filled to Held and back, under FMutex and announced through
 * FChanged. The records are written or read outside the lock, because the state says which side
 * owns them. A run of zero points marks the end, after an error or when the points run out.
 */
#include "ReadAhead.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace tlxtool {

namespace {

// Source points read and encoded at a time: a batch of the library may be far
// larger, and only its records need to be held.
constexpr std::size_t kChunkPoints = 1 << 20;
constexpr std::size_t kMinPointsPerPart = 32768;
// Above this many bytes of records per run, two runs in flight instead of three.
constexpr std::size_t kLargeBatchBytes = 64u << 20;

// Rounds the run up to whole batches: for a target of 1000 points and batches of 300 it is 4
// batches, 1200 points. aBatchSize must not be zero; the constructor raises it to 1.
std::size_t RunPointsFor(std::size_t aBatchSize) {
  const std::size_t batches = (TReadAhead::kReadAheadRunPoints + aBatchSize - 1) / aBatchSize;
  return aBatchSize * batches;
}

} // namespace

TReadAhead::TReadAhead(TPointSource &aSource, uint64_t aAnnounced, std::size_t aBatchSize, std::size_t aRecordSize,
                       TEncoder aEncode, TWorkerPool *aPool, TDropCounter aCountDrops)
    : FSource(aSource), FAnnounced(aAnnounced), FBatchSize(std::max<std::size_t>(aBatchSize, 1)),
      FRunPoints(RunPointsFor(FBatchSize)), FRecordSize(aRecordSize), FEncode(std::move(aEncode)), FPool(aPool),
      FCountDrops(std::move(aCountDrops)) {
  // A small source gets a small buffer. An announced count of 0 is taken as 1 here.
  const std::size_t run = static_cast<std::size_t>(std::min<uint64_t>(FRunPoints, std::max<uint64_t>(FAnnounced, 1)));
  FPoints.Reserve(std::min(run, kChunkPoints));
  // A run of 4,000,000 records of 20 bytes is 80,000,000 bytes, above the limit of 67,108,864, so
  // it gets two slots.
  FSlots.resize(run * FRecordSize > kLargeBatchBytes ? 2 : 3);
  // Started last, because Produce uses the slots and the buffer at once.
  FThread = std::thread([this] { Produce(); });
}

TReadAhead::~TReadAhead() { Stop(); }

// Can be called repeatedly. The join must come before the slots are freed, since the producer may
// still be writing to them. Batches handed out earlier become invalid.
void TReadAhead::Stop() {
  {
    std::lock_guard<std::mutex> lock(FMutex);
    FStop = true;
    FEnded = true;
  }
  FChanged.notify_all();
  if (FThread.joinable())
    FThread.join();
  FHeld = nullptr;
  // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
  std::vector<TSlot>().swap(FSlots);
  FPoints.Release();
}

TReadAhead::TBatch TReadAhead::Next() {
  TBatch batch;
  // Needs no lock: the producer leaves a Held slot alone. A batch stays valid until the call that
  // finds its run used up and frees the slot.
  if (NextOfHeldRun(batch))
    return batch;
  std::unique_lock<std::mutex> lock(FMutex);
  if (FEnded)
    return {};
  // The run handed out last is the library's no longer.
  if (FHeld != nullptr) {
    FHeld->State = TSlotState::Free;
    FHeld = nullptr;
    FChanged.notify_all();
  }
  TSlot &slot = FSlots[FTake];
  FChanged.wait(lock, [&] { return FStop || slot.State == TSlotState::Filled; });
  if (FStop || slot.Count == 0) {
    FEnded = true;
    return {};
  }
  slot.State = TSlotState::Held;
  FHeld = &slot;
  FHeldOffset = 0;
  // Drops are added when a run is taken, so the totals leave out runs still waiting in the ring.
  FDrops.AtOrigin += slot.Drops.AtOrigin;
  FDrops.Overflow += slot.Drops.Overflow;
  FTake = (FTake + 1) % FSlots.size();
  NextOfHeldRun(batch);
  return batch;
}

bool TReadAhead::NextOfHeldRun(TBatch &aBatch) {
  if (FHeld == nullptr || FHeldOffset == FHeld->Count)
    return false;
  // Only the last batch of a run can be short: 1000 points in batches of 300 give 300, 300, 300
  // and 100.
  const std::size_t count = std::min(FBatchSize, FHeld->Count - FHeldOffset);
  aBatch = {FHeld->Records.Data() + FHeldOffset * FRecordSize, count};
  FHeldOffset += count;
  return true;
}

void TReadAhead::Produce() {
  uint64_t produced = 0;
  std::string error;
  for (std::size_t fill = 0;; fill = (fill + 1) % FSlots.size()) {
    TSlot &slot = FSlots[fill];
    {
      std::unique_lock<std::mutex> lock(FMutex);
      FChanged.wait(lock, [&] { return FStop || slot.State == TSlotState::Free; });
      if (FStop)
        return;
    }
    // Never more than was announced, so points beyond that are not read and the difference cannot
    // wrap.
    const std::size_t wanted = static_cast<std::size_t>(std::min<uint64_t>(FRunPoints, FAnnounced - produced));
    // A reading error ends the stream after the whole batches read before it.
    const std::size_t count = wanted == 0 || !error.empty() ? 0 : FillRun(slot, wanted, error);
    {
      std::lock_guard<std::mutex> lock(FMutex);
      slot.Count = count;
      slot.State = TSlotState::Filled;
      // The error is published only with the empty run, so the consumer gets the good runs before
      // it sees the end.
      if (count == 0)
        FError = error;
    }
    FChanged.notify_all();
    produced += count;
    if (count == 0)
      return;
  }
}

// count goes by reference, so what was encoded survives an exception: 2500 points in batches of
// 1000 leave 2000.
std::size_t TReadAhead::FillRun(TSlot &aSlot, std::size_t aWanted, std::string &aError) {
  std::size_t count = 0;
  try {
    FillRunOrThrow(aSlot, aWanted, count);
    return count;
  } catch (const std::exception &failure) {
    aError = failure.what();
  } catch (...) {
    aError = FSource.Describe() + ": reading failed";
  }
  // As a host reading batch by batch would: the whole batches before the error.
  return count - count % FBatchSize;
}

void TReadAhead::FillRunOrThrow(TSlot &aSlot, std::size_t aWanted, std::size_t &aCount) {
  aSlot.Records.Reserve(aWanted * FRecordSize);
  aSlot.Drops = {};
  // One counter for each part, so that parts running in parallel share none; they are summed after
  // the last chunk.
  std::vector<TDrops> partDrops(FPool != nullptr ? FPool->Threads() : 1);
  while (aCount < aWanted) {
    {
      // Checked before each chunk, so Stop waits for one chunk at most and not for a whole run.
      std::lock_guard<std::mutex> lock(FMutex);
      if (FStop)
        break;
    }
    const std::size_t chunk = std::min(aWanted - aCount, FPoints.Capacity());
    std::exception_ptr failure;
    const std::size_t got = ReadFinite(chunk, failure);
    unsigned char *out = aSlot.Records.Data() + aCount * FRecordSize;
    // Each part writes at the offset of its own first point, so records keep the source's order
    // whichever part finishes first.
    ForEachRange(FPool, got, kMinPointsPerPart, [&](unsigned aPart, std::size_t aBegin, std::size_t aEnd) {
      FEncode(FPoints.Data() + aBegin, aEnd - aBegin, out + aBegin * FRecordSize);
      if (FCountDrops)
        FCountDrops(FPoints.Data() + aBegin, aEnd - aBegin, partDrops[aPart]);
    });
    aCount += got;
    // Rethrown only now, after the points read before the failure have been encoded and counted.
    if (failure)
      std::rethrow_exception(failure);
    if (got < chunk)
      break; // the source has ended
  }
  for (const TDrops &drops : partDrops) {
    aSlot.Drops.AtOrigin += drops.AtOrigin;
    aSlot.Drops.Overflow += drops.Overflow;
  }
}

// Reads on to replace dropped points, so a result below aWanted means that the source has ended or
// failed. A failure is handed back in aFailure, not thrown, to keep the count.
std::size_t TReadAhead::ReadFinite(std::size_t aWanted, std::exception_ptr &aFailure) {
  std::size_t count = 0;
  while (count < aWanted) {
    std::size_t got = 0;
    try {
      got = FSource.Read(FPoints.Data() + count, aWanted - count);
    } catch (...) {
      aFailure = std::current_exception(); // the points read before it still count
      break;
    }
    if (got == 0)
      break;
    // Points move only behind the first non-finite one, which readers rarely pass on.
    const std::size_t end = count + got;
    std::size_t kept = count;
    while (kept < end && IsFinitePosition(FPoints[kept]))
      ++kept;
    // Closes the gaps in place: of A, NaN, B, C the first loop keeps A, then B and C move to 1 and
    // 2, and the next read continues at 3.
    for (std::size_t k = kept; k < end; ++k)
      if (IsFinitePosition(FPoints[k]))
        FPoints[kept++] = FPoints[k];
    count = kept;
  }
  return count;
}

} // namespace tlxtool
