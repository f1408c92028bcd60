// The baselines the reliability tests compare with must not depend on how soon
// the kernel forgets a thread that was joined.
#include "ReliabilityHost.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tlxrel {
namespace {

TEST(Baselines, AJoinedThreadIsNeverCountedAsLive) {
  const int before = BaselineThreadCount();
  ASSERT_GT(before, 0);
  // A joined thread stays listed for a moment now and then; thousands of
  // rounds catch that moment many times over.
  int miscounted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::thread([] {}).join();
    if (LiveThreadCount() != before) ++miscounted;
  }
  EXPECT_EQ(miscounted, 0);
}

TEST(Baselines, ARunningThreadIsCounted) {
  const int before = BaselineThreadCount();
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false, release = false;
  std::thread worker([&] {
    std::unique_lock<std::mutex> lock(mutex);
    started = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return started; });
  }
  EXPECT_EQ(LiveThreadCount(), before + 1);
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  worker.join();
  EXPECT_EQ(LiveThreadCount(), before);
}

} // namespace
} // namespace tlxrel
