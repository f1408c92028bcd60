// The coordinate system a point file declares, and which declarations mean the
// same system. PROJ reads and compares them.
#pragma once

#include "InputFile.h"
#include "LasVariableRecords.h"

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace tlxtool {

// The system a LAS file's projection records declare, in a form PROJ reads
// where there is one: the OGC WKT when the file has it, else "EPSG:code" (and
// "+code" of a vertical system) from the GeoTIFF keys; keys that give no EPSG
// code as a text of the keys and their values, citations left out. "" when the
// file declares none. Records that run past their area or the file are left
// out. Leaves the file positioned anywhere.
std::string ReadLasCoordinateSystem(TInputFile &aFile, const TLasRecordArea &aArea);

constexpr std::size_t kNoCoordinateSystem = std::numeric_limits<std::size_t>::max();

// The group of each description, numbered from 0 in the order the groups
// first appear; kNoCoordinateSystem for an empty one. Two descriptions PROJ
// reads (WKT, "EPSG:...") are of one group when PROJ finds the systems
// equivalent, names, identifiers and the axis order of geographic systems
// aside (LAS stores longitude as X whatever the system's axis order says);
// others when their texts are the same.
std::vector<std::size_t> GroupCoordinateSystems(const std::vector<std::string> &aSystems);

} // namespace tlxtool
