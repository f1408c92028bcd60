// The two containers of the PosIntCol cloud type: intake (double) and write phase (single).
#pragma once

#include "SubBlockGeneric.h"

namespace tlx {

using TclsSubBlockPosIntColD = TclsSubBlock<TVertexPosIntColD>;
using TclsSubBlockPosIntColS = TclsSubBlock<TVertexPosIntColS>;

} // namespace tlx
