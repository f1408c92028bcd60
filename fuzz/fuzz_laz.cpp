// LAZ files through OpenPointReader: every point read, rewound and read again.
#include "FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *aData, std::size_t aSize) {
  (void)tlxfuzz::FuzzLaz(aData, aSize);
  return 0;
}
