#include "ConvertReport.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "TextFields.h"

namespace tlxtool {

namespace {

constexpr double kAssumedResolution = 0.001;
constexpr const char *kAxes = "XYZ";

std::string Joined(const std::vector<std::string> &aItems) {
  std::string text;
  for (const std::string &item : aItems)
    text += (text.empty() ? "" : ", ") + item;
  return text;
}

std::string Number(double aValue) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.3g", aValue);
  return text;
}

// The distance between neighbouring float32 values at aMagnitude.
double Float32Step(double aMagnitude) {
  // A float32 has 23 fraction bits below its leading one: at 1000 the exponent is 9 and the step
  // 2^-14, about 0.00006. Zero is handled apart because ilogb has no exponent for it.
  return aMagnitude > 0 ? std::ldexp(1.0, std::ilogb(aMagnitude) - 23) : 0.0;
}

// The input's own step on an axis: its encoding's, or 1 mm when it has none.
double InputStep(const TInputInfo &aInfo, const TBox &aBox, int aAxis) {
  if (aInfo.Resolution[aAxis] > 0)
    return aInfo.Resolution[aAxis];
  if (aInfo.Float32Positions)
    return Float32Step(std::max(std::fabs(aBox.Min[aAxis]), std::fabs(aBox.Max[aAxis])));
  return kAssumedResolution;
}

// "scan 'a' lacks it", "scan 'a' and scan 'b' lack it"
std::string Lacking(const std::vector<std::string> &aParts) {
  std::string text;
  for (std::size_t k = 0; k < aParts.size(); ++k)
    text += (k == 0 ? "" : k + 1 == aParts.size() ? " and "
                                                  : ", ") +
            aParts[k];
  return text + (aParts.size() == 1 ? " lacks it" : " lack it");
}

} // namespace

std::string AttributeLine(const TInputInfo &aInfo, uint8_t aCloudType) {
  const bool keepsIntensity = aCloudType == 1 || aCloudType == 3, keepsColor = aCloudType >= 2;
  std::vector<std::string> kept = {"positions"}, dropped;
  // An attribute that only some parts of the input carry is not delivered:
  // it is dropped, naming the parts that lack it.
  const auto sort = [&](bool aKept, bool aPresent, const std::vector<std::string> &aLackingParts,
                        const std::string &aName) {
    const std::string why = aLackingParts.empty() ? "the input has none" : Lacking(aLackingParts);
    if (aKept)
      kept.push_back(aPresent ? aName : aName + " (0 throughout: " + why + ")");
    else if (aPresent)
      dropped.push_back(aName);
    else if (!aLackingParts.empty())
      dropped.push_back(aName + " (" + why + ")");
  };
  sort(keepsIntensity, aInfo.HasIntensity, aInfo.PartsWithoutIntensity, "intensity");
  sort(keepsColor, aInfo.HasColor, aInfo.PartsWithoutColor, "colour");
  dropped.insert(dropped.end(), aInfo.DroppedAttributes.begin(), aInfo.DroppedAttributes.end());
  return "keeps " + Joined(kept) + " (cloud type " + std::to_string(aCloudType) + "); drops " +
         (dropped.empty() ? std::string("nothing") : Joined(dropped));
}

std::string PrecisionWarning(const TInputInfo &aInfo, const TBox &aBox) {
  // The axis where the stored error exceeds the input's step the most.
  // Within two of the input's steps is not worth a warning: files whose scale
  // was chosen at single precision (as tlx export does) would always raise it.
  constexpr double kToleratedSteps = 2.0;
  int worst = -1;
  double worstRatio = kToleratedSteps, worstError = 0, worstStep = 0;
  for (int axis = 0; axis < 3; ++axis) {
    const double error = Float32Step(aBox.Max[axis] - aBox.Min[axis]) / 2; // rounding to nearest
    const double step = InputStep(aInfo, aBox, axis);
    if (step > 0 && error / step > worstRatio) {
      worst = axis;
      worstRatio = error / step;
      worstError = error;
      worstStep = step;
    }
  }
  if (worst < 0)
    return "";
  const bool assumed = aInfo.Resolution[worst] <= 0 && !aInfo.Float32Positions;
  return "the box is " + Number(aBox.Max[0] - aBox.Min[0]) + " x " + Number(aBox.Max[1] - aBox.Min[1]) + " x " +
         Number(aBox.Max[2] - aBox.Min[2]) + " units; single precision keeps " + kAxes[worst] + " only to within " +
         Number(worstError) + ", more than the input's resolution of " + Number(worstStep) +
         (assumed ? " (assumed: the format does not state one)" : "") +
         ". Positions will come back that far off; convert smaller parts of the survey to keep them exact.";
}

std::string DroppedByTheLibrary(const TConvertResult &aResult, uint64_t aStored) {
  if (aStored >= aResult.PointsRead)
    return "";
  const uint64_t dropped = aResult.PointsRead - aStored;
  std::vector<std::string> causes;
  if (aResult.DroppedAtOrigin > 0)
    causes.push_back(std::to_string(aResult.DroppedAtOrigin) + " at exactly (0, 0, 0), which the library takes for "
                                                               "a missing point");
  if (aResult.DroppedOverflow > 0)
    causes.push_back(std::to_string(aResult.DroppedOverflow) + " too far from the box's corner for single precision");
  const uint64_t explained = aResult.DroppedAtOrigin + aResult.DroppedOverflow;
  if (explained < dropped)
    causes.push_back(std::to_string(dropped - explained) + " for a reason the tool cannot tell");
  return "; " + CountOf(dropped, "point") + " dropped by the library: " + Joined(causes);
}

std::string SkippedByTheReader(uint64_t aSkipped, bool aMarksInvalid) {
  if (aSkipped == 0)
    return "";
  return "; " + CountOf(aSkipped, "point") + " with non-finite coordinates" + (aMarksInvalid ? " or marked invalid" : "") +
         " skipped";
}

std::string NothingStored(const TConvertResult &aResult, uint64_t aStored, const std::string &aSkipped) {
  if (aStored > 0 || aResult.PointsRead == 0)
    return "";
  return "the file would hold none of the points read (" + DroppedByTheLibrary(aResult, aStored).substr(2) + aSkipped +
         "); no output was written";
}

} // namespace tlxtool
