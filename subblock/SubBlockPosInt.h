// The containers of the PosInt cloud type: intake's start and first-level boxes (double), the write phase's (single).
#pragma once

#include "IntakeBlock.h"
#include "SubBlockGeneric.h"

namespace tlx {

using TclsStartBlockPosInt = TclsStartBlock<TVertexPosIntD>;
using TclsSubBlockPosIntD = TclsIntakeBlock<TVertexPosIntD>;
using TclsSubBlockPosIntS = TclsSubBlock<TVertexPosIntS>;

} // namespace tlx
