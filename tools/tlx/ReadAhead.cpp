/*
 * Reads and encodes batches on a thread of its own while the caller works on an earlier one.
 * Produce and Next go round the same ring of slots in the same order, so batches arrive in source
 * order. A slot passes from Free to Filled to Held and back, and its state says which side may
 * touch its records outside FMutex. A batch of zero points marks the end, also after an error.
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
// Above this many bytes of records per batch, two batches in flight instead of three.
constexpr std::size_t kLargeBatchBytes = 64u << 20;

} // namespace

TReadAhead::TReadAhead(TPointSource &aSource, uint64_t aAnnounced, std::size_t aBatchSize, std::size_t aRecordSize,
                       TEncoder aEncode, TWorkerPool *aPool, TDropCounter aCountDrops)
    : FSource(aSource), FAnnounced(aAnnounced), FBatchSize(std::max<std::size_t>(aBatchSize, 1)),
      FRecordSize(aRecordSize), FEncode(std::move(aEncode)), FPool(aPool), FCountDrops(std::move(aCountDrops)) {
  // Small sources get small buffers: 1,000 announced points with a batch size of 500,000 allocate
  // for 1,000. At least one point is kept when none are announced.
  const std::size_t batch = static_cast<std::size_t>(std::min<uint64_t>(FBatchSize, std::max<uint64_t>(FAnnounced, 1)));
  FPoints.resize(std::min(batch, kChunkPoints));
  FSlots.resize(batch * FRecordSize > kLargeBatchBytes ? 2 : 3);
  // Started last, because Produce uses the slots and the point buffer at once.
  FThread = std::thread([this] { Produce(); });
}

TReadAhead::~TReadAhead() { Stop(); }

// The thread must be joined before the buffers go, as it may still be writing to them. Setting
// FEnded makes a later Next return before it touches the emptied ring. A second call finds nothing
// to join or free.
void TReadAhead::Stop() {
  {
    std::lock_guard<std::mutex> lock(FMutex);
    FStop = true;
    FEnded = true;
  }
  FChanged.notify_all();
  if (FThread.joinable())
    FThread.join();
  std::vector<TSlot>().swap(FSlots);
  std::vector<TSourcePoint>().swap(FPoints);
}

// The returned records stay valid until the next call of Next or Stop.
TReadAhead::TBatch TReadAhead::Next() {
  std::unique_lock<std::mutex> lock(FMutex);
  if (FEnded)
    return {};
  // The batch handed out last time is the library's no longer.
  TSlot *held = nullptr;
  for (TSlot &slot : FSlots)
    if (slot.State == TSlotState::Held)
      held = &slot;
  // Freed before the wait below, so that Produce can refill this slot in the meantime.
  if (held != nullptr) {
    held->State = TSlotState::Free;
    FChanged.notify_all();
  }
  TSlot &slot = FSlots[FTake];
  FChanged.wait(lock, [&] { return FStop || slot.State == TSlotState::Filled; });
  // FTake stays on the empty slot, and FEnded answers all later calls without waiting.
  if (FStop || slot.Count == 0) {
    FEnded = true;
    return {};
  }
  slot.State = TSlotState::Held;
  // Added on handing over, so the totals leave out batches the caller never received.
  FDrops.AtOrigin += slot.Drops.AtOrigin;
  FDrops.Overflow += slot.Drops.Overflow;
  FTake = (FTake + 1) % FSlots.size();
  return {slot.Records.data(), slot.Count};
}

void TReadAhead::Produce() {
  uint64_t produced = 0;
  for (std::size_t fill = 0;; fill = (fill + 1) % FSlots.size()) {
    TSlot &slot = FSlots[fill];
    {
      std::unique_lock<std::mutex> lock(FMutex);
      FChanged.wait(lock, [&] { return FStop || slot.State == TSlotState::Free; });
      if (FStop)
        return;
    }
    // FillBatch returns no more than it was asked for, so the subtraction cannot wrap. For
    // 1,200,000 announced points and batches of 500,000 the slots hold 500,000, 500,000, 200,000
    // and then 0.
    const std::size_t wanted = static_cast<std::size_t>(std::min<uint64_t>(FBatchSize, FAnnounced - produced));
    std::size_t count = 0;
    std::string error;
    // An exception leaving a thread's function would end the program. It becomes an error text and
    // an empty batch, which discards the points already read for this one.
    try {
      count = wanted == 0 ? 0 : FillBatch(slot, wanted);
    } catch (const std::exception &failure) {
      error = failure.what();
      count = 0;
    } catch (...) {
      error = FSource.Describe() + ": reading failed";
      count = 0;
    }
    {
      std::lock_guard<std::mutex> lock(FMutex);
      // Count, state and error change under one lock, so Next sees them together.
      slot.Count = count;
      slot.State = TSlotState::Filled;
      if (!error.empty())
        FError = error;
    }
    FChanged.notify_all();
    produced += count;
    if (count == 0)
      return;
  }
}

std::size_t TReadAhead::FillBatch(TSlot &aSlot, std::size_t aWanted) {
  aSlot.Records.resize(aWanted * FRecordSize);
  aSlot.Drops = {};
  // One counter per part lets the threads count without a lock. The sums are taken after the last
  // chunk.
  std::vector<TDrops> partDrops(FPool != nullptr ? FPool->Threads() : 1);
  std::size_t count = 0;
  while (count < aWanted) {
    {
      // Checked before each chunk, so Stop waits for one chunk at most and not for a whole large
      // batch.
      std::lock_guard<std::mutex> lock(FMutex);
      if (FStop)
        break;
    }
    const std::size_t chunk = std::min(aWanted - count, FPoints.size());
    const std::size_t got = ReadFinite(chunk);
    unsigned char *out = aSlot.Records.data() + count * FRecordSize;
    ForEachRange(FPool, got, kMinPointsPerPart, [&](unsigned aPart, std::size_t aBegin, std::size_t aEnd) {
      // Each part writes at its own offset, which keeps the source order whichever part finishes
      // first.
      FEncode(FPoints.data() + aBegin, aEnd - aBegin, out + aBegin * FRecordSize);
      if (FCountDrops)
        FCountDrops(FPoints.data() + aBegin, aEnd - aBegin, partDrops[aPart]);
    });
    count += got;
    if (got < chunk)
      break; // the source has ended
  }
  for (const TDrops &drops : partDrops) {
    aSlot.Drops.AtOrigin += drops.AtOrigin;
    aSlot.Drops.Overflow += drops.Overflow;
  }
  return count;
}

// Reads again to fill the gaps left by removed points, so a short result means the source has
// ended. Asked for 4 and given A, NaN, B, C, it keeps A, B, C and reads one more.
std::size_t TReadAhead::ReadFinite(std::size_t aWanted) {
  std::size_t count = 0;
  while (count < aWanted) {
    const std::size_t got = FSource.Read(FPoints.data() + count, aWanted - count);
    if (got == 0)
      break;
    // Points move only behind the first non-finite one, which readers rarely pass on.
    const std::size_t end = count + got;
    std::size_t kept = count;
    while (kept < end && IsFinitePosition(FPoints[kept]))
      ++kept;
    for (std::size_t k = kept; k < end; ++k)
      if (IsFinitePosition(FPoints[k]))
        FPoints[kept++] = FPoints[k];
    count = kept;
  }
  return count;
}

} // namespace tlxtool
