// The library-wide random sequence that orders the points inside every data
// block. Its state starts at 0 when the library is loaded and is never reseeded,
// so a given sequence of jobs in one loaded library always writes the same files.
#pragma once

#include <cstdint>

namespace tlx {

class TShuffleRandom {
public:
  // A value in [0, aRange - 1] for aRange >= 1; advances the state once.
  uint32_t Next(uint32_t aRange) {
    FState = FState * kMultiplier + 1u;
    return static_cast<uint32_t>((static_cast<uint64_t>(FState) * aRange) >> 32);
  }
  uint32_t State() const { return FState; }

private:
  static constexpr uint32_t kMultiplier = 134775813u;
  uint32_t FState = 0;
};

// The one instance. Only the conversion thread draws from it, and jobs never
// overlap (a new job starts only after the previous thread has been joined).
TShuffleRandom &LibraryShuffleRandom();

} // namespace tlx
