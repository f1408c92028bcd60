// tlx export: the points of a Tlx file back in the host's coordinates, as
// binary PLY, LAS 1.2 or text, with their attributes. The inverse of convert's
// conventions: colour channels are 0-255 floats in the file; LAS stores them
// as 16 bits (x 257), PLY as uchar; intensity is written as stored (LAS: rounded
// and clamped to 0..65535).
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Commands.h"
#include "LasLayout.h"
#include "SafeOutput.h"
#include "TlxFileReader.h"

namespace tlxtool {

namespace {

using THostPoint = tlx::TTlxFileReader::THostPoint;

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

uint8_t ToByte(float aValue) { return static_cast<uint8_t>(std::clamp(std::lround(aValue), 0l, 255l)); }
uint16_t ToWord(double aValue) { return static_cast<uint16_t>(std::clamp(std::llround(aValue), 0ll, 65535ll)); }

bool HasIntensity(uint8_t aCloudType) { return aCloudType == 1 || aCloudType == 3; }
bool HasColor(uint8_t aCloudType) { return aCloudType >= 2; }

// The finest step the stored float32 values can resolve anywhere in the cloud.
double StoredResolution(const TTlxHeader &aHeader) {
  const double largest = std::max({aHeader.MaxPointVaro.X, aHeader.MaxPointVaro.Y, aHeader.MaxPointVaro.Z, 1e-30});
  return std::ldexp(1.0, std::ilogb(largest) - 23);
}

// --------------------------------------------------------------------- PLY

void ExportPly(const tlx::TTlxFileReader &aReader, std::FILE *aFile, const std::string &aPath) {
  const uint8_t type = aReader.CloudType();
  std::string header = "ply\nformat binary_little_endian 1.0\ncomment written by tlx export\nelement vertex " +
                       std::to_string(aReader.Header().TotalPointsCount) +
                       "\nproperty double x\nproperty double y\nproperty double z\n";
  if (HasIntensity(type)) header += "property float intensity\n";
  if (HasColor(type)) header += "property uchar red\nproperty uchar green\nproperty uchar blue\n";
  header += "end_header\n";
  WriteBytes(aFile, header.data(), header.size(), aPath);
  std::vector<uint8_t> record;
  for (std::size_t k = 0; k < aReader.Toc().size(); ++k) {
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
double LasScale(const TTlxHeader &aHeader) {
  return std::pow(10.0, std::floor(std::log10(StoredResolution(aHeader))));
}

void ExportLas(const tlx::TTlxFileReader &aReader, std::FILE *aFile, const std::string &aPath) {
  const TTlxHeader &h = aReader.Header();
  if (h.TotalPointsCount > 0xFFFFFFFFull) throw TWriteError("LAS 1.2 holds at most 4294967295 points");
  const uint8_t type = aReader.CloudType();
  TLasHeader12 las{};
  std::memcpy(las.Signature, "LASF", 4);
  las.VersionMajor = 1;
  las.VersionMinor = 2;
  std::snprintf(las.GeneratingSoftware, sizeof(las.GeneratingSoftware), "tlx export");
  las.HeaderSize = sizeof(TLasHeader12);
  las.OffsetToPointData = sizeof(TLasHeader12);
  las.PointFormat = HasColor(type) ? 2 : 0;
  las.PointRecordLength = HasColor(type) ? sizeof(TLasPoint2) : sizeof(TLasPoint0);
  las.PointCount = static_cast<uint32_t>(h.TotalPointsCount);
  las.PointsByReturn[0] = las.PointCount;
  const double scale = LasScale(h);
  las.Scale[0] = las.Scale[1] = las.Scale[2] = scale;
  las.Offset[0] = -h.TranslateOrgVec3.X;
  las.Offset[1] = -h.TranslateOrgVec3.Y;
  las.Offset[2] = -h.TranslateOrgVec3.Z;
  las.MinX = las.Offset[0], las.MinY = las.Offset[1], las.MinZ = las.Offset[2];
  las.MaxX = las.Offset[0] + h.MaxPointVaro.X, las.MaxY = las.Offset[1] + h.MaxPointVaro.Y;
  las.MaxZ = las.Offset[2] + h.MaxPointVaro.Z;
  WriteValue(aFile, las, aPath);
  for (std::size_t k = 0; k < aReader.Toc().size(); ++k) {
    for (const THostPoint &p : aReader.ReadBlockInHostCoordinates(k)) {
      TLasPoint2 point{};
      point.Base.X = static_cast<int32_t>(std::llround((p.X - las.Offset[0]) / scale));
      point.Base.Y = static_cast<int32_t>(std::llround((p.Y - las.Offset[1]) / scale));
      point.Base.Z = static_cast<int32_t>(std::llround((p.Z - las.Offset[2]) / scale));
      point.Base.ReturnFlags = 0x09;  // return 1 of 1
      if (HasIntensity(type)) point.Base.Intensity = ToWord(p.I);
      point.Red = ToWord(p.R * 257.0);
      point.Green = ToWord(p.G * 257.0);
      point.Blue = ToWord(p.B * 257.0);
      WriteBytes(aFile, &point, las.PointRecordLength, aPath);
    }
  }
}

// --------------------------------------------------------------------- text

void ExportXyz(const tlx::TTlxFileReader &aReader, std::FILE *aFile, const std::string &aPath) {
  const uint8_t type = aReader.CloudType();
  const int decimals = std::clamp(1 - static_cast<int>(std::floor(std::log10(StoredResolution(aReader.Header())))), 3, 12);
  for (std::size_t k = 0; k < aReader.Toc().size(); ++k) {
    for (const THostPoint &p : aReader.ReadBlockInHostCoordinates(k)) {
      char line[256];
      int length = std::snprintf(line, sizeof(line), "%.*f %.*f %.*f", decimals, p.X, decimals, p.Y, decimals, p.Z);
      if (HasIntensity(type)) length += std::snprintf(line + length, sizeof(line) - length, " %.9g", p.I);
      if (HasColor(type)) length += std::snprintf(line + length, sizeof(line) - length, " %.9g %.9g %.9g", p.R, p.G, p.B);
      line[length++] = '\n';
      WriteBytes(aFile, line, static_cast<std::size_t>(length), aPath);
    }
  }
}

std::string ExtensionOf(const std::string &aPath) {
  const std::size_t dot = aPath.find_last_of('.');
  if (dot == std::string::npos || aPath.find('/', dot) != std::string::npos) return "";
  std::string extension = aPath.substr(dot + 1);
  for (char &c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

constexpr const char *kUsage = "usage: tlx export FILE -o OUT.{ply,las,xyz}\n";

} // namespace

int RunExport(const TArguments &aArguments) {
  std::string input, output;
  for (std::size_t k = 0; k < aArguments.size(); ++k) {
    if ((aArguments[k] == "-o" || aArguments[k] == "--output") && k + 1 < aArguments.size()) output = aArguments[++k];
    else if (input.empty() && aArguments[k].rfind("-", 0) != 0) input = aArguments[k];
    else {
      std::fprintf(stderr, "tlx export: unexpected argument '%s'\n%s", aArguments[k].c_str(), kUsage);
      return kExitUsage;
    }
  }
  const std::string extension = ExtensionOf(output);
  if (input.empty() || output.empty() || (extension != "ply" && extension != "las" && extension != "xyz")) {
    std::fprintf(stderr, "%s", kUsage);
    return kExitUsage;
  }
  try {
    const tlx::TTlxFileReader reader = tlx::TTlxFileReader::Open(input);
    TSafeOutput safe(output, {input});
    TRemoveOnSignal removeOnSignal(safe.TempPath());
    TFile file(std::fopen(safe.TempPath().c_str(), "wb"));
    if (!file) throw TWriteError("cannot create '" + output + "': " + std::strerror(errno));
    if (extension == "ply") ExportPly(reader, file.get(), output);
    else if (extension == "las") ExportLas(reader, file.get(), output);
    else ExportXyz(reader, file.get(), output);
    if (std::fclose(file.release()) != 0) throw TWriteError("writing '" + output + "' failed: " + std::strerror(errno));
    safe.Commit();
    std::printf("wrote %llu points to %s\n", static_cast<unsigned long long>(reader.Header().TotalPointsCount),
                output.c_str());
    return kExitSuccess;
  } catch (const std::exception &error) {
    std::fprintf(stderr, "tlx export: %s\n", error.what());
    return kExitFailure;
  }
}

} // namespace tlxtool
