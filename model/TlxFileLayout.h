// The byte layout of a Tlx file: fixed positions and the file start.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "PointCloudTypeDefs.h"

namespace tlx {

constexpr uint32_t kTlxFileVersion = 10;
constexpr uint64_t kVersionOffset = 0;
constexpr uint64_t kGuidOffset = 4;
constexpr uint64_t kHeaderOffset = 20;
constexpr uint64_t kTocInfoOffset = 4193;
constexpr uint64_t kFileStartSize = 4205;                                   // version + identifier + header + locator
constexpr uint64_t kReservedGapSize = 123;                                  // after the file start and before the TOC
constexpr uint64_t kFirstDataSeekPos = 4328;                                // kFileStartSize + kReservedGapSize
constexpr uint64_t kEmptyFileTocPos = kFirstDataSeekPos + kReservedGapSize; // 4451
constexpr uint32_t kMaxPointsPerBlock = 1250000;

static_assert(kHeaderOffset + sizeof(TTlxHeader) == kTocInfoOffset);
static_assert(kTocInfoOffset + sizeof(TTlxTocInfo) == kFileStartSize);
static_assert(kFileStartSize + kReservedGapSize == kFirstDataSeekPos);

using TFileGuid = std::array<uint8_t, 16>;

// Bytes 0 to 4204 of a Tlx file.
std::vector<uint8_t> BuildFileStart(uint32_t aFileVersion, const TFileGuid &aFileGuid,
                                    const TTlxHeader &aHeader, const TTlxTocInfo &aTocInfo);

// Size of one stored point of a cloud type (12, 16, 24, 28); 0 for an unknown type.
uint32_t PointRecordSize(uint8_t aCloudType);

} // namespace tlx
