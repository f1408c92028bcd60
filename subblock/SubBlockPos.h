// The two containers of the Pos cloud type: intake (double) and write phase (single).
#pragma once

#include "SubBlockGeneric.h"

namespace tlx {

using TclsSubBlockPosD = TclsSubBlock<TVertexPosD>;
using TclsSubBlockPosS = TclsSubBlock<TVertexPosS>;

} // namespace tlx
