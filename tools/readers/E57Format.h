// The parts of an E57 file the point reader needs, as the XML section describes
// them: for every scan of /data3D, where its compressed-vector section lies, how
// its point record is encoded field by field, its pose and the limits that put
// its intensity and colour on the tool's scales.
#pragma once

#include "InputFile.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tlxtool::e57 {

// The physical layer: pages of 1,024 bytes whose last four hold a CRC-32C of the
// 1,020 before them. Offsets in the file header and the XML are physical;
// lengths and everything inside a section are logical (checksums left out).
constexpr uint64_t kPageSize = 1024;
constexpr uint64_t kPagePayload = 1020;

enum class TFieldKind : uint8_t { Integer,
                                  ScaledInteger,
                                  Float32,
                                  Float64 };

struct TRange {
  double Low = 0, High = 0;
};

// One terminal field of the point record: one bytestream of every data packet.
struct TField {
  std::string Path; // e.g. "cartesianX", or "colour/red" for a nested one
  TFieldKind Kind = TFieldKind::Float64;
  int64_t Minimum = 0; // integers: raw values are stored as value - Minimum
  int64_t Maximum = 0;
  double Scale = 1, Offset = 0;   // scaled integers: value = raw * Scale + Offset
  unsigned Bits = 64;             // width of one value in its bytestream
  std::optional<TRange> Declared; // the range the field declares, in value units
};

// What the reader does with a field of the record.
enum TRole : std::size_t {
  kX,
  kY,
  kZ,
  kRange,
  kAzimuth,
  kElevation,
  kCartesianInvalid,
  kSphericalInvalid,
  kIntensity,
  kRed,
  kGreen,
  kBlue,
  kIntensityInvalid,
  kColorInvalid,
  kRoleCount
};

struct TPose {
  bool Identity = true;
  double Rotation[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  double Translation[3] = {0, 0, 0};
};

struct TScan {
  std::string Label;          // "scan 2 ('A4 - Cloud')", for messages
  std::string Name;           // "scan 'A4 - Cloud'", or "scan 2" when it has no name: in lists of scans
  uint64_t SectionOffset = 0; // physical offset of the compressed-vector section
  uint64_t RecordCount = 0;
  std::vector<TField> Fields;                // in bytestream order
  std::array<int, kRoleCount> FieldOfRole{}; // index into Fields, -1 when absent
  bool Spherical = false;                    // positions from range, azimuth and elevation
  TPose Pose;
  std::optional<TRange> Intensity;            // the limits mapped to the tool's intensity range
  std::array<std::optional<TRange>, 3> Color; // the limits mapped to 0..255
  bool HasIntensity() const { return FieldOfRole[kIntensity] >= 0; }
  bool HasColor() const { return FieldOfRole[kRed] >= 0 && FieldOfRole[kGreen] >= 0 && FieldOfRole[kBlue] >= 0; }
};

// The scans of an XML section; throws TInputError through aFile when the XML
// does not parse, declares a version other than 1.x, or describes a record
// this reader cannot decode.
std::vector<TScan> ParseScans(const TInputFile &aFile, std::string_view aXml);

} // namespace tlxtool::e57
