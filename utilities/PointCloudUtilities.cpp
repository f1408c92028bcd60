/*
 * Decides before a conversion whether the drives can hold its output and temporary data. The point
 * count and cloud type give a byte need per drive, ThresholdsFor turns these into thresholds with
 * a safety factor, and Exceeds compares the free space with them. SpaceShortageForConversion
 * probes the real drives and words the refusal, while IsEnoughSpace holds the decision alone. Both
 * take their thresholds from ThresholdsFor, so the message and the decision agree.
 */
#include "PointCloudUtilities.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "CommonUtilities.h"

namespace tlx {

// The output is sized by the D record and the temporary data by the S record of the same cloud
// type. A new cloud type needs a case here, or both sizes become 0.
void DetermineDataSizes(uint8_t aCloudType, uint32_t &aSizeForOutput, uint32_t &aSizeForTemp) {
  switch (aCloudType) {
  case 0: aSizeForOutput = sizeof(TVertexPosD), aSizeForTemp = sizeof(TVertexPosS); break;
  case 1: aSizeForOutput = sizeof(TVertexPosIntD), aSizeForTemp = sizeof(TVertexPosIntS); break;
  case 2: aSizeForOutput = sizeof(TVertexPosColD), aSizeForTemp = sizeof(TVertexPosColS); break;
  case 3: aSizeForOutput = sizeof(TVertexPosIntColD), aSizeForTemp = sizeof(TVertexPosIntColS); break;
  default: aSizeForOutput = 0, aSizeForTemp = 0; break;
  }
}

namespace {

// A count so large that the byte figure wraps would otherwise look tiny and pass.
uint64_t NeededBytes(uint32_t aRecordSize, uint64_t aTotalPointsCount) {
  constexpr uint64_t most = std::numeric_limits<uint64_t>::max();
  // The extra bytes are subtracted before dividing, so the limit covers the later addition too.
  // The test for 0 keeps the division defined. The saturated result is 2^34 units, more than an
  // int64_t count of free bytes can reach, so such a job is refused.
  if (aRecordSize != 0 && aTotalPointsCount > (most - kSpaceCheckExtraBytes) / aRecordSize) return most;
  return aRecordSize * aTotalPointsCount + kSpaceCheckExtraBytes;
}

double InUnits(double aBytes) { return aBytes / kSpaceCheckUnit; }

// What each drive must exceed, in units of 2^30 bytes. On one drive the output
// figure carries the whole need and the temporary figure is not consulted.
struct TSpaceThresholds {
  double Output = 0.0;
  double Temp = 0.0;
};

TSpaceThresholds ThresholdsFor(uint64_t aTotalPointsCount, uint8_t aCloudType, bool aSameDrive) {
  uint32_t sizeForOutput = 0, sizeForTemp = 0;
  DetermineDataSizes(aCloudType, sizeForOutput, sizeForTemp);
  const double needOutput = InUnits(static_cast<double>(NeededBytes(sizeForOutput, aTotalPointsCount)));
  const double needTemp = InUnits(static_cast<double>(NeededBytes(sizeForTemp, aTotalPointsCount)));
  // The needs are added as doubles, where two saturated figures cannot wrap. Needs of 10 and 6
  // units ask for 24 on one shared drive, but for 12.5 and 7.5 on separate drives.
  if (aSameDrive) return {(needOutput + needTemp) * kSpaceFactorSameDrive, 0.0};
  return {needOutput * kSpaceFactorPerDrive, needTemp * kSpaceFactorPerDrive};
}

bool Exceeds(int64_t aFreeBytes, double aThreshold) {
  // The comparison is strict: free space equal to the threshold is not enough.
  return InUnits(static_cast<double>(aFreeBytes)) > aThreshold;
}

std::string Quoted(const std::string &aPath) { return "'" + aPath + "'"; }

// Free bytes are whole, so "more than floor(threshold)" is the same demand.
std::string ThresholdInBytes(double aThreshold) {
  char text[64];
  // With a threshold of 1000.5 bytes, 1001 free bytes pass and 1000 do not, which "more than 1000"
  // states exactly. The largest threshold has 20 digits, so the buffer holds it.
  std::snprintf(text, sizeof text, "%.0f", std::floor(aThreshold * kSpaceCheckUnit));
  return text;
}

std::string Shortage(const std::string &aWhat, const TDriveProbe &aDrive, double aThreshold) {
  return "Not enough free disk space for " + aWhat + " on the drive of " + Quoted(aDrive.Folder) +
         ": more than " + ThresholdInBytes(aThreshold) + " bytes must be free, " +
         std::to_string(aDrive.Space.FreeDiskSpace) + " bytes are free.";
}

// A bare file name, or an empty folder, lives in the working folder. The
// trailing delimiter makes a file that stands where a folder is meant fail.
std::string AsFolder(const std::string &aFolder) {
  return IncludeTrailingPathDelimiter(aFolder.empty() ? "." : aFolder);
}

std::optional<std::string> Refused(std::string aReason) { return aReason; }

} // namespace

bool IsEnoughSpace(uint64_t aTotalPointsCount, uint8_t aCloudType, bool aSameDrive,
                   int64_t aFreeOutputBytes, int64_t aFreeTempBytes) {
  const TSpaceThresholds thresholds = ThresholdsFor(aTotalPointsCount, aCloudType, aSameDrive);
  // On a shared drive aFreeTempBytes is ignored, because the output threshold already includes the
  // temporary need.
  if (aSameDrive) return Exceeds(aFreeOutputBytes, thresholds.Output);
  return Exceeds(aFreeOutputBytes, thresholds.Output) && Exceeds(aFreeTempBytes, thresholds.Temp);
}

std::optional<std::string> SpaceShortageForConversion(uint64_t aTotalPointsCount, uint8_t aCloudType,
                                                      const std::string &aOutputFile, const std::string &aTempPath) {
  // The output file is replaced, never written through, so its folder decides.
  const TDriveProbe outputDrive = ProbeDrive(AsFolder(ExtractFilePath(aOutputFile)));
  const TDriveProbe tempDrive = ProbeDrive(AsFolder(aTempPath));
  if (!outputDrive.Failure.empty())
    return Refused("The free disk space for the output file " + Quoted(aOutputFile) +
                   " cannot be determined: " + outputDrive.Failure + ".");
  if (!tempDrive.Failure.empty())
    return Refused("The free disk space for the temporary folder " + Quoted(aTempPath) +
                   " cannot be determined: " + tempDrive.Failure + ".");

  // Compared only after both probes have reported no failure. The result selects the factor and
  // whether the two needs are added together.
  const bool sameDrive = outputDrive.Drive == tempDrive.Drive;
  const int64_t freeOutput = outputDrive.Space.FreeDiskSpace;
  const int64_t freeTemp = tempDrive.Space.FreeDiskSpace;
  if (IsEnoughSpace(aTotalPointsCount, aCloudType, sameDrive, freeOutput, freeTemp)) return std::nullopt;

  // The same arguments as in the decision above give the same thresholds, so the figures reported
  // are those that refused the job.
  const TSpaceThresholds thresholds = ThresholdsFor(aTotalPointsCount, aCloudType, sameDrive);
  if (sameDrive)
    return Refused(Shortage("the output file " + Quoted(aOutputFile) + " and the temporary folder " +
                                Quoted(aTempPath) + " together",
                            outputDrive, thresholds.Output));
  std::string reason;
  // Both drives are tested separately, so that one message can name both shortages. At least one
  // test succeeds here, since IsEnoughSpace has just failed on the same comparisons; the reason is
  // therefore never empty.
  if (!Exceeds(freeOutput, thresholds.Output))
    reason = Shortage("the output file " + Quoted(aOutputFile), outputDrive, thresholds.Output);
  if (!Exceeds(freeTemp, thresholds.Temp)) {
    if (!reason.empty()) reason += " ";
    reason += Shortage("the temporary folder " + Quoted(aTempPath), tempDrive, thresholds.Temp);
  }
  return Refused(reason);
}

} // namespace tlx
