// What a file or its name holds reaches the terminal only as printable text:
// control characters (C0, DEL, C1), the marks that reorder text and bytes that
// are not UTF-8 are shown as '?' wherever the tool prints a name or a file's
// text; valid UTF-8 stays as it is.
#include "test_tool_support.h"

#include "Utf8.h"

#include <filesystem>
#include <functional>

namespace tooltest {
namespace {

using tlxtest::TTempDir;

// Runs Printable over pairs of raw and expected text. A complete UTF-8 character that is a control
// or a reordering mark costs one '?' however many bytes it has, so \xc2\x9b gives one; bytes that
// form no valid character cost one each, so the cut \xe2\x82 gives two. The nul case passes its
// length, 3 + 1 + 4 = 8, because a bare literal would end at the zero byte.
TEST(PrintableText, ControlsAndBrokenBytesBecomeOneMarkEach) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain name.las", "plain name.las"},
      {"Ünïcödé ∂ 点群.xyz", "Ünïcödé ∂ 点群.xyz"},
      {"\x1b[2Jclear", "?[2Jclear"},
      {"title\x1b]0;owned\x07.", "title?]0;owned?."},
      {"tab\tnew\nline\rcr", "tab?new?line?cr"},
      {"del\x7f", "del?"},
      {"c1 \xc2\x9b"
       "2J",
       "c1 ?2J"},                              // CSI as one UTF-8 character
      {"next line \xc2\x85.", "next line ?."}, // NEL
      {"\xe2\x80\xae"
       "gpj.exe",
       "?gpj.exe"}, // right-to-left override
      {"isolate \xe2\x81\xa6x\xe2\x81\xa9", "isolate ?x?"},
      {"stray \xff\xfe bytes", "stray ?? bytes"},
      {"cut \xe2\x82", "cut ??"}, // a sequence the text ends within
      {"overlong \xc0\xaf", "overlong ??"},
      {std::string("nul\0byte", 8), "nul?byte"},
  };
  for (const auto &[text, shown] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(tlxtool::Printable(text), shown);
  }
}

// What a terminal would take for a command anywhere in aText: a control
// character other than the line's end, a C1 control or a reordering mark.
std::string FirstControlIn(const std::string &aText) {
  for (std::size_t k = 0; k < aText.size(); ++k) {
    // Where char is signed, a byte such as 0xc2 would be negative and pass for a value below 0x20,
    // so bytes are compared as unsigned.
    const auto byte = static_cast<unsigned char>(aText[k]);
    if ((byte < 0x20 && byte != '\n') || byte == 0x7f) return "byte " + std::to_string(byte) + " at " + std::to_string(k);
    // A control character in a multi-byte sequence has no control byte of its own: NEL is
    // \xc2\x85, both above 0x7f. It shows only once the sequence is decoded to its code point.
    const std::size_t length = tlxtool::Utf8SequenceAt(aText, k);
    if (length > 1 && tlxtool::IsControlCodePoint(tlxtool::CodePointAt(aText, k, length)))
      return "code point at " + std::to_string(k);
    // The loop's ++k takes the last step: a three-byte character at 5 moves k to 7 here and to 8
    // for the next round, so no continuation byte is taken for the start of a character.
    if (length > 1) k += length - 1;
  }
  return "";
}

constexpr const char *kEscape = "\x1b]0;owned\x07"; // sets the terminal's title
// Must stay in step with kEscape: ESC and BEL become one '?' each, and the eight characters
// between them stay.
constexpr const char *kEscapeShown = "?]0;owned?";

const double kCentre[3] = {50, 60, 70};

// The count of 120 is repeated in the OutputName case, which expects "120 points" in what the tool
// prints.
TCloud Cloud(TAttributes aAttributes = {}) { return MakeCloud(120, 8, kCentre, 10, 1.0 / 32, aAttributes); }

// aExtraField names a fourth column after x, y and z. SIZE, TYPE and COUNT list four entries each,
// so it has to be a single word without blanks.
std::string Pcd(const std::string &aExtraField) {
  std::string text = "# .PCD v0.7\nVERSION 0.7\nFIELDS x y z " + aExtraField +
                     "\nSIZE 4 4 4 4\nTYPE F F F F\nCOUNT 1 1 1 1\nWIDTH 3\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\n"
                     "POINTS 3\nDATA ascii\n";
  return text + "1 2 3 0\n4 5 6 0\n7 8 9 0\n";
}

struct TEscapeCase {
  // Becomes the last part of the gtest name, so it has to be unique and made of letters, digits
  // and underscores only.
  const char *Name;
  // Prepares the files in aDir (aTlx is a converted cloud there) and returns the command line.
  std::function<std::vector<std::string>(const TTempDir &aDir, const std::string &aTlx)> Arguments;
  // 0 where the odd text is merely reported, 1 where the job fails, 2 where the command line is
  // refused.
  int ExitCode;
  std::string Shown; // in stdout or stderr, where the raw text would have been
};

// The cases bring text in through file contents, input names, output names and arguments.
// TextLineInUtf8 and Utf8NameKeptAsItIs check the reverse: legitimate UTF-8 has to come out
// unchanged, which masking every byte above 0x7f would break.
const TEscapeCase kEscapeCases[] = {
    {"PlyPropertyName",
     [](const TTempDir &aDir, const std::string &) {
       // Under this name the intensity property is unknown to the converter, which reports that it
       // drops it; that message carries the name to the output.
       TPlyLayout layout;
       layout.IntensityName = kEscape;
       WriteBytes(aDir.File("in.ply"), PlyBytes(Cloud({true, false}), layout));
       return std::vector<std::string>{"convert", aDir.File("in.ply"), "-o", aDir.File("out.tlx")};
     },
     0, std::string("drops ") + kEscapeShown},
    {"PcdFieldName",
     [](const TTempDir &aDir, const std::string &) {
       WriteText(aDir.File("in.pcd"), Pcd("\x1b[31mred"));
       return std::vector<std::string>{"convert", aDir.File("in.pcd"), "-o", aDir.File("out.tlx")};
     },
     0, "?[31mred"},
    {"TextLine",
     [](const TTempDir &aDir, const std::string &) {
       WriteText(aDir.File("in.xyz"), "1 2 3\n4 5 \x1b[2J\n");
       return std::vector<std::string>{"convert", aDir.File("in.xyz"), "-o", aDir.File("out.tlx")};
     },
     1, "line 2: '?[2J' is not a number"},
    {"TextLineInUtf8",
     [](const TTempDir &aDir, const std::string &) {
       WriteText(aDir.File("in.xyz"), "1 2 3\n4 5 sechs°\n");
       return std::vector<std::string>{"convert", aDir.File("in.xyz"), "-o", aDir.File("out.tlx")};
     },
     1, "line 2: 'sechs°' is not a number"},
    {"InputName",
     [](const TTempDir &aDir, const std::string &) {
       const std::string input = aDir.File(std::string("in") + kEscape + ".xyz");
       WriteText(input, TextBytes(Cloud(), TTextLayout::Xyz));
       return std::vector<std::string>{"convert", input, "-o", aDir.File("out.tlx")};
     },
     0, std::string("/in") + kEscapeShown + ".xyz: XYZ text"},
    {"MissingInputName",
     [](const TTempDir &aDir, const std::string &) {
       return std::vector<std::string>{"convert", aDir.File("gone\x1b[2J.las"), "-o", aDir.File("out.tlx")};
     },
     1, "gone?[2J.las"},
    {"OutputName",
     [](const TTempDir &aDir, const std::string &) {
       WriteText(aDir.File("in.xyz"), TextBytes(Cloud(), TTextLayout::Xyz));
       return std::vector<std::string>{"convert", aDir.File("in.xyz"), "-o", aDir.File("out\x1b[2J.tlx")};
     },
     0, "/out?[2J.tlx: 120 points"},
    {"C1ControlInAName",
     [](const TTempDir &aDir, const std::string &) {
       // The literal is split because a hex escape takes every hex digit that follows: \x9b2 would
       // be read as one oversized escape.
       const std::string input = aDir.File("c1\xc2\x9b"
                                           "2J.xyz");
       WriteText(input, TextBytes(Cloud(), TTextLayout::Xyz));
       return std::vector<std::string>{"convert", input, "-o", aDir.File("out.tlx")};
     },
     0, "c1?2J.xyz"},
    {"InfoOfANamedTlx",
     [](const TTempDir &aDir, const std::string &aTlx) {
       const std::string named = aDir.File("cloud\xe2\x80\xae"
                                           "gpj.tlx");
       std::filesystem::copy_file(aTlx, named);
       return std::vector<std::string>{"info", named};
     },
     0, "cloud?gpj.tlx"},
    {"VerifyOfANamedTlx",
     [](const TTempDir &aDir, const std::string &aTlx) {
       const std::string named = aDir.File(std::string("cloud") + kEscape + ".tlx");
       std::filesystem::copy_file(aTlx, named);
       return std::vector<std::string>{"verify", named};
     },
     0, std::string("cloud") + kEscapeShown + ".tlx: sound"},
    {"ExportOutputName",
     [](const TTempDir &aDir, const std::string &aTlx) {
       return std::vector<std::string>{"export", aTlx, "-o", aDir.File("back\x1b[2J.xyz")};
     },
     0, "back?[2J.xyz"},
    {"RenderOutputName",
     [](const TTempDir &aDir, const std::string &aTlx) {
       return std::vector<std::string>{"render", aTlx, "-o", aDir.File("pic\x1b[2J.png")};
     },
     0, "pic?[2J.png"},
    {"UnknownCommand", [](const TTempDir &, const std::string &) { return std::vector<std::string>{"\x1b[2J"}; }, 2,
     "unknown command '?[2J'"},
    {"OptionValue",
     [](const TTempDir &aDir, const std::string &aTlx) {
       return std::vector<std::string>{"render", aTlx, "-o", aDir.File("v.png"), "--color", "\x1b[2J"};
     },
     2, "'?[2J' is not one of"},
    {"Utf8NameKeptAsItIs",
     [](const TTempDir &aDir, const std::string &) {
       const std::string input = aDir.File("Ünïcödé 点群.xyz");
       WriteText(input, TextBytes(Cloud(), TTextLayout::Xyz));
       return std::vector<std::string>{"convert", input, "-o", aDir.File("out.tlx")};
     },
     0, "/Ünïcödé 点群.xyz: XYZ text"},
};

// gtest finds this by argument-dependent lookup and prints a case by its name; without it, gtest
// would fall back to dumping the bytes of the struct.
void PrintTo(const TEscapeCase &aCase, std::ostream *aOut) { *aOut << aCase.Name; }

class EscapedOutput : public testing::TestWithParam<TEscapeCase> {};

TEST_P(EscapedOutput, ReachesTheTerminalAsPrintableText) {
  const TEscapeCase &test = GetParam();
  TTempDir dir;
  const std::string tlx = dir.File("cloud.tlx");
  WriteText(dir.File("cloud.xyz"), TextBytes(Cloud(), TTextLayout::Xyz));
  ASSERT_EQ(RunTool({"convert", dir.File("cloud.xyz"), "-o", tlx, "--quiet"}).ExitCode, 0);
  // Arguments also writes the files its command line names, so it has to be called before the tool
  // starts, and after cloud.tlx exists for the cases that copy or read it.
  const TToolResult result = RunTool(test.Arguments(dir, tlx));
  EXPECT_EQ(result.ExitCode, test.ExitCode) << result.Describe();
  EXPECT_EQ(FirstControlIn(result.Out), "") << result.Out;
  EXPECT_EQ(FirstControlIn(result.Err), "") << result.Err;
  // Output free of controls could also mean that nothing was printed, so the masked text itself
  // has to turn up. The streams are searched together because a case does not say which one it
  // expects.
  EXPECT_TRUE(Contains(result.Out + result.Err, test.Shown)) << result.Describe();
}

INSTANTIATE_TEST_SUITE_P(EveryWayIn, EscapedOutput, testing::ValuesIn(kEscapeCases),
                         [](const testing::TestParamInfo<TEscapeCase> &aInfo) { return aInfo.param.Name; });

} // namespace
} // namespace tooltest
