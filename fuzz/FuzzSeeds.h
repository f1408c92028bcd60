// A few small valid files per format, the starting corpus of each fuzz target.
// Mutating a file the reader accepts reaches far deeper than random bytes, so
// every seed covers a different path: each encoding, optional attributes, lists,
// elements before the vertices, NaN points, several scans.
//
// They are made here rather than committed, and the regression test checks that
// each one is accepted with the points it holds.
#pragma once

#include "../tests/tools/E57TestWriter.h"
#include "../tests/tools/Laz14TestEncoder.h"
#include "../tests/tools/LazFixture.h"
#include "FuzzTargets.h"
#include "TlxFileLayout.h"

#include <lzf.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace tlxfuzz {

// The builders fill this by position as {name, bytes, points}. Points is mostly written by hand
// next to the data, so adding, dropping or invalidating a point in a seed means changing that
// number as well.
struct TSeed {
  std::string Name;
  std::vector<uint8_t> Bytes; // as the target takes them
  // This counts what comes out, not what the file declares: a NaN or invalid point is left out, so
  // the ASCII PLY seed declares 3 vertices but has 2 here. For the catalog seeds it is the number
  // of entries under "files", whatever point totals those entries carry.
  uint64_t Points;            // the points the reader delivers
};

namespace seeds {

// Builds a file image by appending to one growing vector. Each method returns the object, so calls
// chain and the order of the calls is the order of the bytes; only PutAt goes back and overwrites.
class TBytes {
public:
  // The type of the argument decides how many bytes are written, so a literal's suffix matters:
  // Put(1.0) appends 8 bytes and Put(1.0f) only 4. Where the literal alone would give the wrong
  // width, callers name the type, as in Put<uint8_t>(3).
  template <typename T>
  TBytes &Put(T aValue, bool aBigEndian = false) {
    uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &aValue, sizeof(T));
    // Host order is little-endian (asserted below), so walking the bytes backwards gives
    // big-endian: the int32 1 is stored as 01 00 00 00, or as 00 00 00 01 with aBigEndian.
    for (std::size_t i = 0; i < sizeof(T); ++i)
      Data.push_back(bytes[aBigEndian ? sizeof(T) - 1 - i : i]);
    return *this;
  }
  // Appends the characters alone, with no terminating NUL. A view with an explicit length also
  // carries its embedded zeros, which LasFile uses for fixed-width text fields.
  TBytes &Text(std::string_view aText) {
    Data.insert(Data.end(), aText.begin(), aText.end());
    return *this;
  }
  TBytes &Fill(std::size_t aCount, uint8_t aByte = 0) {
    Data.insert(Data.end(), aCount, aByte);
    return *this;
  }
  // The argument must not be this object's own Data, since a vector cannot insert a range of
  // itself.
  TBytes &Append(const std::vector<uint8_t> &aBytes) {
    Data.insert(Data.end(), aBytes.begin(), aBytes.end());
    return *this;
  }
  // Overwrites bytes that already exist and never grows Data, so the range from aOffset to aOffset
  // + sizeof(T) must have been appended first, usually with Fill. There is no bounds check.
  template <typename T>
  TBytes &PutAt(std::size_t aOffset, T aValue) {
    std::memcpy(Data.data() + aOffset, &aValue, sizeof(T));
    return *this;
  }
  std::vector<uint8_t> Data;
};

// Put without its flag, PutAt and the plain memcpy calls below all copy values as they lie in
// memory, and the LAS, PCD and Tlx builders rely on that being the little-endian order of the
// file.
static_assert(std::endian::native == std::endian::little, "the seeds are written in host order");

// ------------------------------------------------------------------ LAS

struct TLasPoint {
  int32_t X, Y, Z;
  uint16_t Intensity;
  uint16_t R, G, B;
};

// RecordLength may exceed what the point format needs; the surplus becomes extra bytes. Format 0
// takes 20 bytes, so a length of 24 leaves 4 extra ones. ColorOffset counts from the start of a
// record, and the three 16-bit channels must fit behind it: 28 + 6 = 34 for format 3.
struct TLasLayout {
  uint8_t Minor;
  uint8_t PointFormat;
  uint16_t RecordLength;
  uint16_t ColorOffset; // 0: no colour
  bool WithVlr;
};

// Lays out the header, then the optional variable length record, then the point records, without
// padding between them. The header is reserved as zeros first and patched at fixed offsets, so any
// field not set here reads as 0.
inline std::vector<uint8_t> LasFile(const TLasLayout &aLayout, const std::vector<TLasPoint> &aPoints) {
  const uint16_t headerSize = aLayout.Minor >= 4 ? 375 : 227;
  // Must equal the bytes written after the record's description further down: three uint16 values,
  // 6 bytes. It feeds both the record's own length field and the data offset.
  constexpr uint16_t kVlrPayload = 6;
  // 54 is the size of the record's header: 2 reserved bytes, 16 of user ID, 2 of record ID, 2 of
  // length and 32 of description. With the record, a 227-byte header puts the points at 227 + 60 =
  // 287.
  const uint32_t dataOffset = headerSize + (aLayout.WithVlr ? 54u + kVlrPayload : 0u);
  TBytes las;
  las.Text("LASF").Fill(headerSize - 4);
  las.Data[24] = 1;
  las.Data[25] = aLayout.Minor;
  std::memcpy(las.Data.data() + 26, "fuzz seed", 9); // system identifier
  las.PutAt<uint16_t>(94, headerSize).PutAt<uint32_t>(96, dataOffset);
  las.PutAt<uint32_t>(100, aLayout.WithVlr ? 1 : 0);
  las.Data[104] = aLayout.PointFormat;
  las.PutAt<uint16_t>(105, aLayout.RecordLength);
  const auto count = static_cast<uint32_t>(aPoints.size());
  // From minor version 4 on the header has a 64-bit point count at 247. The shorter 227-byte
  // header ends before that offset, so older versions must use the 32-bit field at 107.
  if (aLayout.Minor >= 4)
    las.PutAt<uint64_t>(247, count); // the legacy count stays 0 for the new formats
  else
    las.PutAt<uint32_t>(107, count);
  // A stored integer becomes stored * scale + offset, so X = 100 in the first seed point stands
  // for 100 * 0.01 + 500000 = 500001.
  const double scale[3] = {0.01, 0.01, 0.001};
  const double offset[3] = {500000.0, 4000000.0, 0.0};
  for (int axis = 0; axis < 3; ++axis) {
    las.PutAt<double>(131 + 8 * axis, scale[axis]);
    las.PutAt<double>(155 + 8 * axis, offset[axis]);
  }
  // This has to be appended before any point, because dataOffset already counts these bytes. The
  // arrays have the exact field widths and C++ zero-fills their tails, so passing the full length
  // writes the padding too.
  if (aLayout.WithVlr) {
    char user[16] = "LASF_Projection";
    las.Put<uint16_t>(0).Text(std::string_view(user, 16)).Put<uint16_t>(34735).Put<uint16_t>(kVlrPayload);
    char description[32] = "GeoKeyDirectoryTag";
    las.Text(std::string_view(description, 32)).Put<uint16_t>(1).Put<uint16_t>(1).Put<uint16_t>(0);
  }
  for (const TLasPoint &point : aPoints) {
    // Kept as an offset rather than a pointer, since Fill may reallocate Data. The record is
    // zeroed first, which leaves the fields not set below, and any extra bytes, at 0.
    const std::size_t start = las.Data.size();
    las.Fill(aLayout.RecordLength);
    las.PutAt(start, point.X).PutAt(start + 4, point.Y).PutAt(start + 8, point.Z);
    las.PutAt(start + 12, point.Intensity);
    // Without a colour offset the point's R, G and B are dropped, so the same point list can serve
    // a format that has no colour.
    if (aLayout.ColorOffset != 0)
      las.PutAt(start + aLayout.ColorOffset, point.R)
          .PutAt(start + aLayout.ColorOffset + 2, point.G)
          .PutAt(start + aLayout.ColorOffset + 4, point.B);
  }
  return las.Data;
}

inline std::vector<TSeed> LasSeeds() {
  // The last point sits at the ends of the 32-bit coordinate range: X = 2147483647 scales to
  // 21474836.47 before the offset is added. The colours use the full 16 bits.
  const std::vector<TLasPoint> points = {
      {100, 200, 300, 1200, 65535, 0, 32768}, {-100, 0, 5, 0, 256, 1024, 4096}, {2147483647, -2147483647, 0, 65535, 0, 0, 0}};
  // Stored in the same 16-bit fields, but with no channel above 255.
  const std::vector<TLasPoint> eightBit = {{1, 2, 3, 0, 255, 128, 0}, {4, 5, 6, 0, 0, 64, 255}};
  return {
      {"las12-pf3-rgb16-vlr.las", LasFile({2, 3, 34, 28, true}, points), 3},
      {"las14-pf7-rgb8.las", LasFile({4, 7, 36, 30, false}, eightBit), 2},
      {"las10-pf0-extra-bytes.las", LasFile({0, 0, 24, 0, false}, eightBit), 2},
  };
}

// ------------------------------------------------------------------ LAZ

// Chunks whose coded points are random bytes cut where the decoder stops
// (LazFixture.h): well-formed files that reach every item's decoder.
inline std::vector<TSeed> LazSeeds() {
  using laztest::TTablePlacement;
  struct TLazSeed {
    const char *Name;
    laztest::TLazFixtureOptions Options;
  };
  const TLazSeed layouts[] = {
      {"pf0-table.laz", {0, 0, 40, 16, false, TTablePlacement::Offset, 1}},
      {"pf1-table-at-end.laz", {1, 0, 40, 16, false, TTablePlacement::OffsetAtEnd, 2}},
      {"pf2-no-table.laz", {2, 0, 30, 12, false, TTablePlacement::Missing, 3}},
      {"pf3-extra-bytes.laz", {3, 4, 30, 12, false, TTablePlacement::Offset, 4}},
      {"pf3-variable-chunks.laz", {3, 0, 40, 15, true, TTablePlacement::Offset, 5}},
  };
  std::vector<TSeed> seeds;
  // The expected count is the one asked of the fixture, so the two cannot drift apart.
  for (const TLazSeed &layout : layouts)
    seeds.push_back({layout.Name, laztest::MakeLazFixture(layout.Options).Bytes, layout.Options.Points});
  // Layered chunks of point formats 6 to 8 (the layered test encoder): several
  // scanner channels, colour, NIR, extra bytes, both chunk kinds.
  struct TLayeredSeed {
    const char *Name;
    laztest::TLazFileShape Shape;
    unsigned Channels;
  };
  // The counts in the inner braces are points per chunk. In the two fixed-size files only the last
  // chunk may be shorter, as in 25, 25, 5; sizes such as 1, 20, 19 need the variable kind.
  const TLayeredSeed layered[] = {
      {"pf6-four-channels.laz", {6, 0, {30, 30}, false}, 4},
      {"pf7-two-channels.laz", {7, 0, {25, 25, 5}, false}, 2},
      {"pf8-extra-bytes-variable-chunks.laz", {8, 3, {1, 20, 19}, true}, 3},
  };
  for (const TLayeredSeed &layout : layered) {
    // The encoder is built only to ask for its record length, so that the generated records match
    // the format and extra bytes of the shape they are written with.
    const std::size_t length =
        laztest::TLayeredChunkEncoder(layout.Shape.PointFormat, layout.Shape.ExtraBytes).RecordLength();
    // The file holds as many points as its chunks add up to, for example 25 + 25 + 5 = 55, and
    // that many records have to be generated.
    std::size_t points = 0;
    for (std::size_t chunk : layout.Shape.ChunkPoints)
      points += chunk;
    const auto records = laztest::ScannerRecords(points, length, layout.Channels, points);
    seeds.push_back({layout.Name, laztest::WriteLaz14File(layout.Shape, records).Bytes, points});
  }
  return seeds;
}

// ------------------------------------------------------------------ PLY

inline std::vector<uint8_t> Text(std::string_view aText) { return {aText.begin(), aText.end()}; }

inline std::vector<TSeed> PlySeeds() {
  // The second vertex has a NaN coordinate, which is why three vertices are declared but two are
  // expected.
  const std::string ascii = "ply\nformat ascii 1.0\ncomment made for fuzzing\nelement vertex 3\n"
                            "property float x\nproperty float y\nproperty float z\n"
                            "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n"
                            "1 2 3 255 0 0\nnan 0 0 1 2 3\n-4.5 6e2 0.125 0 128 255\n";

  // A face element before the vertices, whose list has to be skipped.
  TBytes little;
  little.Text("ply\nformat binary_little_endian 1.0\nelement face 1\nproperty list uchar int vertex_indices\n"
              "element vertex 2\nproperty float x\nproperty float y\nproperty float z\nproperty float intensity\n"
              "property ushort red\nproperty ushort green\nproperty ushort blue\nend_header\n");
  // One face: a count byte of 3 and three int32 indices, 13 bytes in all. The vertices start right
  // after it, so skipping the wrong number of bytes shifts every coordinate.
  little.Put<uint8_t>(3).Put<int32_t>(0).Put<int32_t>(1).Put<int32_t>(1);
  little.Put(1.5f).Put(2.5f).Put(-3.5f).Put(40.0f).Put<uint16_t>(65535).Put<uint16_t>(0).Put<uint16_t>(300);
  little.Put(7.0f).Put(8.0f).Put(9.0f).Put(0.0f).Put<uint16_t>(1).Put<uint16_t>(2).Put<uint16_t>(3);

  // A list inside the vertex element: records of varying size.
  TBytes big;
  big.Text("ply\nformat binary_big_endian 1.0\nelement vertex 2\nproperty double x\nproperty double y\n"
           "property double z\nproperty list uchar float extra\nproperty float r\nproperty float g\n"
           "property float b\nelement edge 1\nproperty int vertex1\nproperty int vertex2\nend_header\n");
  // The first vertex has two list entries and takes 24 + 1 + 8 + 12 = 45 bytes; the second has an
  // empty list and takes 37. Multi-byte values need the flag on every call; the count byte has no
  // order to swap.
  big.Put(1.0, true).Put(2.0, true).Put(3.0, true).Put<uint8_t>(2).Put(0.5f, true).Put(0.25f, true);
  big.Put(1.0f, true).Put(0.5f, true).Put(0.0f, true);
  big.Put(-1.0, true).Put(1e6, true).Put(0.0, true).Put<uint8_t>(0).Put(0.0f, true).Put(0.1f, true).Put(0.9f, true);
  // The edge element follows the vertices, so the file does not end with the last point.
  big.Put<int32_t>(0, true).Put<int32_t>(1, true);

  return {
      {"ascii-rgb8-nan.ply", Text(ascii), 2},
      {"binary-le-face-first.ply", little.Data, 2},
      {"binary-be-vertex-list.ply", big.Data, 2},
  };
}

// ------------------------------------------------------------------ PCD

inline std::string PcdHeader(std::string_view aFields, std::string_view aSizes, std::string_view aTypes,
                             std::string_view aCounts, uint64_t aWidth, uint64_t aHeight, bool aWithPoints,
                             std::string_view aData) {
  // The four lists are parallel and must have one entry per field. A COUNT above 1 widens that
  // field: "normal" with size 4 and count 3 takes 12 bytes of each record.
  std::string header = "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\n";
  header += "FIELDS " + std::string(aFields) + "\nSIZE " + std::string(aSizes) + "\nTYPE " + std::string(aTypes) +
            "\nCOUNT " + std::string(aCounts) + "\nWIDTH " + std::to_string(aWidth) + "\nHEIGHT " +
            std::to_string(aHeight) + "\nVIEWPOINT 0 0 0 1 0 0 0\n";
  // Without this line a reader has to take the number of points from WIDTH times HEIGHT.
  if (aWithPoints)
    header += "POINTS " + std::to_string(aWidth * aHeight) + "\n";
  return header + "DATA " + std::string(aData) + "\n";
}

inline std::vector<uint8_t> Compressed(const std::vector<uint8_t> &aRaw) {
  // The 64 spare bytes leave room for input that grows when packed; lzf_compress returns 0 when
  // its result does not fit.
  std::vector<uint8_t> packed(aRaw.size() + 64);
  const unsigned size = lzf_compress(aRaw.data(), static_cast<unsigned>(aRaw.size()), packed.data(),
                                     static_cast<unsigned>(packed.size()));
  packed.resize(size); // 0 would leave an empty block, which the seed test reports
  return packed;
}

inline std::vector<TSeed> PcdSeeds() {
  // The unsigned rgb field packs one byte per channel: 16711680 is 0xFF0000 (red), 65280 is
  // 0x00FF00 (green) and 255 is blue.
  const std::string ascii = PcdHeader("x y z rgb", "4 4 4 4", "F F F U", "1 1 1 1", 3, 1, true, "ascii") +
                            "1 2 3 16711680\n0.5 -0.5 1e3 65280\n-7 8 9 255\n";

  // Organised 2 x 2 with a NaN point and a field of three values; no POINTS line.
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  TBytes binary;
  binary.Text(PcdHeader("x y z intensity normal", "4 4 4 4 4", "F F F F F", "1 1 1 1 3", 2, 2, false, "binary"));
  // Each row follows the header's field order: x, y, z, intensity and three normal values, 7
  // floats or 28 bytes. The NaN row keeps its place in the 2 x 2 grid, so 4 records yield 3
  // points.
  const float organised[4][7] = {
      {1, 2, 3, 10, 0, 0, 1}, {kNaN, kNaN, kNaN, 0, 0, 0, 0}, {4, 5, 6, 20, 0, 1, 0}, {7, 8, 9, 30, 1, 0, 0}};
  for (const auto &point : organised)
    for (float value : point)
      binary.Put(value);

  // binary_compressed stores each field for all points, one field after the other.
  TBytes fields;
  // The loops below run over the axis first, giving 1 2 3 4, then 1 2 3 5, then 1 2 3 6, instead
  // of one point after another.
  const float xyz[4][3] = {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 5, 6}};
  for (int axis = 0; axis < 3; ++axis)
    for (const auto &point : xyz)
      fields.Put(point[axis]);
  // The header declares rgb as a float here, so the packed colour must keep its bits. A numeric
  // conversion would store a different pattern.
  for (uint32_t rgb : {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0x00808080u})
    fields.Put(std::bit_cast<float>(rgb));
  const std::vector<uint8_t> packed = Compressed(fields.Data);
  TBytes compressed;
  compressed.Text(PcdHeader("x y z rgb", "4 4 4 4", "F F F F", "1 1 1 1", 4, 1, true, "binary_compressed"));
  // The format wants the packed size first, then the unpacked one, then the block. The unpacked
  // size is 4 points * 16 bytes = 64.
  compressed.Put(static_cast<uint32_t>(packed.size())).Put(static_cast<uint32_t>(fields.Data.size())).Append(packed);

  return {
      {"ascii-rgb.pcd", Text(ascii), 3},
      {"binary-organised-nan.pcd", binary.Data, 3},
      {"binary-compressed-rgb.pcd", compressed.Data, 4},
  };
}

// ------------------------------------------------------------------ text

// The first byte picks the extension, as FuzzText reads it.
inline std::vector<uint8_t> TextInput(std::size_t aExtension, std::string_view aText) {
  // The index goes in as a raw byte, not as a digit, and is not part of the text that follows.
  std::vector<uint8_t> bytes{static_cast<uint8_t>(aExtension)};
  bytes.insert(bytes.end(), aText.begin(), aText.end());
  return bytes;
}

inline std::vector<TSeed> TextSeeds() {
  // TextInput is given bare indices below. Reordering kTextExtensions would silently pair these
  // texts with the wrong extension, so it stops the build here.
  static_assert(std::string_view(kTextExtensions[0]) == ".xyz" && std::string_view(kTextExtensions[1]) == ".pts" &&
                std::string_view(kTextExtensions[2]) == ".csv");
  return {
      {"blank-separated.xyz.in", TextInput(0, "# scan 1\n1 2 3\n4.5 5 6\n-1e3\t2 3.25\n"), 3},
      {"two-scans.pts.in",
       TextInput(1, "2\n1 2 3 100 255 0 0\n4 5 6 -200 0 255 0\n1\n7 8 9 300 0 0 255\n"), 3},
      {"named-columns.csv.in", TextInput(2, "x,y,z,intensity,r,g,b\n1,2,3,0.5,0.1,0.2,0.3\n4,5,6,1,1,0,0.5\n"), 2},
      {"decimal-comma.xyz.in", TextInput(0, "X;Y;Z;R;G;B\n1,5;2,5;3,5;1000;2000;65535\n-0,25;0;1;0;0;0\n"), 2},
  };
}

// ------------------------------------------------------------------ E57

// Small scans of the tests' writer: scaled integers with invalid states and
// colour limits over several out-of-step packets, and spherical floats with a
// pose, intensity and an empty and an index packet.
inline std::vector<TSeed> E57Seeds() {
  e57test::TScan scaled;
  scaled.Name = "scaled";
  // The order of the fields is the order in which Record must fill aValues, so the two lists have
  // to change together.
  scaled.Fields = {e57test::ScaledField("cartesianX", -4096, 4095, 0.01, 100),
                   e57test::ScaledField("cartesianY", -4096, 4095, 0.01, 0),
                   e57test::ScaledField("cartesianZ", -100, 27, 0.1, 0),
                   e57test::IntegerField("cartesianInvalidState", 0, 2),
                   e57test::IntegerField("colorRed", 0, 1023),
                   e57test::IntegerField("colorGreen", 0, 1023),
                   e57test::IntegerField("colorBlue", 0, 1023)};
  scaled.RecordCount = 12;
  scaled.Record = [](uint64_t aIndex, double *aValues) {
    const double index = static_cast<double>(aIndex);
    // The values stay inside the bounds given to the fields above: Z ends at 11 * 10 - 100 = 10,
    // below its limit of 27. A 14th record would reach 30 and leave the range. Record 3 alone has
    // a non-zero invalid state, so 12 records give 11 points.
    const double values[] = {index * 300 - 4000, 2000 - index * 100, index * 10 - 100, aIndex == 3 ? 2.0 : 0.0,
                             index * 80, 1000 - index * 50, 7};
    std::copy(std::begin(values), std::end(values), aValues);
  };
  scaled.ColorLimits = std::array{e57test::TLimits{0, 1023}, e57test::TLimits{0, 1023}, e57test::TLimits{0, 1023}};
  scaled.RecordsPerPacket = 5;
  scaled.Staggered = true;

  e57test::TScan spherical;
  spherical.Name = "spherical";
  spherical.Fields = {e57test::Float64Field("sphericalRange"), e57test::Float32Field("sphericalAzimuth"),
                      e57test::Float32Field("sphericalElevation"), e57test::IntegerField("intensity", 0, 255)};
  spherical.RecordCount = 5;
  spherical.Record = [](uint64_t aIndex, double *aValues) {
    const double index = static_cast<double>(aIndex);
    // Intensity ends at 4 * 50 = 200, within the 0 to 255 declared for the field and its limits.
    const double values[] = {10 + index, index * 0.5, index * 0.1 - 0.2, index * 50};
    std::copy(std::begin(values), std::end(values), aValues);
  };
  // The four rotation numbers have squares that add up to 1 (0.64 + 0.36), as a unit quaternion
  // requires. Other values would scale the points as well as turn them.
  spherical.Pose = e57test::TPose{0.8, 0, 0, 0.6, {1000, 2000, 30}};
  spherical.IntensityLimits = e57test::TLimits{0, 255};
  spherical.RecordsPerPacket = 2;
  spherical.ExtraPackets = true;

  return {
      {"scaled-integers-colour.e57", e57test::E57Bytes({scaled}), 11},
      {"spherical-pose-intensity.e57", e57test::E57Bytes({spherical}), 5},
      {"two-scans.e57", e57test::E57Bytes({spherical, scaled}), 16},
  };
}

// ------------------------------------------------------------------ Tlx

// A finished Tlx file: file start, gap, the blocks back to back, gap, TOC.
inline std::vector<uint8_t> TlxFile(uint8_t aCloudType, const std::vector<uint32_t> &aBlockCounts) {
  // Blocks hold nothing but floats, colour included, so the record size divided by 4 gives the
  // number of fields to write for each point.
  const uint32_t recordSize = tlx::PointRecordSize(aCloudType);
  const std::size_t floats = recordSize / sizeof(float);
  TBytes body;
  std::vector<TTlxTocEntry> toc;
  // Tracks where each block will lie in the finished file while body is still built separately. It
  // is right only if BuildFileStart's bytes plus the first gap end exactly at kFirstDataSeekPos.
  uint64_t seekPos = tlx::kFirstDataSeekPos;
  uint64_t total = 0;
  for (std::size_t block = 0; block < aBlockCounts.size(); ++block) {
    TTlxTocEntry entry{};
    entry.SeekPos = seekPos;
    entry.PointCount = aBlockCounts[block];
    entry.StartPos = {static_cast<double>(block) * 10.0, 0.0, 0.0};
    entry.DimX = entry.DimY = entry.DimZ = 10.0f;
    toc.push_back(entry);
    // Each field is 0.25 above the one before it, so no two fields of a record are equal: point 0
    // of block 1 starts with 10, 10.25, 10.5.
    for (uint32_t point = 0; point < aBlockCounts[block]; ++point)
      for (std::size_t field = 0; field < floats; ++field)
        body.Put(static_cast<float>(block * 10 + point) + 0.25f * static_cast<float>(field));
    seekPos += uint64_t{aBlockCounts[block]} * recordSize;
    total += aBlockCounts[block];
  }
  TTlxHeader header{};
  header.TotalPointsCount = total;
  header.CloudType = aCloudType;
  header.MaxPointVaro = {10.0 * static_cast<double>(aBlockCounts.size()), 10.0, 10.0};
  header.TranslateOrgVec3 = {-1000.5, 250.25, -3.0};
  // A constant identifier keeps a seed's bytes the same on every run; all Tlx seeds share it.
  const tlx::TFileGuid guid = {0x5E, 0xED, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  // By now seekPos is the end of the last block, and the table follows the second gap. With no
  // blocks it is still kFirstDataSeekPos, and the file ends where the empty table would begin.
  const auto tocInfo = TTlxTocInfo::Create(seekPos + tlx::kReservedGapSize, static_cast<uint32_t>(toc.size()));
  TBytes file;
  file.Append(tlx::BuildFileStart(tlx::kTlxFileVersion, guid, header, tocInfo));
  file.Fill(tlx::kReservedGapSize).Append(body.Data).Fill(tlx::kReservedGapSize);
  // Entries are copied exactly as the struct lies in memory, so a change to the layout of
  // TTlxTocEntry changes the file.
  for (const TTlxTocEntry &entry : toc) {
    file.Fill(sizeof(entry));
    std::memcpy(file.Data.data() + file.Data.size() - sizeof(entry), &entry, sizeof(entry));
  }
  return file.Data;
}

inline std::vector<TSeed> TlxSeeds() {
  return {
      {"xyz-one-block.tlx", TlxFile(0, {3}), 3},
      {"xyzi-two-blocks.tlx", TlxFile(1, {2, 1}), 3},
      {"xyzrgb-one-point.tlx", TlxFile(2, {1}), 1},
      {"xyzirgb-three-blocks.tlx", TlxFile(3, {2, 3, 1}), 6},
      {"empty.tlx", TlxFile(3, {}), 0},
  };
}

// Catalogs as convert_tiles writes them (one entry per line), and by other
// hands: escapes, numbers in every form JSON has, fields in another order.
inline std::vector<TSeed> CatalogSeeds() {
  // Opens the object and the "files" list without closing either; every seed has to append its
  // entries and then the closing brackets.
  const std::string head = "{\n \"format\": \"varo-tlx-catalog\",\n \"version\": 1,\n \"files\": [\n  ";
  const std::string tile =
      "{\"name\": \"tile_636_848\", \"file\": \"tile_636_848.tlx\", \"points\": 110000, \"blocks\": 8, "
      "\"bytes\": 3084931, \"box\": {\"min\": [636001.76, 848935.2, 406.26], \"max\": [637179.22, 849497.9, 520.51]}, "
      "\"cloud_type\": 3, \"identifier\": \"cb09e944-bd18-4925-b9af-1769c082170a\", \"inputs\": [\"/data/a.las\"]}";
  const std::string other =
      "{\"inputs\": [], \"identifier\": \"00000000-0000-4000-8000-000000000001\", \"cloud_type\": 0, "
      "\"box\": {\"max\": [1E3, 2.5e+2, -0.0], \"min\": [-1e-3, 0, -12]}, \"bytes\": 4595, \"blocks\": 0, "
      "\"points\": 0, \"file\": \"caf\u00e9 \\ud83d\\ude00.tlx\", \"name\": \"caf\u00e9 \\\"one\\\"\"}";
  // Starts by closing the "files" list, so it must come after the last tile. Its own entry is not
  // among the files, hence 2 expected and not 3.
  const std::string failed = "\n ],\n \"failed\": [\n  {\"name\": \"bad\", \"inputs\": [\"/data/bad.e57\"], "
                             "\"error\": \"checksum mismatch\\n\"}\n ]\n}\n";
  return {
      {"one-tile.json", Text(head + tile + "\n ],\n \"failed\": []\n}\n"), 1},
      {"two-tiles-and-a-failure.json", Text(head + tile + ",\n  " + other + failed), 2},
  };
}

} // namespace seeds

// The seeds of a target, by its name (kFuzzTargets).
inline std::vector<TSeed> SeedsOf(std::string_view aTarget) {
  // Names are compared literally and must match the target table. A new target needs its own
  // branch here.
  if (aTarget == "fuzz_tlx_reader")
    return seeds::TlxSeeds();
  if (aTarget == "fuzz_las")
    return seeds::LasSeeds();
  if (aTarget == "fuzz_laz")
    return seeds::LazSeeds();
  if (aTarget == "fuzz_ply")
    return seeds::PlySeeds();
  if (aTarget == "fuzz_pcd")
    return seeds::PcdSeeds();
  if (aTarget == "fuzz_text")
    return seeds::TextSeeds();
  if (aTarget == "fuzz_e57")
    return seeds::E57Seeds();
  if (aTarget == "fuzz_catalog")
    return seeds::CatalogSeeds();
  // An unknown name is not reported: the caller simply gets an empty corpus.
  return {};
}

} // namespace tlxfuzz
