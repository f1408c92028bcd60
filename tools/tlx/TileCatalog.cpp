/*
 * Turns a catalog's JSON text into a list of tiles in three stages: read the text, parse it, check
 * and convert each entry. The helpers throw messages that say only what is wrong, and CatalogTiles
 * catches them stage by stage and puts the catalog's name and the kind of failure in front. One
 * bad entry fails the whole catalog, so a caller never gets a partial list. The reading stage also
 * passes a system reason through errno, which ReadCatalogText sets to 0 where no such reason
 * applies. FilesAndCatalogs merges the tiles with the names that are not catalogs.
 */
#include "TileCatalog.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "JsonReader.h"
#include "Utf8.h"

namespace tlxtool {

namespace {

constexpr const char *kFormat = "varo-tlx-catalog";
// Compared for equality with the parsed double, so 1 and 1.0 in the JSON both match while 1.1 or 2
// is refused.
constexpr double kVersion = 1;
// A catalog of a million tiles takes about 400 MB; a larger file is no catalog.
constexpr std::streamoff kMaxCatalogBytes = std::streamoff{1} << 30;

// Compares from the last character backwards and ignores case, so "A.JSON" ends with ".json". The
// length test has to come first: std::equal takes no end for aText and would run past its start.
bool EndsWith(const std::string &aText, const std::string &aEnd) {
  if (aText.size() < aEnd.size())
    return false;
  return std::equal(aEnd.rbegin(), aEnd.rend(), aText.rbegin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); });
}

std::string ReadCatalogText(const std::string &aPath) {
  // CatalogTiles adds the text of a nonzero errno to the message, so a value left by some earlier
  // call has to be cleared.
  errno = 0;
  // Opened at the end, so that tellg gives the size before anything is allocated.
  std::ifstream in(aPath, std::ios::binary | std::ios::ate);
  if (!in)
    throw std::runtime_error("cannot be read");
  const std::streamoff size = in.tellg();
  if (size < 0 || size > kMaxCatalogBytes) {
    // An excessive size is no system error, so no system reason may follow this message.
    errno = 0;
    throw std::runtime_error("is larger than a catalog can be");
  }
  std::string text(static_cast<std::size_t>(size), '\0');
  in.seekg(0);
  // A file that became shorter after its size was taken fails here too, because a short read sets
  // the stream's fail state.
  if (!in.read(text.data(), size))
    throw std::runtime_error("cannot be read");
  return text;
}

// A tile's file: a plain name beside the catalog, not hidden, ending .tlx.
bool IsTileName(const std::string &aName) {
  // More than 4 characters means that ".tlx" alone is no name. Refusing both kinds of slash keeps
  // the joined path in the catalog's own folder. The ending must be in lower case here, unlike the
  // ".json" test in FilesAndCatalogs.
  return aName.size() > 4 && aName.front() != '.' && aName.find_first_of("/\\") == std::string::npos &&
         aName.compare(aName.size() - 4, 4, ".tlx") == 0;
}

// A whole number a count can be: integral, at least 0, exact in a double.
uint64_t WholeNumber(const TJson &aValue, const std::string &aWhat) {
  constexpr double kLargestExact = 9007199254740992.0; // 2^53
  // Written as !(x >= 0) and not as x < 0, so that NaN is refused as well. Above 2^53 a double
  // skips whole numbers, so a count could already have been rounded. 2.5 fails the last test, as
  // its floor is 2.
  if (aValue.Kind != TJson::TKind::Number || !(aValue.Number >= 0) || aValue.Number > kLargestExact ||
      std::floor(aValue.Number) != aValue.Number)
    throw std::runtime_error(aWhat + " is not a whole number of at least 0");
  return static_cast<uint64_t>(aValue.Number);
}

void Corner(const TJson &aValue, const std::string &aWhat, double aCorner[3]) {
  if (aValue.Kind != TJson::TKind::Array || aValue.Items.size() != 3)
    throw std::runtime_error(aWhat + " is not three numbers");
  for (int axis = 0; axis < 3; ++axis) {
    if (aValue.Items[axis].Kind != TJson::TKind::Number || !std::isfinite(aValue.Items[axis].Number))
      throw std::runtime_error(aWhat + " is not three finite numbers");
    aCorner[axis] = aValue.Items[axis].Number;
  }
}

// 8-4-4-4-12 hexadecimal digits, in lower case as the catalog writes them.
bool IsIdentifier(const std::string &aText) {
  if (aText.size() != 36)
    return false;
  for (std::size_t k = 0; k < aText.size(); ++k) {
    // The dashes stand after 8, 12, 16 and 20 digits, which with the dashes before them gives the
    // indexes 8, 13, 18 and 23.
    const bool dash = k == 8 || k == 13 || k == 18 || k == 23;
    const char c = aText[k];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  }
  return true;
}

// The result refers into aRecord, so the parsed document must outlive its use.
const TJson &Member(const TJson &aRecord, const char *aKey, const std::string &aWhat) {
  if (!aRecord.Has(aKey))
    throw std::runtime_error(aWhat + " lacks " + aKey);
  return aRecord[aKey];
}

TCatalogTile TileOfEntry(const TJson &aEntry, std::size_t aNumber, const std::string &aFolder) {
  // Names the entry in every message below. It is only the number until the name has been checked,
  // then the name is added: "file 7" becomes "file 7 (North)".
  std::string what = "file " + std::to_string(aNumber);
  if (aEntry.Kind != TJson::TKind::Object)
    throw std::runtime_error(what + " is not an object");
  const TJson &file = Member(aEntry, "file", what);
  if (file.Kind != TJson::TKind::String || !IsTileName(file.Text))
    throw std::runtime_error(what + " is not a .tlx file beside the catalog");
  TCatalogTile tile;
  tile.Path = aFolder + file.Text;
  const TJson &name = Member(aEntry, "name", what);
  if (name.Kind != TJson::TKind::String || name.Text.empty())
    throw std::runtime_error(what + "'s name is not a text");
  tile.Name = name.Text;
  what += " (" + Printable(tile.Name) + ")";
  tile.Points = WholeNumber(Member(aEntry, "points", what), what + "'s points");
  tile.Blocks = WholeNumber(Member(aEntry, "blocks", what), what + "'s blocks");
  tile.Bytes = WholeNumber(Member(aEntry, "bytes", what), what + "'s bytes");
  const TJson &box = Member(aEntry, "box", what);
  Corner(Member(box, "min", what + "'s box"), what + "'s box min", tile.Min);
  Corner(Member(box, "max", what + "'s box"), what + "'s box max", tile.Max);
  // Equal corners pass, so a tile that is flat on an axis, or a single point, is accepted.
  for (int axis = 0; axis < 3; ++axis)
    if (tile.Min[axis] > tile.Max[axis])
      throw std::runtime_error(what + "'s box has a min above its max");
  const uint64_t cloudType = WholeNumber(Member(aEntry, "cloud_type", what), what + "'s cloud type");
  // Checked before the cast to uint8_t, which would turn 256 into a valid looking 0.
  if (cloudType > 3)
    throw std::runtime_error(what + "'s cloud type is not 0, 1, 2 or 3");
  tile.CloudType = static_cast<uint8_t>(cloudType);
  const TJson &identifier = Member(aEntry, "identifier", what);
  if (identifier.Kind != TJson::TKind::String || !IsIdentifier(identifier.Text))
    throw std::runtime_error(what + "'s identifier is not a UUID in lower case");
  tile.Identifier = identifier.Text;
  return tile;
}

std::vector<TCatalogTile> TilesOfDocument(const TJson &aDocument, const std::string &aFolder) {
  // The format is judged before the version and the list, so that some other JSON file is reported
  // as such and not as a catalog with a missing field.
  if (aDocument.Kind != TJson::TKind::Object || !aDocument.Has("format") || aDocument["format"].Text != kFormat)
    throw std::runtime_error(std::string("its format is not '") + kFormat + "'");
  if (!aDocument.Has("version") || aDocument["version"].Kind != TJson::TKind::Number ||
      aDocument["version"].Number != kVersion)
    throw std::runtime_error("its version is not 1, the one this tool reads");
  if (!aDocument.Has("files") || aDocument["files"].Kind != TJson::TKind::Array)
    throw std::runtime_error("it has no list of files");
  std::vector<TCatalogTile> tiles;
  // Entries are numbered from 0 in messages, so "file 0" is the first one listed.
  for (std::size_t k = 0; k < aDocument["files"].Items.size(); ++k)
    tiles.push_back(TileOfEntry(aDocument["files"].Items[k], k, aFolder));
  if (tiles.empty())
    throw std::runtime_error("it lists no file");
  return tiles;
}

} // namespace

std::vector<TCatalogTile> CatalogTiles(const std::string &aPath) {
  const std::string named = "the catalog '" + Printable(aPath) + "' ";
  const std::size_t slash = aPath.find_last_of('/');
  // Keeps the slash, so a tile's name can be appended directly: "scans/catalog.json" gives
  // "scans/". Without a slash it is empty and the tiles are looked up in the working directory, as
  // the catalog itself was.
  const std::string folder = slash == std::string::npos ? "" : aPath.substr(0, slash + 1);
  std::string text;
  try {
    text = ReadCatalogText(aPath);
  } catch (const std::exception &fault) {
    throw std::runtime_error(named + fault.what() + (errno != 0 ? std::string(": ") + std::strerror(errno) : ""));
  }
  TJson document;
  try {
    document = ParseJson(text);
  } catch (const std::exception &fault) {
    throw std::runtime_error(named + "is not valid JSON (" + fault.what() + ")");
  }
  try {
    return TilesOfDocument(document, folder);
  } catch (const std::exception &fault) {
    throw std::runtime_error(named + "is not a catalog of tiles: " + fault.what());
  }
}

std::vector<TViewSource> FilesAndCatalogs(const std::vector<std::string> &aNames) {
  std::vector<TViewSource> sources;
  for (const std::string &name : aNames) {
    if (!EndsWith(name, ".json")) {
      sources.push_back({name, std::nullopt});
      continue;
    }
    for (TCatalogTile &tile : CatalogTiles(name)) {
      // The element holds the path twice, as its own Path and inside Tile, so it is copied before
      // the tile is moved.
      std::string path = tile.Path;
      sources.push_back({std::move(path), std::move(tile)});
    }
  }
  return sources;
}

} // namespace tlxtool
