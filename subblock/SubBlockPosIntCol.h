// The containers of the PosIntCol cloud type: intake's start and first-level boxes (double), the write phase's (single).
#pragma once

#include "IntakeBlock.h"
#include "SubBlockGeneric.h"

namespace tlx {

using TclsStartBlockPosIntCol = TclsStartBlock<TVertexPosIntColD>;
using TclsSubBlockPosIntColD = TclsIntakeBlock<TVertexPosIntColD>;
using TclsSubBlockPosIntColS = TclsSubBlock<TVertexPosIntColS>;

} // namespace tlx
