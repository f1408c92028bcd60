// What tlx convert says around a conversion: the attributes it keeps and drops,
// a LAS body longer than its header, the precision a large box leaves, and why
// each dropped point was dropped.
#include "E57TestWriter.h"
#include "test_tool_support.h"

#include "TlxFileLayout.h"
#include "TlxFileReader.h"

#include <cstring>
#include <filesystem>
#include <fstream>

namespace tooltest {
namespace {

using tlxtest::TTempDir;

// Returns the text from the first match of aStart up to, but not including, the next newline. The
// match may begin in the middle of a line. Text not found gives an empty string, which then fails
// the prefix checks made on it.
std::string Line(const std::string &aText, const std::string &aStart) {
  const std::size_t at = aText.find(aStart);
  if (at == std::string::npos) return "";
  // With no newline after the match, find returns npos and the length becomes huge; substr cuts it
  // to the end of the text, so an unterminated last line is returned whole.
  return aText.substr(at, aText.find('\n', at) - at);
}

// Takes the count from the written file's own header, so the tests don't depend on what the tool
// printed about it.
uint64_t StoredPoints(const std::string &aTlx) { return tlx::TTlxFileReader::Open(aTlx).Header().TotalPointsCount; }

// GPS time is not in this list because point format 0 has no such field: the format 3 case appends
// it, the format 0 case must not.
constexpr const char *kLasAlwaysDropped = "returns, classification, scan angle, user data, point source ID";

TEST(ToolMessages, ConvertSaysOnceWhichAttributesItKeepsAndDrops) {
  TTempDir dir;
  const double centre[3] = {10, 20, 30};
  TLasFile las3;
  las3.Records = LasRecords(200, 3, true);
  TLasFile las0 = las3;
  // Same records as las3, written in a point format without colour or GPS time. Asked for type 2,
  // the tool has to fill the colour with 0 and say so.
  las0.Format = 0;
  TPlyLayout withExtras;
  withExtras.ExtraProperties = true;
  const TCloud plain = MakeCloud(100, 4, centre, 8, 1.0 / 32, {true, false});
  std::string fiveColumns;
  // Five bare numbers a line and no header naming them, so the two beyond X, Y and Z can be
  // reported by column number alone.
  for (const TInputPoint &p : plain.Points)
    fiveColumns += std::to_string(p.X) + " " + std::to_string(p.Y) + " " + std::to_string(p.Z) + " 1 2\n";

  struct TCase {
    const char *Name;
    std::string File;
    std::vector<uint8_t> Bytes;
    std::vector<std::string> Options;
    // Compared as a prefix of the "keeps" line, so an entry may stop early, as the PLY one does
    // after "nx".
    std::string Said;
  };
  const std::vector<TCase> cases = {
      {"LAS format 3", "a.las", LasBytes(las3), {}, std::string("keeps positions, intensity, colour (cloud type 3); drops ") + kLasAlwaysDropped + ", GPS time"},
      {"LAS format 0 as type 2", "b.las", LasBytes(las0), {"--type", "2"}, std::string("keeps positions, colour (0 throughout: the input has none) (cloud type 2); drops intensity, ") + kLasAlwaysDropped},
      {"PLY with normals and faces", "c.ply", PlyBytes(MakeCloud(100, 5, centre, 8, 1.0 / 32, {true, true}), withExtras), {"--type", "0"}, "keeps positions (cloud type 0); drops intensity, colour, nx"},
      {"text with two unnamed columns", "d.xyz", std::vector<uint8_t>(fiveColumns.begin(), fiveColumns.end()), {}, "keeps positions (cloud type 0); drops column 4, column 5"},
      {"text with nothing to drop", "e.xyz", [&] {
         const std::string text = TextBytes(plain, TTextLayout::Xyz);
         return std::vector<uint8_t>(text.begin(), text.end());
       }(),
       {},
       "keeps positions, intensity (cloud type 1); drops nothing"},
      // Each scan carries one of the attributes: the other scan's share is dropped.
      {"E57 scans of different attributes", "f.e57", e57test::E57Bytes(e57test::ScansOfDifferentAttributes()), {}, "keeps positions (cloud type 0); drops intensity (scan 'with-color' lacks it), colour (scan 'no-color' lacks it)"},
      {"the same as type 3", "g.e57", e57test::E57Bytes(e57test::ScansOfDifferentAttributes()), {"--type", "3"}, "keeps positions, intensity (0 throughout: scan 'with-color' lacks it), colour (0 throughout: scan 'no-color' "
                                                                                                                 "lacks it) (cloud type 3); drops nothing"},
  };
  for (const TCase &test : cases) {
    SCOPED_TRACE(test.Name);
    WriteBytes(dir.File(test.File), test.Bytes);
    std::vector<std::string> arguments = {"convert", dir.File(test.File), "-o", dir.File("out.tlx")};
    arguments.insert(arguments.end(), test.Options.begin(), test.Options.end());
    const TToolResult result = RunTool(arguments);
    // ASSERT leaves the whole test at the first failed conversion, so later cases don't run; the
    // EXPECT checks below let the loop go on.
    ASSERT_EQ(result.ExitCode, 0) << result.Describe();
    const std::string said = Line(result.Out, "keeps ");
    // rfind with position 0 can match at the start alone, which makes this a "starts with" check.
    EXPECT_EQ(said.rfind(test.Said, 0), 0u) << result.Out;
    // Once, and before the conversion's own output.
    EXPECT_EQ(result.Out.find("keeps "), result.Out.rfind("keeps ")) << result.Out;
    EXPECT_LT(result.Out.find("keeps "), result.Out.find("wrote ")) << result.Out;
  }
  // The PLY file's face element is named with its count.
  const TToolResult ply = RunTool({"convert", dir.File("c.ply"), "-o", dir.File("out.tlx")});
  // The PLY case above stops at "nx", so the rest of its line is checked here. c.ply is still in
  // the directory, which lasts as long as dir does.
  EXPECT_TRUE(Contains(Line(ply.Out, "keeps "), " element (")) << ply.Out;
}

// The header's count decides what is read, but a longer body is reported; the
// extended records after the points of LAS 1.4 are not points.
TEST(ToolMessages, LasBodyLongerThanItsHeaderIsReported) {
  TTempDir dir;
  TLasFile file;
  file.Records = LasRecords(50, 11, false);
  std::vector<uint8_t> bytes = LasBytes(file);
  const uint32_t claimed = 10;
  // Byte 107 is where a LAS header keeps its 32-bit count of point records. Overwriting it after
  // the file is built leaves all 50 records in the body while the header claims 10.
  std::memcpy(bytes.data() + 107, &claimed, sizeof(claimed));
  WriteBytes(dir.File("short.las"), bytes);
  const TToolResult result = RunTool({"convert", dir.File("short.las"), "-o", dir.File("short.tlx")});
  ASSERT_EQ(result.ExitCode, 0) << result.Describe();
  EXPECT_TRUE(Contains(result.Err, "tlx convert: warning: " + dir.File("short.las") +
                                       ": the file holds 50 point records but its header declares 10; only the "
                                       "first 10 are read"))
      << result.Err;
  EXPECT_EQ(StoredPoints(dir.File("short.tlx")), 10u);
  // Shown with --quiet too.
  const TToolResult quiet = RunTool({"convert", dir.File("short.las"), "-o", dir.File("short.tlx"), "--quiet"});
  // The second run replaces short.tlx and has to repeat the warning on the error stream, since
  // --quiet must not hide it.
  EXPECT_TRUE(Contains(quiet.Err, "holds 50 point records")) << quiet.Err;

  struct TCase {
    const char *Name;
    unsigned Minor;
    // Two records make 68 bytes, so one takes 34: the 10 bytes of the partial case can't hold a
    // record, while 200 bytes would hold five and must be judged by whether the header accounts
    // for them.
    std::size_t Trailing;  // bytes after the records
    bool MarkedAsExtended; // the header points at them as extended VLRs
    bool Warned;
  };
  const std::vector<TCase> cases = {{"exact", 2, 0, false, false},
                                    {"a partial record after the last", 2, 10, false, false},
                                    {"two more records", 2, 68, false, true},
                                    {"extended VLRs of 1.4", 4, 200, true, false},
                                    {"unmarked bytes after 1.4 records", 4, 200, false, true}};
  for (const TCase &test : cases) {
    SCOPED_TRACE(test.Name);
    TLasFile exact;
    exact.Minor = test.Minor;
    exact.Records = LasRecords(20, 12, false);
    std::vector<uint8_t> data = LasBytes(exact);
    // Taken before the resize, because it has to be the offset of the first trailing byte;
    // afterwards size() would point past them.
    const uint64_t end = data.size();
    data.resize(data.size() + test.Trailing, 0x5A);
    // Byte 235 holds the start of the first extended VLR in a 1.4 header. A 1.2 header ends at
    // byte 227, so setting this flag for a case with Minor 2 would overwrite what follows the
    // header instead.
    if (test.MarkedAsExtended) std::memcpy(data.data() + 235, &end, sizeof(end));
    WriteBytes(dir.File("case.las"), data);
    const TToolResult converted = RunTool({"convert", dir.File("case.las"), "-o", dir.File("case.tlx"), "--quiet"});
    ASSERT_EQ(converted.ExitCode, 0) << converted.Describe();
    EXPECT_EQ(Contains(converted.Err, "warning"), test.Warned) << converted.Err;
    // The trailing bytes must not become points, whether or not a warning was given.
    EXPECT_EQ(StoredPoints(dir.File("case.tlx")), 20u);
  }
}

// Points beyond the header's box are found by the first pass; the file is
// still converted, whole, and the warning comes once, before converting.
TEST(ToolMessages, PointsBeyondTheHeadersBoxAreReportedOnceAndConverted) {
  TTempDir dir;
  TLasFile honest;
  honest.Records = LasRecords(50, 13, false);
  const TCloud cloud = LasCloud(honest);
  const TCorner low = MinCorner(cloud.Points), high = MaxCorner(cloud.Points);
  TLasFile lying = honest;
  // The box is taken from the untouched records and fixed before two of them are moved below, so
  // the header stays at the old extent and the moved points fall outside it.
  lying.HeaderBounds = std::array<double, 6>{low.X, low.Y, low.Z, high.X, high.Y, high.Z};
  // Starts at the lowest value so that the first record replaces it, even when all X values are
  // negative.
  int32_t highX = INT32_MIN;
  for (const TLasRecord &record : honest.Records) highX = std::max(highX, record.X);
  // Measured from the highest X, not from the record's own, so the distance beyond the box is
  // exactly 200000 x 0.01 = 2000 wherever record 7 was.
  lying.Records[7].X = highX + 200000; // 2000 units beyond the box at a scale of 0.01
  // Lowered from its own Y, this record ends at most 1000 units below the box at a scale of 0.01.
  // The larger distance, 2000 on X, is therefore the one the message must give.
  lying.Records[9].Y -= 100000;
  WriteBytes(dir.File("lying.las"), LasBytes(lying));
  WriteBytes(dir.File("honest.las"), LasBytes(honest));
  const std::string said = "2 of 50 points lie up to 2000 outside the box the header declares; the file may be damaged";
  struct TCase {
    const char *Name;
    std::vector<std::string> Inputs;
    uint64_t Points;
  };
  const std::vector<TCase> cases = {
      {"one file", {dir.File("lying.las")}, 50},
      {"the second of two files", {dir.File("honest.las"), dir.File("lying.las")}, 100},
  };
  for (const TCase &test : cases) {
    SCOPED_TRACE(test.Name);
    // The empty string stands for a run without the option: *quiet is then the terminating zero,
    // and no argument is added. Passing it on would hand the tool an empty argument.
    for (const char *quiet : {"", "--quiet"}) {
      std::vector<std::string> arguments = {"convert"};
      arguments.insert(arguments.end(), test.Inputs.begin(), test.Inputs.end());
      arguments.insert(arguments.end(), {"-o", dir.File("out.tlx")});
      if (*quiet) arguments.push_back(quiet);
      const TToolResult result = RunTool(arguments);
      ASSERT_EQ(result.ExitCode, 0) << result.Describe();
      const std::string warning = "tlx convert: warning: " + dir.File("lying.las") + ": " + said + "\n";
      EXPECT_TRUE(Contains(result.Err, warning)) << result.Err;
      // The first and the last match being the same one proves that the warning came once. This
      // matters with two inputs, where the damaged file is the second.
      EXPECT_EQ(result.Err.find(warning), result.Err.rfind(warning)) << result.Err;
      EXPECT_EQ(StoredPoints(dir.File("out.tlx")), test.Points);
    }
  }
  // The same records under a box that holds them must pass silently, which ties the warning to the
  // moved points.
  const TToolResult honestOnly = RunTool({"convert", dir.File("honest.las"), "-o", dir.File("out.tlx")});
  EXPECT_FALSE(Contains(honestOnly.Err, "warning")) << honestOnly.Err;
}

// Positions that a damaged scale or offset loses are refused, whether the
// header alone shows it or only the first pass does; no output is written.
TEST(ToolMessages, ScalesAndOffsetsThatLoseEveryPositionAreRefused) {
  TTempDir dir;
  struct TCase {
    const char *Name;
    double XScale, XOffset;
    int32_t XSpread; // the first record at -XSpread, the last at XSpread
    const char *Said;
  };
  // At 1e20 neighbouring doubles are 16384 apart, so the records' reach of 100000 x 0.01 = 1000
  // units is less than half a step and rounds away; at 1e308 their 10 units vanish likewise. In
  // the last case 2000000000 x 1e300 = 2e309 exceeds the largest double, about 1.8e308.
  const std::vector<TCase> cases = {
      {"an X offset of 1e308", 0.01, 1e308, 1000, "but every X comes out as 1e+308"},
      {"an X offset of 1e20 for records within 1000 units", 0.01, 1e20, 100000,
       "the records' X runs from -100000 to 100000, but every X comes out as 1e+20"},
      {"an X scale of 1e300", 1e300, 0, 2000000000, "record 0: X = -2000000000 x 1e+300 + 0 lies beyond the range of double"},
  };
  for (const TCase &test : cases) {
    SCOPED_TRACE(test.Name);
    TLasFile file;
    file.Records = LasRecords(30, 17, false);
    // The negative end goes into the first record, so in the overflow case the tool meets it at
    // once and names record 0 with X = -2000000000.
    file.Records.front().X = -test.XSpread;
    file.Records.back().X = test.XSpread;
    file.Scale[0] = test.XScale;
    file.Offset[0] = test.XOffset;
    file.HeaderBounds = std::array<double, 6>{0, 0, 0, 0, 0, 0};
    WriteBytes(dir.File("damaged.las"), LasBytes(file));
    const TToolResult result = RunTool({"convert", dir.File("damaged.las"), "-o", dir.File("damaged.tlx")});
    EXPECT_EQ(result.ExitCode, 1) << result.Describe();
    EXPECT_TRUE(Contains(result.Err, "tlx convert: " + dir.File("damaged.las") + ": ")) << result.Err;
    EXPECT_TRUE(Contains(result.Err, test.Said)) << result.Err;
    EXPECT_FALSE(tlxtest::PathExists(dir.File("damaged.tlx")));
  }
}

TEST(ToolMessages, PrecisionWarningWhenTheBoxIsTooLargeForTheInputsResolution) {
  TTempDir dir;
  struct TCase {
    const char *Name;
    double Scale;
    int32_t Span; // records spread over 0..Span units of the scale on X
    bool Warned;
  };
  // 200 km at 1 mm: single precision keeps 7.8 mm; at 1 cm the same box is fine,
  // and so is 200 m at 1 mm.
  const std::vector<TCase> cases = {{"200 km at 1 mm", 0.001, 200000000, true},
                                    {"200 km at 1 cm", 0.01, 20000000, false},
                                    {"200 m at 1 mm", 0.001, 200000, false}};
  for (const TCase &test : cases) {
    SCOPED_TRACE(test.Name);
    TLasFile file;
    file.Scale[0] = file.Scale[1] = file.Scale[2] = test.Scale;
    file.Records = LasRecords(100, 21, false);
    // This one record stretches the box to Span on X; Span x Scale gives its size, for example
    // 200000000 x 0.001 = 200000 units.
    file.Records.push_back({test.Span, 0, 0, 1, 0, 0, 0});
    WriteBytes(dir.File("survey.las"), LasBytes(file));
    const TToolResult result = RunTool({"convert", dir.File("survey.las"), "-o", dir.File("survey.tlx"), "--quiet"});
    ASSERT_EQ(result.ExitCode, 0) << result.Describe();
    EXPECT_EQ(Contains(result.Err, "single precision keeps X only to within"), test.Warned) << result.Err;
    if (test.Warned) EXPECT_TRUE(Contains(result.Err, "within 0.00781, more than the input's resolution of 0.001"))
                         << result.Err;
  }
  // Where the format states no resolution, 1 mm is assumed and said.
  const std::string text = "0 0 1\n1 1 1\n300000.5 2 2\n";
  WriteText(dir.File("wide.xyz"), text);
  const TToolResult assumed = RunTool({"convert", dir.File("wide.xyz"), "-o", dir.File("wide.tlx"), "--quiet"});
  EXPECT_TRUE(Contains(assumed.Err, "(assumed: the format does not state one)")) << assumed.Err;
}

TEST(ToolMessages, EachDroppedPointIsReportedWithItsCause) {
  TTempDir dir;
  struct TCase {
    const char *Name;
    std::string Text;
    uint64_t Stored;
    std::string Said;
  };
  // 1e39 is finite as a double but beyond the largest float, about 3.4e38. In "both", five points
  // are read and 2 + 1 dropped, which leaves 2. Its lowest X is -1, so the origin points are
  // dropped for their own coordinates and not for lying at the box's low corner.
  const std::vector<TCase> cases = {
      {"one at the origin", "1 2 3\n0 0 0\n4 5 6\n", 2,
       "; 1 point dropped by the library: 1 at exactly (0, 0, 0), which the library takes for a missing point"},
      {"one beyond single precision", "1 2 3\n4 5 6\n1e39 5 5\n", 2,
       "; 1 point dropped by the library: 1 too far from the box's corner for single precision"},
      {"both", "-1 2 3\n0 0 0\n4 5 6\n1e39 5 5\n0 0 0\n", 2,
       "; 3 points dropped by the library: 2 at exactly (0, 0, 0), which the library takes for a missing point, "
       "1 too far from the box's corner for single precision"},
      {"none", "1 2 3\n4 5 6\n", 2, ""},
  };
  for (const TCase &test : cases) {
    SCOPED_TRACE(test.Name);
    WriteText(dir.File("cloud.xyz"), test.Text);
    const std::string tlx = dir.File("cloud.tlx");
    const TToolResult result = RunTool({"convert", dir.File("cloud.xyz"), "-o", tlx});
    ASSERT_EQ(result.ExitCode, 0) << result.Describe();
    EXPECT_EQ(StoredPoints(tlx), test.Stored);
    const std::string wrote = Line(result.Out, "wrote ");
    // The literal "2 points" fits because each case is built to leave two; a new case with another
    // Stored value would need this text changed too.
    EXPECT_EQ(wrote.rfind("wrote " + tlx + ": 2 points in ", 0), 0u) << result.Out;
    const std::size_t semicolon = wrote.find(';');
    // Compares everything from the first semicolon to the end of the line, so an extra clause
    // fails the test as well. Without drops there must be no semicolon.
    EXPECT_EQ(semicolon == std::string::npos ? std::string() : wrote.substr(semicolon), test.Said)
        << result.Out;
  }
}

// An input whose points were read and of which none reached the file is a
// failed conversion, not an empty cloud: exit 1, the reason, the old output
// kept. (A file of only points not finite is an empty cloud: test_tool_inputs.)
TEST(ToolMessages, AConversionThatStoresNoneOfItsPointsFails) {
  TTempDir dir;
  TLasFile hugeScale;
  // Large enough to put the records beyond single precision, yet their positions still fit a
  // double. Records near 2000000000 would overflow and be refused earlier, as in
  // ScalesAndOffsetsThatLoseEveryPositionAreRefused.
  hugeScale.Scale[0] = hugeScale.Scale[1] = hugeScale.Scale[2] = 1e300;
  hugeScale.Offset[0] = hugeScale.Offset[1] = hugeScale.Offset[2] = 0;
  hugeScale.Records = LasRecords(3000, 19, false);
  // In mixed, the nan and inf lines are skipped as not finite and the origin is dropped by the
  // library; the message must count the two groups apart, 2 and 1.
  const std::string text = "0 0 0\n0 0 0\n0 0 0\n", mixed = "nan 1 2\n0 0 0\n1 inf 2\n";
  struct TCase {
    const char *Name;
    std::string File;
    std::vector<uint8_t> Bytes;
    std::string Said;
  };
  const std::vector<TCase> cases = {
      {"a LAS scale of 1e300", "huge.las", LasBytes(hugeScale),
       "the file would hold none of the points read (3000 points dropped by the library: 3000 too far from the box's "
       "corner for single precision); no output was written"},
      {"every point at the origin", "zero.xyz", std::vector<uint8_t>(text.begin(), text.end()),
       "the file would hold none of the points read (3 points dropped by the library: 3 at exactly (0, 0, 0)"},
      {"those at the origin, the others not finite", "mixed.xyz", std::vector<uint8_t>(mixed.begin(), mixed.end()),
       "the file would hold none of the points read (1 point dropped by the library: 1 at exactly (0, 0, 0), which the "
       "library takes for a missing point; 2 points with non-finite coordinates skipped); no output was written"},
  };
  for (const TCase &test : cases) {
    SCOPED_TRACE(test.Name);
    const std::string input = dir.File(test.File), output = dir.File("out.tlx");
    WriteBytes(input, test.Bytes);
    WriteText(output, "the previous good output");
    // Taken after the input and the old output are in place and before the run, so a temporary
    // file left behind by the failed conversion would show up as a difference.
    const std::vector<std::string> listing = dir.List();
    const TToolResult result = RunTool({"convert", input, "-o", output});
    EXPECT_EQ(result.ExitCode, 1) << result.Describe();
    EXPECT_TRUE(Contains(result.Err, "tlx convert: converting " + input + " to " + output + " failed: " + test.Said))
        << result.Err;
    EXPECT_FALSE(Contains(result.Out, "wrote")) << result.Out;
    const std::vector<uint8_t> kept = tlxtest::ReadWholeFile(output);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "the previous good output");
    EXPECT_EQ(dir.List(), listing);
    std::filesystem::remove(input);
  }
}

TEST(ToolMessages, SingularAndPluralInTheSummaries) {
  TTempDir dir;
  WriteText(dir.File("one.xyz"), "1 2 3\n");
  const std::string tlx = dir.File("one.tlx");
  const TToolResult converted = RunTool({"convert", dir.File("one.xyz"), "-o", tlx});
  ASSERT_EQ(converted.ExitCode, 0) << converted.Describe();
  // The newline in the expected text shows that nothing follows the counts, so a conversion
  // without drops adds no clause.
  EXPECT_TRUE(Contains(converted.Out, "wrote " + tlx + ": 1 point in 1 block\n")) << converted.Out;
  const TToolResult info = RunTool({"info", tlx});
  EXPECT_TRUE(Contains(info.Out, "undivided boxes none: every crowded box was divided\n")) << info.Out;
  const TToolResult verified = RunTool({"verify", tlx});
  EXPECT_TRUE(Contains(verified.Out, ": sound (1 point checked)\n")) << verified.Out;
  const TToolResult exported = RunTool({"export", tlx, "-o", dir.File("back.xyz")});
  EXPECT_TRUE(Contains(exported.Out, "wrote 1 point to " + dir.File("back.xyz") + "\n")) << exported.Out;

  // Points outside the declared box (a host's box that did not hold them):
  // one lies, two lie.
  WriteText(dir.File("three.xyz"), "1 2 3\n4 5 6\n7 8 9\n");
  const std::string three = dir.File("three.tlx");
  ASSERT_EQ(RunTool({"convert", dir.File("three.xyz"), "-o", three, "--quiet"}).ExitCode, 0);
  // The reader is a temporary that is destroyed at the end of this statement, before the file is
  // opened for patching below.
  const uint32_t recordSize = tlx::TTlxFileReader::Open(three).RecordSize();
  // The order matters: the changes add up in the same file. The first pass moves record 0, the
  // second moves record 1 while record 0 stays moved, which gives 1 and then 2 points outside.
  for (const char *said : {"; 1 lies outside the declared bounding box", "; 2 lie outside the declared bounding box"}) {
    SCOPED_TRACE(said);
    // Index 2 is the digit after "; ", so the expected text itself picks the record to change.
    const uint64_t point = said[2] == '1' ? 0 : 1;
    std::fstream file(three, std::ios::binary | std::ios::in | std::ios::out);
    const float outside = -1.0f;
    // Records lie one after another from kFirstDataSeekPos, so record 1 starts one recordSize
    // later. Its first four bytes are replaced by -1, below the lowest coordinate in the input,
    // which is 1.
    file.seekp(static_cast<std::streamoff>(tlx::kFirstDataSeekPos + point * recordSize));
    file.write(reinterpret_cast<const char *>(&outside), sizeof(outside));
    // Closing flushes the change to disk before the tool reads the file.
    file.close();
    const TToolResult verified = RunTool({"verify", three});
    // Points outside the box are mentioned in the summary but don't make the verification fail.
    EXPECT_EQ(verified.ExitCode, 0) << verified.Describe();
    EXPECT_TRUE(Contains(verified.Out, said)) << verified.Out;
  }
}

} // namespace
} // namespace tooltest
