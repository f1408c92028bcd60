// catalog.json files through the tool's JSON reader and its reader of catalogs
// of tiles (what tlx view reads of a folder of tiles).
#include "FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *aData, std::size_t aSize) {
  (void)tlxfuzz::FuzzCatalog(aData, aSize);
  return 0;
}
