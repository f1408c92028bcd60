// tlx export: the points of a Tlx file back in the host's coordinates, as
// binary PLY, LAS 1.2 or text, with their attributes. The inverse of convert's
// conventions: colour channels are 0-255 floats in the file; LAS stores them
// as 16 bits (x 257), PLY as uchar; intensity is written as stored, except that
// LAS holds 16-bit integers: intensities that do not fit them are scaled into
// 0..65535, and the export says so.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Commands.h"
#include "LasLayout.h"
#include "SafeOutput.h"
#include "TextFields.h"
#include "TlxInput.h"

namespace tlxtool {

namespace {

using THostPoint = TTlxFile::THostPoint;

struct TFileCloser {
  void operator()(std::FILE *aFile) const {
    if (aFile) std::fclose(aFile);
  }
};
using TFile = std::unique_ptr<std::FILE, TFileCloser>;

class TWriteError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

void WriteBytes(std::FILE *aFile, const void *aData, std::size_t aSize, const std::string &aPath) {
  if (std::fwrite(aData, 1, aSize, aFile) != aSize)
    throw TWriteError("writing '" + aPath + "' failed: " + std::strerror(errno));
}

template <typename T> void WriteValue(std::FILE *aFile, const T &aValue, const std::string &aPath) {
  WriteBytes(aFile, &aValue, sizeof(T), aPath);
}

// Attributes are stored as the host gave them, which may be NaN or infinite:
// clamped first, so that rounding sees a number in range; NaN becomes 0.
uint8_t ToByte(float aValue) {
  return std::isnan(aValue) ? 0 : static_cast<uint8_t>(std::lround(std::clamp(aValue, 0.0f, 255.0f)));
}
uint16_t ToWord(double aValue) {
  return std::isnan(aValue) ? 0 : static_cast<uint16_t>(std::llround(std::clamp(aValue, 0.0, 65535.0)));
}

bool HasIntensity(uint8_t aCloudType) { return aCloudType == 1 || aCloudType == 3; }
bool HasColor(uint8_t aCloudType) { return aCloudType >= 2; }

// The finest step the stored float32 values can resolve anywhere in the cloud.
double StoredResolution(const TVertexPosD &aExtent) {
  const double largest = std::max({aExtent.X, aExtent.Y, aExtent.Z, 1e-30});
  return std::ldexp(1.0, std::ilogb(largest) - 23);
}

// --------------------------------------------------------------------- PLY

void ExportPly(const TTlxFile &aReader, std::FILE *aFile, const std::string &aPath) {
  const uint8_t type = aReader.CloudType();
  std::string header = "ply\nformat binary_little_endian 1.0\ncomment written by tlx export\nelement vertex " +
                       std::to_string(aReader.PointCount()) +
                       "\nproperty double x\nproperty double y\nproperty double z\n";
  if (HasIntensity(type)) header += "property float intensity\n";
  if (HasColor(type)) header += "property uchar red\nproperty uchar green\nproperty uchar blue\n";
  header += "end_header\n";
  WriteBytes(aFile, header.data(), header.size(), aPath);
  std::vector<uint8_t> record;
  for (std::size_t k = 0; k < aReader.Blocks().size(); ++k) {
    for (const THostPoint &p : aReader.ReadBlockInHostCoordinates(k)) {
      record.clear();
      const double position[3] = {p.X, p.Y, p.Z};
      record.insert(record.end(), reinterpret_cast<const uint8_t *>(position),
                    reinterpret_cast<const uint8_t *>(position) + sizeof(position));
      if (HasIntensity(type))
        record.insert(record.end(), reinterpret_cast<const uint8_t *>(&p.I), reinterpret_cast<const uint8_t *>(&p.I) + 4);
      if (HasColor(type)) {
        record.push_back(ToByte(p.R));
        record.push_back(ToByte(p.G));
        record.push_back(ToByte(p.B));
      }
      WriteBytes(aFile, record.data(), record.size(), aPath);
    }
  }
}

// --------------------------------------------------------------------- LAS 1.2


// A power-of-ten scale no coarser than the stored float32 resolution.
double LasScale(const TVertexPosD &aExtent) {
  return std::pow(10.0, std::floor(std::log10(StoredResolution(aExtent))));
}

// How intensities become LAS's 16-bit integers: value x Factor + Offset, rounded.
struct TIntensityMapping {
  double Factor = 1.0, Offset = 0.0;
  std::string Note;  // what was done, when it was not plain rounding
};

// What one pass over the points finds, before a LAS header can be written.
struct TPointSurvey {
  double LowIntensity = INFINITY, HighIntensity = -INFINITY;
  bool WholeIntensities = true;
  double Reach = 0;  // the farthest any coordinate lies from the LAS offset
};

TPointSurvey SurveyPoints(const TTlxFile &aReader, const std::array<double, 3> &aOffset) {
  TPointSurvey survey;
  for (std::size_t k = 0; k < aReader.Blocks().size(); ++k)
    for (const THostPoint &p : aReader.ReadBlockInHostCoordinates(k)) {
      if (std::isfinite(p.I)) {  // NaN and infinities have no place in a range; they are clamped
        survey.LowIntensity = std::min(survey.LowIntensity, static_cast<double>(p.I));
        survey.HighIntensity = std::max(survey.HighIntensity, static_cast<double>(p.I));
        survey.WholeIntensities = survey.WholeIntensities && std::floor(p.I) == p.I;
      }
      survey.Reach = std::max({survey.Reach, std::fabs(p.X - aOffset[0]), std::fabs(p.Y - aOffset[1]),
                               std::fabs(p.Z - aOffset[2])});
    }
  return survey;
}

// Whole numbers from 0 to 65535 are kept; so are other values of that range
// when they span enough of it that rounding costs little. Values from 0 to 1
// are scaled by 65535, anything else mapped linearly from its range.
TIntensityMapping IntensityMappingFor(const TPointSurvey &aSurvey) {
  const double low = aSurvey.LowIntensity, high = aSurvey.HighIntensity;
  constexpr double kTop = 65535.0, kEnoughLevels = 255.0;
  if (!(low <= high) || (low >= 0 && high <= kTop && (aSurvey.WholeIntensities || high - low >= kEnoughLevels)))
    return {};
  char range[96];
  std::snprintf(range, sizeof(range), "intensities from %.9g to %.9g do not fit LAS's 16-bit integers: ", low, high);
  if (low >= 0 && high <= 1) return {kTop, 0.0, std::string(range) + "scaled by 65535"};
  const double factor = high > low ? kTop / (high - low) : 0.0;
  return {factor, -low * factor, std::string(range) + "mapped linearly onto 0 to 65535"};
}

// The header's bounds are those of the quantised positions, so that they hold
// every point as a reader decodes it.
struct TQuantisedBounds {
  int32_t Low[3] = {INT32_MAX, INT32_MAX, INT32_MAX};
  int32_t High[3] = {INT32_MIN, INT32_MIN, INT32_MIN};
  void Add(const TLasPoint0 &aPoint) {
    const int32_t values[3] = {aPoint.X, aPoint.Y, aPoint.Z};
    for (int axis = 0; axis < 3; ++axis) {
      Low[axis] = std::min(Low[axis], values[axis]);
      High[axis] = std::max(High[axis], values[axis]);
    }
  }
  void WriteInto(TLasHeader12 &aHeader) const {
    if (Low[0] > High[0]) return;  // no points: the offsets stand
    const auto at = [&](int aAxis, int32_t aValue) { return aValue * aHeader.Scale[aAxis] + aHeader.Offset[aAxis]; };
    aHeader.MinX = at(0, Low[0]), aHeader.MinY = at(1, Low[1]), aHeader.MinZ = at(2, Low[2]);
    aHeader.MaxX = at(0, High[0]), aHeader.MaxY = at(1, High[1]), aHeader.MaxZ = at(2, High[2]);
  }
};

// The largest record value a position may take; below INT32_MAX by a margin
// for the rounding of (value - offset) / scale.
constexpr double kLargestRecordValue = 2.0e9;

int32_t Quantised(double aValue, double aOffset, double aScale) {
  const double units = std::round((aValue - aOffset) / aScale);
  if (!(std::fabs(units) <= kLargestRecordValue))  // the scale was chosen so that this cannot happen
    throw TWriteError("a position does not fit LAS's 32-bit integers");
  return static_cast<int32_t>(units);
}

// Points may lie outside the declared box, as far as a host put them: the
// scale is coarsened by powers of ten until the farthest fits LAS's integers.
void FitScaleToTheFarthestPoint(TLasHeader12 &aLas, double aReach) {
  const double finest = aLas.Scale[0];
  double scale = finest;
  while (aReach / scale > kLargestRecordValue) scale *= 10;
  if (scale == finest) return;
  aLas.Scale[0] = aLas.Scale[1] = aLas.Scale[2] = scale;
  std::printf("points lie up to %.9g from the declared box's corner: positions are written at a scale of %.9g "
              "instead of %.9g, to fit LAS's 32-bit integers\n",
              aReach, scale, finest);
}

TLasHeader12 LasHeaderFor(const TTlxFile &aReader) {
  const uint8_t type = aReader.CloudType();
  TLasHeader12 las = LasHeader12("tlx export", HasColor(type) ? 2 : 0,
                                 HasColor(type) ? sizeof(TLasPoint2) : sizeof(TLasPoint0),
                                 static_cast<uint32_t>(aReader.PointCount()));
  const double scale = LasScale(aReader.Extent());
  las.Scale[0] = las.Scale[1] = las.Scale[2] = scale;
  const TVertexPosD translation = aReader.Translation();
  las.Offset[0] = -translation.X;
  las.Offset[1] = -translation.Y;
  las.Offset[2] = -translation.Z;
  las.MinX = las.MaxX = las.Offset[0];
  las.MinY = las.MaxY = las.Offset[1];
  las.MinZ = las.MaxZ = las.Offset[2];
  return las;
}

void ExportLas(const TTlxFile &aReader, std::FILE *aFile, const std::string &aPath) {
  if (aReader.PointCount() > 0xFFFFFFFFull) throw TWriteError("'" + aPath + "' cannot be written: LAS 1.2 holds at most 4294967295 points; export to .ply or .xyz instead");
  const uint8_t type = aReader.CloudType();
  TLasHeader12 las = LasHeaderFor(aReader);
  // Copied out of the packed header, where the doubles need not be aligned.
  const TPointSurvey survey = SurveyPoints(aReader, {las.Offset[0], las.Offset[1], las.Offset[2]});
  FitScaleToTheFarthestPoint(las, survey.Reach);
  const TIntensityMapping intensity = HasIntensity(type) ? IntensityMappingFor(survey) : TIntensityMapping{};
  if (!intensity.Note.empty()) std::printf("%s\n", intensity.Note.c_str());
  WriteValue(aFile, las, aPath);  // rewritten with the bounds at the end
  TQuantisedBounds bounds;
  for (std::size_t k = 0; k < aReader.Blocks().size(); ++k) {
    for (const THostPoint &p : aReader.ReadBlockInHostCoordinates(k)) {
      TLasPoint2 point{};
      point.Base.X = Quantised(p.X, las.Offset[0], las.Scale[0]);
      point.Base.Y = Quantised(p.Y, las.Offset[1], las.Scale[1]);
      point.Base.Z = Quantised(p.Z, las.Offset[2], las.Scale[2]);
      bounds.Add(point.Base);
      point.Base.ReturnFlags = 0x09;  // return 1 of 1
      if (HasIntensity(type)) point.Base.Intensity = ToWord(p.I * intensity.Factor + intensity.Offset);
      point.Red = ToWord(p.R * 257.0);
      point.Green = ToWord(p.G * 257.0);
      point.Blue = ToWord(p.B * 257.0);
      WriteBytes(aFile, &point, las.PointRecordLength, aPath);
    }
  }
  bounds.WriteInto(las);
  if (std::fseek(aFile, 0, SEEK_SET) != 0) throw TWriteError("writing '" + aPath + "' failed: " + std::strerror(errno));
  WriteValue(aFile, las, aPath);
}

// --------------------------------------------------------------------- text

// One line of text output. Room for the widest line: a coordinate as large as
// a double gets (309 digits) with 12 decimals, three times, and four numbers
// of 9 significant digits.
struct TTextLine {
  char Text[1200];
  std::size_t Length = 0;

  template <typename... TValues> void Append(const char *aFormat, TValues... aValues) {
    const int added = std::snprintf(Text + Length, sizeof(Text) - Length, aFormat, aValues...);
    if (added < 0 || static_cast<std::size_t>(added) >= sizeof(Text) - Length)
      throw TWriteError("a point does not fit a line of text");
    Length += static_cast<std::size_t>(added);
  }
};

void ExportXyz(const TTlxFile &aReader, std::FILE *aFile, const std::string &aPath) {
  const uint8_t type = aReader.CloudType();
  const int decimals = std::clamp(1 - static_cast<int>(std::floor(std::log10(StoredResolution(aReader.Extent())))), 3, 12);
  for (std::size_t k = 0; k < aReader.Blocks().size(); ++k) {
    for (const THostPoint &p : aReader.ReadBlockInHostCoordinates(k)) {
      TTextLine line;
      line.Append("%.*f %.*f %.*f", decimals, p.X, decimals, p.Y, decimals, p.Z);
      if (HasIntensity(type)) line.Append(" %.9g", p.I);
      if (HasColor(type)) line.Append(" %.9g %.9g %.9g", p.R, p.G, p.B);
      line.Append("\n");
      WriteBytes(aFile, line.Text, line.Length, aPath);
    }
  }
}

} // namespace

int RunExport(const TArguments &aArguments) {
  std::string input, output;
  TCommandLine line("export", "export FILE -o OUT.{ply,las,xyz}",
                    "Writes the points of a Tlx file back in the host's coordinates, with their attributes. The "
                    "output's extension chooses the format.");
  line.AddPositional("FILE", input, "The Tlx file to read.");
  line.App()
      .add_option("-o,--output", output,
                  "The file to write: .ply binary PLY (double x y z, float intensity, uchar colour); .las LAS 1.2 "
                  "(point format 0, or 2 with colour; colour x 257; intensity rounded into 0 to 65535, or "
                  "scaled into it when the stored values do not fit); .xyz text, one point per line (x y z "
                  "[intensity] [r g b]).")
      ->required()
      ->type_name("OUT")
      ->check(ExtensionIn({"ply", "las", "xyz"}));
  if (const std::optional<int> status = line.Parse(aArguments)) return *status;
  const std::string extension = LowerExtension(output);
  try {
    const TTlxFile reader = OpenTlxInput(input);
    TSafeOutput safe(output, {input});
    TRemoveOnSignal removeOnSignal(safe.TempPath());
    TFile file(std::fopen(safe.TempPath().c_str(), "wb"));
    if (!file) throw TWriteError("cannot create '" + output + "': " + std::strerror(errno));
    if (extension == "ply") ExportPly(reader, file.get(), output);
    else if (extension == "las") ExportLas(reader, file.get(), output);
    else ExportXyz(reader, file.get(), output);
    if (std::fclose(file.release()) != 0) throw TWriteError("writing '" + output + "' failed: " + std::strerror(errno));
    safe.Commit();
    std::printf("wrote %s to %s\n", CountOf(reader.PointCount(), "point").c_str(), output.c_str());
    return kExitSuccess;
  } catch (const std::exception &error) {
    std::fprintf(stderr, "tlx export: %s\n", FailureText(error).c_str());
    return kExitFailure;
  }
}

} // namespace tlxtool
