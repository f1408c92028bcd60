// Facts about a Tlx file that more than one command prints: the identifier as
// text, the cloud type's name, a block's division depth, JSON string quoting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "PointCloudTypeDefs.h"
#include "TlxFileLayout.h"

namespace tlxtool {

// The identifier in the usual GUID notation.
std::string GuidText(const tlx::TFileGuid &aGuid);
const char *CloudTypeName(uint8_t aCloudType);
// The division depth of a block: how many halvings from the declared extent
// (the first level is depth 1), judged on the axis that was halved most.
int DepthOf(const TTlxBlockInfo &aBlock, const TVertexPosD &aExtent);
// A text as a JSON string: quotes, backslashes and control characters (C1 and
// reordering marks too) escaped, so that any file name gives valid JSON that a
// terminal can show.
std::string JsonString(const std::string &aText);
// A number as JSON: every digit of a double, or null when it is not finite
// (JSON has no NaN or infinity).
std::string JsonNumber(double aValue);

// Whether a stored coordinate belongs to [aStart, aStart + aDim], compared in
// float32 with one float32 step of slack on each side: the splitting planes are
// the float32 values nearest to the box centres, and narrowing rounds to nearest.
bool InsideStoredAxis(float aValue, double aStart, double aDim);

// What is wrong with a stored point of block aBlock (record aRecord), or "" when
// it keeps the rule of every block: it lies in its block's box, or outside the
// cloud's box [0, extent] altogether (a host's box that did not hold its points
// leaves them in the outer blocks; *aOutsideCloud then tells).
struct TStoredBox {
  double Start[3], Dim[3];
};
std::string StoredPointFault(const float aPosition[3], const TStoredBox &aBlock, const double aExtent[3],
                             std::size_t aBlockIndex, uint64_t aRecord, bool *aOutsideCloud = nullptr);
TStoredBox StoredBoxOf(const TTlxBlockInfo &aBlock);

} // namespace tlxtool
