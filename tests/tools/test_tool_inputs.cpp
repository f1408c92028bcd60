// Inputs that are not what they claim: LAS headers whose bounds lie, truncated
// files of every format, NaN coordinates, formats the tool refuses, and the
// command lines it rejects as usage errors.
#include "E57TestWriter.h"
#include "test_tool_support.h"

#include "TlxFileReader.h"

#include <cmath>
#include <sys/stat.h>
#include <limits>

namespace tooltest {
namespace {

using tlxtest::TTempDir;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kSurvey[3] = {512000.125, 5403000.5, 250.0};
constexpr double kLocal[3] = {12.5, -40.25, 3.0};

// A conversion that failed leaves nothing behind in its folders.
void ExpectNothingWritten(const TTempDir &aDir, const std::string &aInputName) {
  // Compares the whole listing, so a partial output and a leftover temporary file both fail it.
  // Temporary files are covered only where they go to the same folder, which is why some callers
  // pass --temp with the folder's own path.
  EXPECT_EQ(aDir.List(), std::vector<std::string>{aInputName});
}

// ------------------------------------------------------------------ lying LAS headers

TEST(ToolInputs, LasHeaderBoundsAreNotTrusted) {
  struct TCase {
    const char *Name;
    std::array<double, 6> HeaderBounds; // min x y z, max x y z
  };
  // Each set of bounds would do a different harm if it were used: zeros or huge bounds give a
  // wrong origin and extent, a box inside the true one leaves points outside it, swapped corners
  // give a negative extent, and NaN spreads through every sum.
  const std::vector<TCase> cases = {
      {"all zero", {0, 0, 0, 0, 0, 0}},
      {"inside the true box", {600010, 4800010, 101, 600020, 4800020, 102}},
      {"far larger than the true box", {-1e7, -1e7, -1e4, 1e7, 1e7, 1e4}},
      {"minimum above maximum", {700000, 4900000, 200, 500000, 4700000, 0}},
      {"not a number", {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}},
  };
  for (const TCase &test : cases) {
    SCOPED_TRACE(test.Name);
    TTempDir dir;
    TLasFile file;
    file.Records = LasRecords(2000, 31, true);
    file.HeaderBounds = test.HeaderBounds;
    const std::string input = dir.File("lying.las"), tlx = dir.File("out.tlx");
    WriteBytes(input, LasBytes(file));
    // The expected values are derived from the records, so the same corners are expected whatever
    // the header of the case says.
    const TCloud cloud = LasCloud(file);
    const TToolResult converted = RunTool({"convert", input, "-o", tlx});
    ASSERT_EQ(converted.ExitCode, 0) << converted.Describe();

    const TCorner low = MinCorner(cloud.Points), high = MaxCorner(cloud.Points);
    // The header is packed: its fields go to the assertions by value, never
    // by (misaligned) reference.
    const TTlxHeader header = tlx::TTlxFileReader::Open(tlx).Header();
    // The header holds the shift from source to stored coordinates, which is the negated minimum:
    // a lowest X of 600000 is stored as -600000. The comparison is exact, so bounds that are
    // merely close do not pass.
    EXPECT_EQ(-header.TranslateOrgVec3.X, low.X);
    EXPECT_EQ(-header.TranslateOrgVec3.Y, low.Y);
    EXPECT_EQ(-header.TranslateOrgVec3.Z, low.Z);
    // The stored frame starts at zero in the lowest corner, so its maximum is the extent of the
    // points, high minus low, and not a source coordinate.
    EXPECT_EQ(double{header.MaxPointVaro.X}, high.X - low.X);
    EXPECT_EQ(double{header.MaxPointVaro.Y}, high.Y - low.Y);
    EXPECT_EQ(double{header.MaxPointVaro.Z}, high.Z - low.Z);

    const TToolResult info = RunTool({"info", tlx, "--json"});
    ASSERT_EQ(info.ExitCode, 0) << info.Describe();
    const TJson json = ParseJson(info.Out);
    const double trueMin[3] = {low.X, low.Y, low.Z}, trueMax[3] = {high.X, high.Y, high.Z};
    for (std::size_t axis = 0; axis < 3; ++axis) {
      EXPECT_EQ(json["min"].Items.at(axis).Number, trueMin[axis]);
      // The minimum has to come back exactly, while the maximum is allowed a relative error of
      // 1e-9, about 0.0006 at a coordinate of 600000.
      EXPECT_NEAR(json["max"].Items.at(axis).Number, trueMax[axis], 1e-9 * std::fabs(trueMax[axis]));
    }
    EXPECT_EQ(RunTool({"verify", tlx}).ExitCode, 0);
    const std::string exported = dir.File("back.ply");
    ASSERT_EQ(RunTool({"export", tlx, "-o", exported}).ExitCode, 0);
    ExpectExportMatches(exported, TExportKind::Ply, cloud.Points, cloud.Attributes);
  }
}

// ------------------------------------------------------------------ truncated files

struct TTruncation {
  const char *Name;
  const char *FileName;
  std::vector<uint8_t> Bytes; // already cut
  // Selects whether the error must contain the word "truncated". Where it is false, as for the
  // compressed PCD and for text without a count, only the exit status, the file's name in the
  // error and the untouched folder are checked.
  bool DeclaresCount;         // the header says how many points: "truncated"
};

// Takes its own copy to shorten. aCount must not exceed the size: the subtraction is unsigned and
// would wrap to a huge length, at which resize throws.
std::vector<uint8_t> CutBytes(std::vector<uint8_t> aBytes, std::size_t aCount) {
  aBytes.resize(aBytes.size() - aCount);
  return aBytes;
}

// Walks back one newline per pass, aLines + 1 passes in all, because the first finds only the
// newline that ends the text. For "a\nb\nc\n" and one line, end goes from 6 to 5 to 3, and
// "a\nb\n" remains. The text must end in a newline and hold more than aLines of them, since a
// failed search would put end out of range.
std::vector<uint8_t> WithoutLastLines(const std::vector<uint8_t> &aBytes, int aLines) {
  std::size_t end = aBytes.size();
  for (int line = 0; line <= aLines && end > 0; ++line) end = std::string(aBytes.begin(), aBytes.begin() + end).rfind('\n');
  // The newline at end is kept, so the result ends with a whole row and nothing but the declared
  // count can tell that rows are missing.
  return std::vector<uint8_t>(aBytes.begin(), aBytes.begin() + end + 1);
}

std::vector<uint8_t> Bytes(const std::string &aText) { return {aText.begin(), aText.end()}; }

std::vector<TTruncation> Truncations() {
  const TCloud cloud = MakeCloud(500, 41, kLocal, 10, 1.0 / 256, {true, true});
  TLasFile las;
  // The records take 34 bytes each, the size the cuts below count in: removing 7 bytes leaves a
  // partial last record, while 34 * 100 removes exactly 100 whole ones.
  las.Records = LasRecords(500, 42, false);
  const auto ply = [&](const char *aEncoding) {
    TPlyLayout layout;
    layout.Encoding = aEncoding;
    return PlyBytes(cloud, layout);
  };
  // A text file cut inside its last line leaves a line of two numbers.
  std::vector<uint8_t> xyz = Bytes(TextBytes(cloud, TTextLayout::Xyz));
  std::vector<uint8_t> csv = Bytes(TextBytes(cloud, TTextLayout::CsvWithNames));
  // Leaves the last line with two of its values. For "1 2 3\n4 5 6\n" the last line starts at 6,
  // its separators are at 7 and 9, and cutting to 9 bytes leaves "4 5". The final newline is left
  // out of the search, or the last line would be the empty one after it. Blank and comma are both
  // accepted because the XYZ and CSV texts share this helper.
  const auto cutInsideLastLine = [](std::vector<uint8_t> aBytes) {
    const std::string text(aBytes.begin(), aBytes.end() - 1);
    const std::size_t lineStart = text.rfind('\n') + 1;
    const std::size_t secondSeparator = text.find_first_of(" ,", text.find_first_of(" ,", lineStart) + 1);
    aBytes.resize(secondSeparator);
    return aBytes;
  };
  // The cuts come in two kinds: inside a record or line, where the remainder cannot be read, and
  // between whole ones, where what is left is well formed and only shorter than declared.
  return {
      {"LAS, inside the last record", "cut.las", CutBytes(LasBytes(las), 7), true},
      {"LAS, records missing", "cut.las", CutBytes(LasBytes(las), 34 * 100), true},
      {"PLY ascii, rows missing", "cut.ply", WithoutLastLines(ply("ascii"), 3), true},
      {"PLY binary little endian", "cut.ply", CutBytes(ply("binary_little_endian"), 5), true},
      {"PLY binary big endian", "cut.ply", CutBytes(ply("binary_big_endian"), 40), true},
      {"PCD ascii, rows missing", "cut.pcd", WithoutLastLines(PcdBytes(cloud, "ascii"), 2), true},
      {"PCD binary", "cut.pcd", CutBytes(PcdBytes(cloud, "binary"), 9), true},
      {"PCD binary_compressed", "cut.pcd", CutBytes(PcdBytes(cloud, "binary_compressed"), 100), false},
      {"PTS, fewer points than its count", "cut.pts", WithoutLastLines(Bytes(TextBytes(cloud, TTextLayout::Pts)), 4), true},
      {"XYZ, inside the last line", "cut.xyz", cutInsideLastLine(xyz), false},
      {"CSV, inside the last line", "cut.csv", cutInsideLastLine(csv), false},
  };
}

TEST(ToolInputs, TruncatedFilesOfEveryFormatFailNamingTheFile) {
  for (const TTruncation &test : Truncations()) {
    SCOPED_TRACE(test.Name);
    TTempDir dir;
    const std::string input = dir.File(test.FileName);
    WriteBytes(input, test.Bytes);
    // Temporary files are sent to the folder of the output so that the listing checked at the end
    // would show them too.
    const TToolResult result = RunTool({"convert", input, "-o", dir.File("out.tlx"), "--temp", dir.Path()});
    EXPECT_EQ(result.ExitCode, 1) << result.Describe();
    // The path is expected right after the command's name, so the message has to open with the
    // file at fault and not just mention it somewhere.
    EXPECT_TRUE(Contains(result.Err, "tlx convert: " + input + ": ")) << result.Err;
    if (test.DeclaresCount) {
      EXPECT_TRUE(Contains(result.Err, "truncated")) << result.Err;
    }
    ExpectNothingWritten(dir, test.FileName);
  }
}

// ------------------------------------------------------------------ NaN coordinates

TEST(ToolInputs, NonFiniteCoordinatesAreSkippedAndCounted) {
  TCloud cloud = MakeCloud(1000, 51, kSurvey, 40, 0.001, {true, true});
  // Whole NaN points as organised scanners write them, single NaN and infinite
  // coordinates, and one at each end so that neither bound can come from them.
  const std::vector<std::array<double, 3>> broken = {{kNaN, kNaN, kNaN}, {1e9, kNaN, 250}, {-1e9, 5403000.5, kInfinity}, {-kInfinity, 0, 0}, {kNaN, -1e9, 1e9}};
  // The last one ends the file, after the last finite point.
  for (std::size_t k = 0; k < broken.size(); ++k) {
    // Several broken points also carry finite values such as 1e9 or -1e9. These must not count
    // either: a point is dropped whole, and a reader that checked one coordinate at a time would
    // let them stretch the bounds.
    TInputPoint point{broken[k][0], broken[k][1], broken[k][2], 7, 8, 9, 10};
    // The first four go in at 0, 150, 300 and 450, so one opens the file. The fifth goes to the
    // end, which is 1004 by then, and closes it.
    const std::size_t at = k + 1 == broken.size() ? cloud.Points.size() : k * 150;
    cloud.Points.insert(cloud.Points.begin() + static_cast<std::ptrdiff_t>(at), point);
  }
  TPlyLayout binary;
  TPlyLayout ascii;
  ascii.Encoding = "ascii";
  struct TCase {
    const char *Name;
    const char *FileName;
    std::vector<uint8_t> Bytes;
  };
  const std::string xyz = TextBytes(cloud, TTextLayout::Xyz);
  const std::vector<TCase> cases = {{"PLY binary", "nan.ply", PlyBytes(cloud, binary)},
                                    {"PLY ascii", "nan.ply", PlyBytes(cloud, ascii)},
                                    {"XYZ", "nan.xyz", Bytes(xyz)}};
  // The broken points are still part of cloud here, so this is the corner of the finite points
  // only as long as MinCorner passes over the others.
  const TCorner low = MinCorner(cloud.Points);
  for (const TCase &test : cases) {
    SCOPED_TRACE(test.Name);
    TTempDir dir;
    const std::string input = dir.File(test.FileName), tlx = dir.File("out.tlx");
    WriteBytes(input, test.Bytes);
    const TToolResult converted = RunTool({"convert", input, "-o", tlx});
    ASSERT_EQ(converted.ExitCode, 0) << converted.Describe();
    EXPECT_TRUE(Contains(converted.Out, "5 points with non-finite coordinates skipped")) << converted.Out;
    // The 1000 finite points are all written: skipping the five broken ones must not cost a
    // neighbour its place.
    EXPECT_TRUE(Contains(converted.Out, "wrote " + tlx + ": 1000 points")) << converted.Out;
    const TTlxHeader header = tlx::TTlxFileReader::Open(tlx).Header();
    EXPECT_EQ(uint64_t{header.TotalPointsCount}, 1000u);
    EXPECT_EQ(-header.TranslateOrgVec3.X, low.X);
    EXPECT_EQ(-header.TranslateOrgVec3.Z, low.Z);
    // Guards the upper bound: had the 1e9 of a skipped point been counted, the extent in X would
    // be close to a thousand million instead of below 100.
    EXPECT_LT(double{header.MaxPointVaro.X}, 100.0);
    const std::string exported = dir.File("back.ply");
    ASSERT_EQ(RunTool({"export", tlx, "-o", exported}).ExitCode, 0);
    ExpectExportMatches(exported, TExportKind::Ply, cloud.Points, cloud.Attributes);
  }
}

// With no finite point there is no corner to take as origin. The conversion still succeeds, counts
// the six it skipped and writes a file of zero points that verify accepts.
TEST(ToolInputs, PcdOfOnlyNaNPointsMakesAnEmptyFile) {
  TCloud cloud;
  cloud.Points.assign(6, TInputPoint{kNaN, kNaN, kNaN, 0, 0, 0, 0});
  TTempDir dir;
  const std::string input = dir.File("empty.pcd"), tlx = dir.File("out.tlx");
  WriteBytes(input, PcdBytes(cloud, "binary"));
  const TToolResult converted = RunTool({"convert", input, "-o", tlx});
  ASSERT_EQ(converted.ExitCode, 0) << converted.Describe();
  EXPECT_TRUE(Contains(converted.Out, "6 points with non-finite coordinates skipped")) << converted.Out;
  EXPECT_EQ(RunTool({"verify", tlx}).ExitCode, 0);
  EXPECT_EQ(uint64_t{tlx::TTlxFileReader::Open(tlx).Header().TotalPointsCount}, 0u);
}

// One rule for every reader: a file that declares no point (a binary format,
// a header, a count line of 0) becomes an empty cloud; a text file with no
// point and no count in it is refused, as one of nothing readable is.
TEST(ToolInputs, AFileThatDeclaresNoPointIsAnEmptyCloudAndTextOfNoPointIsRefused) {
  const TCloud none;
  TLasFile emptyLas;
  e57test::TScan emptyScan;
  emptyScan.Name = "empty";
  emptyScan.Fields = {e57test::Float64Field("cartesianX"), e57test::Float64Field("cartesianY"),
                      e57test::Float64Field("cartesianZ")};
  // The scan has its three fields but no records, so there are no values for this callback to fill
  // in.
  emptyScan.Record = [](uint64_t, double *) {};
  const auto text = [](const std::string &aText) { return std::vector<uint8_t>(aText.begin(), aText.end()); };
  TPlyLayout asciiPly;
  asciiPly.Encoding = "ascii";
  struct TCase {
    const char *File;
    std::vector<uint8_t> Bytes;
    std::string Refusal; // "" when it converts to an empty cloud
  };
  // The line between the two outcomes is a declared count: "0\n" in a PTS file states that there
  // are no points and converts, while column names or blank lines state nothing and are refused.
  const std::vector<TCase> cases = {
      {"none.las", LasBytes(emptyLas), ""},
      {"ascii.pcd", PcdBytes(none, "ascii"), ""},
      {"binary.pcd", PcdBytes(none, "binary"), ""},
      {"binary.ply", PlyBytes(none, TPlyLayout{}), ""},
      {"ascii.ply", PlyBytes(none, asciiPly), ""},
      {"no-scans.e57", e57test::E57Bytes({}), ""},
      {"empty-scan.e57", e57test::E57Bytes({emptyScan}), ""},
      {"zero.pts", text("0\n"), ""},
      {"names.csv", text("x,y,z\n"), "no point data: line 1 names the columns, but no point follows"},
      {"blank.xyz", text("\n\n\n"), "no point data: the file holds only blank lines"},
  };
  for (const TCase &test : cases) {
    SCOPED_TRACE(test.File);
    TTempDir dir;
    WriteBytes(dir.File(test.File), test.Bytes);
    const TToolResult result = RunTool({"convert", dir.File(test.File), "-o", dir.File("out.tlx")});
    // A refusal has its own checks and ends the round here, as there is no output file to open
    // afterwards.
    if (!test.Refusal.empty()) {
      EXPECT_EQ(result.ExitCode, 1) << result.Describe();
      EXPECT_TRUE(Contains(result.Err, dir.File(test.File) + ": " + test.Refusal)) << result.Err;
      ExpectNothingWritten(dir, test.File);
      continue;
    }
    ASSERT_EQ(result.ExitCode, 0) << result.Describe();
    EXPECT_TRUE(Contains(result.Out, "0 points announced")) << result.Out;
    EXPECT_EQ(uint64_t{tlx::TTlxFileReader::Open(dir.File("out.tlx")).Header().TotalPointsCount}, 0u);
  }
}

// ------------------------------------------------------------------ refused formats

TEST(ToolInputs, CompressedAndUnsupportedFormatsAreRefusedByName) {
  TLasFile las;
  las.Records = LasRecords(20, 61, false);
  std::vector<uint8_t> lazByFormat = LasBytes(las);
  // Byte 104 of a LAS header is the point data format. Setting the top bit keeps the number below
  // it, so format 3 becomes 0x83. The records stay uncompressed and no laszip record is added,
  // which is the cause the error has to give.
  lazByFormat[104] |= 0x80; // laszip's mark on the point format
  struct TCase {
    const char *Name;
    const char *FileName;
    std::vector<uint8_t> Bytes;
    const char *Format;
    const char *Cause;
  };
  // The same bytes go in under both extensions, so the verdict has to come from the header and not
  // from the file's name.
  const std::vector<TCase> cases = {
      {"LAZ marked in the point format", "scan.laz", lazByFormat, "LAZ", "without a laszip record"},
      {"LAZ under a .las name", "scan.las", lazByFormat, "LAZ", "without a laszip record"},
  };
  for (const TCase &test : cases) {
    SCOPED_TRACE(test.Name);
    TTempDir dir;
    const std::string input = dir.File(test.FileName);
    WriteBytes(input, test.Bytes);
    const TToolResult result = RunTool({"convert", input, "-o", dir.File("out.tlx")});
    EXPECT_EQ(result.ExitCode, 1) << result.Describe();
    EXPECT_TRUE(Contains(result.Err, input + ": ")) << result.Err;
    EXPECT_TRUE(Contains(result.Err, std::string(test.Format) + " ")) << result.Err;
    EXPECT_TRUE(Contains(result.Err, test.Cause)) << result.Err;
    ExpectNothingWritten(dir, test.FileName);
  }
}

// E57 is read by its signature whatever the name; a file that is not whole
// pages is refused with that cause.
TEST(ToolInputs, BrokenE57FilesAreRefusedWithTheirCause) {
  // E57 pages are 1024 bytes long. With the eight bytes of the signature the files have 2008 and
  // 108 bytes, neither a multiple of that. The second is named .xyz to show that the signature
  // decides the format.
  const std::pair<const char *, std::vector<uint8_t>> cases[] = {
      {"scan.e57", Bytes(std::string("ASTM-E57") + std::string(2000, '\0'))},
      {"scan.xyz", Bytes(std::string("ASTM-E57") + std::string(100, '\1'))},
  };
  for (const auto &[name, bytes] : cases) {
    SCOPED_TRACE(name);
    TTempDir dir;
    const std::string input = dir.File(name);
    WriteBytes(input, bytes);
    const TToolResult result = RunTool({"convert", input, "-o", dir.File("out.tlx")});
    EXPECT_EQ(result.ExitCode, 1) << result.Describe();
    EXPECT_TRUE(Contains(result.Err, input + ": truncated or padded: an E57 file is made of whole pages")) << result.Err;
    ExpectNothingWritten(dir, name);
  }
}

TEST(ToolInputs, RealE57FileIsConvertedAndDescribed) {
  const std::string data = tlxtest::SharedDataDir();
  // The sample lies outside the sources, so a machine without the shared folder skips the test
  // instead of failing it.
  if (data.empty()) GTEST_SKIP() << "no shared data folder";
  TTempDir dir;
  const TToolResult result = RunTool({"convert", data + "/bunnyInt32.e57", "-o", dir.File("out.tlx"), "--temp", dir.Path()});
  EXPECT_EQ(result.ExitCode, 0) << result.Describe();
  EXPECT_TRUE(Contains(result.Out, "bunnyInt32.e57: E57 1.0, 1 scan, cartesian, 30571 points announced\n")) << result.Out;
  EXPECT_TRUE(Contains(result.Out, "out.tlx: 30571 points in ")) << result.Out;
  // The input is read from the shared folder, so the output is all that may remain here; temporary
  // files have to be gone after a success as well.
  EXPECT_EQ(dir.List(), std::vector<std::string>{"out.tlx"});
}

// ------------------------------------------------------------------ failures of the job

TEST(ToolInputs, FoldersThatCannotBeWrittenFailWithTheLibrarysReason) {
  TTempDir dir;
  const std::string input = dir.File("cloud.xyz");
  WriteText(input, TextBytes(MakeCloud(100, 71, kLocal, 5, 0.01, {}), TTextLayout::Xyz));
  // Only the path is made, never the folder, so both cases below fail on a folder that does not
  // exist.
  const std::string missing = dir.File("missing");
  for (const auto &[name, arguments] :
       {std::pair{"output folder", std::vector<std::string>{"convert", input, "-o", missing + "/out.tlx"}},
        std::pair{"temporary folder", std::vector<std::string>{"convert", input, "-o", dir.File("out.tlx"), "--temp", missing}}}) {
    SCOPED_TRACE(name);
    const TToolResult result = RunTool(arguments);
    EXPECT_EQ(result.ExitCode, 1) << result.Describe();
    // Two facts are required of the message: which input was being converted and which folder was
    // the obstacle. The input alone would point the user at the wrong path.
    EXPECT_TRUE(Contains(result.Err, "converting " + input)) << result.Err;
    EXPECT_TRUE(Contains(result.Err, missing)) << result.Err;
    ExpectNothingWritten(dir, "cloud.xyz");
  }
  const TToolResult absent = RunTool({"convert", dir.File("absent.las"), "-o", dir.File("out.tlx")});
  EXPECT_EQ(absent.ExitCode, 1) << absent.Describe();
  EXPECT_TRUE(Contains(absent.Err, dir.File("absent.las") + ": cannot open")) << absent.Err;
}

// ------------------------------------------------------------------ usage errors

TEST(ToolInputs, UsageErrorsExitWithStatusTwo) {
  TTempDir dir;
  const std::string input = dir.File("cloud.xyz"), tlx = dir.File("out.tlx");
  WriteText(input, TextBytes(MakeCloud(50, 81, kLocal, 5, 0.01, {}), TTextLayout::Xyz));
  // A valid file has to exist first, so that the info, verify, export and render cases are refused
  // for their arguments and not for a missing input.
  ASSERT_EQ(RunTool({"convert", input, "-o", tlx, "--quiet"}).ExitCode, 0);
  // The cases cover no command, an unknown one, missing operands, an option without its value,
  // values that are out of range or not numbers, unknown options, a surplus operand and output
  // extensions that name no export format.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"transmogrify"},
      {"convert"},
      {"convert", input},
      {"convert", "-o", tlx},
      {"convert", input, "-o"},
      {"convert", input, "-o", tlx, "--type", "4"},
      {"convert", input, "-o", tlx, "--type", "rgb"},
      {"convert", input, "-o", tlx, "--mode", "stream"},
      {"convert", input, "-o", tlx, "--batch", "0"},
      {"convert", input, "-o", tlx, "--batch", "12k"},
      {"convert", input, "-o", tlx, "--colour"},
      {"info"},
      {"info", tlx, "--xml"},
      {"verify"},
      {"verify", tlx, tlx},
      {"export", tlx},
      {"export", tlx, "-o", dir.File("back.obj")},
      {"export", tlx, "-o", dir.File("noextension")},
      {"render", tlx},
      {"render", tlx, "-o", dir.File("v.png"), "--color", "purple"},
      {"render", tlx, "-o", dir.File("v.png"), "--width", "wide"},
      {"demo", dir.File("demo"), "--points", "many"},
      {"demo", dir.File("demo"), "--points", "0"},
      {"demo", dir.File("demo"), "--fast"},
  };
  for (const std::vector<std::string> &arguments : cases) {
    std::string line = "tlx";
    for (const std::string &argument : arguments) line += " " + argument;
    // The command line is rebuilt as text because the cases have no names; a failure then shows
    // the exact call.
    SCOPED_TRACE(line);
    const TToolResult result = RunTool(arguments, 30s);
    EXPECT_EQ(result.ExitCode, 2) << result.Describe();
    // Status 2 goes with the usage text on stderr. Jobs that fail on their files exit with 1
    // instead, which lets a script tell the two apart.
    EXPECT_TRUE(Contains(result.Err, "usage: tlx")) << result.Err;
  }
  // Nothing was written by any of them.
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"cloud.xyz", "out.tlx"}));
}

TEST(ToolInputs, HelpAndVersionExitWithStatusZero) {
  const TToolResult help = RunTool({"--help"});
  EXPECT_EQ(help.ExitCode, 0) << help.Describe();
  // Each command has to appear behind "tlx ", as it does in a call, so a mere mention of the word
  // in a description is not enough.
  for (const char *command : {"convert", "info", "verify", "export", "render", "demo"})
    EXPECT_TRUE(Contains(help.Out, std::string("tlx ") + command)) << help.Out;
  const TToolResult version = RunTool({"--version"});
  EXPECT_EQ(version.ExitCode, 0) << version.Describe();
  EXPECT_TRUE(Contains(version.Out, "Varo_TlxConverter")) << version.Out;
}

// ------------------------------------------------------------------ several inputs

TEST(ToolInputs, TilesAndFilesConvertAsOneCloudWithWhatEveryFileHas) {
  TTempDir dir;
  ASSERT_EQ(::mkdir(dir.File("tiles").c_str(), 0700), 0);
  TLasFile first, second;
  first.Records = LasRecords(3000, 1, true);
  second.Records = LasRecords(2000, 2, false);
  second.Offset[0] += 5; // another tile: its own offset, so the points go through the doubles
  // b.las is written before a.las on purpose: the points are expected with a.las first, so the
  // folder has to be read in order of name and not of creation.
  WriteBytes(dir.File("tiles/b.las"), LasBytes(second));
  WriteBytes(dir.File("tiles/a.las"), LasBytes(first));
  // Must be passed over without an error. If it were taken for an input, the count of 3 files
  // expected below would be 4.
  WriteText(dir.File("tiles/readme.txt"), "not a point file");
  const double centre[3] = {600010, 4800010, 110};
  // This cloud has intensities but no colour. As the output keeps only what every file has, this
  // one file costs the LAS tiles their colour, which the warning on stderr has to say by naming
  // it.
  const TCloud plain = MakeCloud(500, 3, centre, 20, 0.125, {true, false});
  WriteText(dir.File("plain.pts"), TextBytes(plain, TTextLayout::Pts));

  const std::string tlx = dir.File("area.tlx");
  const TToolResult result =
      RunTool({"convert", dir.File("tiles"), dir.File("plain.pts"), "-o", tlx, "--temp", dir.Path()});
  ASSERT_EQ(result.ExitCode, 0) << result.Describe();
  EXPECT_TRUE(Contains(result.Out, "reading 3 files: LAS 1.2 point format 3 (2 files); ")) << result.Out;
  // The sum over the folder and the single file: 3000 + 2000 + 500.
  EXPECT_TRUE(Contains(result.Out, "5500 points announced")) << result.Out;
  EXPECT_TRUE(Contains(result.Out, "  " + dir.File("tiles/a.las") + ": LAS 1.2 point format 3, 3000 points announced"))
      << result.Out;
  EXPECT_TRUE(Contains(result.Out, "(cloud type 1)")) << result.Out;
  EXPECT_TRUE(Contains(result.Err, "warning: colour is dropped: " + dir.File("plain.pts") + " has none")) << result.Err;

  // Every file's points, in the order read, with the attributes the cloud keeps.
  std::vector<TInputPoint> expected;
  // The order matters: the tiles by name, then plain.pts, as the command line gives the folder
  // first.
  for (const TCloud &cloud : {LasCloud(first), LasCloud(second), plain})
    expected.insert(expected.end(), cloud.Points.begin(), cloud.Points.end());
  const std::string exported = dir.File("back.xyz");
  ASSERT_EQ(RunTool({"export", tlx, "-o", exported}).ExitCode, 0);
  ExpectExportMatches(exported, TExportKind::Xyz, KeptByRule(expected), {true, false});
}

TEST(ToolInputs, AnOutputThatIsOneOfSeveralInputsIsRefused) {
  TTempDir dir;
  const double centre[3] = {10, 20, 30};
  WriteText(dir.File("a.xyz"), TextBytes(MakeCloud(50, 1, centre, 5, 0.25, {}), TTextLayout::Xyz));
  WriteText(dir.File("b.xyz"), TextBytes(MakeCloud(50, 2, centre, 5, 0.25, {}), TTextLayout::Xyz));
  // The bytes are taken before the run, because afterwards an overwritten input could no longer be
  // told from the original.
  const std::vector<uint8_t> before = tlxtest::ReadWholeFile(dir.File("b.xyz"));
  // The output is the second input, not the first, so a check that compared the output with the
  // first input alone would not pass.
  const TToolResult result = RunTool({"convert", dir.File("a.xyz"), dir.File("b.xyz"), "-o", dir.File("b.xyz")});
  EXPECT_EQ(result.ExitCode, 1) << result.Describe();
  EXPECT_EQ(tlxtest::ReadWholeFile(dir.File("b.xyz")), before);
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.xyz", "b.xyz"}));
}

} // namespace
} // namespace tooltest
