/*
 * Shares one generator among all callers; its unlocked state persists between calls.
 */
#include "ShuffleRandom.h"

namespace tlx {

TShuffleRandom &LibraryShuffleRandom() {
  static TShuffleRandom random;
  return random;
}

} // namespace tlx
