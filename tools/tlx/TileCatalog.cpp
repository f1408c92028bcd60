#include "TileCatalog.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "JsonReader.h"
#include "Utf8.h"

namespace tlxtool {

namespace {

constexpr const char *kFormat = "varo-tlx-catalog";
constexpr double kVersion = 1;
// A catalog of a million tiles takes about 400 MB; a larger file is no catalog.
constexpr std::streamoff kMaxCatalogBytes = std::streamoff{1} << 30;

bool EndsWith(const std::string &aText, const std::string &aEnd) {
  if (aText.size() < aEnd.size())
    return false;
  return std::equal(aEnd.rbegin(), aEnd.rend(), aText.rbegin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); });
}

std::string ReadCatalogText(const std::string &aPath) {
  errno = 0;
  std::ifstream in(aPath, std::ios::binary | std::ios::ate);
  if (!in)
    throw std::runtime_error("cannot be read");
  const std::streamoff size = in.tellg();
  if (size < 0 || size > kMaxCatalogBytes) {
    errno = 0;
    throw std::runtime_error("is larger than a catalog can be");
  }
  std::string text(static_cast<std::size_t>(size), '\0');
  in.seekg(0);
  if (!in.read(text.data(), size))
    throw std::runtime_error("cannot be read");
  return text;
}

// A tile's file: a plain name beside the catalog, not hidden, ending .tlx.
bool IsTileName(const std::string &aName) {
  return aName.size() > 4 && aName.front() != '.' && aName.find_first_of("/\\") == std::string::npos &&
         aName.compare(aName.size() - 4, 4, ".tlx") == 0;
}

std::vector<std::string> FilesOfDocument(const TJson &aDocument, const std::string &aFolder) {
  if (aDocument.Kind != TJson::TKind::Object || !aDocument.Has("format") || aDocument["format"].Text != kFormat)
    throw std::runtime_error(std::string("its format is not '") + kFormat + "'");
  if (!aDocument.Has("version") || aDocument["version"].Kind != TJson::TKind::Number ||
      aDocument["version"].Number != kVersion)
    throw std::runtime_error("its version is not 1, the one this tool reads");
  if (!aDocument.Has("files") || aDocument["files"].Kind != TJson::TKind::Array)
    throw std::runtime_error("it has no list of files");
  std::vector<std::string> files;
  for (std::size_t k = 0; k < aDocument["files"].Items.size(); ++k) {
    const TJson &entry = aDocument["files"].Items[k];
    if (!entry.Has("file") || entry["file"].Kind != TJson::TKind::String || !IsTileName(entry["file"].Text))
      throw std::runtime_error("file " + std::to_string(k) + " is not a .tlx file beside the catalog");
    files.push_back(aFolder + entry["file"].Text);
  }
  if (files.empty())
    throw std::runtime_error("it lists no file");
  return files;
}

} // namespace

std::vector<std::string> CatalogFiles(const std::string &aPath) {
  const std::string named = "the catalog '" + Printable(aPath) + "' ";
  const std::size_t slash = aPath.find_last_of('/');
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
    return FilesOfDocument(document, folder);
  } catch (const std::exception &fault) {
    throw std::runtime_error(named + "is not a catalog of tiles: " + fault.what());
  }
}

std::vector<std::string> FilesAndCatalogs(const std::vector<std::string> &aNames) {
  std::vector<std::string> files;
  for (const std::string &name : aNames) {
    if (!EndsWith(name, ".json")) {
      files.push_back(name);
      continue;
    }
    const std::vector<std::string> listed = CatalogFiles(name);
    files.insert(files.end(), listed.begin(), listed.end());
  }
  return files;
}

} // namespace tlxtool
