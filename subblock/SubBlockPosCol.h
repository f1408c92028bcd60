// The two containers of the PosCol cloud type: intake (double) and write phase (single).
#pragma once

#include "SubBlockGeneric.h"

namespace tlx {

using TclsSubBlockPosColD = TclsSubBlock<TVertexPosColD>;
using TclsSubBlockPosColS = TclsSubBlock<TVertexPosColS>;

} // namespace tlx
