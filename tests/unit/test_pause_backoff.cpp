// The waits of a paused intake: short at first, doubling, never above the
// longest, short again once the host goes on.
#include <gtest/gtest.h>

#include "PauseBackoff.h"

namespace tlx {
namespace {

using std::chrono::microseconds;

TEST(PauseBackoff, WaitsDoubleUpToTheLongestAndStartAnewAfterAnAnswerTrue) {
  TPauseBackoff pause;
  const std::vector<microseconds> expected = {microseconds(50), microseconds(100), microseconds(200),
                                              microseconds(400), microseconds(800), microseconds(1600),
                                              microseconds(3200), microseconds(4000), microseconds(4000)};
  std::vector<microseconds> waits;
  for (size_t k = 0; k < expected.size(); ++k) waits.push_back(pause.NextWait());
  EXPECT_EQ(waits, expected);
  pause.Reset();
  EXPECT_EQ(pause.NextWait(), microseconds(50));
}

} // namespace
} // namespace tlx
