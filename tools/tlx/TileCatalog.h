// A catalog of tiles (catalog.json, written by the Python module's
// convert_tiles; its layout is docs/catalog.md) as a list of Tlx files.
#pragma once

#include <string>
#include <vector>

namespace tlxtool {

// The Tlx files aPath lists, beside it, in its order. Throws
// std::runtime_error naming the catalog and the fault: not readable, not
// JSON, not a catalog of the version this reads, a file that is not a plain
// .tlx name, no file at all.
std::vector<std::string> CatalogFiles(const std::string &aPath);

// aNames with every catalog among them (a name ending in .json) replaced by
// the files it lists: the one list of the files a command shows.
std::vector<std::string> FilesAndCatalogs(const std::vector<std::string> &aNames);

} // namespace tlxtool
