// XYZ, PTS and CSV files (the first byte picks the extension) through
// OpenPointReader: every point read, rewound and read again.
#include "FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *aData, std::size_t aSize) {
  (void)tlxfuzz::FuzzText(aData, aSize);
  return 0;
}
