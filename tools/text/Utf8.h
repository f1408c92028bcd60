// UTF-8 as the tools check and print it: file names go to the library as
// UTF-16 and into JSON, and both need valid sequences; and what a file or its
// name holds is shown on a terminal, which obeys the control characters in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Utf8Encoding.h"

namespace tlxtool {

bool IsValidUtf8(std::string_view aText);
// The length of the valid UTF-8 sequence at aText[aAt] (aAt < size), 0 when none starts there.
std::size_t Utf8SequenceAt(std::string_view aText, std::size_t aAt);
// The code point of the valid sequence of aLength bytes at aText[aAt].
uint32_t CodePointAt(std::string_view aText, std::size_t aAt, std::size_t aLength);

// aCodePoint (at most 0x10FFFF, no surrogate) appended to aOut as UTF-8.
using tlx::AppendUtf8;

// aUtf8 as UTF-16, the form the library takes file names in. aUtf8 must be
// valid UTF-8 (IsValidUtf8): the callers check names before they get here.
std::u16string Utf16Of(std::string_view aUtf8);

// Whether a terminal takes the code point for a command rather than a
// character: C0 and C1 controls, DEL, and the marks that reorder the text
// around them (bidirectional embeddings, overrides and isolates).
bool IsControlCodePoint(uint32_t aCodePoint);

// aText as it may be shown on a terminal: every control (IsControlCodePoint)
// and every byte that is not valid UTF-8 becomes '?', so that no file name or
// file content can clear the screen, move the cursor, set the title or hide
// what follows it; printable text, UTF-8 included, stays as it is. Every name
// and every text that comes from a file goes through this before it is printed.
std::string Printable(std::string_view aText);

} // namespace tlxtool
