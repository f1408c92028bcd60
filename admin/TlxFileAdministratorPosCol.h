// The administrator of cloud type positions with colour.
#pragma once

#include "SubBlockPosCol.h"
#include "TlxFileAdministrator.h"

namespace tlx {

class TclsTlxFileAdministratorPosCol final : public TclsTlxFileAdministrator<TVertexPosColD, TVertexPosColS> {
public:
  using TclsTlxFileAdministrator::TclsTlxFileAdministrator;
};

} // namespace tlx
