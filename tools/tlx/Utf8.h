// UTF-8 as the tool checks it: file names go to the library as UTF-16 and into
// JSON, and both need valid sequences.
#pragma once

#include <cstddef>
#include <string_view>

namespace tlxtool {

bool IsValidUtf8(std::string_view aText);
// The length of the valid UTF-8 sequence at aText[aAt] (aAt < size), 0 when none starts there.
std::size_t Utf8SequenceAt(std::string_view aText, std::size_t aAt);

} // namespace tlxtool
