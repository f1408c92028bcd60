// The pre-flight disk check and the octant sort index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "PointCloudTypeDefs.h"

namespace tlx {

// Constants of the pre-flight check.
constexpr uint64_t kSpaceCheckExtraBytes = 16384;
constexpr double kSpaceCheckUnit = 1073741824.0;
constexpr double kSpaceFactorSameDrive = 1.5;
constexpr double kSpaceFactorPerDrive = 1.25;

// Why the drives of aOutputFile and aTempPath have no room for the job, or
// nullopt when they have. The "drive" of a path is the file system of its
// nearest existing folder.
std::optional<std::string> SpaceShortageForConversion(uint64_t aTotalPointsCount, uint8_t aCloudType,
                                                      const std::string &aOutputFile, const std::string &aTempPath);

// The pure arithmetic of the check, for given free bytes (tests use it directly).
bool IsEnoughSpace(uint64_t aTotalPointsCount, uint8_t aCloudType, bool aSameDrive,
                   int64_t aFreeOutputBytes, int64_t aFreeTempBytes);

// Record sizes for the output and the temporary drive; 0 and 0 for an unknown type.
void DetermineDataSizes(uint8_t aCloudType, uint32_t &aSizeForOutput, uint32_t &aSizeForTemp);

// The octant of a point against the borders (float32 planes): 1 + hX + 2 hZ + 4 hY,
// a coordinate equal to the border counting as high.
template <typename T>
inline int32_t GetSubBlockSortIndex(const T &aRecord, float aBorderX, float aBorderY, float aBorderZ) {
  // D records compare as float64, S records as their float32 widened: both exact.
  const int32_t hx = (static_cast<double>(aBorderX) > static_cast<double>(aRecord.X)) ? 0 : 1;
  const int32_t hy = (static_cast<double>(aBorderY) > static_cast<double>(aRecord.Y)) ? 0 : 1;
  const int32_t hz = (static_cast<double>(aBorderZ) > static_cast<double>(aRecord.Z)) ? 0 : 1;
  return 1 + hx + 2 * hz + 4 * hy;
}

} // namespace tlx
