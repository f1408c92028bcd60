// Code points written as UTF-8: the library turns the host's UTF-16 names into
// the file system's UTF-8, and the tools write text decoded from files.
#pragma once

#include <cstdint>
#include <string>

namespace tlx {

// aCodePoint (at most 0x10FFFF, no surrogate) appended to aOut as UTF-8.
void AppendUtf8(std::string &aOut, uint32_t aCodePoint);

} // namespace tlx
