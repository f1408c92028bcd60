// Opening the Tlx file a command reads. A file of another kind given by mistake
// (a LAS scan, a picture, an empty file) is named for what it is, instead of by
// the Tlx layout rule its first bytes happen to break.
#pragma once

#include <string>
#include <string_view>

#include "TlxFileReader.h"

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

// Opens aPath like tlx::TTlxFileReader::Open, and names the file aShownPath in
// messages (the name the user gave, when aPath is another name of the same
// file). Throws TTlxReadError; one saying plainly that the file is not a Tlx
// file, what it appears to be and what to do, when its start says so.
tlx::TTlxFileReader OpenTlxInput(const std::string &aPath, const std::string &aShownPath);
inline tlx::TTlxFileReader OpenTlxInput(const std::string &aPath) { return OpenTlxInput(aPath, aPath); }

// Throws std::runtime_error naming aShownPath when the file's translation or
// extent is not finite: its points have no place in the host's frame (the
// reader accepts such a header, whose numbers are the writer's business).
void RequireFiniteFrame(const tlx::TTlxFileReader &aReader, const std::string &aShownPath);

} // namespace tlxtool
