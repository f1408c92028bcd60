// convert -> verify -> export -> read back: the exported points are the input
// points (as a multiset, to float32 precision in the host's frame, without the
// points the library drops by rule), for every input format and encoding, and
// for the real clouds beside the project.
#include "E57TestWriter.h"
#include "test_tool_support.h"

#include <cmath>
#include <functional>
#include <numbers>

namespace tooltest {
namespace {

using tlxtest::TTempDir;

// One input fixture of the round trip. Its writer returns the points the test expects back, so the
// expectation comes from the fixture itself and not from reading the file with the tool.
struct TRoundTripCase {
  // Only labels the failure trace; it takes no part in the conversion.
  const char *Name;
  // Cases may share a name such as cloud.las because each one gets a temporary directory of its
  // own.
  const char *FileName;
  // Writes the fixture at the path and returns the points a reader delivers.
  std::function<TCloud(const std::string &)> Write;
};

// Unlike the other writers, this one derives the expected cloud from the LAS description, since
// the file is described by records and not by a TCloud.
TCloud WriteLas(const std::string &aPath, const TLasFile &aFile) {
  WriteBytes(aPath, LasBytes(aFile));
  return LasCloud(aFile);
}

// The version is given by its minor number and the point format by its own: LasOf(2, 3, ...)
// describes LAS 1.2 with format 3.
TLasFile LasOf(unsigned aMinor, uint8_t aFormat, std::vector<TLasRecord> aRecords) {
  TLasFile file;
  file.Minor = aMinor;
  file.Format = aFormat;
  file.Records = std::move(aRecords);
  return file;
}

// Works on its own copy of the records. The result is a file that has intensity fields but holds 0
// in each of them.
std::vector<TLasRecord> WithoutIntensity(std::vector<TLasRecord> aRecords) {
  for (TLasRecord &record : aRecords) record.Intensity = 0;
  return aRecords;
}

// Hands aCloud back unchanged as the expectation, so the layout must be able to hold its values: a
// coordinate or colour lost in the encoding would show up as a mismatch after the export.
TCloud WritePly(const std::string &aPath, const TCloud &aCloud, const TPlyLayout &aLayout) {
  WriteBytes(aPath, PlyBytes(aCloud, aLayout));
  return aCloud;
}

TCloud WritePcd(const std::string &aPath, const TCloud &aCloud, const std::string &aData) {
  WriteBytes(aPath, PcdBytes(aCloud, aData));
  return aCloud;
}

TCloud WriteTextCloud(const std::string &aPath, const TCloud &aCloud, TTextLayout aLayout) {
  WriteText(aPath, TextBytes(aCloud, aLayout));
  return aCloud;
}

// Survey-like coordinates far from the origin, small local ones, one cloud
// around the origin itself.
constexpr double kSurvey[3] = {512000.125, 5403000.5, 250.0};
// Float32 position fields need a centre this small. Near 5403000 neighbouring float32 values lie
// 0.5 apart, near 40 they lie less than 0.00001 apart, so survey clouds go with double or text
// positions.
constexpr double kLocal[3] = {12.5, -40.25, 3.0};
constexpr double kAroundOrigin[3] = {0, 0, 0};
// The first flag is intensity, the second colour. They decide the cloud_type that ExpectRoundTrip
// looks for and what is compared after an export.
constexpr TAttributes kNone{false, false}, kIntensity{true, false}, kColor{false, true}, kBoth{true, true};

TPlyLayout Ply(const char *aEncoding, const char *aPosition, const char *aIntensityName, const char *aColor,
               bool aExtra) {
  return {aEncoding, aPosition, aIntensityName, aColor, aExtra};
}

// Points exactly at the host's origin are dropped by the library.
TCloud WithPointsAtTheOrigin(TCloud aCloud) {
  const TInputPoint origin{0, 0, 0, 10, 1, 2, 3};
  // One such point goes between real ones and one at the very end, so the drop is tried in both
  // places. The cloud needs at least five points, or the insert position lies beyond its end.
  aCloud.Points.insert(aCloud.Points.begin() + 5, origin);
  aCloud.Points.push_back(origin);
  return aCloud;
}

// A point at the minimum corner is stored at (0, 0, 0) of the file's frame,
// yet it is a real point and comes back.
TCloud WithPointAtTheMinimumCorner(TCloud aCloud) {
  const TCorner low = MinCorner(aCloud.Points);
  // The corner's X, Y and Z usually come from different points. Going 1 below on each axis makes
  // this single point the minimum of all three, so the new corner is a point of the cloud.
  aCloud.Points.push_back({low.X - 1, low.Y - 1, low.Z - 1, 20, 4, 5, 6});
  return aCloud;
}

// The table is built once, on the first call. Its lambdas write nothing until a test calls them
// with a path.
const std::vector<TRoundTripCase> &Cases() {
  static const std::vector<TRoundTripCase> cases = {
      {"LAS 1.2 format 3, 16-bit colour", "cloud.las",
       [](const std::string &p) { return WriteLas(p, LasOf(2, 3, LasRecords(3000, 1, true))); }},
      {"LAS 1.4 format 7, 8-bit colour in 16-bit fields", "cloud.las",
       [](const std::string &p) { return WriteLas(p, LasOf(4, 7, LasRecords(3000, 2, false))); }},
      {"LAS 1.0 format 1, intensity only", "cloud.las",
       [](const std::string &p) { return WriteLas(p, LasOf(0, 1, LasRecords(2000, 3, false))); }},
      {"LAS 1.3 format 0, all intensities 0", "cloud.las",
       [](const std::string &p) { return WriteLas(p, LasOf(3, 0, WithoutIntensity(LasRecords(2000, 4, false)))); }},
      {"PLY ascii, float positions, uchar colour", "cloud.ply",
       [](const std::string &p) {
         // A step of 1/256 is a power of two, so coordinates on that grid around kLocal are exact
         // in float32 and the writing adds no rounding of its own.
         return WritePly(p, MakeCloud(2500, 5, kLocal, 20, 1.0 / 256, kColor), Ply("ascii", "float", "", "uchar", false));
       }},
      {"PLY binary little endian, double positions, intensity and colour", "cloud.ply",
       [](const std::string &p) {
         return WritePly(p, MakeCloud(3000, 6, kSurvey, 300, 0.001, kBoth),
                         Ply("binary_little_endian", "double", "intensity", "uchar", false));
       }},
      {"PLY binary big endian, extra properties, ushort colour", "cloud.ply",
       [](const std::string &p) {
         // Differs from the case before in byte order, in the intensity property's name, in 16-bit
         // colour and in the extra properties a reader has to step over.
         return WritePly(p, MakeCloud(3000, 7, kSurvey, 80, 0.001, kBoth),
                         Ply("binary_big_endian", "double", "scalar_intensity", "ushort", true));
       }},
      {"PLY binary little endian, float colour 0..1", "cloud.ply",
       [](const std::string &p) {
         return WritePly(p, MakeCloud(2000, 8, kLocal, 10, 1.0 / 1024, kColor),
                         Ply("binary_little_endian", "float", "", "float", true));
       }},
      {"PCD ascii, intensity", "cloud.pcd",
       [](const std::string &p) { return WritePcd(p, MakeCloud(2000, 9, kLocal, 4, 1.0 / 1024, kIntensity), "ascii"); }},
      {"PCD binary, colour", "cloud.pcd",
       [](const std::string &p) { return WritePcd(p, MakeCloud(2000, 10, kLocal, 30, 1.0 / 512, kColor), "binary"); }},
      {"PCD binary_compressed, intensity and colour", "cloud.pcd",
       [](const std::string &p) {
         return WritePcd(p, MakeCloud(3000, 11, kLocal, 16, 1.0 / 256, kBoth), "binary_compressed");
       }},
      {"XYZ, positions only, points at the origin and the minimum corner", "cloud.xyz",
       [](const std::string &p) {
         // The corner point is added last, so it lies below the origin points as well. The file
         // thus holds points that must vanish and one that must survive although it is stored as
         // (0, 0, 0).
         return WriteTextCloud(p, WithPointAtTheMinimumCorner(WithPointsAtTheOrigin(MakeCloud(2000, 12, kAroundOrigin, 10, 0.001, kNone))),
                               TTextLayout::Xyz);
       }},
      {"CSV with column names, intensity and colour", "cloud.csv",
       [](const std::string &p) {
         return WriteTextCloud(p, WithPointAtTheMinimumCorner(MakeCloud(2000, 13, kSurvey, 50, 0.001, kBoth)),
                               TTextLayout::CsvWithNames);
       }},
      {"PTS with its count line", "cloud.pts",
       [](const std::string &p) {
         return WriteTextCloud(p, MakeCloud(2000, 14, kSurvey, 120, 0.01, kBoth), TTextLayout::Pts);
       }},
  };
  return cases;
}

// The first argument must be the subcommand, as it names the failure. A failure here does not end
// the calling test.
void ExpectSucceeds(const std::vector<std::string> &aArguments) {
  const TToolResult result = RunTool(aArguments);
  EXPECT_EQ(result.ExitCode, 0) << "tlx " << aArguments.front() << ": " << result.Describe();
}

// The whole round trip of one input file whose reader delivers aCloud.
void ExpectRoundTrip(const std::string &aInput, const TCloud &aCloud, const TTempDir &aDir,
                     const std::vector<std::string> &aConvertOptions = {}) {
  // The output and the temporary files share one directory, so leftovers can be looked for there.
  // A second call with the same directory writes over out.tlx and the exports of the first.
  const std::string tlx = aDir.File("out.tlx");
  std::vector<std::string> convert = {"convert", aInput, "-o", tlx, "--temp", aDir.Path()};
  convert.insert(convert.end(), aConvertOptions.begin(), aConvertOptions.end());
  const TToolResult converted = RunTool(convert);
  // A failed ASSERT leaves this function only. The calling loops go on with their next case.
  ASSERT_EQ(converted.ExitCode, 0) << converted.Describe();
  // Counted from the input points, not taken from the tool, and then compared with both the
  // convert message and the info output.
  const std::size_t kept = KeptByRule(aCloud.Points).size();
  // The text on both sides pins the number: a count of 200 cannot match inside 2001.
  EXPECT_TRUE(Contains(converted.Out, "wrote " + tlx + ": " + std::to_string(kept) + " points in ")) << converted.Out;
  EXPECT_TRUE(aDir.ListWithSuffix(".tlxbuf").empty());
  ExpectSucceeds({"verify", tlx});

  const TToolResult info = RunTool({"info", tlx, "--json"});
  ASSERT_EQ(info.ExitCode, 0) << info.Describe();
  // Turns a parse error into a failure that shows the JSON text, and lets the exports below still
  // run.
  try {
    const TJson json = ParseJson(info.Out);
    EXPECT_EQ(json["points"].Number, static_cast<double>(kept));
    EXPECT_EQ(json["cloud_type"].Number, aCloud.Attributes.CloudType());
  } catch (const std::exception &error) {
    ADD_FAILURE() << error.what() << "\n"
                  << info.Out;
  }

  // The format is passed to the tool only through the extension of the output path. The comparison
  // gets the whole input list, including points the library drops by rule.
  for (TExportKind kind : {TExportKind::Ply, TExportKind::Las, TExportKind::Xyz}) {
    const std::string exported = aDir.File(std::string("back.") + ExtensionOf(kind));
    const TToolResult result = RunTool({"export", tlx, "-o", exported});
    ASSERT_EQ(result.ExitCode, 0) << result.Describe();
    ExpectExportMatches(exported, kind, aCloud.Points, aCloud.Attributes);
  }
}

TEST(ToolRoundTrip, EveryInputFormatComesBackAsTheSamePoints) {
  for (const TRoundTripCase &test : Cases()) {
    SCOPED_TRACE(test.Name);
    TTempDir dir;
    const std::string input = dir.File(test.FileName);
    const TCloud cloud = test.Write(input);
    ExpectRoundTrip(input, cloud, dir);
  }
}

// Both runs read the same file and must meet the same expectation, so neither the mode nor the
// batch size may change the result.
TEST(ToolRoundTrip, SinglePointModeAndSmallBatchesGiveTheSamePoints) {
  TTempDir dir;
  const std::string input = dir.File("cloud.csv");
  const TCloud cloud = WriteTextCloud(input, WithPointAtTheMinimumCorner(MakeCloud(1500, 21, kSurvey, 60, 0.001, kBoth)),
                                      TTextLayout::CsvWithNames);
  {
    SCOPED_TRACE("--mode point");
    ExpectRoundTrip(input, cloud, dir, {"--mode", "point"});
  }
  {
    // The 1501 points do not divide by 7: 214 full batches are followed by one of 3, which covers
    // a partial last batch.
    SCOPED_TRACE("--batch 7");
    ExpectRoundTrip(input, cloud, dir, {"--batch", "7"});
  }
}

TEST(ToolRoundTrip, TypeOverrideKeepsOnlyTheAttributesOfTheChosenType) {
  TTempDir dir;
  const std::string input = dir.File("cloud.las");
  TCloud cloud = WriteLas(input, LasOf(2, 3, LasRecords(1000, 22, true)));
  // The source has both intensity and colour, so each override has something to leave out: type 0
  // drops both, 1 keeps intensity, 2 keeps colour.
  for (const auto &[type, attributes] : {std::pair{"0", kNone}, std::pair{"1", kIntensity}, std::pair{"2", kColor}}) {
    SCOPED_TRACE(std::string("--type ") + type);
    // Only the attribute flags change. The points keep their intensity and colour values, and the
    // flags tell the comparison which of them count.
    TCloud chosen = cloud;
    chosen.Attributes = attributes;
    ExpectRoundTrip(input, chosen, dir, {"--type", type});
  }
}

// ------------------------------------------------------------------ real clouds

struct TSharedFile {
  const char *Name;
  // When false, the file is converted and verified and its point count checked, but nothing is
  // exported and compared.
  bool FullRoundTrip;
};

const TSharedFile kSharedFiles[] = {
    {"autzen_1.2-with-color.las", false},
    {"autzen_trim.las", true},
    {"sample_c.las", false},
    {"spurious.las", false},
    {"test1_4.las", false},
    {"vegetation_1_3.las", false},
    {"table_scene_mug_stereo_textured.pcd", false},
    {"cturtle.pcd", true},
    {"bun0.pcd", false},
    {"samp11-utm.pcd", false},
    {"room_scan1.pcd", false},
    {"ankylosaurus_mesh.ply", true},
    {"bunnyInt32.e57", true},
    {"ColouredCubeFloat.e57", true},
    {"A4.e57", true},
    // An empty cloud exports to an empty XYZ file, which no reader takes back.
    {"A4_moved.e57", true},
    {"A_B.e57", true},
    {"ZeroPoints.e57", false},
    {"simple.laz", true},
    {"extra.laz", false},
    {"lone-star.laz", true},
    {"1_4_w_evlr.laz", true},
    {"simple.copc.laz", true},
};

TEST(ToolRoundTrip, RealCloudsConvertAndVerify) {
  const std::string data = tlxtest::SharedDataDir();
  if (data.empty()) GTEST_SKIP() << "no shared data folder";
  for (const TSharedFile &file : kSharedFiles) {
    SCOPED_TRACE(file.Name);
    const std::string input = data + "/" + file.Name;
    // A missing folder skips the test, but a file missing from an existing folder is a failure.
    // The loop still goes on, so one run reports all the missing files.
    if (!tlxtest::PathExists(input)) {
      ADD_FAILURE() << "missing from the shared data folder";
      continue;
    }
    TTempDir dir;
    tlxtool::TInputInfo info;
    // There is no fixture to compare with here, so the expected points and attributes come from
    // ReadPoints.
    const std::vector<TInputPoint> points = ReadPoints(input, &info);
    const TCloud cloud{points, {info.HasIntensity, info.HasColor}};
    if (file.FullRoundTrip) {
      ExpectRoundTrip(input, cloud, dir);
      continue;
    }
    const std::string tlx = dir.File("out.tlx");
    const TToolResult converted = RunTool({"convert", input, "-o", tlx, "--temp", dir.Path()});
    ASSERT_EQ(converted.ExitCode, 0) << converted.Describe();
    ExpectSucceeds({"verify", tlx});
    const TToolResult json = RunTool({"info", tlx, "--json"});
    ASSERT_EQ(json.ExitCode, 0) << json.Describe();
    EXPECT_EQ(ParseJson(json.Out)["points"].Number, static_cast<double>(KeptByRule(points).size()));
    // The temporary directory was the same, so this also shows that the conversion left no buffer
    // file behind.
    EXPECT_EQ(dir.List(), std::vector<std::string>{"out.tlx"});
  }
}

TEST(ToolRoundTrip, DamagedE57SamplesAreRefusedWithTheirCause) {
  const std::string data = tlxtest::SharedDataDir();
  if (data.empty()) GTEST_SKIP() << "no shared data folder";
  // Each sample is paired with a part of its expected message. That text also tells the intended
  // refusal from another failure with exit code 1, such as a file that cannot be opened.
  const std::pair<const char *, const char *> refusals[] = {
      {"bad-crc.e57", "checksum mismatch in the page at offset 0"},
      {"InvalidCVHeader.e57", "is not a compressed-vector section"},
  };
  for (const auto &[name, cause] : refusals) {
    SCOPED_TRACE(name);
    TTempDir dir;
    const std::string input = data + "/" + name;
    const TToolResult converted = RunTool({"convert", input, "-o", dir.File("out.tlx"), "--temp", dir.Path()});
    EXPECT_EQ(converted.ExitCode, 1) << converted.Describe();
    EXPECT_TRUE(Contains(converted.Err, "tlx convert: " + input + ": ")) << converted.Err;
    EXPECT_TRUE(Contains(converted.Err, cause)) << converted.Err;
    // The input stays in the shared folder, so an empty directory means that neither a partial
    // output nor a temporary file remains.
    EXPECT_TRUE(dir.List().empty());
  }
}

// Scans of the tests' E57 writer, each with its own pose, layout and packets:
// one cloud in the common frame comes back, the invalid points left out and said.
TEST(ToolRoundTrip, E57ScansWithPosesComeBackAsOneCloud) {
  // Scrambles index and salt into a number below 2^44. It depends on nothing else, so each run
  // builds the same file, and a different salt for each field keeps the fields from following one
  // another.
  const auto mixed = [](uint64_t aIndex, uint64_t aSalt) {
    uint64_t x = (aIndex + 1) * 0x9E3779B97F4A7C15ull ^ aSalt;
    x ^= x >> 31;
    return x * 0xBF58476D1CE4E5B9ull >> 20;
  };
  e57test::TScan scaled;
  scaled.Name = "station 1";
  // Raw integers times 0.001: X and Y span -65.536 to 65.535 and Z -8.192 to 8.191. These ranges
  // take 17 and 14 bits, so packed values do not line up with bytes.
  scaled.Fields = {e57test::ScaledField("cartesianX", -65536, 65535, 0.001, 0),
                   e57test::ScaledField("cartesianY", -65536, 65535, 0.001, 0),
                   e57test::ScaledField("cartesianZ", -8192, 8191, 0.001, 0),
                   e57test::IntegerField("cartesianInvalidState", 0, 2),
                   e57test::IntegerField("intensity", 0, 2047),
                   e57test::IntegerField("colorRed", 0, 255),
                   e57test::IntegerField("colorGreen", 0, 255),
                   e57test::IntegerField("colorBlue", 0, 255)};
  scaled.RecordCount = 4000;
  scaled.RecordsPerPacket = 500;
  scaled.Staggered = true;
  // The slots follow the order of Fields, and coordinates are given as raw integers before
  // scaling. The lambda refers to mixed, which must still exist when E57Bytes runs.
  scaled.Record = [&](uint64_t aIndex, double *aValues) {
    aValues[0] = static_cast<double>(mixed(aIndex, 1) % 131072) - 65536;
    aValues[1] = static_cast<double>(mixed(aIndex, 2) % 131072) - 65536;
    aValues[2] = static_cast<double>(mixed(aIndex, 3) % 16384) - 8192;
    // State 2 marks a point as invalid. Indices 0, 97, ... 3977 are hit, which makes 42 of the
    // 4000 records.
    aValues[3] = aIndex % 97 == 0 ? 2 : 0;
    aValues[4] = static_cast<double>(mixed(aIndex, 4) % 2048);
    for (int channel = 0; channel < 3; ++channel) aValues[5 + channel] = static_cast<double>(mixed(aIndex, 5 + channel) % 256);
  };
  // A unit quaternion with the scalar part first: a turn of 0.6 radians about Z, followed by the
  // shift to survey coordinates.
  scaled.Pose = e57test::TPose{std::cos(0.3), 0, 0, std::sin(0.3), {512000, 5403000, 250}};
  scaled.IntensityLimits = e57test::TLimits{0, 2047};
  scaled.ColorLimits = std::array{e57test::TLimits{0, 255}, e57test::TLimits{0, 255}, e57test::TLimits{0, 255}};

  e57test::TScan spherical;
  spherical.Name = "station 2";
  spherical.Fields = {e57test::Float32Field("sphericalRange"), e57test::Float32Field("sphericalAzimuth"),
                      e57test::Float32Field("sphericalElevation"), e57test::Float32Field("intensity"),
                      e57test::IntegerField("colorRed", 0, 255), e57test::IntegerField("colorGreen", 0, 255),
                      e57test::IntegerField("colorBlue", 0, 255)};
  spherical.RecordCount = 3000;
  // 3000 records do not divide evenly: four packets of 700 leave 200 for the last.
  spherical.RecordsPerPacket = 700;
  spherical.ExtraPackets = true;
  spherical.Record = [&](uint64_t aIndex, double *aValues) {
    // Ranges run from 5 to 44.99, azimuths from -pi to about 3.140 and elevations from -0.75 to
    // 0.749 radians, which stays clear of the poles.
    aValues[0] = 5 + static_cast<double>(mixed(aIndex, 9) % 4000) / 100;
    aValues[1] = static_cast<double>(mixed(aIndex, 10) % 6283) / 1000 - std::numbers::pi;
    aValues[2] = static_cast<double>(mixed(aIndex, 11) % 1500) / 1000 - 0.75;
    aValues[3] = static_cast<double>(mixed(aIndex, 12) % 1000) / 1000;
    for (int channel = 0; channel < 3; ++channel) aValues[4 + channel] = static_cast<double>(mixed(aIndex, 13 + channel) % 256);
  };
  // Also of length 1, but a turn of 120 degrees about a diagonal axis. It exchanges the axes, so a
  // mistake in the order or sign of the rotation terms cannot stay hidden.
  spherical.Pose = e57test::TPose{0.5, 0.5, -0.5, 0.5, {512050, 5403020, 251}};
  spherical.IntensityLimits = e57test::TLimits{0, 1};
  spherical.ColorLimits = scaled.ColorLimits;

  TTempDir dir;
  const std::string input = dir.File("stations.e57");
  WriteBytes(input, e57test::E57Bytes({scaled, spherical}));
  tlxtool::TInputInfo info;
  const std::vector<TInputPoint> points = ReadPoints(input, &info);
  // Stops the test here if the count is wrong, as the list is the expectation for the round trip
  // below.
  ASSERT_EQ(points.size(), 7000u - 42u) << "every 97th point of the first scan is invalid";
  EXPECT_EQ(info.Format, "E57 1.0, 2 scans, cartesian and spherical");
  const TCloud cloud{points, {true, true}};
  ExpectRoundTrip(input, cloud, dir);
  // A second conversion, because ExpectRoundTrip keeps the tool's output to itself and the
  // messages are checked here.
  const TToolResult converted = RunTool({"convert", input, "-o", dir.File("again.tlx"), "--temp", dir.Path()});
  ASSERT_EQ(converted.ExitCode, 0) << converted.Describe();
  // The announced count is that of the records, 4000 + 3000, with the invalid points still
  // included. The next check accounts for the 42 left out.
  EXPECT_TRUE(Contains(converted.Out, "reading " + input + ": E57 1.0, 2 scans, cartesian and spherical, 7000 points announced, intensity, colour"))
      << converted.Out;
  EXPECT_TRUE(Contains(converted.Out, "42 points with non-finite coordinates or marked invalid skipped")) << converted.Out;
}

TEST(ToolRoundTrip, RealOrganisedCloudSkipsItsNaNPointsAndSaysSo) {
  const std::string data = tlxtest::SharedDataDir();
  if (data.empty()) GTEST_SKIP() << "no shared data folder";
  TTempDir dir;
  const TToolResult converted =
      RunTool({"convert", data + "/table_scene_mug_stereo_textured.pcd", "-o", dir.File("out.tlx")});
  ASSERT_EQ(converted.ExitCode, 0) << converted.Describe();
  // This message speaks of non-finite coordinates alone, whereas the one for E57 input also
  // mentions points marked invalid.
  EXPECT_TRUE(Contains(converted.Out, "97920 points with non-finite coordinates skipped")) << converted.Out;
}

} // namespace
} // namespace tooltest
