// How long intake waits before asking again after the host answered code 2 with
// false (a pause). Asking again at once would keep a core busy with hundreds of
// millions of round trips a second; the wait starts short, so that a pause of a
// moment costs nothing, and grows to a few milliseconds, so that a long one
// costs nearly nothing either. The questions and their order stay the same.
#pragma once

#include <chrono>
#include <cstdint>

namespace tlx {

class TPauseBackoff {
public:
  static constexpr std::chrono::microseconds kFirstWait{50};
  static constexpr std::chrono::microseconds kLongestWait{4000};

  // The wait before the next question after one more refusal in a row.
  std::chrono::microseconds NextWait() {
    const std::chrono::microseconds wait = FWait;
    FWait = FWait * 2 < kLongestWait ? FWait * 2 : kLongestWait;
    return wait;
  }
  // The host answered true: the next pause starts short again.
  void Reset() { FWait = kFirstWait; }

private:
  std::chrono::microseconds FWait = kFirstWait;
};

} // namespace tlx
