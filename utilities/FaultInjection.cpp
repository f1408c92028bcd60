/*
 * Lets a test steer file operations through pointers it installs in process-wide atomics. Check
 * counts the operation, holds a planned write and only then consults the fault plan, so a plan
 * installed while a write is held still applies to it. The installed objects stay the caller's and
 * must outlive the operations that may use them.
 */
#include "FaultInjection.h"

namespace tlx::faults {

namespace {
std::atomic<TFaultPlan *> gPlan{nullptr};
std::atomic<TOperationCounts *> gCounts{nullptr};
std::atomic<uint64_t> gMemoryCap{0};
std::atomic<TWriteHold *> gHold{nullptr};

void HoldIfPlanned(TWriteHold &aHold) {
  if (aHold.Seen.fetch_add(1, std::memory_order_relaxed) + 1 != aHold.HoldAt) return;
  std::unique_lock<std::mutex> lock(aHold.Mutex);
  if (std::this_thread::get_id() == aHold.Spared) {
    aHold.ReachedOnSpared = true;
    aHold.Reached = true;
    aHold.Changed.notify_all();
    return;
  }
  aHold.Reached = true;
  aHold.Changed.notify_all();
  aHold.Changed.wait(lock, [&] { return aHold.Released; });
}
} // namespace

// The release store pairs with the acquire load in Check, so a thread that sees the pointer also
// sees the fields set before it.
void InstallHold(TWriteHold *aHold) { gHold.store(aHold, std::memory_order_release); }

void CapAvailableMemory(uint64_t aBytes) { gMemoryCap.store(aBytes, std::memory_order_relaxed); }
uint64_t AvailableMemoryCap() { return gMemoryCap.load(std::memory_order_relaxed); }

void Install(TFaultPlan *aPlan) { gPlan.store(aPlan, std::memory_order_release); }
void InstallCounter(TOperationCounts *aCounts) { gCounts.store(aCounts, std::memory_order_release); }

int Check(TFileOperation aOperation) {
  if (TOperationCounts *counts = gCounts.load(std::memory_order_acquire))
    counts->Counts[static_cast<int>(aOperation)].fetch_add(1, std::memory_order_relaxed);
  if (aOperation == TFileOperation::Write)
    if (TWriteHold *hold = gHold.load(std::memory_order_acquire)) HoldIfPlanned(*hold);
  TFaultPlan *plan = gPlan.load(std::memory_order_acquire);
  if (plan == nullptr || plan->Operation != aOperation) return 0;
  const uint64_t index = plan->Seen.fetch_add(1, std::memory_order_relaxed) + 1;
  // Equality makes the plan fire once: with FailAt 3 the third operation fails and the fourth goes
  // on.
  if (index != plan->FailAt) return 0;
  plan->Fired.store(true, std::memory_order_relaxed);
  return plan->ShortWrite ? -1 : plan->Errno;
}

} // namespace tlx::faults
