#include "WorkerPool.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

namespace tlx {

std::size_t TWorkerPool::WorkersFor(std::size_t aMost) {
  const unsigned cores = std::thread::hardware_concurrency();
  std::size_t spare = cores > 1 ? cores - 1 : 1;
  // VARO_TLX_WORKERS=N caps the workers; 0 runs every task on the conversion thread.
  if (const char *cap = std::getenv("VARO_TLX_WORKERS"); cap != nullptr && *cap != '\0') {
    char *end = nullptr;
    const unsigned long value = std::strtoul(cap, &end, 10);
    if (*end == '\0' && value < spare) spare = value;
  }
  return aMost < spare ? aMost : spare;
}

TWorkerPool::TWorkerPool(std::size_t aWorkers) {
  FThreads.reserve(aWorkers);
  for (std::size_t k = 0; k < aWorkers; ++k) {
    try {
      FThreads.emplace_back([this] { Work(); });
    } catch (const std::system_error &) {
      // The system gives no more threads (a process or memory limit): the job
      // goes on with the workers it has, or on its own thread with none.
      break;
    }
  }
}

void TWorkerPool::Submit(std::function<void()> aTask) {
  if (FThreads.empty()) {
    aTask(); // a pool without workers: the caller does the work
    return;
  }
  std::lock_guard<std::mutex> lock(FMutex);
  FTasks.push_back(std::move(aTask));
  FWake.notify_one();
}

void TWorkerPool::SubmitFirst(std::function<void()> aTask) {
  if (FThreads.empty()) {
    aTask();
    return;
  }
  std::lock_guard<std::mutex> lock(FMutex);
  FTasks.push_front(std::move(aTask));
  FWake.notify_one();
}

void TWorkerPool::Join() noexcept {
  {
    std::lock_guard<std::mutex> lock(FMutex);
    FClosing = true;
    FWake.notify_all();
  }
  for (std::thread &thread : FThreads)
    if (thread.joinable()) thread.join();
  FThreads.clear();
}

void TWorkerPool::Work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(FMutex);
      FWake.wait(lock, [&] { return FClosing || !FTasks.empty(); });
      if (FTasks.empty()) return;
      task = std::move(FTasks.front());
      FTasks.pop_front();
    }
    const auto start = std::chrono::steady_clock::now();
    task();
    const auto busy = std::chrono::steady_clock::now() - start;
    FBusyNanoseconds.fetch_add(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(busy).count()),
                               std::memory_order_relaxed);
  }
}

double TWorkerPool::BusySeconds() const {
  return static_cast<double>(FBusyNanoseconds.load(std::memory_order_relaxed)) / 1e9;
}

namespace {

// The shared state of one ParallelFor; helpers may outlive the call's wait only
// in taking no index, so it is shared, not on the caller's stack.
struct TParallelRun {
  explicit TParallelRun(std::size_t aCount, const std::function<void(std::size_t)> &aBody)
      : Count(aCount), Body(aBody) {}
  void TakeIndexes() {
    for (std::size_t k = Next.fetch_add(1); k < Count; k = Next.fetch_add(1)) {
      std::exception_ptr failure;
      try {
        Body(k);
      } catch (...) {
        failure = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(Mutex);
      if (failure && !Failure) Failure = std::move(failure);
      if (++Done == Count) AllDone.notify_all();
    }
  }
  const std::size_t Count;
  const std::function<void(std::size_t)> Body;
  std::atomic<std::size_t> Next{0};
  std::mutex Mutex;
  std::condition_variable AllDone;
  std::size_t Done = 0;
  std::exception_ptr Failure; // the first part's exception
};

} // namespace

void TWorkerPool::Run(std::size_t aParts, const std::function<void(std::size_t)> &aTask) {
  if (aParts == 0) return;
  auto run = std::make_shared<TParallelRun>(aParts, aTask);
  const std::size_t helpers = aParts - 1 < Size() ? aParts - 1 : Size();
  // Helpers go first: the caller's work is on the job's critical path.
  for (std::size_t k = 0; k < helpers; ++k) SubmitFirst([run] { run->TakeIndexes(); });
  run->TakeIndexes();
  std::unique_lock<std::mutex> lock(run->Mutex);
  run->AllDone.wait(lock, [&] { return run->Done == run->Count; });
  // Taken out under the lock: a helper may let go of the run last, and the
  // exception must then be this thread's alone.
  const std::exception_ptr failure = std::exchange(run->Failure, nullptr);
  lock.unlock();
  if (failure) std::rethrow_exception(failure);
}

void ParallelFor(TWorkerPool &aPool, std::size_t aCount, const std::function<void(std::size_t)> &aBody) {
  aPool.Run(aCount, aBody);
}

} // namespace tlx
