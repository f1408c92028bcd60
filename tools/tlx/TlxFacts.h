// Facts about a Tlx file that more than one command prints: the identifier as
// text, the cloud type's name, a block's division depth, JSON string quoting.
#pragma once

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

} // namespace tlxtool
