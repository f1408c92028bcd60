// Tlx files through the Tlx reader: opened, every block read as host points, as
// bytes and by the visitor, the writer's conventions checked.
#include "FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *aData, std::size_t aSize) {
  (void)tlxfuzz::FuzzTlx(aData, aSize);
  return 0;
}
