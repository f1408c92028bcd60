// E57: the real samples, files of the tests' own writer (poses, spherical
// coordinates, scaled integers of every width, several scans, packets cut at
// different places for each field, invalid points, limits), and damaged files.
#include "E57TestWriter.h"
#include "test_readers_support.h"

#include "../../fuzz/FuzzTargets.h"

#include <cmath>
#include <limits>
#include <numbers>

namespace readertest {
namespace {

using e57test::TField;
using e57test::TScan;
using tlxtest::TTempDir;
using tlxtool::OpenPointReader;

// ------------------------------------------------------------------ expectations

struct TVector {
  double X, Y, Z;
};

// The order of the arguments sets the sign: x cross y gives +z, and swapping them would turn
// Rotated the other way.
TVector Cross(const TVector &a, const TVector &b) { return {a.Y * b.Z - a.Z * b.Y, a.Z * b.X - a.X * b.Z, a.X * b.Y - a.Y * b.X}; }

// v' = v + 2w (q x v) + 2 q x (q x v): the quaternion rotation without a matrix.
TVector Rotated(const e57test::TPose &aPose, const TVector &aPoint) {
  // The quaternion may come in with any length but zero. FloatScan's has a squared length of 0.95,
  // so without this division the rotation would no longer keep distances.
  const double norm = std::sqrt(aPose.W * aPose.W + aPose.X * aPose.X + aPose.Y * aPose.Y + aPose.Z * aPose.Z);
  const TVector q{aPose.X / norm, aPose.Y / norm, aPose.Z / norm};
  const double w = aPose.W / norm;
  // Doubling this product once serves both terms of the formula. For 90 degrees about z and the
  // point (1, 0, 0), w and q.Z are both 0.7071: t2 is (0, 1.4142, 0), w * t2 gives (0, 1, 0) and q
  // x t2 gives (-1, 0, 0), which add up to (0, 1, 0).
  const TVector t = Cross(q, aPoint);
  const TVector t2{2 * t.X, 2 * t.Y, 2 * t.Z};
  const TVector c = Cross(q, t2);
  // The translation is added to the rotated point, so it is not itself rotated.
  return {aPoint.X + w * t2.X + c.X + aPose.Translation[0], aPoint.Y + w * t2.Y + c.Y + aPose.Translation[1],
          aPoint.Z + w * t2.Z + c.Z + aPose.Translation[2]};
}

// Gives the index of the first field with this name, or -1 when the scan has none. The same index
// addresses the field's slot in the array that TScan::Record fills, because both follow the order
// of Fields.
int IndexOf(const TScan &aScan, const std::string &aName) {
  for (std::size_t k = 0; k < aScan.Fields.size(); ++k)
    if (aScan.Fields[k].Name == aName)
      return static_cast<int>(k);
  return -1;
}

// The value a field's stored number stands for.
double ValueOf(const TField &aField, double aStored) {
  // Going through float puts the rounding of a single-precision field into the expectation;
  // without it a value such as 0.1 would be expected more precisely than the field can hold.
  if (aField.Kind == e57test::TKind::Float32)
    return static_cast<float>(aStored);
  // For example, the lowest raw value of ScannerScan's cartesianX is -524288, which stands for
  // -524288 * 0.0005 + 1000 = 737.856.
  if (aField.Kind == e57test::TKind::ScaledInteger)
    return aStored * aField.Scale + aField.Offset;
  return aStored;
}

// Maps the range between the limits linearly onto 0..aTop and clamps what lies outside. Without
// limits the value passes through unscaled. With limits 0..4095 and a top of 65535, 2048 becomes
// about 32775.5. High must differ from Low, since their difference is the divisor.
float OnScale(double aValue, const std::optional<e57test::TLimits> &aLimits, double aTop) {
  if (!aLimits)
    return static_cast<float>(aValue);
  return static_cast<float>(std::clamp((aValue - aLimits->Low) / (aLimits->High - aLimits->Low) * aTop, 0.0, aTop));
}

// Points keeps the order of the records and leaves out the invalid ones, which Invalid counts, so
// the two together add up to the scan's RecordCount.
struct TExpectedScan {
  std::vector<TInputPoint> Points;
  uint64_t Invalid = 0;
};

// The points a scan stands for, worked out from its definition.
TExpectedScan Expected(const TScan &aScan) {
  // One slot per field, overwritten for each record. The lambda below captures the vector by
  // reference and so reads whichever record was filled in last.
  TExpectedScan expected;
  std::vector<double> values(aScan.Fields.size());
  // Looks a field up by name and turns its stored number into its value. A field the scan lacks
  // reads as 0, which is why a scan without invalid flags counts as valid throughout and one
  // without colour gets black.
  const auto value = [&](const char *aName, double aAbsent = 0) {
    const int index = IndexOf(aScan, aName);
    return index < 0 ? aAbsent : ValueOf(aScan.Fields[static_cast<std::size_t>(index)], values[static_cast<std::size_t>(index)]);
  };
  // The absence of cartesianX alone makes a scan spherical here. The choice also decides which
  // invalid-state field is consulted.
  const bool spherical = IndexOf(aScan, "cartesianX") < 0;
  for (uint64_t record = 0; record < aScan.RecordCount; ++record) {
    aScan.Record(record, values.data());
    // Any state other than 0 drops the record, so 1 and 2 are treated alike. The test comes before
    // the coordinates are used, because an invalid record may hold numbers that make no position.
    if (value(spherical ? "sphericalInvalidState" : "cartesianInvalidState") != 0) {
      ++expected.Invalid;
      continue;
    }
    // For a spherical scan these lookups yield zeros, which the next block replaces.
    TVector p{value("cartesianX"), value("cartesianY"), value("cartesianZ")};
    if (spherical) {
      // Azimuth turns from x towards y, and elevation rises from the xy plane instead of falling
      // from the z axis. Range 3 with both angles at pi/4 gives x = y = 3 * 0.5 = 1.5 and z = 3 *
      // 0.7071 = 2.1213.
      const double r = value("sphericalRange"), a = value("sphericalAzimuth"), e = value("sphericalElevation");
      p = {r * std::cos(e) * std::cos(a), r * std::cos(e) * std::sin(a), r * std::sin(e)};
    }
    // The pose acts on cartesian positions, so it has to follow the spherical conversion.
    if (aScan.Pose)
      p = Rotated(*aScan.Pose, p);
    // Intensity and colour start at 0 and stay there when their flag marks them invalid. Such a
    // point is still delivered, unlike one with an invalid position.
    TInputPoint point{p.X, p.Y, p.Z, 0, 0, 0, 0};
    if (value("isIntensityInvalid") == 0)
      point.I = OnScale(value("intensity"), aScan.IntensityLimits, 65535);
    static const char *const kChannels[] = {"colorRed", "colorGreen", "colorBlue"};
    float *channels[] = {&point.R, &point.G, &point.B};
    // The flag is part of the loop condition, so a record with invalid colour never enters the
    // loop and keeps all three channels at 0. Each channel is scaled by its own limits.
    for (std::size_t c = 0; c < 3 && value("isColorInvalid") == 0; ++c)
      *channels[c] = OnScale(value(kChannels[c]),
                             aScan.ColorLimits ? std::optional((*aScan.ColorLimits)[c]) : std::nullopt, 255);
    expected.Points.push_back(point);
  }
  return expected;
}

// Compares positions within aTolerance, where 0 demands equal doubles, and intensity and colour
// within the few units in the last place that EXPECT_FLOAT_EQ allows. A differing count ends this
// helper but not the calling test.
void ExpectNearPoints(const std::vector<TInputPoint> &aActual, const std::vector<TInputPoint> &aExpected,
                      double aTolerance) {
  ASSERT_EQ(aActual.size(), aExpected.size());
  for (std::size_t k = 0; k < aActual.size(); ++k) {
    SCOPED_TRACE("point " + std::to_string(k));
    EXPECT_NEAR(aActual[k].X, aExpected[k].X, aTolerance);
    EXPECT_NEAR(aActual[k].Y, aExpected[k].Y, aTolerance);
    EXPECT_NEAR(aActual[k].Z, aExpected[k].Z, aTolerance);
    EXPECT_FLOAT_EQ(aActual[k].I, aExpected[k].I);
    EXPECT_FLOAT_EQ(aActual[k].R, aExpected[k].R);
    EXPECT_FLOAT_EQ(aActual[k].G, aExpected[k].G);
    EXPECT_FLOAT_EQ(aActual[k].B, aExpected[k].B);
    // Stops after the first point that differs, so that a shifted stream does not report thousands
    // of failures. HasFailure covers the whole test, so after an earlier failure the comparison
    // ends at the first point too.
    if (::testing::Test::HasFailure())
      return;
  }
}

// Calls that keep the default name share one path within a directory, so a test writing several
// files in turn reuses it and has to read each one before writing the next.
std::string WriteE57(const TTempDir &aDir, const std::vector<uint8_t> &aBytes, const std::string &aName = "cloud.e57") {
  const std::string path = aDir.File(aName);
  WriteFile(path, aBytes);
  return path;
}

// ------------------------------------------------------------------ scans

TScan Cartesian64(std::vector<TVector> aPoints) {
  // Builds a scan of three double fields, with neither attributes, limits nor pose; tests add what
  // they need to the result.
  TScan scan;
  scan.Name = "doubles";
  scan.Fields = {e57test::Float64Field("cartesianX"), e57test::Float64Field("cartesianY"),
                 e57test::Float64Field("cartesianZ")};
  scan.RecordCount = aPoints.size();
  // The points are captured by copy because the scan, and this function with it, outlives the
  // parameter. Indices must stay below RecordCount, which is the number of points captured.
  scan.Record = [aPoints](uint64_t aIndex, double *aValues) {
    aValues[0] = aPoints[aIndex].X, aValues[1] = aPoints[aIndex].Y, aValues[2] = aPoints[aIndex].Z;
  };
  return scan;
}

// A scrambled but repeatable number for an index and a salt. It keeps no state, so the writer and
// Expected, which each call Record for themselves, see identical values in whatever order they
// ask. Different salts give the fields of one record different sequences, and the multiplication
// is meant to wrap around in 64 bits.
uint64_t Mixed(uint64_t aIndex, uint64_t aSalt) {
  uint64_t x = (aIndex + 1) * 0x9E3779B97F4A7C15ull ^ aSalt;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  return x ^ (x >> 32);
}

// Scaled-integer positions of 20 bits, invalid states, integer intensity and
// colour with their limits: the layout of a terrestrial scanner.
TScan ScannerScan(uint64_t aCount) {
  TScan scan;
  scan.Name = "scanner";
  // The raw range of 2^20 values takes 20 bits and reaches about 262 to either side of the offset
  // in steps of 0.0005. The offsets differ per axis, so mixing up two axes shows at once.
  scan.Fields = {e57test::ScaledField("cartesianX", -524288, 524287, 0.0005, 1000),
                 e57test::ScaledField("cartesianY", -524288, 524287, 0.0005, -2000),
                 e57test::ScaledField("cartesianZ", -524288, 524287, 0.0005, 50),
                 e57test::IntegerField("cartesianInvalidState", 0, 2),
                 e57test::IntegerField("intensity", 0, 4095),
                 e57test::IntegerField("colorRed", 0, 65535),
                 e57test::IntegerField("colorGreen", 0, 65535),
                 e57test::IntegerField("colorBlue", 0, 65535),
                 e57test::IntegerField("rowIndex", 0, 100000)};
  scan.RecordCount = aCount;
  // Fills in raw stored numbers, before scale and offset, in the order of Fields above. A change
  // to one list needs the same change to the other.
  scan.Record = [](uint64_t aIndex, double *aValues) {
    // The remainder runs from 0 to 1048575 and, less 524288, covers the field's range exactly. The
    // cast to a signed type comes before the subtraction, which would otherwise wrap around for
    // the lower half.
    for (int axis = 0; axis < 3; ++axis)
      aValues[axis] = static_cast<double>(static_cast<int64_t>(Mixed(aIndex, axis) % 1048576) - 524288);
    // Records 5, 22, 39 and so on get state 2, and records 1, 24, 47 and so on get state 1. Where
    // both rules match, first at record 277, state 2 wins.
    aValues[3] = aIndex % 17 == 5 ? 2 : (aIndex % 23 == 1 ? 1 : 0);
    aValues[4] = static_cast<double>(Mixed(aIndex, 7) % 4096);
    for (int channel = 0; channel < 3; ++channel)
      aValues[5 + channel] = static_cast<double>(Mixed(aIndex, 11 + channel) % 65536);
    // The remainder keeps the value within the field's declared maximum of 100000. Expected never
    // looks at rowIndex: the reader has to step over a field it does not deliver without losing
    // its place in the others.
    aValues[8] = static_cast<double>(aIndex % 100001);
  };
  scan.IntensityLimits = e57test::TLimits{0, 4095};
  scan.ColorLimits = std::array{e57test::TLimits{0, 65535}, e57test::TLimits{0, 65535}, e57test::TLimits{0, 65535}};
  // 333 records of 20 bits make 832.5 bytes, so a packet's worth of positions does not end on a
  // whole byte.
  scan.RecordsPerPacket = 333;
  return scan;
}

// Single-precision positions, float intensity and colour 0..1 with their
// invalid flags, a pose.
TScan FloatScan(uint64_t aCount) {
  TScan scan;
  scan.Name = "floats";
  scan.Fields = {e57test::Float32Field("cartesianX"), e57test::Float32Field("cartesianY"),
                 e57test::Float32Field("cartesianZ"), e57test::Float32Field("intensity"),
                 e57test::Float32Field("colorRed"), e57test::Float32Field("colorGreen"),
                 e57test::Float32Field("colorBlue"), e57test::IntegerField("isIntensityInvalid", 0, 1),
                 e57test::IntegerField("isColorInvalid", 0, 1)};
  scan.RecordCount = aCount;
  scan.Record = [](uint64_t aIndex, double *aValues) {
    // Positions run from 0 to 99.9 in tenths, intensity and colour from 0 to 0.999 in thousandths.
    // The latter stay inside the limits of 0..1 set below, so clamping never changes them.
    for (int k = 0; k < 7; ++k)
      aValues[k] = static_cast<double>(Mixed(aIndex, 100 + k) % 1000) / (k < 3 ? 10.0 : 1000.0);
    // Records 3, 14, 25 and so on lose their intensity, records 4, 17, 30 and so on their colour.
    // The points themselves remain, which leaves this scan's count of invalid points at 0.
    aValues[7] = aIndex % 11 == 3 ? 1 : 0;
    aValues[8] = aIndex % 13 == 4 ? 1 : 0;
  };
  // The rotation is left unnormalised on purpose of the data: its squared length is 0.95, so
  // reader and expectation agree only if both divide by the length.
  scan.Pose = e57test::TPose{0.9, 0.1, -0.3, 0.2, {500, -20, 3}};
  scan.IntensityLimits = e57test::TLimits{0, 1};
  scan.ColorLimits = std::array{e57test::TLimits{0, 1}, e57test::TLimits{0, 1}, e57test::TLimits{0, 1}};
  scan.RecordsPerPacket = 700;
  return scan;
}

// Opens a file and reads it to the end in batches of aBatch. The info is taken before the first
// read, and the skipped count after the last, when every record has been passed. Either pointer
// may be null.
std::vector<TInputPoint> ReadE57(const std::string &aPath, tlxtool::TInputInfo *aInfo = nullptr,
                                 uint64_t *aSkipped = nullptr, std::size_t aBatch = 1000) {
  auto reader = OpenPointReader(aPath);
  if (aInfo != nullptr)
    *aInfo = reader->Info();
  std::vector<TInputPoint> points = ReadAll(*reader, aBatch);
  if (aSkipped != nullptr)
    *aSkipped = reader->SkippedCount();
  return points;
}

// ------------------------------------------------------------------ checksum

// The published check value, and every length and alignment against the
// definition computed bit by bit.
TEST(E57Crc32c, MatchesTheCheckValueAndTheBitwiseDefinition) {
  const std::string check = "123456789";
  EXPECT_EQ(tlxtool::Crc32c(reinterpret_cast<const uint8_t *>(check.data()), check.size()), 0xE3069283u);
  EXPECT_EQ(tlxtool::Crc32cByTables(reinterpret_cast<const uint8_t *>(check.data()), check.size()), 0xE3069283u);
  std::vector<uint8_t> bytes(300);
  for (std::size_t k = 0; k < bytes.size(); ++k)
    bytes[k] = static_cast<uint8_t>(Mixed(k, 5));
  // Starts 0 to 7 cover each position relative to an eight-byte word. Lengths grow in steps of 13
  // from 0, so they leave varying remainders for code that works in words.
  for (std::size_t start = 0; start < 8; ++start)
    for (std::size_t length = 0; start + length <= bytes.size(); length += 13) {
      // The register starts with all bits set and is inverted at the end. For a length of 0 the
      // inner loop does not run and the expected checksum is 0.
      uint32_t crc = 0xFFFFFFFFu;
      for (std::size_t k = start; k < start + length; ++k) {
        // This is the reflected form: bits leave at the low end, and 0x82F63B78 is the Castagnoli
        // polynomial 0x1EDC6F41 with its bits reversed.
        crc ^= bytes[k];
        for (int bit = 0; bit < 8; ++bit)
          crc = (crc >> 1) ^ ((crc & 1u) != 0 ? 0x82F63B78u : 0u);
      }
      ASSERT_EQ(tlxtool::Crc32c(bytes.data() + start, length), ~crc) << start << " + " << length;
      // Both entry points are held against the same definition, so whichever way Crc32c computes
      // its result, the table version is checked as well.
      ASSERT_EQ(tlxtool::Crc32cByTables(bytes.data() + start, length), ~crc) << start << " + " << length;
    }
}

// ------------------------------------------------------------------ geometry

TEST(E57Reader, PoseRotatesThenTranslatesEveryPoint) {
  TTempDir dir;
  TScan scan = Cartesian64({{1, 0, 0}, {0, 2, 0}, {0, 0, 3}});
  // A quaternion holds the cosine and sine of half the angle; for 90 degrees both are those of 45
  // degrees, 0.7071.
  const double half = std::numbers::sqrt2 / 2; // 90 degrees about z
  scan.Pose = e57test::TPose{half, 0, 0, half, {10, 20, 30}};
  const auto points = ReadE57(WriteE57(dir, e57test::E57Bytes({scan})));
  // The first point (1, 0, 0) turns into (0, 1, 0) and moves to (10, 21, 30). Translating first
  // would give (11, 20, 30) and then (-20, 11, 30), so the expected values tell the two orders
  // apart.
  const std::vector<TVector> expected = {{10, 21, 30}, {8, 20, 30}, {10, 20, 33}};
  ASSERT_EQ(points.size(), expected.size());
  for (std::size_t k = 0; k < points.size(); ++k) {
    EXPECT_NEAR(points[k].X, expected[k].X, 1e-12) << k;
    EXPECT_NEAR(points[k].Y, expected[k].Y, 1e-12) << k;
    EXPECT_NEAR(points[k].Z, expected[k].Z, 1e-12) << k;
  }
}

TEST(E57Reader, SphericalCoordinatesBecomeCartesian) {
  TTempDir dir;
  TScan scan;
  scan.Fields = {e57test::Float64Field("sphericalRange"), e57test::Float64Field("sphericalAzimuth"),
                 e57test::Float64Field("sphericalElevation"), e57test::IntegerField("sphericalInvalidState", 0, 2)};
  const double pi = std::numbers::pi;
  // Each row is range, azimuth, elevation and invalid state, in the order of Fields. The fifth row
  // has state 1 and is missing from the expected points below, which therefore number five for six
  // records.
  const std::vector<std::array<double, 4>> records = {
      {2, 0, 0, 0}, {2, pi / 2, 0, 0}, {2, 0, pi / 2, 0}, {1, pi, 0, 0}, {5, 1, 1, 1}, {3, pi / 4, pi / 4, 0}};
  scan.RecordCount = records.size();
  scan.Record = [records](uint64_t aIndex, double *aValues) { std::copy_n(records[aIndex].begin(), 4, aValues); };
  tlxtool::TInputInfo info;
  uint64_t skipped = 0;
  const auto points = ReadE57(WriteE57(dir, e57test::E57Bytes({scan})), &info, &skipped);
  EXPECT_EQ(info.Format, "E57 1.0, 1 scan, spherical");
  const std::vector<TVector> expected = {{2, 0, 0}, {0, 2, 0}, {0, 0, 2}, {-1, 0, 0}, {1.5, 1.5, 3 * std::numbers::sqrt2 / 2}};
  ASSERT_EQ(points.size(), expected.size());
  EXPECT_EQ(skipped, 1u) << "the point with sphericalInvalidState 1";
  for (std::size_t k = 0; k < points.size(); ++k) {
    // A tolerance is needed because the sine and cosine of rounded multiples of pi are not exact:
    // sin(pi) comes out near 1e-16 instead of 0.
    EXPECT_NEAR(points[k].X, expected[k].X, 1e-12) << k;
    EXPECT_NEAR(points[k].Y, expected[k].Y, 1e-12) << k;
    EXPECT_NEAR(points[k].Z, expected[k].Z, 1e-12) << k;
  }
}

// Every width from 1 to 64 bits, the values straddling bytes, words and packets.
TEST(E57Reader, ScaledIntegersOfEveryWidthDecodeExactly) {
  for (unsigned bits = 1; bits <= 64; ++bits) {
    SCOPED_TRACE(std::to_string(bits) + " bits");
    TTempDir dir;
    // An n-bit field gets the range of an n-bit signed integer, for example -128..127 for 8 bits
    // and -1..0 for 1 bit. 64 bits needs its own case, because the shift and negation would leave
    // the range of int64_t.
    const int64_t minimum = bits == 64 ? std::numeric_limits<int64_t>::min() : -(int64_t{1} << (bits - 1));
    const int64_t maximum = bits == 64 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (bits - 1)) - 1;
    // Values a double holds exactly: the minimum (a power of two), the maximum
    // up to 53 bits, and others within 2^52.
    const int64_t reach = std::min<int64_t>(maximum, int64_t{1} << 52);
    // Record 0 holds the minimum and record 1 the reach. The others lie between 0 and reach, with
    // those of even index moved down by half of it so that negative numbers occur: for 8 bits,
    // 0..127 at odd and -63..64 at even indices. reach + 1 is at least 1, so the remainder is
    // defined even for 1 bit, where reach is 0.
    const auto stored = [=](uint64_t aIndex) -> double {
      if (aIndex == 0)
        return static_cast<double>(minimum);
      if (aIndex == 1)
        return static_cast<double>(reach);
      return static_cast<double>(static_cast<int64_t>(Mixed(aIndex, bits) % static_cast<uint64_t>(reach + 1)) -
                                 (aIndex % 2 == 0 ? reach / 2 : 0));
    };
    TScan scan;
    // The scale is a power of two, so multiplying by it rounds nothing. The range of cartesianY
    // changes with bits as well, from 4 to 10 values, so neighbouring fields seldom share a width.
    scan.Fields = {e57test::ScaledField("cartesianX", minimum, maximum, 0.25, 100),
                   e57test::IntegerField("cartesianY", -3, static_cast<int64_t>(bits % 7)),
                   e57test::Float32Field("cartesianZ")};
    scan.RecordCount = 1500;
    // 97 records per packet and reads of 37 points have no common multiple before 3589, which is
    // beyond the 1500 records, so packet and batch boundaries keep falling at different places.
    scan.RecordsPerPacket = 97;
    scan.Staggered = true;
    scan.Record = [=](uint64_t aIndex, double *aValues) {
      aValues[0] = stored(aIndex);
      // Cycles through the field's whole range. With 5 bits the divisor is 9, and 0..8 less 3
      // gives -3..5, the declared minimum and maximum.
      aValues[1] = static_cast<double>(static_cast<int64_t>(aIndex % (bits % 7 + 4)) - 3);
      // Eighths up to 187.375 fit a float exactly, so the single-precision field loses nothing.
      aValues[2] = static_cast<double>(aIndex) / 8;
    };
    const auto points = ReadE57(WriteE57(dir, e57test::E57Bytes({scan})), nullptr, nullptr, 37);
    // Tolerance 0: a single wrong bit in a position has to fail.
    ExpectNearPoints(points, Expected(scan).Points, 0);
    // A failed assertion inside the helper returns from the helper alone, so the loop checks for
    // itself and stops at the first width that fails.
    if (HasFailure())
      return;
  }
}

// ------------------------------------------------------------------ scans and attributes

TEST(E57Reader, SeveralScansInOneFrameWithTheirLimitsAndInvalidPoints) {
  TTempDir dir;
  TScan scanner = ScannerScan(5000);
  scanner.Staggered = true;
  scanner.ExtraPackets = true;
  const TScan floats = FloatScan(3000);
  const std::string path = WriteE57(dir, e57test::E57Bytes({scanner, floats}));
  const TExpectedScan first = Expected(scanner), second = Expected(floats);
  // The reader is expected to deliver the scans one after another in the order of the file, so the
  // expectation is the two lists joined.
  std::vector<TInputPoint> expected = first.Points;
  expected.insert(expected.end(), second.Points.begin(), second.Points.end());

  auto reader = OpenPointReader(path);
  const tlxtool::TInputInfo info = reader->Info();
  EXPECT_EQ(info.Format, "E57 1.0, 2 scans, cartesian");
  // The declared count is 5000 + 3000 records and includes the invalid points that reading later
  // skips.
  EXPECT_EQ(info.DeclaredCount, 8000u);
  EXPECT_TRUE(info.HasIntensity);
  EXPECT_TRUE(info.HasColor);
  EXPECT_EQ(info.ColorScaling, "scaled from each scan's colour limits to 0..255");
  // Makes sure there are invalid points at all; otherwise the comparison of skipped counts below
  // would hold trivially.
  ASSERT_GT(first.Invalid, 0u);
  for (std::size_t batch : {std::size_t{1000}, std::size_t{1}, std::size_t{4097}}) {
    SCOPED_TRACE("batches of " + std::to_string(batch));
    // Rewinding has to reset the skipped count along with the position: each of the three passes
    // expects the count of one pass, not a running sum.
    reader->Rewind();
    ExpectNearPoints(ReadAll(*reader, batch), expected, 1e-9);
    EXPECT_EQ(reader->SkippedCount(), first.Invalid);
  }
}

TEST(E57Reader, AnAttributeEveryScanDoesNotCarryIsDropped) {
  TTempDir dir;
  const TScan colour = FloatScan(10);
  const TScan plain = Cartesian64({{1, 2, 3}, {4, 5, 6}});
  TScan empty = ScannerScan(0); // no points: it decides nothing
  tlxtool::TInputInfo info;
  const auto points = ReadE57(WriteE57(dir, e57test::E57Bytes({colour, empty, plain})), &info);
  EXPECT_EQ(info.Format, "E57 1.0, 3 scans, cartesian");
  EXPECT_FALSE(info.HasColor);
  EXPECT_FALSE(info.HasIntensity);
  // Ten points of the first scan and two of the last. All of them must carry zeros, including the
  // ten whose scan does have colour and intensity.
  ASSERT_EQ(points.size(), 12u);
  for (const TInputPoint &point : points)
    EXPECT_TRUE(point.I == 0 && point.R == 0 && point.G == 0 && point.B == 0);
  // Index 11 is the second point of the last scan, which shows that the empty scan in between
  // shifted nothing.
  EXPECT_DOUBLE_EQ(points[11].X, 4);
}

// An attribute some scans lack is not delivered; the scans that lack it are
// named, the others' share of it being what the cloud drops.
TEST(E57Reader, ScansThatLackAnAttributeOthersCarryAreNamed) {
  TTempDir dir;
  tlxtool::TInputInfo info;
  const auto points = ReadE57(WriteE57(dir, e57test::E57Bytes(e57test::ScansOfDifferentAttributes())), &info);
  EXPECT_FALSE(info.HasIntensity);
  EXPECT_FALSE(info.HasColor);
  EXPECT_EQ(info.PartsWithoutIntensity, std::vector<std::string>{"scan 'with-color'"});
  EXPECT_EQ(info.PartsWithoutColor, std::vector<std::string>{"scan 'no-color'"});
  ASSERT_EQ(points.size(), 4u);
  EXPECT_TRUE(points[0].R == 0 && points[3].I == 0);

  // Unnamed scans by number, and many by a few names and a count; a scan of
  // no points decides nothing; when no scan has it, no scan is named.
  std::vector<TScan> scans;
  // Of six equal scans the first is replaced by one with both attributes and the second loses its
  // name, which leaves five that lack them.
  for (int k = 0; k < 6; ++k)
    scans.push_back(Cartesian64({{1, 2, 3}}));
  scans[0] = FloatScan(3);
  scans[1].Name = "";
  scans.push_back(ScannerScan(0));
  ReadE57(WriteE57(dir, e57test::E57Bytes(scans)), &info);
  // Numbering starts at 1, so the unnamed scans[1] appears as scan 2. Three of the five lacking
  // scans are listed, and the remaining two are given as a count.
  const std::vector<std::string> lacking = {"scan 2", "scan 'doubles'", "scan 'doubles'", "2 more scans"};
  EXPECT_EQ(info.PartsWithoutIntensity, lacking);
  EXPECT_EQ(info.PartsWithoutColor, lacking);
  ReadE57(WriteE57(dir, e57test::E57Bytes({Cartesian64({{1, 2, 3}}), Cartesian64({{4, 5, 6}})})), &info);
  EXPECT_TRUE(info.PartsWithoutIntensity.empty() && info.PartsWithoutColor.empty());
}

// A pose, or a scaled integer's offset, that leaves positions finite but beyond
// the scan's own step in double precision is warned about; one within it is not.
TEST(E57Reader, APoseThatMovesPointsBeyondTheirStepIsWarnedAbout) {
  struct TCase {
    const char *Name;
    bool Scaled;         // positions as scaled integers of 0.0005, else doubles
    double Translation;  // along x
    std::string Warning; // "" when none
    double OffsetX = 0;  // of scaled integers
  };
  // The precision quoted in the warnings is half the gap between neighbouring doubles. 1e13 lies
  // between 2^43 and 2^44, where the gap is 2^-9 or 0.00195: half of it, 0.000977, exceeds the
  // step of 0.0005. At 1e12 half the gap is about 0.00006, well under the 0.001 assumed for
  // doubles, so no warning is due.
  const std::vector<TCase> cases = {
      {"doubles far out", false, 1e300,
       "scan 1 ('doubles'): its pose translates it by 1e+300, where double precision keeps positions only to within "
       "7.44e+283, more than its step of 0.001 (assumed: its floating-point fields state none); its points come out "
       "that far off"},
      {"scaled integers out by 1e13", true, -1e13,
       "scan 1 ('doubles'): its pose translates it by 1e+13, where double precision keeps positions only to within "
       "0.000977, more than its step of 0.0005;"},
      {"doubles in a projected system", false, 5e6, ""},
      {"doubles out by 1e12", false, 1e12, ""},
      {"scaled integers in a projected system", true, 5e6, ""},
      {"scaled integers of a far offset", true, 0,
       "scan 1 ('doubles'): the offset of its field cartesianX, 1e+300, puts its values where double precision keeps "
       "them only to within 7.44e+283, more than its scale of 0.0005;",
       1e300},
      {"scaled integers of a projected offset", true, 0, "", -5e6},
  };
  for (const TCase &test : cases) {
    SCOPED_TRACE(test.Name);
    TTempDir dir;
    TScan scan = Cartesian64({{1, 2, 3}, {1.5, 2.5, 3.5}});
    if (test.Scaled) {
      // Rebuilds each field under its own name as a scaled integer. Only cartesianX takes the
      // case's offset, so a warning about an offset has to name that field.
      for (TField &field : scan.Fields)
        field = e57test::ScaledField(field.Name, -100000, 100000, 0.0005, field.Name == "cartesianX" ? test.OffsetX : 0);
      // The record function is replaced too, because the fractional coordinates given above are no
      // valid raw integers; both records now hold their own index.
      scan.Record = [](uint64_t aIndex, double *aValues) { aValues[0] = aValues[1] = aValues[2] = double(aIndex); };
    }
    // The rotation is the identity, so nothing but the translation or the offset can cost
    // precision.
    scan.Pose = e57test::TPose{1, 0, 0, 0, {test.Translation, 0, 0}};
    tlxtool::TInputInfo info;
    const auto points = ReadE57(WriteE57(dir, e57test::E57Bytes({scan})), &info);
    EXPECT_EQ(points.size(), 2u);
    // The expected text need only be the start of the warning, so a case can leave off the tail.
    // There must be exactly one warning; the failure message reads the first element only when the
    // list is not empty.
    if (test.Warning.empty())
      EXPECT_TRUE(info.Warnings.empty()) << info.Warnings.front();
    else if (info.Warnings.size() != 1 || info.Warnings[0].rfind(test.Warning, 0) != 0)
      ADD_FAILURE() << "warnings: " << (info.Warnings.empty() ? "none" : info.Warnings[0]);
  }
}

// A point marked invalid may hold anything: the pose making it non-finite
// refuses nothing, and the point is skipped.
TEST(E57Reader, AnInvalidPointThatThePoseMakesNonFiniteIsSkipped) {
  TTempDir dir;
  // An empty list leaves a record function with nothing behind it and a count of 0, so both are
  // replaced below. The added state field becomes index 3 of each record.
  TScan scan = Cartesian64({});
  scan.Fields.push_back(e57test::IntegerField("cartesianInvalidState", 0, 2));
  scan.RecordCount = 2;
  scan.Record = [](uint64_t aIndex, double *aValues) {
    // 1.5e308 plus the translation of 1e308 is beyond the largest double, about 1.8e308, and
    // becomes infinite. That happens to record 0, which is marked invalid; record 1 stays finite.
    aValues[0] = aIndex == 0 ? 1.5e308 : 1.0, aValues[1] = aValues[2] = 0;
    aValues[3] = aIndex == 0 ? 2 : 0;
  };
  scan.Pose = e57test::TPose{1, 0, 0, 0, {1e308, 0, 0}};
  uint64_t skipped = 0;
  const auto points = ReadE57(WriteE57(dir, e57test::E57Bytes({scan})), nullptr, &skipped);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].X, 1e308 + 1.0);
  EXPECT_EQ(skipped, 1u);
}

TEST(E57Reader, LimitsFallBackToTheFieldsOwnRange) {
  TTempDir dir;
  TScan scan = ScannerScan(50);
  scan.IntensityLimits.reset();
  scan.ColorLimits.reset();
  // Without limits the integer fields' minimum and maximum are the range, as
  // the limits say in ScannerScan: the same points.
  TScan withLimits = ScannerScan(50);
  const auto points = ReadE57(WriteE57(dir, e57test::E57Bytes({scan})));
  // The expectation comes from the scan with limits, because Expected passes values through
  // unscaled when limits are absent and does not model the fallback to the field's range.
  ExpectNearPoints(points, Expected(withLimits).Points, 1e-9);
}

TEST(E57Reader, LargeScanStreamsThroughManyPackets) {
  TTempDir dir;
  TScan scan = ScannerScan(200000);
  scan.RecordsPerPacket = 3000;
  const e57test::TLayout layout = e57test::WriteE57File(dir.File("large.e57"), {scan});
  // A record takes 139 bits (three times 20, then 2, 12, three times 16, and 17), so 200000 of
  // them need about 3.5 million bytes. The check confirms that the file is large enough to test
  // streaming.
  EXPECT_GT(layout.PhysicalLength, 2000000u);
  auto reader = OpenPointReader(dir.File("large.e57"));
  std::vector<TInputPoint> batch(65536);
  uint64_t delivered = 0;
  // A return of 0 marks the end of the cloud; a smaller batch than requested does not end the
  // loop. Just the counts are compared here, as other tests check the values.
  for (std::size_t got; (got = reader->Read(batch.data(), batch.size())) > 0;)
    delivered += got;
  const TExpectedScan expected = Expected(scan);
  EXPECT_EQ(delivered, expected.Points.size());
  EXPECT_EQ(reader->SkippedCount(), expected.Invalid);
}

// ------------------------------------------------------------------ the samples

std::string Sample(const char *aName) {
  // A missing folder and a missing file both give an empty path, which the tests below take as the
  // reason to skip.
  const std::string dir = tlxtest::SharedDataDir();
  const std::string path = dir.empty() ? "" : dir + "/" + aName;
  return !path.empty() && tlxtest::PathExists(path) ? path : "";
}

TEST(E57Samples, A4HoldsItsKnownPoints) {
  const std::string path = Sample("A4.e57");
  if (path.empty())
    GTEST_SKIP() << "no shared data folder";
  tlxtool::TInputInfo info;
  const auto points = ReadE57(path, &info);
  EXPECT_EQ(info.Format, "E57 1.0, 1 scan, cartesian");
  EXPECT_TRUE(info.HasColor && info.HasIntensity);
  ASSERT_EQ(points.size(), 4u);
  // Single-precision coordinates: the printed six decimals are the float's.
  EXPECT_NEAR(points[0].X, -44.300098, 1e-5);
  EXPECT_NEAR(points[0].Y, -1.132100, 1e-5);
  EXPECT_NEAR(points[0].Z, 0.335800, 1e-5);
  EXPECT_NEAR(points[1].X, -44.506901, 1e-5);
  EXPECT_NEAR(points[1].Y, -0.886000, 1e-5);
  EXPECT_NEAR(points[1].Z, 0.328600, 1e-5);
  EXPECT_EQ(points[0].I, 0.0f);
  EXPECT_EQ(points[0].R, 0.0f);
  EXPECT_EQ(points[0].G, 255.0f);
  EXPECT_EQ(points[0].B, 0.0f);
}

TEST(E57Samples, A_BHoldsTwoScansTheSecondBeingA4) {
  const std::string ab = Sample("A_B.e57"), a4 = Sample("A4.e57"), moved = Sample("A4_moved.e57");
  if (ab.empty() || a4.empty() || moved.empty())
    GTEST_SKIP() << "no shared data folder";
  tlxtool::TInputInfo info;
  const auto both = ReadE57(ab, &info);
  const auto single = ReadE57(a4);
  const auto shifted = ReadE57(moved);
  EXPECT_EQ(info.Format, "E57 1.0, 2 scans, cartesian");
  ASSERT_EQ(both.size(), 6u);
  ASSERT_EQ(single.size(), 4u);
  // The first scan supplies two of the six points, so A4's four begin at index 2.
  for (std::size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    EXPECT_DOUBLE_EQ(both[2 + k].X, single[k].X);
    EXPECT_DOUBLE_EQ(both[2 + k].Y, single[k].Y);
    EXPECT_DOUBLE_EQ(both[2 + k].Z, single[k].Z);
    EXPECT_FLOAT_EQ(both[2 + k].G, single[k].G);
  }
  // The first scan lies at x of about -42.64 (its cartesianBounds).
  EXPECT_NEAR(both[0].X, -42.64, 0.01);
  ASSERT_EQ(shifted.size(), 4u);
  // Guards against the moved file giving the same positions as the original: the first point must
  // differ by more than 0.1 in x and y together.
  EXPECT_GT(std::fabs(shifted[0].X - single[0].X) + std::fabs(shifted[0].Y - single[0].Y), 0.1);
}

TEST(E57Samples, BunnyAndCubeMatchTheirDeclaredBounds) {
  struct TCase {
    const char *Name;
    uint64_t Points;
    bool Color;
    std::array<double, 6> Bounds; // cartesianBounds of the XML, or the prototype's limits
  };
  const TCase cases[] = {
      {"bunnyInt32.e57", 30571, false, {-0.094689, 0.040011, -0.061873, 0.061009, 0.187321, 0.058799}},
      {"ColouredCubeFloat.e57", 7680, true, {-0.5, -0.5, -0.5, 0.5, 0.5, 0.5}},
  };
  for (const TCase &test : cases) {
    SCOPED_TRACE(test.Name);
    const std::string path = Sample(test.Name);
    // Skipping returns from the whole test, so a missing first sample also leaves the second one
    // unread.
    if (path.empty())
      GTEST_SKIP() << "no shared data folder";
    tlxtool::TInputInfo info;
    uint64_t skipped = 0;
    const auto points = ReadE57(path, &info, &skipped);
    EXPECT_EQ(info.DeclaredCount, test.Points);
    // Every declared point has to turn up either as delivered or as skipped.
    EXPECT_EQ(points.size() + skipped, test.Points);
    EXPECT_EQ(info.HasColor, test.Color);
    // The bounds start inverted, minima high and maxima low, so that the first point replaces all
    // six.
    std::array<double, 6> bounds = {1e300, 1e300, 1e300, -1e300, -1e300, -1e300};
    float maxGreen = 0;
    for (const TInputPoint &p : points) {
      const double xyz[3] = {p.X, p.Y, p.Z};
      for (int axis = 0; axis < 3; ++axis) {
        bounds[axis] = std::min(bounds[axis], xyz[axis]);
        bounds[3 + axis] = std::max(bounds[3 + axis], xyz[axis]);
      }
      maxGreen = std::max(maxGreen, p.G);
    }
    for (int k = 0; k < 6; ++k)
      EXPECT_NEAR(bounds[k], test.Bounds[k], 1e-6) << k;
    // Without colour the channel stays at 0; with colour the brightest green must reach the top of
    // the scale, which shows that the scaling to 0..255 took place.
    EXPECT_EQ(maxGreen, test.Color ? 255.0f : 0.0f);
  }
}

TEST(E57Samples, ZeroPointsIsAValidEmptyCloud) {
  const std::string path = Sample("ZeroPoints.e57");
  if (path.empty())
    GTEST_SKIP() << "no shared data folder";
  tlxtool::TInputInfo info;
  // A file that declares no points opens and reads as an empty cloud, in contrast to a file of no
  // bytes, which is refused.
  EXPECT_TRUE(ReadE57(path, &info).empty());
  EXPECT_EQ(info.DeclaredCount, 0u);
}

TEST(E57Samples, DamagedSamplesAreRefusedByCause) {
  if (Sample("bad-crc.e57").empty() || Sample("InvalidCVHeader.e57").empty())
    GTEST_SKIP() << "no shared data folder";
  ExpectReadError(Sample("bad-crc.e57"), "checksum mismatch in the page at offset 0");
  ExpectReadError(Sample("InvalidCVHeader.e57"), "scan 1: the binary section at offset 48 is not a compressed-vector section");
}

// ------------------------------------------------------------------ bad input

struct TDamage {
  const char *Name;
  // Changes the bytes in place or replaces them altogether. The layout describes the undamaged
  // file and gives the offsets of its sections and first packets.
  std::function<void(std::vector<uint8_t> &, const e57test::TLayout &)> Apply;
  std::string Cause;
};

// Returns an edit that replaces the first occurrence of aFrom, which for text found in both scans
// is the one in the first. Text that is not found counts as a failure; otherwise a change in the
// writer's XML would leave the file intact and the case would test nothing.
std::function<std::string(std::string)> Replacing(std::string aFrom, std::string aTo) {
  return [aFrom, aTo](std::string aXml) {
    const std::size_t at = aXml.find(aFrom);
    EXPECT_NE(at, std::string::npos) << aFrom;
    return at == std::string::npos ? aXml : aXml.replace(at, aFrom.size(), aTo);
  };
}

// A two-scan file, rewritten with aEditXml; its layout.
std::vector<uint8_t> BaseFile(e57test::TLayout &aLayout, const std::function<std::string(std::string)> &aEditXml = {}) {
  // The names, record counts and field order of these two scans are repeated in the expected
  // messages and in the text to be replaced, so a change here has to be carried over there.
  TScan scanner = ScannerScan(2000);
  scanner.Staggered = true;
  return e57test::E57Bytes({scanner, FloatScan(300)}, &aLayout, aEditXml);
}

TEST(E57Reader, DamagedFilesAreRefusedWithTheirCause) {
  using TBytesRef = std::vector<uint8_t> &;
  using TLayoutRef = const e57test::TLayout &;
  // Damage to the XML does not patch the given bytes but writes the file anew with the edit
  // applied, because the edit may change the length of the section. The new layout is not needed
  // afterwards.
  const auto xml = [](std::function<std::string(std::string)> aEdit) {
    return [aEdit](TBytesRef aBytes, TLayoutRef) {
      e57test::TLayout layout;
      aBytes = BaseFile(layout, aEdit);
    };
  };
  const std::vector<TDamage> damages = {
      {"flipped byte, checksum left", [](TBytesRef b, TLayoutRef l) { b[e57test::PhysicalOf(l.FirstPackets[0] + 1500)] ^= 0x10; },
       "checksum mismatch in the page at offset 1024 "},
      {"cut to two pages", [](TBytesRef b, TLayoutRef) { b.resize(2048); }, "truncated: the header declares"},
      {"cut inside a page", [](TBytesRef b, TLayoutRef) { b.resize(b.size() - 100); }, "whole pages of 1024 bytes"},
      {"longer than the header says", [](TBytesRef b, TLayoutRef) { b.resize(b.size() + 1024, 0); },
       "the header declares"},
      {"version 2", [](TBytesRef b, TLayoutRef) { e57test::PatchLogical<uint32_t>(b, 8, 2); }, "E57 version 2.0"},
      {"page size", [](TBytesRef b, TLayoutRef) { e57test::PatchLogical<uint64_t>(b, 40, 2048); }, "page size 2048"},
      {"XML longer than the file",
       [](TBytesRef b, TLayoutRef) { e57test::PatchLogical<uint64_t>(b, 32, uint64_t{1} << 40); },
       "the XML section of 1099511627776 bytes"},
      {"XML offset in a checksum", [](TBytesRef b, TLayoutRef) { e57test::PatchLogical<uint64_t>(b, 24, 1022); },
       "points into a page checksum"},
      {"section id", [](TBytesRef b, TLayoutRef l) { e57test::PatchLogical<uint8_t>(b, l.Sections[1], 0); },
       "scan 2 ('floats'): the binary section at offset"},
      {"section longer than the file",
       [](TBytesRef b, TLayoutRef l) { e57test::PatchLogical<uint64_t>(b, l.Sections[0] + 8, uint64_t{1} << 50); },
       "which do not fit in the file"},
      {"data offset outside the section",
       [](TBytesRef b, TLayoutRef l) { e57test::PatchLogical<uint64_t>(b, l.Sections[0] + 16, 8); },
       "lies outside the section"},
      {"packet longer than its section",
       [](TBytesRef b, TLayoutRef l) { e57test::PatchLogical<uint16_t>(b, l.FirstPackets[1] + 2, 0xFFFF); },
       "declares 65536 bytes, its section has"},
      {"bytestreams longer than their packet",
       [](TBytesRef b, TLayoutRef l) { e57test::PatchLogical<uint16_t>(b, l.FirstPackets[0] + 6, 0xFFF0); },
       "its bytestreams hold"},
      {"bytestream count", [](TBytesRef b, TLayoutRef l) { e57test::PatchLogical<uint16_t>(b, l.FirstPackets[0] + 4, 2); },
       "holds 2 bytestreams, the point record has 9 fields"},
      {"packet type", [](TBytesRef b, TLayoutRef l) { e57test::PatchLogical<uint8_t>(b, l.FirstPackets[0], 9); },
       "has the unknown type 9"},
      {"more records declared than stored", xml(Replacing("recordCount=\"2000\"", "recordCount=\"2001\"")),
       "scan 1 ('scanner'): the data of field cartesianX end after 2000 of 2001 records"},
      {"XML not well formed", xml(Replacing("</e57Root>", "")), "the XML section does not parse"},
      {"a string field", xml(Replacing("<cartesianX ", "<comment type=\"String\"/><cartesianX ")),
       "field comment: a point field of type 'String' is not supported"},
      {"no coordinates", xml(Replacing("<cartesianX ", "<elsewhereX ")),
       "the points have neither cartesianX/Y/Z nor sphericalRange/Azimuth/Elevation"},
      {"minimum above maximum", xml(Replacing("minimum=\"0\" maximum=\"2\"", "minimum=\"3\" maximum=\"2\"")),
       "maximum 2 is below minimum 3"},
      {"unknown codec",
       xml(Replacing("<codecs type=\"Vector\" allowHeterogeneousChildren=\"1\"/>",
                     "<codecs type=\"Vector\"><c type=\"Structure\"><zlibCodec type=\"Structure\"/></c></codecs>")),
       "codec 'zlibCodec' is not supported"},
      {"rotation of no length",
       xml(Replacing("<w type=\"Float\">0.9</w><x type=\"Float\">0.1</x><y type=\"Float\">-0.3</y><z type=\"Float\">0.2</z>",
                     "<w type=\"Float\">0</w>")),
       "pose: the rotation quaternion has no length"},
      {"scale beyond double's range", xml(Replacing("scale=\"5e-04\"", "scale=\"1e+308\"")),
       "scan 1 ('scanner'), points, field cartesianX: its values from -524288 to 524287 times the scale 1e+308 plus the "
       "offset 1000 lie beyond the range of double"},
      {"number that is none", xml(Replacing("recordCount=\"300\"", "recordCount=\"3x0\"")),
       "attribute recordCount is not a number: '3x0'"},
      {"version 2 in the XML", xml(Replacing("<versionMajor type=\"Integer\">1</versionMajor>", "<versionMajor type=\"Integer\">2</versionMajor>")),
       "the XML section declares E57 version 2.0 (versionMajor 2), which is not supported (1.x is)"},
      {"a pose that makes a point non-finite",
       [](TBytesRef b, TLayoutRef) {
         // The pose turns x = 1e308 to about 0.98e308 and adds 1.7e308, which overflows. The scan
         // has no invalid-state field to excuse the point, so the file is refused, whereas a point
         // marked invalid is skipped.
         TScan scan = Cartesian64({{1, 2, 3}, {1e308, 0, 0}, {4, 5, 6}});
         scan.Pose = e57test::TPose{0.9, 0, 0, 0.1, {1.7e308, 0, 0}};
         b = e57test::E57Bytes({scan});
       },
       "scan 1 ('doubles'): its pose moves record 1 from (1e+308, 0, 0) to a position that is not finite"},
      {"endless constant records",
       [](TBytesRef b, TLayoutRef) {
         // Fields whose minimum equals their maximum take no bits, so no stored data bounds the
         // number of records. The writer is given none, and the edit then declares 10^12 of them.
         TScan scan;
         scan.Fields = {e57test::IntegerField("cartesianX", 5, 5), e57test::IntegerField("cartesianY", 5, 5),
                        e57test::IntegerField("cartesianZ", 5, 5)};
         scan.Record = [](uint64_t, double *aValues) { aValues[0] = aValues[1] = aValues[2] = 5; };
         b = e57test::E57Bytes({scan}, nullptr, Replacing("recordCount=\"0\"", "recordCount=\"1000000000000\""));
       },
       "every field of the point record is constant"},
  };
  for (const TDamage &damage : damages) {
    SCOPED_TRACE(damage.Name);
    TTempDir dir;
    e57test::TLayout layout;
    // Each case starts from a fresh undamaged file, so the damages do not add up.
    std::vector<uint8_t> bytes = BaseFile(layout);
    damage.Apply(bytes, layout);
    ExpectReadError(WriteE57(dir, bytes), damage.Cause);
  }
}

TEST(E57Reader, NotE57AndEmptyFilesAreRefusedByName) {
  TTempDir dir;
  ExpectReadError(WriteE57(dir, std::vector<uint8_t>{}), "empty file");
  // 2048 bytes are two whole pages, so the length gives no reason to refuse and the missing
  // signature has to.
  ExpectReadError(WriteE57(dir, std::vector<uint8_t>(2048, 'x')), "not an E57 file (no ASTM-E57 signature)");
}

// Every byte of a small file flipped in turn, checksums repaired so that the
// flip reaches the layers behind them: each file is read whole (the declared
// points delivered or skipped) or refused with an input error, never a crash or
// a broken promise of the reader.
TEST(E57Reader, EveryFlippedByteIsReadOrRefusedCleanly) {
  // The scans are kept small because the file is read once for nearly every byte in it. Packets of
  // 16 and 4 records still split each scan into several.
  TScan scanner = ScannerScan(40);
  scanner.RecordsPerPacket = 16;
  scanner.Staggered = true;
  TScan floats = FloatScan(10);
  floats.RecordsPerPacket = 4;
  const std::vector<uint8_t> base = e57test::E57Bytes({scanner, floats});
  std::size_t refused = 0, read = 0;
  for (std::size_t offset = 0; offset < base.size(); ++offset) {
    // Passes over the checksum bytes at the end of each page: resealing would rewrite them and
    // give back the undamaged file.
    if (offset % e57test::kPageSize >= e57test::kPagePayload)
      continue;
    std::vector<uint8_t> bytes = base;
    // One bit is flipped per byte, and which one moves along with the offset: bit 0 at offset 0,
    // bit 1 at offset 9.
    bytes[offset] ^= static_cast<uint8_t>(1u << (offset % 8));
    // Without new checksums each file would be refused at its damaged page, and the code that
    // parses headers, packets and XML would never see the flip.
    e57test::Reseal(bytes);
    tlxfuzz::TFuzzOutcome outcome;
    ASSERT_NO_THROW(outcome = tlxfuzz::FuzzE57(bytes.data(), bytes.size())) << "offset " << offset;
    (outcome.Accepted ? read : refused) += 1;
  }
  // Both outcomes must occur. If nothing were read, for instance, the flips might all be failing
  // at one early check instead of reaching the deeper layers.
  EXPECT_GT(refused, 0u);
  EXPECT_GT(read, 0u);
}

} // namespace
} // namespace readertest
