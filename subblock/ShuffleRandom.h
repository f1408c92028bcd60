// The library-wide random sequence that orders the points inside every data
// block. Its state starts at 0 when the library is loaded and is never reseeded,
// so a given sequence of jobs in one loaded library always writes the same files.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tlx {

class TShuffleRandom {
public:
  TShuffleRandom() = default;
  explicit TShuffleRandom(uint32_t aState) : FState(aState) {}

  // A value in [0, aRange - 1] for aRange >= 1; advances the state once.
  uint32_t Next(uint32_t aRange) {
    FState = FState * kMultiplier + 1u;
    return static_cast<uint32_t>((static_cast<uint64_t>(FState) * aRange) >> 32);
  }
  uint32_t State() const { return FState; }
  void SetState(uint32_t aState) { FState = aState; }

  // The state after aSteps draws from aState, in logarithmic time: every draw
  // is the affine map x -> a x + 1 (mod 2^32), and powers of it compose.
  static constexpr uint32_t Advance(uint32_t aState, uint64_t aSteps) {
    uint32_t multiplier = 1, increment = 0;                   // the map of the steps taken so far
    uint32_t stepMultiplier = kMultiplier, stepIncrement = 1; // the map of 2^k draws
    while (aSteps != 0) {
      if (aSteps & 1u) {
        multiplier *= stepMultiplier;
        increment = increment * stepMultiplier + stepIncrement;
      }
      stepIncrement = stepIncrement * stepMultiplier + stepIncrement;
      stepMultiplier *= stepMultiplier;
      aSteps >>= 1;
    }
    return multiplier * aState + increment;
  }

private:
  static constexpr uint32_t kMultiplier = 134775813u;
  uint32_t FState = 0;
};

// The order of every data block: for i = 0 .. n - 1, j = i + Next(n - i), then
// records i and j change places. The draws do not depend on the records, so they
// are made a little ahead, in the same order, and the records they name are
// fetched into the cache while the earlier exchanges run: a block of tens of
// megabytes otherwise waits on memory at every exchange.
template <typename T>
void ShuffleRecords(T *aRecords, std::size_t aCount, TShuffleRandom &aRandom) {
  constexpr std::size_t kAhead = 32;
  std::size_t targets[kAhead];
  const auto draw = [&](std::size_t aIndex) {
    const std::size_t target = aIndex + aRandom.Next(static_cast<uint32_t>(aCount - aIndex));
    const char *record = reinterpret_cast<const char *>(aRecords + target);
    __builtin_prefetch(record, 1);
    __builtin_prefetch(record + sizeof(T) - 1, 1);
    targets[aIndex % kAhead] = target;
  };
  for (std::size_t i = 0; i < kAhead && i < aCount; ++i) draw(i);
  for (std::size_t i = 0; i < aCount; ++i) {
    const std::size_t j = targets[i % kAhead];
    if (i + kAhead < aCount) draw(i + kAhead);
    const T saved = aRecords[j];
    aRecords[j] = aRecords[i];
    aRecords[i] = saved;
  }
}

// The one instance. Only the conversion thread draws from it, and jobs never
// overlap (a new job starts only after the previous thread has been joined).
TShuffleRandom &LibraryShuffleRandom();

} // namespace tlx
