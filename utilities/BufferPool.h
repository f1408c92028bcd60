// Large buffers of one job, kept for reuse. Fresh pages cost the kernel a fault
// and a clearing each (about 1 GB/s here) while touched memory moves at over
// 10 GB/s, and a job allocates and frees arrays of tens of megabytes for every
// batch, chunk and block: the pool keeps what is freed, up to a byte limit, and
// hands it out again. Small buffers go to the ordinary heap. Thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace tlx {

class TBufferPool {
public:
  static constexpr std::size_t kSmallestPooled = 256 * 1024; // below this, the heap is as fast

  explicit TBufferPool(std::size_t aCacheLimit) : FCacheLimit(aCacheLimit) {}
  ~TBufferPool();
  TBufferPool(const TBufferPool &) = delete;
  TBufferPool &operator=(const TBufferPool &) = delete;

  void *Allocate(std::size_t aBytes);
  void Release(void *aBuffer, std::size_t aBytes) noexcept;
  std::size_t CachedBytes() const;

private:
  // Four size classes per power of two, so a buffer wastes at most a quarter.
  static constexpr int kClasses = 4 * 48;
  static int ClassOf(std::size_t aBytes);
  static std::size_t BytesOfClass(int aClass);

  mutable std::mutex FMutex;
  std::array<std::vector<void *>, kClasses> FFree;
  std::size_t FCached = 0;
  const std::size_t FCacheLimit;
};

// Bytes a job may hold in memory for one purpose, taken and given back by any
// thread: a request that does not fit is refused, and the caller takes the way
// that needs no memory (a buffer file).
class TMemoryBudget {
public:
  explicit TMemoryBudget(uint64_t aLimit) : FLimit(aLimit) {}
  bool TryTake(uint64_t aBytes) { return TryTakeWithin(aBytes, FLimit); }
  // Takes aBytes only while the bytes in use stay at most aCeiling (and the limit).
  bool TryTakeWithin(uint64_t aBytes, uint64_t aCeiling) {
    const uint64_t ceiling = aCeiling < FLimit ? aCeiling : FLimit;
    uint64_t used = FUsed.load(std::memory_order_relaxed);
    do {
      if (aBytes > ceiling || used > ceiling - aBytes) return false;
    } while (!FUsed.compare_exchange_weak(used, used + aBytes, std::memory_order_relaxed));
    return true;
  }
  uint64_t Limit() const { return FLimit; }
  void GiveBack(uint64_t aBytes) { FUsed.fetch_sub(aBytes, std::memory_order_relaxed); }
  uint64_t Used() const { return FUsed.load(std::memory_order_relaxed); }

private:
  const uint64_t FLimit;
  std::atomic<uint64_t> FUsed{0};
};

// The working memory of the job's workers (the arrays a division or a block
// write stages its points in): a worker takes its share before it starts and
// waits while the others hold the rest. A lone share larger than the limit
// still goes ahead, so that a job always makes progress.
class TWorkingMemory {
public:
  explicit TWorkingMemory(uint64_t aLimit) : FLimit(aLimit) {}
  void Take(uint64_t aBytes) {
    std::unique_lock<std::mutex> lock(FMutex);
    FFreed.wait(lock, [&] { return FUsed == 0 || (aBytes <= FLimit && FUsed <= FLimit - aBytes); });
    FUsed += aBytes;
  }
  void GiveBack(uint64_t aBytes) {
    std::lock_guard<std::mutex> lock(FMutex);
    FUsed -= aBytes;
    FFreed.notify_all();
  }

  // Holds a share for one scope.
  class TShare {
  public:
    TShare(TWorkingMemory &aMemory, uint64_t aBytes) : FMemory(aMemory), FBytes(aBytes) { FMemory.Take(FBytes); }
    ~TShare() { FMemory.GiveBack(FBytes); }
    TShare(const TShare &) = delete;
    TShare &operator=(const TShare &) = delete;

  private:
    TWorkingMemory &FMemory;
    const uint64_t FBytes;
  };

private:
  const uint64_t FLimit;
  std::mutex FMutex;
  std::condition_variable FFreed;
  uint64_t FUsed = 0;
};

// An allocator for std::vector that takes large buffers from a pool; without a
// pool it is the plain heap.
template <typename T>
class TPoolAllocator {
public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  TPoolAllocator() noexcept = default;
  explicit TPoolAllocator(TBufferPool *aPool) noexcept : FPool(aPool) {}
  template <typename U>
  TPoolAllocator(const TPoolAllocator<U> &aOther) noexcept : FPool(aOther.Pool()) {}

  T *allocate(std::size_t aCount) {
    const std::size_t bytes = aCount * sizeof(T);
    if (FPool == nullptr || bytes < TBufferPool::kSmallestPooled) return static_cast<T *>(::operator new(bytes));
    return static_cast<T *>(FPool->Allocate(bytes));
  }
  void deallocate(T *aBuffer, std::size_t aCount) noexcept {
    const std::size_t bytes = aCount * sizeof(T);
    if (FPool == nullptr || bytes < TBufferPool::kSmallestPooled)
      ::operator delete(aBuffer);
    else
      FPool->Release(aBuffer, bytes);
  }
  // Growing a vector of records leaves the new ones uninitialised: every such
  // record is written (read from a file, copied from the host) before use.
  template <typename U>
  void construct(U *aPlace) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void *>(aPlace)) U;
  }
  template <typename U, typename... TArgs>
  void construct(U *aPlace, TArgs &&...aArgs) {
    ::new (static_cast<void *>(aPlace)) U(std::forward<TArgs>(aArgs)...);
  }
  TBufferPool *Pool() const noexcept { return FPool; }
  template <typename U>
  bool operator==(const TPoolAllocator<U> &aOther) const noexcept {
    return FPool == aOther.Pool();
  }

private:
  TBufferPool *FPool = nullptr;
};

template <typename T>
using TPooledVector = std::vector<T, TPoolAllocator<T>>;

// Gives a vector's storage back (to its pool, if it has one): size and capacity 0.
template <typename T, typename A>
void ReleaseStorage(std::vector<T, A> &aVector) {
  std::vector<T, A> empty(aVector.get_allocator());
  aVector.swap(empty);
}

} // namespace tlx
