// The worker threads of one job: created when the job starts running, joined
// before it reports its outcome. Tasks run in the order queued, each on one
// worker; a task must not throw. ParallelFor lets the calling thread work along,
// so it also completes on a pool that is busy or has a single worker.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tlx {

class TWorkerPool {
public:
  // At most one worker per core besides the conversion thread, and at most aMost;
  // the environment variable VARO_TLX_WORKERS lowers the cap (0: no workers, every
  // task runs on the thread that submits it).
  static std::size_t WorkersFor(std::size_t aMost);

  explicit TWorkerPool(std::size_t aWorkers);
  ~TWorkerPool() { Join(); }
  TWorkerPool(const TWorkerPool &) = delete;
  TWorkerPool &operator=(const TWorkerPool &) = delete;

  std::size_t Size() const { return FThreads.size(); }
  // The seconds the workers have spent in tasks so far, all workers together
  // (tasks still running not counted): the pool's own measure of how busy the
  // job kept the machine.
  double BusySeconds() const;
  void Submit(std::function<void()> aTask);
  // Queues aTask before every task waiting.
  void SubmitFirst(std::function<void()> aTask);
  // Runs the tasks still queued, then ends and joins every worker.
  void Join() noexcept;

private:
  void Work();

  std::mutex FMutex;
  std::condition_variable FWake;
  std::deque<std::function<void()>> FTasks;
  bool FClosing = false;
  std::vector<std::thread> FThreads;
  std::atomic<uint64_t> FBusyNanoseconds{0};
};

// Calls aBody(k) for k = 0 .. aCount - 1, spread over the pool and the calling
// thread; returns when all calls have returned. aBody must not throw.
void ParallelFor(TWorkerPool &aPool, std::size_t aCount, const std::function<void(std::size_t)> &aBody);

} // namespace tlx
