/*
 * Feeds rows of points from a calling thread to the converter library, which takes them batch by
 * batch through callbacks. A small ring of slots joins the two sides: Feed encodes rows into the
 * slot at FFill, NextBatch hands out the slot at FTake, and a slot goes from Free through Filling,
 * Ready and Held back to Free. FMutex guards the slot states and FChanged signals their changes.
 * Construction starts the job, Feed may follow many times, and Finish closes the ring, waits for
 * the final code and collects the outcome.
 */
#include "ArrayJob.h"

#include <algorithm>

#include "ConverterHost.h"
#include "FileNames.h"
#include "ParallelDecode.h"
#include "Utf8.h"

namespace varotlx {

namespace {

constexpr std::size_t kMinRowsPerPart = 32768;
// Above this many bytes of records per batch, two batches in flight instead of three.
constexpr std::size_t kLargeBatchBytes = 64u << 20;

} // namespace

TArrayJob::TArrayJob(const TArrayJobSetup &aSetup, tlxtool::TWorkerPool *aPool, const std::atomic<bool> &aCancel,
                     TProgressSink aProgress)
    : FSetup(aSetup), FRecordSize(tlxtool::HostRecordSize(aSetup.CloudType)), FPool(aPool), FCancel(aCancel),
      FProgress(std::move(aProgress)), FTranslation{-aSetup.Min.X, -aSetup.Min.Y, -aSetup.Min.Z},
      FPartDrops(aPool != nullptr ? aPool->Threads() : 1) {
  const std::size_t batch = static_cast<std::size_t>(std::min<uint64_t>(FSetup.Batch, std::max<uint64_t>(FSetup.Total, 1)));
  // With 16-byte records, a batch of 5,000,000 rows takes 80,000,000 bytes, more than the limit of
  // 67,108,864, so the ring gets two slots.
  FSlots.resize(batch * FRecordSize > kLargeBatchBytes ? 2 : 3);
  const std::u16string output = tlxtool::Utf16Of(FSetup.OutputFile);
  const std::u16string temp = tlxtool::Utf16Of(FSetup.TempFolder.empty() ? tlxtool::FolderOf(FSetup.OutputFile) : FSetup.TempFolder);
  InitTlxConverter_Array(reinterpret_cast<const uint16_t *>(output.c_str()),
                         reinterpret_cast<const uint16_t *>(temp.c_str()), FSetup.CloudType, FSetup.Total, &FSetup.Min,
                         &FSetup.Max, &TArrayJob::ArrayCallback, &TArrayJob::CommunicationCallback, this);
  // Tells the destructor that a DeInitTlxConverter call is still owed; Finish clears it after
  // making that call itself.
  FStarted = true;
  RunTlxConverter();
}

TArrayJob::~TArrayJob() {
  if (!FStarted) return;
  {
    std::lock_guard<std::mutex> lock(FMutex);
    // Ends a wait in NextBatch, which could otherwise keep the library from reaching the final
    // code awaited below.
    FClosed = true;
  }
  FChanged.notify_all();
  // DeInitTlxConverter cancels a job still running and waits for its final code.
  DeInitTlxConverter();
}

// FCancel can change without the mutex. Passing through the lock once makes sure that a waiter
// which has just tested its condition is asleep before the notification, so it cannot miss it.
void TArrayJob::Wake() {
  { std::lock_guard<std::mutex> lock(FMutex); }
  FChanged.notify_all();
}

// A shortfall counts as a cancel, so a job whose rows ended early is not completed with too few
// points.
bool TArrayJob::CancelAsked() const { return FCancel.load() || !FShortfall.empty(); }

// Returns null once the job has ended, released its batches or been cancelled. A slot still
// Filling is returned as it is, so the next Feed continues behind the rows already there.
TArrayJob::TSlot *TArrayJob::SlotToFill(std::unique_lock<std::mutex> &aLock) {
  TSlot &slot = FSlots[FFill];
  FChanged.wait(aLock, [&] {
    return FFinalCode >= 0 || FReleased || FCancel.load() || slot.State == TSlotState::Free ||
           slot.State == TSlotState::Filling;
  });
  if (FFinalCode >= 0 || FReleased || FCancel.load()) return nullptr;
  if (slot.State == TSlotState::Free) {
    // Buffers are allocated on first use and kept for later rounds, so a job that fits one batch
    // allocates a single buffer.
    if (!slot.Records) {
      const uint64_t rows = std::min<uint64_t>(FSetup.Batch, FSetup.Total);
      slot.Records.reset(new unsigned char[static_cast<std::size_t>(rows) * FRecordSize]);
    }
    slot.Count = 0;
    slot.State = TSlotState::Filling;
  }
  return &slot;
}

void TArrayJob::Publish(TSlot &aSlot) {
  aSlot.State = TSlotState::Ready;
  FFill = (FFill + 1) % FSlots.size();
  FChanged.notify_all();
}

bool TArrayJob::Feed(const TPointRows &aRows) {
  // Checked before any row is taken: with a total of 100 and 90 fed, 20 more rows exceed the
  // remaining 10 and throw. The min keeps the unsigned subtraction from wrapping.
  if (aRows.Rows > FSetup.Total - std::min(FFed, FSetup.Total))
    throw TFeedError("the batches hold more than the total of " + std::to_string(FSetup.Total) +
                     " points announced (" + std::to_string(FFed + aRows.Rows) + " so far)");
  for (std::size_t done = 0; done < aRows.Rows;) {
    TSlot *slot = nullptr;
    {
      std::unique_lock<std::mutex> lock(FMutex);
      slot = SlotToFill(lock);
    }
    if (slot == nullptr) return false;
    // Only this thread touches a slot while it is being filled.
    const std::size_t capacity = static_cast<std::size_t>(std::min<uint64_t>(FSetup.Batch, FSetup.Total));
    const std::size_t room = capacity - slot->Count;
    const std::size_t take = std::min(room, aRows.Rows - done);
    unsigned char *out = slot->Records.get() + slot->Count * FRecordSize;
    // Each part counts drops in its own entry, so parts need no lock; the entries restart at zero
    // because every pass adds them to FDropped.
    std::fill(FPartDrops.begin(), FPartDrops.end(), TRowDrops{});
    tlxtool::ForEachRange(FPool, take, kMinRowsPerPart, [&](unsigned aPart, std::size_t aBegin, std::size_t aEnd) {
      EncodeRows(aRows, FSetup.CloudType, done + aBegin, aEnd - aBegin, FTranslation, out + aBegin * FRecordSize,
                 FPartDrops[aPart]);
    });
    for (const TRowDrops &part : FPartDrops) {
      FDropped.AtOrigin += part.AtOrigin;
      FDropped.Overflow += part.Overflow;
    }
    done += take;
    FFed += take;
    // Encoding ran without the lock, so NextBatch could proceed meanwhile; only the count and
    // state change need it.
    std::lock_guard<std::mutex> lock(FMutex);
    slot->Count += take;
    if (slot->Count == capacity) Publish(*slot);
  }
  return true;
}

TArrayJobOutcome TArrayJob::Finish() {
  {
    std::lock_guard<std::mutex> lock(FMutex);
    TSlot &slot = FSlots[FFill];
    // The last batch is often not full, so Feed never published it.
    if (slot.State == TSlotState::Filling && slot.Count > 0) Publish(slot);
    FClosed = true;
  }
  FChanged.notify_all();
  TArrayJobOutcome outcome;
  outcome.Finished = WaitForFinalCode() == TLX_CODE_FINISHED;
  DeInitTlxConverter();
  FStarted = false;
  // The shortfall goes first because it names the cause of a cancel that this class itself asked
  // for.
  outcome.Error = !FShortfall.empty() ? FShortfall : std::string(GetTlxConverterLastError());
  outcome.Blocks = FBlocks;
  outcome.Delivered = FHandedOut;
  outcome.Dropped = FDropped;
  return outcome;
}

int TArrayJob::WaitForFinalCode() {
  std::unique_lock<std::mutex> lock(FMutex);
  FChanged.wait(lock, [this] { return FFinalCode >= 0; });
  return FFinalCode;
}

TGetPointsAsArrayCallbackResult TArrayJob::ArrayCallback(void *aUserData) {
  return static_cast<TArrayJob *>(aUserData)->NextBatch();
}

uint8_t TArrayJob::CommunicationCallback(uint8_t aAction, float aValue, void *aUserData) {
  return static_cast<TArrayJob *>(aUserData)->Communicate(aAction, aValue);
}

// The batch handed out before is the library's no longer; the next one is
// waited for. No batch (a count of 0) when the rows ended short or the job is
// being cancelled: the next question then cancels it.
TGetPointsAsArrayCallbackResult TArrayJob::NextBatch() {
  std::unique_lock<std::mutex> lock(FMutex);
  for (TSlot &slot : FSlots)
    if (slot.State == TSlotState::Held) slot.State = TSlotState::Free;
  FChanged.notify_all();
  TSlot &slot = FSlots[FTake];
  FChanged.wait(lock, [&] { return slot.State == TSlotState::Ready || FClosed || FCancel.load(); });
  // Ready is tested before the reasons to stop, so batches published before closing are still
  // delivered.
  if (slot.State != TSlotState::Ready) {
    if (!FCancel.load())
      FShortfall = "the batches ended after " + std::to_string(FHandedOut) + " of the " +
                   std::to_string(FSetup.Total) + " points announced";
    return {nullptr, 0};
  }
  slot.State = TSlotState::Held;
  // FTake and FFill step round the ring in the same direction, so batches leave in the order they
  // were fed.
  FTake = (FTake + 1) % FSlots.size();
  FHandedOut += slot.Count;
  return {slot.Records.get(), slot.Count};
}

void TArrayJob::ReleaseBatches() {
  std::lock_guard<std::mutex> lock(FMutex);
  // Makes SlotToFill return null from now on, so no buffer is allocated again after this release.
  FReleased = true;
  for (TSlot &slot : FSlots) {
    slot.Records.reset();
    slot.Count = 0;
    slot.State = TSlotState::Free;
  }
  FChanged.notify_all();
}

// The answer's meaning depends on the question: 1 means go on for the next batch, but stop for the
// cancel question.
uint8_t TArrayJob::Communicate(uint8_t aAction, float aValue) {
  switch (aAction) {
  case TLX_CODE_ASK_NEXT_BATCH:
    return CancelAsked() ? 0 : 1;
  case TLX_CODE_ASK_CANCEL:
    return CancelAsked() ? 1 : 0;
  case TLX_CODE_INTAKE_PROGRESS:
    if (FProgress) FProgress("intake", aValue);
    break;
  case TLX_CODE_INTAKE_FINISHED:
    ReleaseBatches(); // the library has every point; the write phase needs the memory
    break;
  case TLX_CODE_WRITE_STARTED:
    if (FProgress) FProgress("writing blocks", 0.0);
    break;
  case TLX_CODE_BLOCK_WRITTEN:
    ++FBlocks;
    if (FSetup.OutputWritten) FSetup.OutputWritten();
    if (FProgress) FProgress("writing blocks", aValue);
    break;
  case TLX_CODE_FINISHED:
  case TLX_CODE_CANCELLED: {
    std::lock_guard<std::mutex> lock(FMutex);
    // Set under the lock so that WaitForFinalCode cannot miss it.
    FFinalCode = aAction;
    FChanged.notify_all();
    break;
  }
  default:
    break;
  }
  return 1;
}

} // namespace varotlx
