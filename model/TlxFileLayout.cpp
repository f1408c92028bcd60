/*
 * Assembles the fixed start of a Tlx file from its four parts and gives the stored size of a point
 * for a cloud type.
 */
#include "TlxFileLayout.h"

#include <cstring>

namespace tlx {

std::vector<uint8_t> BuildFileStart(uint32_t aFileVersion, const TFileGuid &aFileGuid,
                                    const TTlxHeader &aHeader, const TTlxTocInfo &aTocInfo) {
  // The four copies fill it without a gap: bytes 0-3, 4-19, 20-4192 and 4193-4204.
  std::vector<uint8_t> bytes(kFileStartSize);
  std::memcpy(bytes.data() + kVersionOffset, &aFileVersion, sizeof(aFileVersion));
  std::memcpy(bytes.data() + kGuidOffset, aFileGuid.data(), aFileGuid.size());
  std::memcpy(bytes.data() + kHeaderOffset, &aHeader, sizeof(aHeader));
  std::memcpy(bytes.data() + kTocInfoOffset, &aTocInfo, sizeof(aTocInfo));
  return bytes;
}

uint32_t PointRecordSize(uint8_t aCloudType) {
  switch (aCloudType) {
  case 0: return sizeof(TVertexPosS);
  case 1: return sizeof(TVertexPosIntS);
  case 2: return sizeof(TVertexPosColS);
  case 3: return sizeof(TVertexPosIntColS);
  default: return 0;
  }
}

} // namespace tlx
