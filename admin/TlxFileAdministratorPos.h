// The administrator of cloud type positions only.
#pragma once

#include "SubBlockPos.h"
#include "TlxFileAdministrator.h"

namespace tlx {

class TclsTlxFileAdministratorPos final : public TclsTlxFileAdministrator<TVertexPosD, TVertexPosS> {
public:
  using TclsTlxFileAdministrator::TclsTlxFileAdministrator;
};

} // namespace tlx
