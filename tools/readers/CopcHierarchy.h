// The hierarchy of a COPC file (a LAZ file whose chunks are the nodes of an
// octree): which node each chunk of points holds, and so the box its points
// lie in. The points themselves are read through the LAZ chunk table; the
// hierarchy only checks them.
#pragma once

#include "InputFile.h"
#include "LasVariableRecords.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tlxtool {

struct TCopcNode {
  int32_t Level = 0, Key[3] = {};
  uint64_t Offset = 0; // of its chunk in the file
  uint64_t Bytes = 0, Points = 0;
  double Low[3] = {}, High[3] = {}; // its cube

  // "node 3-1-0-2": level, then the key on each axis.
  std::string Name() const;
};

struct TCopcHierarchy {
  bool Present = false;         // the file has a COPC info record
  std::string Unusable;         // why its hierarchy cannot be used; empty when it can
  std::vector<TCopcNode> Nodes; // the nodes that hold points, by offset
};

// The hierarchy of the file, read from the COPC info record among the VLRs
// and the hierarchy pages it leads to. Never throws for what the file holds:
// a hierarchy that cannot be used says why in Unusable.
TCopcHierarchy ReadCopcHierarchy(TInputFile &aFile, const TLasRecordArea &aArea);

} // namespace tlxtool
