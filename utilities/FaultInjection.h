// A seam for tests: makes the k-th file operation of a kind fail with a chosen
// errno, or the k-th write come up short, and caps the physical memory a job
// sees as available. Not exported from the shared library, so no host can
// reach it; with no plan or cap installed it costs one relaxed load.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "FileStream.h"

namespace tlx::faults {

struct TFaultPlan {
  TFileOperation Operation = TFileOperation::Write;
  uint64_t FailAt = 0; // 1-based index among operations of that kind
  int Errno = 0;       // errno to report; 0 with ShortWrite
  bool ShortWrite = false;
  std::atomic<uint64_t> Seen{0}; // operations of that kind so far
  std::atomic<bool> Fired{false};
};

// Installs a plan (nullptr removes it). The plan must outlive its use.
void Install(TFaultPlan *aPlan);

// Counts every operation of each kind, so a test can size its sweep.
struct TOperationCounts {
  std::atomic<uint64_t> Counts[7] = {};
};
void InstallCounter(TOperationCounts *aCounts);

// Called by TFileStream before each operation: 0 to go on, or the errno to fail
// with; -1 asks a write to come up short.
int Check(TFileOperation aOperation);

// Holds the k-th write (counted from its installation) until released, so that
// a test can queue work behind a slow write without sleeping. A write that would
// be held on the thread named Spared is not held, only noted: a test that
// expects the write elsewhere sees the fault instead of waiting for itself.
struct TWriteHold {
  uint64_t HoldAt = 1;
  std::thread::id Spared;
  std::atomic<uint64_t> Seen{0};
  std::mutex Mutex;
  std::condition_variable Changed;
  bool Reached = false;
  bool ReachedOnSpared = false;
  bool Released = false;

  void WaitUntilReached() {
    std::unique_lock<std::mutex> lock(Mutex);
    Changed.wait(lock, [&] { return Reached; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(Mutex);
    Released = true;
    Changed.notify_all();
  }
};
void InstallHold(TWriteHold *aHold);

// The available physical memory reported to the library is at most aBytes (0:
// no cap), so a test can make a job keep what it divides in buffer files, as a
// machine short of memory does.
void CapAvailableMemory(uint64_t aBytes);
uint64_t AvailableMemoryCap();

} // namespace tlx::faults
