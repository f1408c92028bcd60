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

// "; 3 points with non-finite coordinates skipped" ("... or marked invalid ..."
// where the format marks points invalid), or "" when none was skipped.
std::string SkippedByTheReader(uint64_t aSkipped, bool aMarksInvalid);

// Why a conversion whose input had points, of which none reached the file,
// fails rather than replacing the output with an empty cloud; "" when some
// points were stored, or none was there to store (a file of only points marked
// invalid or not finite, as an organized scan without returns, is an empty
// cloud). aSkipped is SkippedByTheReader's text.
std::string NothingStored(const TConvertResult &aResult, uint64_t aStored, const std::string &aSkipped);

} // namespace tlxtool
