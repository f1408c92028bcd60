// E57 files through OpenPointReader: every point read, rewound and read again.
// The fuzz build leaves page checksums unchecked, so that mutations reach the
// XML, the section headers and the packets behind them.
#include "FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *aData, std::size_t aSize) {
  (void)tlxfuzz::FuzzE57(aData, aSize);
  return 0;
}
