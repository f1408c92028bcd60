// The coordinate system a LAS file declares in its projection records.
#pragma once

#include "InputFile.h"

#include <cstdint>
#include <string>

namespace tlxtool {

struct TLasRecordArea {
  uint16_t HeaderSize = 0;
  uint32_t VlrCount = 0;
  uint32_t DataOffset = 0;
  uint64_t EvlrStart = 0; // LAS 1.4; 0 when the file has none
  uint32_t EvlrCount = 0;
};

// The payloads of the LASF_Projection records (OGC WKT, GeoTIFF keys) as one
// string, for comparing the systems of several files; "" when there are none.
// Records that run past their area or the file are left out: the projection
// is only compared, never interpreted, so a damaged record costs a comparison,
// not the conversion. Leaves the file positioned anywhere.
std::string ReadLasCoordinateSystem(TInputFile &aFile, const TLasRecordArea &aArea);

} // namespace tlxtool
