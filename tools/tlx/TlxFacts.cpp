/*
 * Puts facts of a Tlx file into text or JSON and checks stored points against the boxes that
 * should hold them. The functions keep no state and read no file; callers pass in the block info,
 * extent and positions. For the point check, StoredBoxOf reduces a block's info to plain arrays,
 * and StoredPointFault applies InsideStoredAxis first to the cloud's box and then to the block's.
 */
#include "TlxFacts.h"
#include "Utf8.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace tlxtool {

std::string GuidText(const tlx::TFileGuid &aGuid) {
  // GUID memory order: Data1, Data2, Data3 little-endian, then Data4 as stored.
  char text[40];
  // The first three groups are printed from their highest byte down: stored bytes 78 56 34 12 come
  // out as 12345678. The text is 36 characters and a terminator, so it fits in 40.
  std::snprintf(text, sizeof(text), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", aGuid[3],
                aGuid[2], aGuid[1], aGuid[0], aGuid[5], aGuid[4], aGuid[7], aGuid[6], aGuid[8], aGuid[9], aGuid[10],
                aGuid[11], aGuid[12], aGuid[13], aGuid[14], aGuid[15]);
  return text;
}

// Bit 0 of the type stands for intensity and bit 1 for colour, so 3 has both.
const char *CloudTypeName(uint8_t aCloudType) {
  static const char *kNames[4] = {"positions", "positions, intensity", "positions, colour",
                                  "positions, intensity, colour"};
  return aCloudType < 4 ? kNames[aCloudType] : "unknown";
}

int DepthOf(const TTlxBlockInfo &aBlock, const TVertexPosD &aExtent) {
  const double extents[3] = {aExtent.X, aExtent.Y, aExtent.Z};
  const double dims[3] = {aBlock.BoxSize.X, aBlock.BoxSize.Y, aBlock.BoxSize.Z};
  int depth = 1;
  // An extent of 100 and a block of 12.5 give a ratio of 8, so depth 3. Rounding absorbs small
  // errors in the sizes. An undivided block has log2 of 1, which is 0, and stays at the starting
  // value 1. Flat axes are skipped, since they would divide by zero or take the logarithm of zero.
  for (int axis = 0; axis < 3; ++axis)
    if (extents[axis] > 0 && dims[axis] > 0)
      depth = std::max(depth, static_cast<int>(std::lround(std::log2(extents[axis] / dims[axis]))));
  return depth;
}

std::string JsonNumber(double aValue) {
  if (!std::isfinite(aValue))
    return "null";
  char text[32];
  // 17 significant digits are enough to read the same double back.
  std::snprintf(text, sizeof(text), "%.17g", aValue);
  return text;
}

std::string JsonString(const std::string &aText) {
  std::string quoted = "\"";
  for (std::size_t k = 0; k < aText.size(); ++k) {
    const std::size_t length = Utf8SequenceAt(aText, k);
    // A byte that starts no valid sequence becomes one replacement character, and the scan resumes
    // at the next byte.
    if (length == 0) {
      quoted += "\\ufffd";
      continue;
    }
    const uint32_t code = CodePointAt(aText, k, length);
    if (code == '"' || code == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(code);
    } else if (IsControlCodePoint(code)) {
      // C1 controls and reordering marks are valid JSON as they stand, but a
      // terminal that shows the output obeys them.
      char escape[8];
      std::snprintf(escape, sizeof(escape), "\\u%04x", static_cast<unsigned>(code));
      quoted += escape;
    } else {
      quoted.append(aText, k, length);
    }
    // The loop adds the last 1 itself, so a sequence of 3 bytes moves k on by 3 in total.
    k += length - 1;
  }
  return quoted + "\"";
}

bool InsideStoredAxis(float aValue, double aStart, double aDim) {
  const float low = std::nextafter(static_cast<float>(aStart), -std::numeric_limits<float>::infinity());
  const float high = std::nextafter(static_cast<float>(aStart + aDim), std::numeric_limits<float>::infinity());
  return aValue >= low && aValue <= high;
}

TStoredBox StoredBoxOf(const TTlxBlockInfo &aBlock) {
  return {{aBlock.BoxMin.X, aBlock.BoxMin.Y, aBlock.BoxMin.Z}, {aBlock.BoxSize.X, aBlock.BoxSize.Y, aBlock.BoxSize.Z}};
}

std::string StoredPointFault(const float aPosition[3], const TStoredBox &aBlock, const double aExtent[3],
                             std::size_t aBlockIndex, uint64_t aRecord, bool *aOutsideCloud) {
  const std::string where = "block " + std::to_string(aBlockIndex) + " point " + std::to_string(aRecord);
  if (aOutsideCloud)
    *aOutsideCloud = false;
  // Must come before the box tests: NaN fails every comparison and would pass for a point outside
  // the cloud, which is no fault.
  if (!std::isfinite(aPosition[0]) || !std::isfinite(aPosition[1]) || !std::isfinite(aPosition[2]))
    return where + " is not finite";
  for (int axis = 0; axis < 3; ++axis)
    if (!InsideStoredAxis(aPosition[axis], 0.0, aExtent[axis])) {
      if (aOutsideCloud)
        *aOutsideCloud = true;
      return "";
    }
  for (int axis = 0; axis < 3; ++axis) {
    if (InsideStoredAxis(aPosition[axis], aBlock.Start[axis], aBlock.Dim[axis]))
      continue;
    char text[200];
    // The bounds shown are the block's exact ones, without the float32 step of slack that the test
    // allows.
    std::snprintf(text, sizeof(text), ": %c = %.9g lies outside the block's box [%.9g, %.9g]", "XYZ"[axis],
                  aPosition[axis], aBlock.Start[axis], aBlock.Start[axis] + aBlock.Dim[axis]);
    return where + text;
  }
  return "";
}

} // namespace tlxtool
