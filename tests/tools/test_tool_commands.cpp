// The inspecting commands: info (text and JSON), render (every colour mode,
// block boxes), verify on damaged files, and demo.
#include "test_tool_support.h"

#include "TlxFileLayout.h"
#include "TlxFileReader.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include <png.h>

namespace tooltest {
namespace {

using tlxtest::TTempDir;

// Base corner handed to MakeCloud for the small clouds. The plan proportion test also measures Y
// from kLocal[1], so the two must stay the same value. The three numbers are multiples of 1/4 and
// therefore exact in binary.
constexpr double kLocal[3] = {12.5, -40.25, 3.0};

// 1.3 million points fill the lowest octant of the first level, so that octant
// is divided once more into eight blocks; the opposite corner holds one point.
void WriteCrowdedPly(const std::string &aPath) {
  TCloud cloud;
  // Intensity and colour are both present, which is what makes the converted file report cloud
  // type 3.
  cloud.Attributes = {true, true};
  // The fixed seed and the plain modulo below give the same cloud with every standard library; the
  // standard distributions may differ between them.
  std::mt19937 random(91);
  const auto half = [&] { return 15.0 * static_cast<double>(random() % 65536) / 65536.0; }; // [0, 15)
  // This corner point pins the box minimum to exactly (10, 20, 30), which the info tests compare
  // without tolerance. It also counts as the first of the 1,300,000 crowded points, so the loop
  // below starts at 1.
  cloud.Points.push_back({10, 20, 30, 5, 6, 7, 8});
  for (int k = 1; k < 1300000; ++k)
    cloud.Points.push_back({10 + half(), 20 + half(), 30 + half(), static_cast<float>(k % 1000),
                            static_cast<float>(k % 256), 128, 64});
  // The far corner fixes the box at 30 on each side, with its middle at (25, 35, 45). The largest
  // crowded X is 10 + 15 * 65535 / 65536, about 24.9998, so the crowd stays wholly below the
  // middle on each axis.
  cloud.Points.push_back({40, 50, 60, 1, 2, 3, 4});
  TPlyLayout layout;
  // Floats lose nothing here: the offsets are multiples of 1/65536, and a float still resolves
  // finer steps than that below 64. Coarser positions could round a point up onto the octant's
  // border and change the block counts.
  layout.PositionType = "float";
  WriteBytes(aPath, PlyBytes(cloud, layout));
}

// Runs the costly conversion once and shares its output file and result through static members.
// The tests only read the shared Tlx file, so their order does not matter; a test that changed it
// would break the others.
class ToolCommands : public testing::Test {
protected:
  // One divided conversion serves every test of the suite.
  static void SetUpTestSuite() {
    // The folder has to exist before anything calls Tlx() or Folder->File(), since both go through
    // this pointer.
    Folder = new TTempDir();
    WriteCrowdedPly(Folder->File("crowded.ply"));
    // The result is only stored here. SetUp checks it before each test, so a failed conversion
    // shows up in each of them with the tool's own output.
    Converted = RunTool({"convert", Folder->File("crowded.ply"), "-o", Tlx(), "--quiet"});
  }
  static void TearDownTestSuite() {
    delete Folder;
    Folder = nullptr;
  }
  // A fatal failure in SetUp keeps the test body from running, so no test goes on to read a file
  // that was not written.
  void SetUp() override { ASSERT_EQ(Converted.ExitCode, 0) << Converted.Describe(); }
  // The spaces, quotes and backslash are deliberate: the name has to survive the command line, and
  // JSON must escape it. The info test parses the output and expects this very string back.
  static std::string Tlx() { return Folder->File("crowded \"quoted\" \\ name.tlx"); }

  static TTempDir *Folder;
  static TToolResult Converted;
};
TTempDir *ToolCommands::Folder = nullptr;
TToolResult ToolCommands::Converted;

TEST_F(ToolCommands, InfoJsonDescribesTheFileAndItsBlocks) {
  const TToolResult result = RunTool({"info", Tlx(), "--json"});
  ASSERT_EQ(result.ExitCode, 0) << result.Describe();
  TJson json;
  ASSERT_NO_THROW(json = ParseJson(result.Out)) << result.Out;
  // The library's reader opens the same file, so the block figures are checked against the stored
  // table and not against literals alone.
  const tlx::TTlxFileReader reader = tlx::TTlxFileReader::Open(Tlx());
  EXPECT_EQ(json["file"].Text, Tlx());
  EXPECT_EQ(json["points"].Number, 1300001);
  EXPECT_EQ(json["cloud_type"].Number, 3);
  EXPECT_EQ(json["version"].Number, 10);
  EXPECT_EQ(json["size"].Number, static_cast<double>(tlxtest::FileSizeOf(Tlx())));
  EXPECT_EQ(json["identifier"].Text.size(), 36u);
  EXPECT_EQ(json["min"].Items.size(), 3u);
  EXPECT_EQ(json["min"].Items.at(0).Number, 10.0);
  EXPECT_EQ(json["max"].Items.at(2).Number, 60.0);

  const auto &toc = reader.Toc();
  EXPECT_EQ(json["blocks"].Number, static_cast<double>(toc.size()));
  // The minimum starts from a real entry, because starting at 0 would leave it at 0. The at() call
  // throws on an empty table instead of reading past it.
  uint32_t smallest = toc.at(0).PointCount, largest = 0;
  for (const TTlxTocEntry &entry : toc) {
    // The braces make a plain uint32_t, so both arguments have the single type that std::min
    // deduces, and a wider field would fail to compile instead of being cut.
    smallest = std::min(smallest, uint32_t{entry.PointCount});
    largest = std::max(largest, uint32_t{entry.PointCount});
  }
  EXPECT_EQ(json["block_points"]["min"].Number, smallest);
  EXPECT_EQ(json["block_points"]["max"].Number, largest);
  // The crowded octant became eight blocks one level down; the far point one
  // block of the first level.
  double blocksByDepth = 0;
  // The keys of "depths" are levels written as text and the values are block counts. Here 1 block
  // at level 1 and 8 at level 2 add up to the 9 entries of the table.
  for (const auto &[depth, count] : json["depths"].Members) blocksByDepth += count.Number;
  EXPECT_EQ(blocksByDepth, static_cast<double>(toc.size()));
  EXPECT_EQ(json["depths"]["2"].Number, 8);
  EXPECT_EQ(json["depths"]["1"].Number, 1);
}

TEST_F(ToolCommands, InfoTextNamesTheCountTypeAndBlocks) {
  const TToolResult result = RunTool({"info", Tlx()});
  ASSERT_EQ(result.ExitCode, 0) << result.Describe();
  // The column spacing is part of what is checked. The closing line break matters too: without it
  // a longer number such as 13000010 would also match.
  EXPECT_TRUE(Contains(result.Out, "points          1300001\n")) << result.Out;
  EXPECT_TRUE(Contains(result.Out, "cloud type      3 (positions, intensity, colour)")) << result.Out;
  EXPECT_TRUE(Contains(result.Out, "blocks          9\n")) << result.Out;
  EXPECT_TRUE(Contains(result.Out, "bounding box    (10.0000, 20.0000, 30.0000) .. (40.0000, 50.0000, 60.0000)"))
      << result.Out;
}

TEST_F(ToolCommands, RenderWritesAPngForEveryColourMode) {
  struct TCase {
    std::vector<std::string> Options;
    TPngSize Size;
  };
  // The box is 30 x 30 in plan, so the picture is square; 1600 pixels wide
  // unless told.
  const std::vector<TCase> cases = {{{"--color", "rgb", "--width", "300"}, {300, 300}},
                                    {{"--color", "intensity", "--width", "300"}, {300, 300}},
                                    {{"--color", "height", "--width", "300"}, {300, 300}},
                                    {{"--color", "block", "--width", "300"}, {300, 300}},
                                    {{"--color", "block", "--boxes", "--width", "300"}, {300, 300}},
                                    {{"--boxes"}, {1600, 1600}}};
  // The encoded files are kept in memory because every case writes to the same view.png. Only the
  // first five are compared, giving ten pairs of equal size; the sixth has other dimensions and
  // would differ whatever it showed.
  std::vector<std::vector<uint8_t>> pictures;
  for (const TCase &test : cases) {
    // The joined options serve only as the trace text that tells which case failed.
    std::string options;
    for (const std::string &option : test.Options) options += option + " ";
    SCOPED_TRACE(options);
    const std::string png = Folder->File("view.png");
    std::vector<std::string> arguments = {"render", Tlx(), "-o", png};
    arguments.insert(arguments.end(), test.Options.begin(), test.Options.end());
    const TToolResult result = RunTool(arguments);
    ASSERT_EQ(result.ExitCode, 0) << result.Describe();
    const std::optional<TPngSize> size = PngSize(png);
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(size->Width, test.Size.Width);
    EXPECT_EQ(size->Height, test.Size.Height);
    pictures.push_back(tlxtest::ReadWholeFile(png));
  }
  // Each colour mode paints differently, and the boxes show.
  for (std::size_t a = 0; a < 5; ++a)
    for (std::size_t b = a + 1; b < 5; ++b) EXPECT_NE(pictures[a], pictures[b]) << "modes " << a << " and " << b;
}

TEST(ToolRender, PictureFollowsTheCloudsPlanProportions) {
  TTempDir dir;
  TCloud cloud = MakeCloud(3000, 101, kLocal, 16, 1.0 / 64, {});
  // Shrinks Y about the cloud's own base, so the cloud stays where it was. A point at -24.25 lies
  // 16 above -40.25 and moves to -40.25 + 16 / 4 = -36.25.
  for (TInputPoint &point : cloud.Points) point.Y = kLocal[1] + (point.Y - kLocal[1]) / 4; // 16 x 4 in plan
  const std::string input = dir.File("flat.xyz"), tlx = dir.File("flat.tlx"), png = dir.File("flat.png");
  WriteText(input, TextBytes(cloud, TTextLayout::Xyz));
  ASSERT_EQ(RunTool({"convert", input, "-o", tlx, "--quiet"}).ExitCode, 0);
  const tlx::TTlxFileReader reader = tlx::TTlxFileReader::Open(tlx);
  // The proportion comes from the stored extent because random points need not reach the edges of
  // the nominal 16 x 4 plan. At exactly 16 x 4 it would be 0.25, which gives 400 rows.
  const double ratio = reader.Header().MaxPointVaro.Y / reader.Header().MaxPointVaro.X;
  const TToolResult result = RunTool({"render", tlx, "-o", png, "--color", "height"});
  ASSERT_EQ(result.ExitCode, 0) << result.Describe();
  const std::optional<TPngSize> size = PngSize(png);
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(size->Width, 1600u);
  EXPECT_EQ(size->Height, static_cast<uint32_t>(std::lround(1600 * ratio)));
  // A cloud without colour or intensity cannot be painted by them.
  for (const char *mode : {"rgb", "intensity"}) {
    const TToolResult refused = RunTool({"render", tlx, "-o", dir.File("no.png"), "--color", mode});
    // A colour mode the cloud cannot supply ends with code 2, whereas a damaged or foreign file
    // ends with 1 in the tests further down.
    EXPECT_EQ(refused.ExitCode, 2) << refused.Describe();
    EXPECT_TRUE(Contains(refused.Err, tlx + " has no")) << refused.Err;
  }
  // Both refusals must come before the output file is created, so not even an empty picture may
  // remain.
  EXPECT_FALSE(tlxtest::PathExists(dir.File("no.png")));
}

// The colours of the page's height ramp, read from its source (kRampStops).
std::vector<std::array<int, 3>> PageRampStops() {
  // If the file cannot be opened the stream yields an empty text, the search below finds nothing
  // and the result is empty. The caller's check for six stops then reports it.
  std::ifstream in(TLX_PAGE_COLOURS);
  const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // When the opening text is missing, start is npos, and a search from there also gives npos. The
  // end is the first "];" after the start, so inner rows must close with a bracket not followed by
  // a semicolon.
  const std::size_t start = source.find("kRampStops = ["), end = source.find("];", start);
  std::vector<std::array<int, 3>> stops;
  if (start == std::string::npos || end == std::string::npos) return stops;
  // Skipping 13 characters leaves the opening bracket in, which does no harm: each run of
  // non-digits becomes one space, so "[[1, 2, 3], [4" turns into " 1 2 3 4". The stops must be
  // whole numbers from 0 up, because a decimal point would split one value into two.
  std::istringstream numbers(std::regex_replace(source.substr(start + 13, end - start - 13), std::regex("[^0-9]+"), " "));
  // The stream fails at the end of the text or on an incomplete triple, and a triple is stored
  // only once all three numbers were read.
  for (std::array<int, 3> stop{}; numbers >> stop[0] >> stop[1] >> stop[2];) stops.push_back(stop);
  return stops;
}

// The RGB pixels of a PNG file, each as {r, g, b}.
std::set<std::array<int, 3>> ColoursOf(const std::string &aPng) {
  png_image image{};
  // libpng's simplified interface requires the version to be set, and the rest of the structure
  // zeroed, before the read begins.
  image.version = PNG_IMAGE_VERSION;
  std::set<std::array<int, 3>> colours;
  if (!png_image_begin_read_from_file(&image, aPng.c_str())) return colours;
  // The format is chosen between begin and finish, so libpng delivers three bytes a pixel whatever
  // the file stores. The buffer size below is computed from it, so this assignment must come
  // first.
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means rows packed without gaps, which the walk in steps of three relies on.
  // A failed read returns the empty set, so the caller's colour checks fail.
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return colours;
  for (std::size_t k = 0; k + 2 < pixels.size(); k += 3) colours.insert({pixels[k], pixels[k + 1], pixels[k + 2]});
  return colours;
}

// A render coloured by height uses the page's ramp: the lowest point has the
// page's first colour (a blue that stands out from the background, not near
// black), the highest its last, and each fifth of the height its stop between.
TEST(ToolRender, HeightColoursAreThePagesRamp) {
  const std::vector<std::array<int, 3>> stops = PageRampStops();
  // Six stops mark the five equal fifths of the height and match the six points made below.
  ASSERT_EQ(stops.size(), 6u) << "kRampStops not found in " << TLX_PAGE_COLOURS;
  TTempDir dir;
  std::string rows = "x,y,z\n";
  // The heights 0, 10, 20, 30, 40 and 50 fall exactly on the stops, so no blended colour is
  // involved. X runs from 1000 to 1500, which in a picture 64 pixels wide puts neighbours about 13
  // columns apart and keeps them from covering each other.
  for (int k = 0; k < 6; ++k) rows += std::to_string(1000 + 100 * k) + "," + std::to_string(37 * k) + "," + std::to_string(10 * k) + "\n";
  const std::string csv = dir.File("steps.csv"), tlx = dir.File("steps.tlx"), png = dir.File("steps.png");
  WriteText(csv, rows);
  ASSERT_EQ(RunTool({"convert", csv, "-o", tlx, "--quiet"}).ExitCode, 0);
  ASSERT_EQ(RunTool({"render", tlx, "-o", png, "--color", "height", "--width", "64"}).ExitCode, 0);
  const std::set<std::array<int, 3>> colours = ColoursOf(png);
  // The set also holds the background and whatever else was drawn, so the test asks only that each
  // stop occurs, not that nothing else does.
  for (std::size_t k = 0; k < stops.size(); ++k)
    EXPECT_TRUE(colours.count(stops[k]) == 1) << "stop " << k << ": " << stops[k][0] << " " << stops[k][1] << " " << stops[k][2];
}

// Attributes are stored as the input gave them, NaN and infinities included:
// render draws them (the lowest and highest colours), export to LAS clamps
// them, and neither lets them into the range of the others.
TEST(ToolRender, IntensitiesThatAreNotFiniteAreDrawnAndExported) {
  TTempDir dir;
  TCloud cloud;
  cloud.Attributes = {true, false};
  // The finite values 5 and 7 stand among the special ones to show that their own values come
  // through unchanged.
  const float intensities[] = {NAN, 5, INFINITY, -INFINITY, 7};
  for (std::size_t k = 0; k < std::size(intensities); ++k)
    cloud.Points.push_back({1.0 + static_cast<double>(k), 2, 3, intensities[k], 0, 0, 0});
  const std::string input = dir.File("odd.pcd"), tlx = dir.File("odd.tlx"), las = dir.File("odd.las");
  // The binary form carries the float bits themselves, so NaN and the infinities do not depend on
  // how a text parser reads them.
  WriteBytes(input, PcdBytes(cloud, "binary"));
  ASSERT_EQ(RunTool({"convert", input, "-o", tlx, "--quiet"}).ExitCode, 0);
  for (const char *mode : {"intensity", "height"}) {
    const TToolResult rendered = RunTool({"render", tlx, "-o", dir.File("odd.png"), "--color", mode});
    EXPECT_EQ(rendered.ExitCode, 0) << mode << ": " << rendered.Describe();
    EXPECT_TRUE(PngSize(dir.File("odd.png")).has_value()) << mode;
  }
  const TToolResult exported = RunTool({"export", tlx, "-o", las});
  ASSERT_EQ(exported.ExitCode, 0) << exported.Describe();
  // The clamped NaN and infinities must not trigger the notice about values that do not fit, as
  // the finite ones need no scaling.
  EXPECT_FALSE(Contains(exported.Out, "do not fit")) << "the finite values 5 and 7 fit: " << exported.Out;
  std::vector<TInputPoint> back = ReadPoints(las);
  // The order of points in the exported file is not relied on; sorting by X brings back the input
  // order for the comparison.
  std::sort(back.begin(), back.end(), [](const TInputPoint &a, const TInputPoint &b) { return a.X < b.X; });
  std::vector<float> written;
  for (const TInputPoint &p : back) written.push_back(p.I);
  // LAS holds intensity in 16 unsigned bits. NaN and minus infinity therefore become 0 and plus
  // infinity becomes 65535, while 5 and 7 stay as they are.
  EXPECT_EQ(written, (std::vector<float>{0, 5, 65535, 0, 7}));
}

// The picture keeps the cloud's proportions up to a square: a cloud taller
// than wide, or flat in X, is drawn in a square picture rather than one
// thousands of rows high. The proportion is clamped before it becomes a number
// of rows (the flat line's extent makes 1600 x Y / 1e-9 a multiple of 2^32,
// which an int cut to 0 rows).
TEST(ToolRender, ThePicturesHeightFollowsTheCloudUpToItsWidth) {
  struct TCase {
    const char *Name;
    std::string Points;
    std::vector<std::string> Options;
    uint32_t Width, Height;
  };
  // Rows are the width times Y / X, with the proportion held at 1 or below: 200 x 100 gives 1600 *
  // 0.5 = 800, and 100 x 300 would give 4800 but stops at 1600. A cloud with no extent in Y still
  // gets 16 rows, so the picture is never empty.
  const std::vector<TCase> cases = {
      {"twice as wide as deep", "0 0 1\n200 100 2\n50 20 3\n", {}, 1600, 800},
      {"square", "0 0 1\n100 100 2\n", {"--width", "300"}, 300, 300},
      {"three times deeper than wide", "0 0 1\n100 300 2\n", {}, 1600, 1600},
      {"two points one above the other", "5 0 1\n5 1000 2\n", {}, 1600, 1600},
      {"a line flat in X", "1 0 5\n1 0.00268435456 6\n1 0.001 7\n", {"--boxes"}, 1600, 1600},
      {"a line flat in Y", "0 7 5\n1000 7 6\n", {}, 1600, 16},
  };
  TTempDir dir;
  for (const TCase &test : cases) {
    SCOPED_TRACE(test.Name);
    // The names repeat for every case, so convert and render write over the files of the case
    // before.
    const std::string input = dir.File("cloud.xyz"), tlx = dir.File("cloud.tlx"), png = dir.File("cloud.png");
    WriteText(input, test.Points);
    ASSERT_EQ(RunTool({"convert", input, "-o", tlx, "--quiet"}).ExitCode, 0);
    std::vector<std::string> arguments = {"render", tlx, "-o", png};
    arguments.insert(arguments.end(), test.Options.begin(), test.Options.end());
    const TToolResult result = RunTool(arguments);
    ASSERT_EQ(result.ExitCode, 0) << result.Describe();
    const std::optional<TPngSize> size = PngSize(png);
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(size->Width, test.Width);
    EXPECT_EQ(size->Height, test.Height);
    // The size the command reports must agree with the size stored in the picture itself.
    EXPECT_TRUE(Contains(result.Out, "(" + std::to_string(test.Width) + " x " + std::to_string(test.Height) + ")"))
        << result.Out;
  }
}

// info shows coordinates to 0.1 mm, and ones too large for that to mean
// anything in their shortest exact form rather than in hundreds of digits.
TEST(ToolInfo, CoordinatesOfAnyMagnitudeStayShort) {
  struct TCase {
    const char *Name;
    std::string Points;
    std::string Box, Extent;
  };
  // The survey fractions .25, .5 and .125 are exact in binary, so four decimals show them without
  // rounding, and the extents follow by plain subtraction: 101.125 - 99 = 2.1250. In the far cases
  // both points share one X, so that extent is 0 even at 1e300.
  const std::vector<TCase> cases = {
      {"a survey", "631000.25 4833000.5 101.125\n631010.75 4833020 99\n",
       "bounding box    (631000.2500, 4833000.5000, 99.0000) .. (631010.7500, 4833020.0000, 101.1250)\n",
       "extent          10.5000 x 19.5000 x 2.1250\n"},
      {"far out in X", "1e300 1 1\n1e300 2 2\n", "bounding box    (1e+300, 1.0000, 1.0000) .. (1e+300, 2.0000, 2.0000)\n",
       "extent          0.0000 x 1.0000 x 1.0000\n"},
      {"far out, negative", "-3.25e17 1 1\n-3.25e17 2 2\n",
       "bounding box    (-3.25e+17, 1.0000, 1.0000) .. (-3.25e+17, 2.0000, 2.0000)\n",
       "extent          0.0000 x 1.0000 x 1.0000\n"},
  };
  TTempDir dir;
  for (const TCase &test : cases) {
    SCOPED_TRACE(test.Name);
    WriteText(dir.File("in.xyz"), test.Points);
    ASSERT_EQ(RunTool({"convert", dir.File("in.xyz"), "-o", dir.File("in.tlx"), "--quiet"}).ExitCode, 0);
    const TToolResult info = RunTool({"info", dir.File("in.tlx")});
    ASSERT_EQ(info.ExitCode, 0) << info.Describe();
    EXPECT_TRUE(Contains(info.Out, test.Box)) << info.Out;
    EXPECT_TRUE(Contains(info.Out, test.Extent)) << info.Out;
  }
}

// JSON is UTF-8: a file name that is not gives U+FFFD for each stray byte,
// never the raw byte, so any name gives valid JSON; valid UTF-8 is kept.
TEST_F(ToolCommands, InfoJsonOfANameThatIsNotUtf8IsValidJson) {
  // The byte E9 followed by a space is not valid UTF-8, C3 A9 is a valid two-byte character, and
  // 01 is a control character that JSON allows only in escaped form. One name thus covers the
  // replaced, the kept and the escaped case.
  const std::string odd = Folder->File("caf\xE9 \xC3\xA9\x01.tlx");
  // A link gives the shared file a second name without copying it or renaming it under the other
  // tests.
  std::filesystem::create_symlink(Tlx(), odd);
  const TToolResult result = RunTool({"info", odd, "--json"});
  // Removed before the first assertion, so a failure cannot leave the link behind in the folder
  // the suite shares.
  std::filesystem::remove(odd);
  ASSERT_EQ(result.ExitCode, 0) << result.Describe();
  EXPECT_EQ(result.Out.find('\xE9'), std::string::npos) << "a raw byte that is not UTF-8";
  // The doubled backslashes stand for single ones in the output: the escapes are checked as
  // written text, before any parser turns them back into characters.
  EXPECT_TRUE(Contains(result.Out, "caf\\ufffd \xC3\xA9\\u0001.tlx")) << result.Out;
  TJson json;
  ASSERT_NO_THROW(json = ParseJson(result.Out)) << result.Out;
  EXPECT_EQ(json["points"].Number, 1300001);
}

// ------------------------------------------------------------------ verify

void Overwrite(const std::string &aPath, uint64_t aOffset, const void *aBytes, std::size_t aSize) {
  // Opening for both reading and writing keeps the existing content; writing alone would empty the
  // file first. This mode does not create a missing file either, so a wrong path is reported
  // below.
  std::fstream file(aPath, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(aOffset));
  file.write(static_cast<const char *>(aBytes), static_cast<std::streamsize>(aSize));
  // Closing flushes the buffered bytes, so the state is checked afterwards to catch a write that
  // fails only then.
  file.close();
  // A fatal assertion returns only from this helper, so the calling test is marked as failed but
  // carries on.
  ASSERT_TRUE(file.good()) << "cannot patch " << aPath;
}

// Writes the value's bytes as they lie in memory, so T must have exactly the width of the stored
// field. Callers name it outright: a bare 7 would be an int and overwrite four bytes where the
// cloud type has one.
template <typename T>
void Put(const std::string &aPath, uint64_t aOffset, T aValue) {
  Overwrite(aPath, aOffset, &aValue, sizeof(T));
}

// Counts matches that do not overlap, since each search resumes behind the last one. aPart must
// not be empty: an empty text is found again at the same place, and the loop would not end.
std::size_t Occurrences(const std::string &aText, const std::string &aPart) {
  std::size_t count = 0;
  for (std::size_t at = aText.find(aPart); at != std::string::npos; at = aText.find(aPart, at + aPart.size())) ++count;
  return count;
}

TEST(ToolVerify, DamagedFilesFailNamingTheFirstViolation) {
  TTempDir dir;
  const std::string input = dir.File("cloud.pcd"), good = dir.File("good.tlx");
  WriteBytes(input, PcdBytes(MakeCloud(4000, 111, kLocal, 16, 1.0 / 256, {true, true}), "binary"));
  ASSERT_EQ(RunTool({"convert", input, "-o", good, "--quiet"}).ExitCode, 0);
  // The undamaged file has to pass first; otherwise the failures below would prove nothing about
  // the damage.
  ASSERT_EQ(RunTool({"verify", good}).ExitCode, 0);
  const tlx::TTlxFileReader reader = tlx::TTlxFileReader::Open(good);
  const TTlxTocEntry first = reader.Toc().at(0);
  const uint64_t tocAt = reader.TocInfo().SeekPos;
  // Records follow one another from the first data position, so point 1 starts one record size
  // further on. Its X comes first and its Z eight bytes later, which is where the non-finite case
  // writes.
  const uint64_t secondPoint = tlx::kFirstDataSeekPos + reader.RecordSize();
  // A coordinate inside the declared box but outside the first block's box.
  const float outsideFirstBlock =
      first.StartPos.X > 0 ? 0.0f : static_cast<float>(reader.Header().MaxPointVaro.X);

  // Apply patches the copy whose path it is given, and Violation is the part of the message that
  // must then appear.
  struct TDamage {
    const char *Name;
    std::function<void(const std::string &)> Apply;
    const char *Violation;
  };
  // Each case makes one change, so the rule reported can only come from it. The header count, for
  // instance, goes from 4000 to 4001 while the points stay as they were. The lambdas that capture
  // use locals of this test by reference and must not outlive it.
  const std::vector<TDamage> damages = {
      {"wrong version", [](const std::string &p) { Put<uint32_t>(p, tlx::kVersionOffset, 11); }, "file version is 11"},
      {"unknown cloud type", [](const std::string &p) { Put<uint8_t>(p, tlx::kHeaderOffset + 8, 7); }, "cloud type is 7"},
      {"unfinished", [](const std::string &p) { Put<uint64_t>(p, tlx::kTocInfoOffset, 0); }, "unfinished"},
      {"point count of the header",
       [](const std::string &p) { Put<uint64_t>(p, tlx::kHeaderOffset, 4001); }, "TotalPointsCount is 4001"},
      {"empty block", [&](const std::string &p) { Put<uint32_t>(p, tocAt + 8, 0); }, "block 0 PointCount is 0"},
      {"truncated", [](const std::string &p) { std::filesystem::resize_file(p, tlxtest::FileSizeOf(p) - 10); },
       "lies beyond the end of the file"},
      {"point outside its block",
       [&](const std::string &p) { Put<float>(p, secondPoint, outsideFirstBlock); }, "block 0 point 1: X = "},
      {"non-finite point", [&](const std::string &p) { Put<float>(p, secondPoint + 8, NAN); },
       "block 0 point 1 is not finite"},
      {"reserved bytes written", [](const std::string &p) { Put<uint8_t>(p, tlx::kFileStartSize + 5, 0x5A); },
       "reserved"},
      // The points still lie in the block's box: only the box betrays the damage.
      {"block box beyond the cloud's", [&](const std::string &p) { Put<float>(p, tocAt + offsetof(TTlxTocEntry, DimX), 1e7f); },
       "block 0: its box [0, 10000000] on X does not lie within the cloud's box"},
      {"block box infinite", [&](const std::string &p) { Put<float>(p, tocAt + offsetof(TTlxTocEntry, DimY), INFINITY); },
       "block 0: its box [0, inf] on Y"},
      {"block box starting before the cloud's", [&](const std::string &p) { Put<double>(p, tocAt + offsetof(TTlxTocEntry, StartPos) + offsetof(TVertexPosD, Z), -1e6); },
       "block 0: its box [-1000000, "},
  };
  for (const TDamage &damage : damages) {
    SCOPED_TRACE(damage.Name);
    const std::string damaged = dir.File("damaged.tlx");
    // Each case starts from a fresh copy, so damages do not add up and hide one another. Without
    // the overwrite option the copy would fail from the second case on, as the target already
    // exists.
    std::filesystem::copy_file(good, damaged, std::filesystem::copy_options::overwrite_existing);
    damage.Apply(damaged);
    const TToolResult result = RunTool({"verify", damaged});
    EXPECT_EQ(result.ExitCode, 1) << result.Describe();
    // Guards against a message that gets the path added twice, once by the library and again by
    // the command.
    EXPECT_EQ(Occurrences(result.Err, damaged), 1u) << "the file is named once: " << result.Err;
    EXPECT_TRUE(Contains(result.Err, damage.Violation)) << result.Err;
    // "sound" is the word for a file that passed, so it must not appear for a damaged one.
    EXPECT_FALSE(Contains(result.Out, "sound")) << result.Out;
  }
}

// ------------------------------------------- files that are not Tlx files

// A file of another kind given to a command that reads Tlx files is named for
// what it is, with what to do, never by the layout rule its first bytes break.
TEST(ToolTlxInput, AFileOfAnotherKindIsNamedForWhatItIs) {
  TTempDir dir;
  const TCloud cloud = MakeCloud(300, 7, kLocal, 16, 1.0 / 64, {true, true});
  TLasFile las;
  las.Records = LasRecords(300, 7, false);
  const std::vector<uint8_t> lasBytes = LasBytes(las);
  const std::vector<uint8_t> laz = LazLookingBytes(las), e57 = E57LookingBytes(8192);
  struct TKind {
    const char *Name;
    std::vector<uint8_t> Bytes;
    const char *Said;
  };
  const std::string text = TextBytes(cloud, TTextLayout::Xyz);
  // The content decides, not the name: a PNG signature and an empty file are both recognised
  // although they are called .tlx. The LAS file cut to 400 bytes shows that the start of a file is
  // enough to tell its kind.
  const std::vector<TKind> kinds = {
      {"scan.las", lasBytes, "it is a LAS file; 'tlx convert"},
      {"small.las", std::vector<uint8_t>(lasBytes.begin(), lasBytes.begin() + 400), "it is a LAS file"},
      {"scan.laz", laz, "it is a LAZ file"},
      {"scan.e57", e57, "it is an E57 file"},
      {"scan.ply", PlyBytes(cloud, {}), "it is a PLY file"},
      {"scan.pcd", PcdBytes(cloud, "binary"), "it is a PCD file"},
      {"points.xyz", std::vector<uint8_t>(text.begin(), text.end()), "it is text"},
      {"picture.tlx", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13}, "it is a PNG picture"},
      {"empty.tlx", {}, "it is empty"},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"info"}, {"info", "--json"}, {"verify"}, {"export", "-o", dir.File("out.ply")}, {"render", "-o", dir.File("out.png")}, {"view", "--no-browser", "--port", "0"}};
  for (const TKind &kind : kinds) {
    const std::string path = dir.File(kind.Name);
    WriteBytes(path, kind.Bytes);
    // Taken after the input is written and before any command runs, so whatever a refused command
    // leaves behind shows up as a difference.
    const std::vector<std::string> listing = dir.List();
    for (const std::vector<std::string> &command : commands) {
      // The path goes directly after the command name and the options follow it, so the same
      // option lists serve every file.
      std::vector<std::string> arguments = {command.front(), path};
      arguments.insert(arguments.end(), command.begin() + 1, command.end());
      SCOPED_TRACE(std::string(kind.Name) + ": tlx " + command.front());
      const TToolResult result = RunTool(arguments, 30s);
      EXPECT_EQ(result.ExitCode, 1) << result.Describe();
      EXPECT_TRUE(Contains(result.Err, "tlx " + command.front() + ": '" + path + "' is not a Tlx file: ")) << result.Err;
      EXPECT_TRUE(Contains(result.Err, kind.Said)) << result.Err;
      EXPECT_FALSE(Contains(result.Err, "version")) << result.Err;
      // The message must give the path as the user typed it, not an internal one under /proc.
      EXPECT_FALSE(Contains(result.Err, "/proc/")) << result.Err;
      EXPECT_EQ(dir.List(), listing) << "an output was made";
    }
  }
}

// A header whose box or translation is not finite puts the points nowhere: the
// library's reader refuses to open the file, so every command that reads it,
// info included, refuses it naming the file and the fault.
TEST(ToolTlxInput, AHeaderFrameThatIsNotFiniteIsRefusedByEveryCommand) {
  TTempDir dir;
  const std::string input = dir.File("cloud.xyz"), good = dir.File("good.tlx");
  WriteText(input, TextBytes(MakeCloud(300, 9, kLocal, 16, 1.0 / 64, {true, true}), TTextLayout::Xyz));
  ASSERT_EQ(RunTool({"convert", input, "-o", good, "--quiet"}).ExitCode, 0);
  // offsetof ties the patch to the header's real layout, so the test still hits the right field if
  // members move.
  const uint64_t extent = tlx::kHeaderOffset + offsetof(TTlxHeader, MaxPointVaro);
  const uint64_t translation = tlx::kHeaderOffset + offsetof(TTlxHeader, TranslateOrgVec3);
  struct TDamage {
    const char *Name;
    uint64_t Offset;
    double Value;
  };
  // One double is replaced at a time: the first of the extent, and the second of the translation,
  // eight bytes in. A single bad component must be enough for the file to be refused.
  for (const TDamage &damage : {TDamage{"extent NaN", extent, NAN}, TDamage{"translation infinite", translation + 8, INFINITY}}) {
    SCOPED_TRACE(damage.Name);
    const std::string damaged = dir.File("damaged.tlx");
    std::filesystem::copy_file(good, damaged, std::filesystem::copy_options::overwrite_existing);
    Put<double>(damaged, damage.Offset, damage.Value);
    const std::vector<std::string> listing = dir.List();
    for (const std::vector<std::string> &command :
         std::vector<std::vector<std::string>>{{"info"}, {"info", "--json"}, {"verify"}, {"export", "-o", dir.File("out.xyz")}, {"export", "-o", dir.File("out.las")}, {"render", "-o", dir.File("out.png")}, {"view", "--no-browser", "--port", "0"}}) {
      SCOPED_TRACE(command.front());
      std::vector<std::string> arguments = {command.front(), damaged};
      arguments.insert(arguments.end(), command.begin() + 1, command.end());
      const TToolResult result = RunTool(arguments, 30s);
      EXPECT_EQ(result.ExitCode, 1) << result.Describe();
      EXPECT_TRUE(Contains(result.Err, "Tlx file '" + damaged + "': the cloud's box or translation in the header is not finite"))
          << result.Err;
      EXPECT_EQ(dir.List(), listing) << "an output was made";
      // Nothing may reach standard output, so info must not print part of its report before the
      // fault is found.
      EXPECT_EQ(result.Out, "");
    }
  }
}

// A Tlx file whose start is damaged is still told by the rule it breaks.
TEST(ToolTlxInput, ADamagedTlxStartKeepsTheReadersMessage) {
  TTempDir dir;
  const std::string input = dir.File("cloud.xyz"), tlx = dir.File("cloud.tlx");
  WriteText(input, TextBytes(MakeCloud(300, 8, kLocal, 16, 1.0 / 64, {}), TTextLayout::Xyz));
  ASSERT_EQ(RunTool({"convert", input, "-o", tlx, "--quiet"}).ExitCode, 0);
  // The first 1000 bytes are kept as they were, so the file is still recognised as Tlx and only
  // its length breaks a rule. That separates this case from the foreign files above.
  std::filesystem::resize_file(tlx, 1000);
  const TToolResult result = RunTool({"info", tlx});
  EXPECT_EQ(result.ExitCode, 1) << result.Describe();
  EXPECT_TRUE(Contains(result.Err, "Tlx file '" + tlx + "': file shorter than the file start: 1000 bytes")) << result.Err;
  EXPECT_FALSE(Contains(result.Err, "not a Tlx file")) << result.Err;
}

// ------------------------------------------------------------------ demo

TEST(ToolDemo, ConvertsInspectsVerifiesAndRendersTheBuiltInScene) {
  TTempDir dir;
  const std::string folder = dir.File("demo");
  const TToolResult result = RunTool({"demo", folder, "--points", "300000"});
  ASSERT_EQ(result.ExitCode, 0) << result.Describe();
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // A directory iterator gives entries in no fixed order, so the names are sorted before the
  // comparison. The exact list also shows that no intermediate file is left in the folder.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"demo.png", "demo.tlx"}));
  EXPECT_EQ(RunTool({"verify", folder + "/demo.tlx"}).ExitCode, 0);
  const TJson json = ParseJson(RunTool({"info", folder + "/demo.tlx", "--json"}).Out);
  EXPECT_EQ(json["cloud_type"].Number, 3);
  // The requested number is an upper limit that the scene may miss slightly: anything from 290,001
  // to 300,000 passes.
  EXPECT_GT(json["points"].Number, 290000);
  EXPECT_LE(json["points"].Number, 300000);
  EXPECT_TRUE(Contains(result.Out, "sound (")) << result.Out;
  const std::optional<TPngSize> size = PngSize(folder + "/demo.png");
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(size->Width, 1600u);
  // More than 16 rows means that the scene was drawn with real depth and not as the thinnest
  // strip, which a cloud flat in Y gets at this width.
  EXPECT_GT(size->Height, 16u);
}

// A demo that fails removes the folders it created for its output.
TEST(ToolDemo, AFailedDemoLeavesNoFolderBehind) {
  TTempDir dir;
  // The path used below lies three folders deep and none of them exists yet. Comparing with this
  // list shows that the outermost one goes too, not just the innermost.
  const std::vector<std::string> listing = dir.List();
  // The folders can be made; the library cannot take the name, so the demo fails after making them.
  const TToolResult result = RunTool({"demo", dir.File("new/caf\xE9/demo"), "--points", "1000"});
  EXPECT_EQ(result.ExitCode, 1) << result.Describe();
  EXPECT_TRUE(Contains(result.Err, "not valid UTF-8")) << result.Err;
  EXPECT_EQ(dir.List(), listing);
}

} // namespace
} // namespace tooltest
