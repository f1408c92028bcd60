// What tlx convert tells the user around a conversion: the attributes it keeps
// and drops, how much precision the box leaves, and why points were left out.
#pragma once

#include <cstdint>
#include <string>

#include "ConverterHost.h"
#include "PointReader.h"

namespace tlxtool {

// "keeps positions, intensity (cloud type 1); drops colour, classification, ..."
std::string AttributeLine(const TInputInfo &aInfo, uint8_t aCloudType);

// A warning when single precision over aBox loses more than twice the input's
// own resolution (1 mm is assumed where the format does not fix one); "" otherwise.
std::string PrecisionWarning(const TInputInfo &aInfo, const TBox &aBox);

// The points the library left out of aStored, by cause: "" when none, else
// "; 3 points dropped by the library: 1 at (0, 0, 0) ..., 2 ...".
std::string DroppedByTheLibrary(const TConvertResult &aResult, uint64_t aStored);

} // namespace tlxtool
