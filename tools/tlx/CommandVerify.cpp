/*
 * Checks one Tlx file in stages and reports the first violation it meets. VerifyFile opens the
 * file, asks it for a breach of its conventions, compares each block's box with the cloud's
 * extent, and only then visits the blocks to test their points. The box and point stages share one
 * TPointCheck, whose FirstViolation doubles as the stop signal: once it holds text, the later
 * loops and block visits do nothing. Findings go to stderr and the success line to stdout.
 */
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "CommandLine.h"
#include "Commands.h"
#include "TextFields.h"
#include "TlxFacts.h"
#include "TlxInput.h"
#include "Utf8.h"

namespace tlxtool {

namespace {

// Every block's box is a part of the cloud's box: not inverted, and inside
// [0, extent] on every axis up to the rounding of its float32 sizes. A size is
// infinite only where the extent itself exceeds single precision.
std::string BoxViolation(std::size_t aBlock, const TTlxBlockInfo &aBlockInfo, const TVertexPosD &aExtent) {
  const double starts[3] = {aBlockInfo.BoxMin.X, aBlockInfo.BoxMin.Y, aBlockInfo.BoxMin.Z};
  const double dims[3] = {aBlockInfo.BoxSize.X, aBlockInfo.BoxSize.Y, aBlockInfo.BoxSize.Z};
  const double extents[3] = {aExtent.X, aExtent.Y, aExtent.Z};
  for (int axis = 0; axis < 3; ++axis) {
    // The tolerance grows with the axis: an extent of 1000 allows about 0.00095. The tiny constant
    // keeps it above zero for a flat cloud, whose extent is 0.
    const double slack = std::ldexp(std::fabs(extents[axis]), -20) + 1e-30;
    // An infinite size would make the sum infinite and fail the end test, so the extent stands in
    // as the end.
    const double end = std::isinf(dims[axis]) ? extents[axis] : starts[axis] + dims[axis];
    // The size is compared with the extent rounded to float: an extent of 0.1 may be stored as
    // 0.10000000149, which the double would reject. A NaN size fails these comparisons and is
    // reported.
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
  const TStoredBox box = StoredBoxOf(aBlockInfo);
  const double extents[3] = {aExtent.X, aExtent.Y, aExtent.Z};
  // Stops after the first faulty point, which is still counted in Checked.
  for (std::size_t k = 0; k < aBlockInfo.PointCount && aCheck.FirstViolation.empty(); ++k) {
    float position[3];
    // Each record starts with three floats; copying them out avoids reading a float from a
    // possibly unaligned address.
    std::memcpy(position, aBytes.data() + k * aRecordSize, sizeof(position));
    ++aCheck.Checked;
    bool outside = false;
    aCheck.FirstViolation = StoredPointFault(position, box, extents, aBlock, k, &outside);
    if (outside)
      ++aCheck.OutsideDeclaredBox;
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
    // The visitor returns nothing and so cannot end the visit; after a violation, in a box or a
    // point, the test turns the remaining calls into no-ops.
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
  // Quiet mode drops only this success line; violations are printed either way.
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
