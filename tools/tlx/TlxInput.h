// Opening the Tlx file a command reads. A file of another kind given by mistake
// (a LAS scan, a picture, an empty file) is named for what it is, instead of by
// the Tlx layout rule its first bytes happen to break.
#pragma once

#include <string>
#include <string_view>

#include "TlxFile.h"

namespace tlxtool {

// What a file that starts with aStart (its first bytes, up to 16) and holds
// aSize bytes is, when it is recognisably not a Tlx file: "a LAS file",
// "a PNG picture", "empty (0 bytes)"...; "" when it may be a Tlx file, or one
// whose first bytes are damaged.
std::string NotTlxKind(std::string_view aStart, uint64_t aSize);

// The same for the file at aPath (a LAS file with compressed records is "a LAZ
// file (compressed LAS)"); "" also when it cannot be read.
std::string NotTlxKindOf(const std::string &aPath);

// What the file at aPath is by its content, in NotTlxKind's words, with "a Tlx
// file" for one that starts as a Tlx file does; "" when its content does not tell
// (or it cannot be read).
std::string ContentKindOf(const std::string &aPath);

// Whether a kind NotTlxKind names is a point-cloud format known by its content
// (LAS, LAZ, E57, PLY, PCD).
bool IsPointCloudKind(const std::string &aKind);

// Opens aPath through the library's reader, and names the file aShownPath in
// messages (the name the user gave, when aPath is another name of the same
// file). Throws TTlxFileError; one saying plainly that the file is not a Tlx
// file, what it appears to be and what to do, when its start says so.
TTlxFile OpenTlxInput(const std::string &aPath, const std::string &aShownPath);
inline TTlxFile OpenTlxInput(const std::string &aPath) { return OpenTlxInput(aPath, aPath); }

} // namespace tlxtool
