/*
 * Describes a Tlx file on stdout, as aligned text or as one JSON object. RunInfo parses the
 * arguments and hands the path to PrintInfo, which opens the file, has Summarise walk its block
 * table once, and passes file and summary to one of two printers. Both printers thus draw on the
 * same figures and differ only in form. An exception on the way ends in PrintInfo as a message on
 * stderr and a failure status.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "CommandLine.h"
#include "SafeOutput.h"
#include "Commands.h"
#include "TlxFacts.h"
#include "TlxInput.h"
#include "Utf8.h"

namespace tlxtool {

namespace {

// A file without blocks leaves these at their start values: zeros and an empty map.
struct TSummary {
  uint64_t Points = 0;
  uint32_t MinBlock = 0, MaxBlock = 0;
  // Being an ordered map, it lets both printers list the depths in ascending order.
  std::map<int, uint64_t> BlocksPerDepth;
  uint64_t SharedBoxBlocks = 0; // blocks of boxes too small to divide, stored as several blocks
};

// The declared minimum corner as the host gave it: the translation negated.
TVertexPosD MinimumCorner(const TTlxFile &aFile) {
  // A translation of (-500, -20, -3) gives the corner (500, 20, 3).
  const TVertexPosD t = aFile.Translation();
  return {-t.X, -t.Y, -t.Z};
}

// The same box, compared as stored bytes (its corner and sides).
bool SameBox(const TTlxBlockInfo &aFirst, const TTlxBlockInfo &aSecond) {
  // Bytes match without any tolerance, so corners that differ in the last bit count as different
  // boxes.
  return std::memcmp(&aFirst.BoxMin, &aSecond.BoxMin, sizeof(aFirst.BoxMin)) == 0 &&
         std::memcmp(&aFirst.BoxSize, &aSecond.BoxSize, sizeof(aFirst.BoxSize)) == 0;
}

// Blocks are compared with their direct neighbours only, so a shared box is noticed when its
// blocks are stored one after another. Boxes A, B, B, B, C count three shared blocks.
TSummary Summarise(const TTlxFile &aFile) {
  TSummary summary;
  const auto &blocks = aFile.Blocks();
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    const TTlxBlockInfo &block = blocks[k];
    // std::min and std::max below need two arguments of one type, which this local copy provides.
    const auto points = static_cast<uint32_t>(block.PointCount);
    summary.Points += points;
    // The first block seeds the minimum; starting from the initial 0, it would stay 0 whatever
    // followed. Blocks of 700, 300 and 500 points give 300 here and 700 as maximum.
    summary.MinBlock = k == 0 ? points : std::min(summary.MinBlock, points);
    summary.MaxBlock = std::max(summary.MaxBlock, points);
    ++summary.BlocksPerDepth[DepthOf(block, aFile.Extent())];
    // Looking both ways counts the first and the last block of a run too. The index tests come
    // first because k - 1 would wrap around at 0 and k + 1 would pass the end.
    const bool sameBoxAsNeighbour =
        (k > 0 && SameBox(blocks[k - 1], block)) || (k + 1 < blocks.size() && SameBox(blocks[k + 1], block));
    if (sameBoxAsNeighbour)
      ++summary.SharedBoxBlocks;
  }
  return summary;
}

// A coordinate to a tenth of a millimetre in metres, as surveys need; one too
// large for that to mean anything (a damaged or odd file's 1e300) in the
// shortest form that reads back as the same double, not in 300 digits.
std::string Coordinate(double aValue) {
  constexpr double kLargestFixed = 1e15;
  char text[40];
  // Below the limit the text needs at most 21 characters: sign, 15 digits, point and 4 decimals.
  // NaN fails the comparison and so takes the other branch, as infinity does. There to_chars
  // writes no terminator, hence the byte held back for it; 1e300 becomes "1e+300".
  if (std::fabs(aValue) < kLargestFixed)
    std::snprintf(text, sizeof(text), "%.4f", aValue);
  else
    *std::to_chars(text, text + sizeof(text) - 1, aValue).ptr = '\0';
  return text;
}

void PrintText(const TTlxFile &aFile, const TSummary &aSummary) {
  const TTlxFileInfo &info = aFile.Info();
  const TVertexPosD low = MinimumCorner(aFile), high = info.MaxPoint, e = aFile.Extent();
  std::printf("file            %s (%llu bytes)\n", Printable(aFile.Path()).c_str(),
              static_cast<unsigned long long>(aFile.FileSize()));
  std::printf("version         %u\n", aFile.FileVersion());
  std::printf("identifier      %s\n", GuidText(aFile.Identifier()).c_str());
  std::printf("cloud type      %u (%s)\n", aFile.CloudType(), CloudTypeName(aFile.CloudType()));
  std::printf("points          %llu\n", static_cast<unsigned long long>(aFile.PointCount()));
  std::printf("bounding box    (%s, %s, %s) .. (%s, %s, %s)\n", Coordinate(low.X).c_str(), Coordinate(low.Y).c_str(),
              Coordinate(low.Z).c_str(), Coordinate(high.X).c_str(), Coordinate(high.Y).c_str(), Coordinate(high.Z).c_str());
  std::printf("extent          %s x %s x %s\n", Coordinate(e.X).c_str(), Coordinate(e.Y).c_str(), Coordinate(e.Z).c_str());
  std::printf("blocks          %zu\n", aFile.Blocks().size());
  // Without blocks the mean would divide zero by zero and the minimum would be a mere start value,
  // so these lines are left out.
  if (!aFile.Blocks().empty()) {
    std::printf("points/block    min %u, mean %.0f, max %u\n", aSummary.MinBlock,
                static_cast<double>(aSummary.Points) / static_cast<double>(aFile.Blocks().size()), aSummary.MaxBlock);
    std::printf("blocks by depth");
    for (const auto &[depth, count] : aSummary.BlocksPerDepth)
      std::printf(" %d:%llu", depth, static_cast<unsigned long long>(count));
    std::printf("\n");
    // Blocks that share a box are always two or more.
    if (aSummary.SharedBoxBlocks == 0)
      std::printf("undivided boxes none: every crowded box was divided\n");
    else
      std::printf("undivided boxes %llu blocks share boxes too small to divide\n",
                  static_cast<unsigned long long>(aSummary.SharedBoxBlocks));
  }
}

// Unlike the text form, this keeps all its keys for a file without blocks: block_points holds two
// zeros and depths is an empty object.
void PrintJson(const TTlxFile &aFile, const TSummary &aSummary) {
  const TTlxFileInfo &info = aFile.Info();
  const TVertexPosD low = MinimumCorner(aFile), high = info.MaxPoint;
  std::printf("{\"file\": %s, \"size\": %llu, \"version\": %u, \"identifier\": \"%s\", \"cloud_type\": %u,"
              " \"points\": %llu, \"min\": [%s, %s, %s], \"max\": [%s, %s, %s], \"blocks\": %zu,"
              " \"block_points\": {\"min\": %u, \"max\": %u}, \"shared_box_blocks\": %llu, \"depths\": {",
              JsonString(aFile.Path()).c_str(), static_cast<unsigned long long>(aFile.FileSize()), aFile.FileVersion(),
              GuidText(aFile.Identifier()).c_str(), aFile.CloudType(), static_cast<unsigned long long>(aFile.PointCount()),
              JsonNumber(low.X).c_str(), JsonNumber(low.Y).c_str(), JsonNumber(low.Z).c_str(),
              JsonNumber(high.X).c_str(), JsonNumber(high.Y).c_str(), JsonNumber(high.Z).c_str(),
              aFile.Blocks().size(), aSummary.MinBlock, aSummary.MaxBlock,
              static_cast<unsigned long long>(aSummary.SharedBoxBlocks));
  // JSON allows no trailing comma, so the separator goes before an entry, except the first: {"3":
  // 8, "4": 24}.
  bool first = true;
  for (const auto &[depth, count] : aSummary.BlocksPerDepth) {
    std::printf("%s\"%d\": %llu", first ? "" : ", ", depth, static_cast<unsigned long long>(count));
    first = false;
  }
  std::printf("}}\n");
}

} // namespace

int PrintInfo(const std::string &aPath, bool aJson) {
  try {
    const TTlxFile file = OpenTlxInput(aPath);
    // Summarising comes before any printing, so a failure up to here leaves stdout empty for a
    // script that reads it.
    const TSummary summary = Summarise(file);
    if (aJson)
      PrintJson(file, summary);
    else
      PrintText(file, summary);
    return kExitSuccess;
  } catch (const std::exception &error) {
    std::fprintf(stderr, "tlx info: %s\n", FailureText(error).c_str());
    return kExitFailure;
  }
}

int RunInfo(const TArguments &aArguments) {
  // The parser writes into these two through references, so they have to outlive the Parse call.
  std::string path;
  bool json = false;
  TCommandLine line("info", "info FILE [--json]",
                    "Prints the header of a Tlx file (version, identifier, cloud type, point count), its bounding "
                    "box in the host's coordinates, and its blocks: how many, their sizes and division depths.");
  line.AddPositional("FILE", path, "The Tlx file to describe.");
  line.App().add_flag("--json", json,
                      "Print one JSON object instead of text, for scripts: file, size, version, identifier, "
                      "cloud_type, points, min, max, blocks, block_points, shared_box_blocks, depths.");
  if (const std::optional<int> status = line.Parse(aArguments))
    return *status;
  return PrintInfo(path, json);
}

} // namespace tlxtool
