// The two containers of the PosInt cloud type: intake (double) and write phase (single).
#pragma once

#include "SubBlockGeneric.h"

namespace tlx {

using TclsSubBlockPosIntD = TclsSubBlock<TVertexPosIntD>;
using TclsSubBlockPosIntS = TclsSubBlock<TVertexPosIntS>;

} // namespace tlx
