// What the tools read from a file's name: its extension, which chooses a text
// reader or an export format, and refuses a Tlx output named like another format.
#pragma once

#include <string>

namespace tlxtool {

// The extension of a path's last component in lower case, "" when it has none.
std::string LowerExtension(const std::string &aPath);

// The folder that holds aPath's last component: "." for a bare name, "/" at the root.
std::string FolderOf(const std::string &aPath);

} // namespace tlxtool
