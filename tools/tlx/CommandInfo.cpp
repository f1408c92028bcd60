#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "CommandLine.h"
#include "SafeOutput.h"
#include "Commands.h"
#include "TlxFileReader.h"

namespace tlxtool {

namespace {

std::string GuidText(const tlx::TFileGuid &aGuid) {
  // GUID memory order: Data1, Data2, Data3 little-endian, then Data4 as stored.
  char text[40];
  std::snprintf(text, sizeof(text), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", aGuid[3],
                aGuid[2], aGuid[1], aGuid[0], aGuid[5], aGuid[4], aGuid[7], aGuid[6], aGuid[8], aGuid[9], aGuid[10],
                aGuid[11], aGuid[12], aGuid[13], aGuid[14], aGuid[15]);
  return text;
}

const char *CloudTypeName(uint8_t aCloudType) {
  static const char *kNames[4] = {"positions", "positions, intensity", "positions, colour",
                                  "positions, intensity, colour"};
  return aCloudType < 4 ? kNames[aCloudType] : "unknown";
}

// The division depth of a block: how many halvings from the declared extent
// (the first level is depth 1), judged on the axis that was halved most.
int DepthOf(const TTlxTocEntry &aEntry, const TTlxHeader &aHeader) {
  const double extents[3] = {aHeader.MaxPointVaro.X, aHeader.MaxPointVaro.Y, aHeader.MaxPointVaro.Z};
  const double dims[3] = {aEntry.DimX, aEntry.DimY, aEntry.DimZ};
  int depth = 1;
  for (int axis = 0; axis < 3; ++axis)
    if (extents[axis] > 0 && dims[axis] > 0)
      depth = std::max(depth, static_cast<int>(std::lround(std::log2(extents[axis] / dims[axis]))));
  return depth;
}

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

void PrintText(const tlx::TTlxFileReader &aReader, const TSummary &aSummary) {
  const TTlxHeader &h = aReader.Header();
  const TVertexPosD &t = h.TranslateOrgVec3;
  std::printf("file            %s (%llu bytes)\n", aReader.Path().c_str(), static_cast<unsigned long long>(aReader.FileSize()));
  std::printf("version         %u\n", aReader.FileVersion());
  std::printf("identifier      %s\n", GuidText(aReader.FileGuid()).c_str());
  std::printf("cloud type      %u (%s)\n", h.CloudType, CloudTypeName(h.CloudType));
  std::printf("points          %llu\n", static_cast<unsigned long long>(h.TotalPointsCount));
  std::printf("bounding box    (%.4f, %.4f, %.4f) .. (%.4f, %.4f, %.4f)\n", -t.X, -t.Y, -t.Z, h.MaxPointVaro.X - t.X,
              h.MaxPointVaro.Y - t.Y, h.MaxPointVaro.Z - t.Z);
  std::printf("extent          %.4f x %.4f x %.4f\n", h.MaxPointVaro.X, h.MaxPointVaro.Y, h.MaxPointVaro.Z);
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

// A path as a JSON string: quotes, backslashes and control characters escaped,
// and each byte that is not UTF-8 (JSON text is) shown as U+FFFD, so that any
// file name gives valid JSON.
std::string JsonString(const std::string &aText) {
  std::string quoted = "\"";
  for (std::size_t k = 0; k < aText.size(); ++k) {
    const char c = aText[k];
    if (const std::size_t length = Utf8SequenceAt(aText, k); length == 0) {
      quoted += "\\ufffd";
    } else if (length > 1) {
      quoted.append(aText, k, length);
      k += length - 1;
    } else if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof(escape), "\\u%04x", static_cast<unsigned>(c));
      quoted += escape;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

void PrintJson(const tlx::TTlxFileReader &aReader, const TSummary &aSummary) {
  const TTlxHeader &h = aReader.Header();
  const TVertexPosD &t = h.TranslateOrgVec3;
  std::printf("{\"file\": %s, \"size\": %llu, \"version\": %u, \"identifier\": \"%s\", \"cloud_type\": %u,"
              " \"points\": %llu, \"min\": [%.17g, %.17g, %.17g], \"max\": [%.17g, %.17g, %.17g], \"blocks\": %zu,"
              " \"block_points\": {\"min\": %u, \"max\": %u}, \"shared_box_blocks\": %llu, \"depths\": {",
              JsonString(aReader.Path()).c_str(), static_cast<unsigned long long>(aReader.FileSize()), aReader.FileVersion(),
              GuidText(aReader.FileGuid()).c_str(), h.CloudType, static_cast<unsigned long long>(h.TotalPointsCount),
              -t.X, -t.Y, -t.Z, h.MaxPointVaro.X - t.X, h.MaxPointVaro.Y - t.Y, h.MaxPointVaro.Z - t.Z,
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
    const tlx::TTlxFileReader reader = tlx::TTlxFileReader::Open(aPath);
    const TSummary summary = Summarise(reader);
    if (aJson) PrintJson(reader, summary);
    else PrintText(reader, summary);
    return kExitSuccess;
  } catch (const std::exception &error) {
    std::fprintf(stderr, "tlx info: %s\n", error.what());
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
