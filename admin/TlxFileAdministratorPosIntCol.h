// The administrator of cloud type positions with intensity and colour.
#pragma once

#include "SubBlockPosIntCol.h"
#include "TlxFileAdministrator.h"

namespace tlx {

class TclsTlxFileAdministratorPosIntCol final : public TclsTlxFileAdministrator<TVertexPosIntColD, TVertexPosIntColS> {
public:
  using TclsTlxFileAdministrator::TclsTlxFileAdministrator;
};

} // namespace tlx
