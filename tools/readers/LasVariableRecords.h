// The variable-length records of a LAS file: those between the header and the
// points, and in LAS 1.4 the extended ones after the points.
#pragma once

#include "InputFile.h"

#include <cstdint>
#include <functional>
#include <string_view>

namespace tlxtool {

struct TLasRecordArea {
  uint16_t HeaderSize = 0;
  uint32_t VlrCount = 0;
  uint32_t DataOffset = 0;
  uint64_t EvlrStart = 0; // LAS 1.4; 0 when the file has none
  uint32_t EvlrCount = 0;
};

struct TLasVariableRecord {
  std::string_view User; // the user ID without its NUL padding
  uint16_t Id = 0;
  uint64_t PayloadOffset = 0;
  uint64_t PayloadLength = 0;
  bool Extended = false;
};

// Calls aVisit for each record, VLRs first, then the extended ones. A record
// that runs past its area or the file ends the walk through that area: these
// records describe the points, never hold them, so a damaged one costs what
// it describes, not the conversion. aVisit may move the file's position.
void ForEachLasRecord(TInputFile &aFile, const TLasRecordArea &aArea,
                      const std::function<void(const TLasVariableRecord &)> &aVisit);

} // namespace tlxtool
