#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "CommandLine.h"
#include "Commands.h"
#include "TextFields.h"
#include "TlxInput.h"
#include "Utf8.h"

namespace tlxtool {

namespace {

// A stored coordinate belongs to [aStart, aStart + aDim] compared in float32,
// one float32 step of slack on each side: the splitting planes are the float32
// values nearest to the box centres, and narrowing rounds to nearest.
bool InsideAxis(float aValue, double aStart, double aDim) {
  const float low = std::nextafter(static_cast<float>(aStart), -std::numeric_limits<float>::infinity());
  const float high = std::nextafter(static_cast<float>(aStart + aDim), std::numeric_limits<float>::infinity());
  return aValue >= low && aValue <= high;
}

bool InsideDeclaredBox(const float *aPosition, const TVertexPosD &aExtent) {
  const double extents[3] = {aExtent.X, aExtent.Y, aExtent.Z};
  for (int axis = 0; axis < 3; ++axis)
    if (!InsideAxis(aPosition[axis], 0.0, extents[axis]))
      return false;
  return true;
}

// Every block's box is a part of the cloud's box: not inverted, and inside
// [0, extent] on every axis up to the rounding of its float32 sizes. A size is
// infinite only where the extent itself exceeds single precision.
std::string BoxViolation(std::size_t aBlock, const TTlxBlockInfo &aBlockInfo, const TVertexPosD &aExtent) {
  const double starts[3] = {aBlockInfo.BoxMin.X, aBlockInfo.BoxMin.Y, aBlockInfo.BoxMin.Z};
  const double dims[3] = {aBlockInfo.BoxSize.X, aBlockInfo.BoxSize.Y, aBlockInfo.BoxSize.Z};
  const double extents[3] = {aExtent.X, aExtent.Y, aExtent.Z};
  for (int axis = 0; axis < 3; ++axis) {
    const double slack = std::ldexp(std::fabs(extents[axis]), -20) + 1e-30;
    const double end = std::isinf(dims[axis]) ? extents[axis] : starts[axis] + dims[axis];
    const bool inside = std::isfinite(starts[axis]) && dims[axis] >= 0 &&
                        dims[axis] <= static_cast<float>(extents[axis]) && starts[axis] >= -slack &&
                        end <= extents[axis] + slack;
    if (inside)
      continue;
    char text[256];
    std::snprintf(text, sizeof(text), "block %zu: its box [%.9g, %.9g] on %c does not lie within the cloud's box [0, %.9g]",
                  aBlock, starts[axis], starts[axis] + dims[axis], "XYZ"[axis], extents[axis]);
    return text;
  }
  return "";
}

struct TPointCheck {
  uint64_t Checked = 0;
  uint64_t OutsideDeclaredBox = 0; // allowed: the host's box did not hold them
  std::string FirstViolation;
};

void CheckBlock(std::size_t aBlock, const TTlxBlockInfo &aBlockInfo, const std::vector<uint8_t> &aBytes,
                uint32_t aRecordSize, const TVertexPosD &aExtent, TPointCheck &aCheck) {
  const double starts[3] = {aBlockInfo.BoxMin.X, aBlockInfo.BoxMin.Y, aBlockInfo.BoxMin.Z};
  const double dims[3] = {aBlockInfo.BoxSize.X, aBlockInfo.BoxSize.Y, aBlockInfo.BoxSize.Z};
  for (std::size_t k = 0; k < aBlockInfo.PointCount && aCheck.FirstViolation.empty(); ++k) {
    float position[3];
    std::memcpy(position, aBytes.data() + k * aRecordSize, sizeof(position));
    ++aCheck.Checked;
    if (!std::isfinite(position[0]) || !std::isfinite(position[1]) || !std::isfinite(position[2])) {
      aCheck.FirstViolation = "block " + std::to_string(aBlock) + " point " + std::to_string(k) + " is not finite";
      return;
    }
    if (!InsideDeclaredBox(position, aExtent)) {
      ++aCheck.OutsideDeclaredBox;
      continue;
    }
    for (int axis = 0; axis < 3; ++axis) {
      if (InsideAxis(position[axis], starts[axis], dims[axis]))
        continue;
      char text[256];
      std::snprintf(text, sizeof(text), "block %zu point %zu: %c = %.9g lies outside the block's box [%.9g, %.9g]",
                    aBlock, k, "XYZ"[axis], position[axis], starts[axis], starts[axis] + dims[axis]);
      aCheck.FirstViolation = text;
      return;
    }
  }
}

} // namespace

bool VerifyFile(const std::string &aPath, bool aQuiet) {
  TPointCheck check;
  try {
    // The reader's errors name the file themselves; the findings below do not.
    const TTlxFile file = OpenTlxInput(aPath);
    const std::string breach = file.FirstConventionBreach();
    if (!breach.empty()) {
      std::fprintf(stderr, "tlx verify: %s: %s\n", Printable(aPath).c_str(), Printable(breach).c_str());
      return false;
    }
    for (std::size_t k = 0; k < file.Blocks().size() && check.FirstViolation.empty(); ++k)
      check.FirstViolation = BoxViolation(k, file.Blocks()[k], file.Extent());
    file.VisitBlocks([&](std::size_t aBlock, const TTlxBlockInfo &aBlockInfo, const std::vector<uint8_t> &aBytes) {
      if (check.FirstViolation.empty())
        CheckBlock(aBlock, aBlockInfo, aBytes, file.RecordSize(), file.Extent(), check);
    });
  } catch (const std::exception &error) {
    std::fprintf(stderr, "tlx verify: %s\n", FailureText(error).c_str());
    return false;
  }
  if (!check.FirstViolation.empty()) {
    std::fprintf(stderr, "tlx verify: %s: %s\n", Printable(aPath).c_str(), check.FirstViolation.c_str());
    return false;
  }
  if (!aQuiet) {
    std::printf("%s: sound (%s checked", Printable(aPath).c_str(), CountOf(check.Checked, "point").c_str());
    if (check.OutsideDeclaredBox > 0)
      std::printf("; %llu %s outside the declared bounding box, in its outer blocks",
                  static_cast<unsigned long long>(check.OutsideDeclaredBox), check.OutsideDeclaredBox == 1 ? "lies" : "lie");
    std::printf(")\n");
  }
  return true;
}

int RunVerify(const TArguments &aArguments) {
  std::string path;
  TCommandLine line("verify", "verify FILE",
                    "Checks every invariant of a Tlx file (version, header, table of blocks, reserved bytes, sizes, "
                    "every block's box inside the cloud's) and that every point lies inside its block's box. Prints the first violation and "
                    "exits with 1, or says the file is sound.");
  line.AddPositional("FILE", path, "The Tlx file to check.");
  if (const std::optional<int> status = line.Parse(aArguments))
    return *status;
  return VerifyFile(path, false) ? kExitSuccess : kExitFailure;
}

} // namespace tlxtool
