// The axis-aligned box whose points a container holds: its minimum corner and
// its extent on each axis.
#pragma once

#include "PointCloudTypeDefs.h"

namespace tlx {

class TclsBoxExtent {
public:
  TclsBoxExtent(const TVertexPosD &aStartPos, double aDimX, double aDimY, double aDimZ)
      : FvpdStartPos(aStartPos), FdblDimensionX(aDimX), FdblDimensionY(aDimY), FdblDimensionZ(aDimZ) {}

  const TVertexPosD &StartPos() const { return FvpdStartPos; }
  double DimensionX() const { return FdblDimensionX; }
  double DimensionY() const { return FdblDimensionY; }
  double DimensionZ() const { return FdblDimensionZ; }

private:
  TVertexPosD FvpdStartPos;
  double FdblDimensionX, FdblDimensionY, FdblDimensionZ;
};

} // namespace tlx
