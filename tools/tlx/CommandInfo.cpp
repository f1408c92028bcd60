#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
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

struct TSummary {
  uint64_t Points = 0;
  uint32_t MinBlock = 0, MaxBlock = 0;
  std::map<int, uint64_t> BlocksPerDepth;
  uint64_t SharedBoxBlocks = 0;  // blocks of boxes too small to divide, stored as several blocks
};

TSummary Summarise(const tlx::TTlxFileReader &aReader) {
  TSummary summary;
  const auto &toc = aReader.Toc();
  for (std::size_t k = 0; k < toc.size(); ++k) {
    const TTlxTocEntry &entry = toc[k];
    summary.Points += entry.PointCount;
    summary.MinBlock = k == 0 ? entry.PointCount : std::min(summary.MinBlock, entry.PointCount);
    summary.MaxBlock = std::max(summary.MaxBlock, entry.PointCount);
    ++summary.BlocksPerDepth[DepthOf(entry, aReader.Header())];
    const bool sameBoxAsNeighbour =
        (k > 0 && std::memcmp(&toc[k - 1].StartPos, &entry.StartPos, sizeof(entry.StartPos)) == 0 &&
         toc[k - 1].DimX == entry.DimX && toc[k - 1].DimY == entry.DimY && toc[k - 1].DimZ == entry.DimZ) ||
        (k + 1 < toc.size() && std::memcmp(&toc[k + 1].StartPos, &entry.StartPos, sizeof(entry.StartPos)) == 0 &&
         toc[k + 1].DimX == entry.DimX && toc[k + 1].DimY == entry.DimY && toc[k + 1].DimZ == entry.DimZ);
    if (sameBoxAsNeighbour) ++summary.SharedBoxBlocks;
  }
  return summary;
}

// A coordinate to a tenth of a millimetre in metres, as surveys need; one too
// large for that to mean anything (a damaged or odd file's 1e300) in the
// shortest form that reads back as the same double, not in 300 digits.
std::string Coordinate(double aValue) {
  constexpr double kLargestFixed = 1e15;
  char text[40];
  if (std::fabs(aValue) < kLargestFixed) std::snprintf(text, sizeof(text), "%.4f", aValue);
  else *std::to_chars(text, text + sizeof(text) - 1, aValue).ptr = '\0';
  return text;
}

void PrintText(const tlx::TTlxFileReader &aReader, const TSummary &aSummary) {
  const TTlxHeader &h = aReader.Header();
  const TVertexPosD &t = h.TranslateOrgVec3;
  std::printf("file            %s (%llu bytes)\n", Printable(aReader.Path()).c_str(), static_cast<unsigned long long>(aReader.FileSize()));
  std::printf("version         %u\n", aReader.FileVersion());
  std::printf("identifier      %s\n", GuidText(aReader.FileGuid()).c_str());
  std::printf("cloud type      %u (%s)\n", h.CloudType, CloudTypeName(h.CloudType));
  std::printf("points          %llu\n", static_cast<unsigned long long>(h.TotalPointsCount));
  std::printf("bounding box    (%s, %s, %s) .. (%s, %s, %s)\n", Coordinate(-t.X).c_str(), Coordinate(-t.Y).c_str(),
              Coordinate(-t.Z).c_str(), Coordinate(h.MaxPointVaro.X - t.X).c_str(),
              Coordinate(h.MaxPointVaro.Y - t.Y).c_str(), Coordinate(h.MaxPointVaro.Z - t.Z).c_str());
  std::printf("extent          %s x %s x %s\n", Coordinate(h.MaxPointVaro.X).c_str(), Coordinate(h.MaxPointVaro.Y).c_str(),
              Coordinate(h.MaxPointVaro.Z).c_str());
  std::printf("blocks          %zu\n", aReader.Toc().size());
  if (!aReader.Toc().empty()) {
    std::printf("points/block    min %u, mean %.0f, max %u\n", aSummary.MinBlock,
                static_cast<double>(aSummary.Points) / static_cast<double>(aReader.Toc().size()), aSummary.MaxBlock);
    std::printf("blocks by depth");
    for (const auto &[depth, count] : aSummary.BlocksPerDepth) std::printf(" %d:%llu", depth, static_cast<unsigned long long>(count));
    std::printf("\n");
    // Blocks that share a box are always two or more.
    if (aSummary.SharedBoxBlocks == 0) std::printf("undivided boxes none: every crowded box was divided\n");
    else
      std::printf("undivided boxes %llu blocks share boxes too small to divide\n",
                  static_cast<unsigned long long>(aSummary.SharedBoxBlocks));
  }
}

void PrintJson(const tlx::TTlxFileReader &aReader, const TSummary &aSummary) {
  const TTlxHeader &h = aReader.Header();
  const TVertexPosD &t = h.TranslateOrgVec3;
  std::printf("{\"file\": %s, \"size\": %llu, \"version\": %u, \"identifier\": \"%s\", \"cloud_type\": %u,"
              " \"points\": %llu, \"min\": [%s, %s, %s], \"max\": [%s, %s, %s], \"blocks\": %zu,"
              " \"block_points\": {\"min\": %u, \"max\": %u}, \"shared_box_blocks\": %llu, \"depths\": {",
              JsonString(aReader.Path()).c_str(), static_cast<unsigned long long>(aReader.FileSize()), aReader.FileVersion(),
              GuidText(aReader.FileGuid()).c_str(), h.CloudType, static_cast<unsigned long long>(h.TotalPointsCount),
              JsonNumber(-t.X).c_str(), JsonNumber(-t.Y).c_str(), JsonNumber(-t.Z).c_str(),
              JsonNumber(h.MaxPointVaro.X - t.X).c_str(), JsonNumber(h.MaxPointVaro.Y - t.Y).c_str(),
              JsonNumber(h.MaxPointVaro.Z - t.Z).c_str(),
              aReader.Toc().size(), aSummary.MinBlock, aSummary.MaxBlock,
              static_cast<unsigned long long>(aSummary.SharedBoxBlocks));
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
    const tlx::TTlxFileReader reader = OpenTlxInput(aPath);
    const TSummary summary = Summarise(reader);
    if (aJson) PrintJson(reader, summary);
    else PrintText(reader, summary);
    return kExitSuccess;
  } catch (const std::exception &error) {
    std::fprintf(stderr, "tlx info: %s\n", FailureText(error).c_str());
    return kExitFailure;
  }
}

int RunInfo(const TArguments &aArguments) {
  std::string path;
  bool json = false;
  TCommandLine line("info", "info FILE [--json]",
                    "Prints the header of a Tlx file (version, identifier, cloud type, point count), its bounding "
                    "box in the host's coordinates, and its blocks: how many, their sizes and division depths.");
  line.AddPositional("FILE", path, "The Tlx file to describe.");
  line.App().add_flag("--json", json,
                      "Print one JSON object instead of text, for scripts: file, size, version, identifier, "
                      "cloud_type, points, min, max, blocks, block_points, shared_box_blocks, depths.");
  if (const std::optional<int> status = line.Parse(aArguments)) return *status;
  return PrintInfo(path, json);
}

} // namespace tlxtool
