// Path pieces and UTF-16 conversion: every temporary file name and every path
// the host hands over passes through these.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "CommonUtilities.h"

namespace tlx {
namespace {

// With RemovePath true the expected text is the bare name, with false the folder part stays in
// front of it.
struct TBaseNameCase {
  std::string FileName;
  bool RemovePath;
  std::string Expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the case type; without it a failing case would be shown as raw bytes.
void PrintTo(const TBaseNameCase &aCase, std::ostream *aOut) {
  *aOut << "'" << aCase.FileName << "' " << (aCase.RemovePath ? "true" : "false");
}

class BaseNameTest : public ::testing::TestWithParam<TBaseNameCase> {};

TEST_P(BaseNameTest, CutsOnlyTheLastExtensionOfTheFileName) {
  const TBaseNameCase &c = GetParam();
  EXPECT_EQ(GetFileNameWithoutExtention(c.FileName, c.RemovePath), c.Expected)
      << "file name '" << c.FileName << "', remove path " << c.RemovePath;
}

// No name generator is given, so GoogleTest numbers the cases by position and a row put in the
// middle renumbers those after it. The cut is made at the last dot behind the last slash: in
// "dir.d/scan" the last dot lies before the slash, so nothing is cut, while "F/.hidden" loses all
// that follows the slash.
INSTANTIATE_TEST_SUITE_P(
    Names, BaseNameTest,
    ::testing::Values(TBaseNameCase{"F/scan.part.dat", true, "scan.part"},
                      TBaseNameCase{"F/scan", true, "scan"},
                      TBaseNameCase{"F/scan.dat", false, "F/scan"},
                      TBaseNameCase{"F/.hidden", true, ""}, // the only dot is the first character
                      TBaseNameCase{".hidden", true, ""},
                      TBaseNameCase{"F/.hidden", false, "F/"},
                      TBaseNameCase{"c/out/cloud.part.dat", true, "cloud.part"},
                      TBaseNameCase{"dir.d/scan", true, "scan"}, // a dot in a folder is no extension
                      TBaseNameCase{"dir.d/scan", false, "dir.d/scan"},
                      TBaseNameCase{"/abs/x.y/z.tlx", false, "/abs/x.y/z"},
                      TBaseNameCase{"scan.", true, "scan"},
                      TBaseNameCase{"scan.tlxbuf", true, "scan"},
                      TBaseNameCase{"d/", true, ""},
                      TBaseNameCase{"", true, ""}));

// Folder and file name split right behind the last slash, so "d/e/f.x" gives "d/e/", and a name
// without a slash gives an empty folder rather than "./".
TEST(PathPieces, ExtractFilePathKeepsTheDelimiter) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"d/e/f.x", "d/e/"}, {"f.x", ""}, {"/f", "/"}, {"d/", "d/"}, {"", ""}};
  for (const auto &[fileName, folder] : cases) EXPECT_EQ(ExtractFilePath(fileName), folder) << fileName;
}

// The empty path must stay empty: a slash added to it would turn a path relative to the working
// folder into one at the root.
TEST(PathPieces, IncludeTrailingPathDelimiterAddsOneOnlyWhenMissing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"t", "t/"}, {"t/", "t/"}, {"/", "/"}, {"a/b", "a/b/"}};
  for (const auto &[path, expected] : cases) EXPECT_EQ(IncludeTrailingPathDelimiter(path), expected) << path;
}

TEST(PathPieces, TemporaryStemIsBuiltFromFolderAndBaseName) {
  // How the administrator names its stem: folder with delimiter + base name + ".tlxbuf".
  EXPECT_EQ(IncludeTrailingPathDelimiter("t") + GetFileNameWithoutExtention("d/scan.dat", true) + ".tlxbuf",
            "t/scan.tlxbuf");
}

// ---------------------------------------------------------------- UTF-16

struct TUtf16Case {
  const char *Name;
  std::vector<uint16_t> Units; // without the terminating NUL
  // No value means the text is refused as a whole; an empty string is a valid result and differs
  // from it.
  std::optional<std::string> Expected;
};

void PrintTo(const TUtf16Case &aCase, std::ostream *aOut) { *aOut << aCase.Name; }

class Utf16Test : public ::testing::TestWithParam<TUtf16Case> {};

// The parameter is const, so the units are copied before the terminating zero is added that marks
// the end of the text for the converter.
TEST_P(Utf16Test, Converts) {
  std::vector<uint16_t> text = GetParam().Units;
  text.push_back(0);
  EXPECT_EQ(Utf16ToUtf8(text.data()), GetParam().Expected);
}

// The pair 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is F0 9F 98 80 in
// UTF-8. That literal is split before "b" because b is a hex digit and would be read as part of
// the escape \x80. A surrogate without its partner in the right order makes the whole conversion
// fail, even with good letters around it.
INSTANTIATE_TEST_SUITE_P(
    Texts, Utf16Test,
    ::testing::Values(
        TUtf16Case{"Empty", {}, std::string()},
        TUtf16Case{"Ascii", {'d', '/', 's', '.', 't'}, std::string("d/s.t")},
        TUtf16Case{"TwoBytes", {'c', 0x00E9}, std::string("c\xC3\xA9")},
        TUtf16Case{"LastTwoByteUnit", {0x07FF}, std::string("\xDF\xBF")},
        TUtf16Case{"ThreeBytes", {0x20AC}, std::string("\xE2\x82\xAC")},
        TUtf16Case{"LastBmpUnit", {0xFFFF}, std::string("\xEF\xBF\xBF")},
        TUtf16Case{"NonBmp", {'a', 0xD83D, 0xDE00, 'b'}, std::string("a\xF0\x9F\x98\x80"
                                                                     "b")},
        TUtf16Case{"HighestCodePoint", {0xDBFF, 0xDFFF}, std::string("\xF4\x8F\xBF\xBF")},
        TUtf16Case{"HighAtEnd", {'a', 0xD83D}, std::nullopt},
        TUtf16Case{"HighThenLetter", {0xD83D, 'x'}, std::nullopt},
        TUtf16Case{"TwoHighs", {0xD83D, 0xD83D, 0xDE00}, std::nullopt},
        TUtf16Case{"LoneLow", {'a', 0xDE00, 'b'}, std::nullopt},
        TUtf16Case{"LowBeforeHigh", {0xDE00, 0xD83D}, std::nullopt}),
    [](const ::testing::TestParamInfo<TUtf16Case> &aInfo) { return std::string(aInfo.param.Name); });

// A null pointer differs from a text of length zero, which the table above expects to give an
// empty string.
TEST(Utf16, NullPointerIsNoText) { EXPECT_EQ(Utf16ToUtf8(nullptr), std::nullopt); }

} // namespace
} // namespace tlx
