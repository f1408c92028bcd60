/*
 * Splits a path by its last slash and last dot alone, without asking the file system.
 */
#include "FileNames.h"

#include <cctype>

namespace tlxtool {

std::string LowerExtension(const std::string &aPath) {
  const std::size_t slash = aPath.find_last_of('/');
  const std::size_t dot = aPath.find_last_of('.');
  // A dot before the last slash belongs to a folder: "a.b/c" gives "", while "a/b.LAS" gives
  // "las".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return "";
  std::string extension = aPath.substr(dot + 1);
  for (char &c : extension)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

std::string FolderOf(const std::string &aPath) {
  const std::size_t slash = aPath.find_last_of('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : aPath.substr(0, slash);
}

} // namespace tlxtool
