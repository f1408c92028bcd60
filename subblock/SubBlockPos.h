// The containers of the Pos cloud type: intake's start and first-level boxes (double), the write phase's (single).
#pragma once

#include "IntakeBlock.h"
#include "SubBlockGeneric.h"

namespace tlx {

using TclsStartBlockPos = TclsStartBlock<TVertexPosD>;
using TclsSubBlockPosD = TclsIntakeBlock<TVertexPosD>;
using TclsSubBlockPosS = TclsSubBlock<TVertexPosS>;

} // namespace tlx
