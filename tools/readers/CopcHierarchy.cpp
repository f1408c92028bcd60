/*
 * Finds the COPC info record of a LAS file, walks the hierarchy pages it points to and returns the
 * nodes that hold points, ordered by their offset in the file. ReadCopcHierarchy runs ReadInfo
 * first and hands its result to ReadPages, which has PlaceNode check and place every entry. Damage
 * is not thrown from here but described in Unusable, and the node list is then empty.
 */
#include "CopcHierarchy.h"

#include "Scalars.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <optional>
#include <set>

namespace tlxtool {

namespace {

constexpr uint16_t kCopcInfoRecord = 1;
constexpr std::size_t kCopcInfoSize = 160;
constexpr std::size_t kEntrySize = 32;
// Deeper than this, a node's cube would be finer than any LAS scale can tell apart.
constexpr int32_t kMaxLevel = 40;
constexpr int32_t kChildPage = -1;

struct TCopcInfo {
  double Center[3] = {};
  double HalfSize = 0;
  uint64_t RootOffset = 0, RootBytes = 0;
};

// The info record: the octree's centre, half its side, its spacing, then
// where the root page of the hierarchy lies and its size.
std::optional<TCopcInfo> ReadInfo(TInputFile &aFile, const TLasRecordArea &aArea) {
  std::optional<TCopcInfo> info;
  const TLasRecordArea vlrsOnly{aArea.HeaderSize, aArea.VlrCount, aArea.DataOffset, 0, 0};
  ForEachLasRecord(aFile, vlrsOnly, [&](const TLasVariableRecord &aRecord) {
    // The first matching record wins. A payload that is too short is passed over, because the
    // loads below read fixed offsets.
    if (info || aRecord.User != "copc" || aRecord.Id != kCopcInfoRecord || aRecord.PayloadLength < kCopcInfoSize)
      return;
    uint8_t bytes[kCopcInfoSize];
    aFile.Seek(aRecord.PayloadOffset);
    if (aFile.ReadSome(bytes, sizeof(bytes)) != sizeof(bytes))
      return;
    TCopcInfo read;
    for (int axis = 0; axis < 3; ++axis)
      read.Center[axis] = LoadLE<double>(bytes + 8 * axis);
    read.HalfSize = LoadLE<double>(bytes + 24);
    read.RootOffset = LoadLE<uint64_t>(bytes + 40);
    read.RootBytes = LoadLE<uint64_t>(bytes + 48);
    info = read;
  });
  return info;
}

// A node's cube: the root's, halved once per level, moved by its key.
bool PlaceNode(const TCopcInfo &aInfo, TCopcNode &aNode) {
  if (aNode.Level < 0 || aNode.Level > kMaxLevel)
    return false;
  // Kept as a double because 2^40 cells do not fit an int32 key. With centre 0 and half size 512,
  // level 2 has 4 cells of side 256, so key 3 spans 256 to 512 and key 4 is refused.
  const double cells = std::ldexp(1.0, aNode.Level);
  const double side = 2 * aInfo.HalfSize / cells;
  for (int axis = 0; axis < 3; ++axis) {
    if (aNode.Key[axis] < 0 || aNode.Key[axis] >= cells)
      return false;
    aNode.Low[axis] = aInfo.Center[axis] - aInfo.HalfSize + aNode.Key[axis] * side;
    aNode.High[axis] = aNode.Low[axis] + side;
  }
  return true;
}

// Reads the pages from the root on, each once; "" when all of them are
// usable, else why not. Pages do not overlap, so together they hold no more
// bytes than the file: that bounds what a damaged hierarchy costs.
std::string ReadPages(TInputFile &aFile, const TCopcInfo &aInfo, std::vector<TCopcNode> &aNodes) {
  std::deque<std::pair<uint64_t, uint64_t>> pages = {{aInfo.RootOffset, aInfo.RootBytes}};
  std::set<uint64_t> seen;
  std::vector<uint8_t> page;
  uint64_t total = 0;
  while (!pages.empty()) {
    const auto [offset, bytes] = pages.front();
    pages.pop_front();
    // Comparing with Size() - offset avoids the overflow of offset + bytes, and the test before it
    // keeps that subtraction from wrapping.
    if (offset > aFile.Size() || bytes > aFile.Size() - offset || bytes % kEntrySize != 0)
      return "a page of " + std::to_string(bytes) + " bytes at byte " + std::to_string(offset) +
             " does not lie in the file";
    // Stops a page that refers back to itself or to an ancestor from looping forever.
    if (!seen.insert(offset).second)
      return "the page at byte " + std::to_string(offset) + " is reached twice";
    // Pages with different offsets can still overlap, which the set does not notice; the running
    // total limits them.
    if ((total += bytes) > aFile.Size())
      return "its pages hold more bytes than the file";
    page.resize(static_cast<std::size_t>(bytes));
    aFile.Seek(offset);
    if (aFile.ReadSome(page.data(), page.size()) != page.size())
      return "the page at byte " + std::to_string(offset) + " cannot be read";
    for (std::size_t at = 0; at < page.size(); at += kEntrySize) {
      const uint8_t *entry = page.data() + at;
      TCopcNode node;
      node.Level = LoadLE<int32_t>(entry);
      for (int axis = 0; axis < 3; ++axis)
        node.Key[axis] = LoadLE<int32_t>(entry + 4 + 4 * axis);
      node.Offset = LoadLE<uint64_t>(entry + 16);
      const int32_t size = LoadLE<int32_t>(entry + 24), points = LoadLE<int32_t>(entry + 28);
      if (!PlaceNode(aInfo, node))
        return node.Name() + " lies outside the octree";
      if (points == kChildPage) {
        // For a child page the offset and size describe the page and not point data. A negative
        // size is clamped to 0 before the cast, which would otherwise make it huge.
        pages.emplace_back(node.Offset, static_cast<uint64_t>(std::max(size, 0)));
      } else if (points > 0) {
        node.Bytes = static_cast<uint64_t>(std::max(size, 0));
        node.Points = static_cast<uint64_t>(points);
        // Entries with 0 points are valid but left out of the result.
        aNodes.push_back(node);
      } else if (points < 0) {
        return node.Name() + " has " + std::to_string(points) + " points";
      }
    }
  }
  return "";
}

} // namespace

std::string TCopcNode::Name() const {
  return "node " + std::to_string(Level) + "-" + std::to_string(Key[0]) + "-" + std::to_string(Key[1]) + "-" +
         std::to_string(Key[2]);
}

TCopcHierarchy ReadCopcHierarchy(TInputFile &aFile, const TLasRecordArea &aArea) {
  TCopcHierarchy hierarchy;
  const std::optional<TCopcInfo> info = ReadInfo(aFile, aArea);
  if (!info)
    return hierarchy;
  hierarchy.Present = true;
  const bool finite = std::isfinite(info->Center[0]) && std::isfinite(info->Center[1]) &&
                      std::isfinite(info->Center[2]) && std::isfinite(info->HalfSize);
  if (!finite || !(info->HalfSize > 0)) {
    hierarchy.Unusable = "its octree has no usable centre and size";
    return hierarchy;
  }
  hierarchy.Unusable = ReadPages(aFile, *info, hierarchy.Nodes);
  if (!hierarchy.Unusable.empty()) {
    // Drops the nodes gathered before the fault, so a partial hierarchy is never returned.
    hierarchy.Nodes.clear();
    return hierarchy;
  }
  // Pages are read breadth first, so the nodes do not arrive in file order.
  std::sort(hierarchy.Nodes.begin(), hierarchy.Nodes.end(),
            [](const TCopcNode &a, const TCopcNode &b) { return a.Offset < b.Offset; });
  return hierarchy;
}

} // namespace tlxtool
