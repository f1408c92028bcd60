// The administrator of cloud type positions with intensity.
#pragma once

#include "SubBlockPosInt.h"
#include "TlxFileAdministrator.h"

namespace tlx {

class TclsTlxFileAdministratorPosInt final : public TclsTlxFileAdministrator<TVertexPosIntD, TVertexPosIntS> {
public:
  using TclsTlxFileAdministrator::TclsTlxFileAdministrator;
};

} // namespace tlx
