// The containers of the PosCol cloud type: intake's start and first-level boxes (double), the write phase's (single).
#pragma once

#include "IntakeBlock.h"
#include "SubBlockGeneric.h"

namespace tlx {

using TclsStartBlockPosCol = TclsStartBlock<TVertexPosColD>;
using TclsSubBlockPosColD = TclsIntakeBlock<TVertexPosColD>;
using TclsSubBlockPosColS = TclsSubBlock<TVertexPosColS>;

} // namespace tlx
