// The worker threads of one job, and the one pool contract of the library and
// the tool: tasks queued with Submit run in the order queued, each on one
// worker, and must not throw (they report their own failures); the parts of a
// Run (or ParallelFor) are spread over the workers and the calling thread, each
// run once, and the first exception a part throws is rethrown to the caller
// once every part has ended. The calling thread works along, so a Run also
// completes on a pool that is busy or has no worker.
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
  // Runs aTask(part) for part 0 .. aParts - 1 (see above) and returns when all
  // have returned.
  void Run(std::size_t aParts, const std::function<void(std::size_t)> &aTask);

private:
  void Work();

  std::mutex FMutex;
  std::condition_variable FWake;
  std::deque<std::function<void()>> FTasks;
  bool FClosing = false;
  std::vector<std::thread> FThreads;
  std::atomic<uint64_t> FBusyNanoseconds{0};
};

// aPool.Run(aCount, aBody).
void ParallelFor(TWorkerPool &aPool, std::size_t aCount, const std::function<void(std::size_t)> &aBody);

} // namespace tlx
