// A catalog of tiles (catalog.json, written by the Python module's
// convert_tiles; its layout is docs/catalog.md) as a list of Tlx files and what
// the catalog says of each, so that a viewer can place thousands of tiles
// without opening them and tell later whether a file is still the one listed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tlxtool {

// One entry of a catalog: the tile's file and what the file held when the
// catalog was written.
struct TCatalogTile {
  std::string Path; // beside the catalog
  std::string Name; // the tile's name
  uint64_t Points = 0;
  uint64_t Blocks = 0;
  uint64_t Bytes = 0;
  double Min[3] = {}, Max[3] = {}; // the box the file declares, in the host's frame
  uint8_t CloudType = 0;
  std::string Identifier; // lower case, as tlx info shows it
};

// A file to show: a Tlx file named by the user, or a tile of a catalog.
struct TViewSource {
  std::string Path;
  std::optional<TCatalogTile> Tile;
};

// The tiles aPath lists, in its order. Throws std::runtime_error naming the
// catalog and the fault: not readable, not JSON, not a catalog of the version
// this reads, an entry that lacks a field or holds a wrong value, a file that
// is not a plain .tlx name, no file at all.
std::vector<TCatalogTile> CatalogTiles(const std::string &aPath);

// aNames with every catalog among them (a name ending in .json) replaced by
// the tiles it lists: the one list of the files a command shows.
std::vector<TViewSource> FilesAndCatalogs(const std::vector<std::string> &aNames);

} // namespace tlxtool
