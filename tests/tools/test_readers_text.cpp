// Text point files: separators, column names, count lines, comments, the colour
// rule by value, NaN lines, and the errors of malformed or truncated files.
#include "test_readers_support.h"

#include <optional>

namespace readertest {
namespace {

using tlxtest::TTempDir;
using tlxtool::OpenPointReader;

// Takes a 16-bit colour value to the 0..255 scale of the expected points: 65535 becomes 255, and
// 256 becomes about 0.996.
constexpr float kS16 = 255.0f / 65535.0f;

// One fixture with what the reader must report about it and the points it must give. Format needs
// to be only a part of the reported text, so a case can check just the column list.
struct TTextCase {
  const char *Name;
  const char *File;
  std::string Content;
  std::string Format;
  bool Intensity;
  bool Color;
  // An absent value means that the file has no count line, which differs from a count line of 0.
  std::optional<uint64_t> Declared;
  // The values of a point stand in the order x, y, z, intensity, r, g, b, whatever the order of
  // the file's columns; values the file does not give are expected as 0.
  std::vector<TInputPoint> Points;
};

TEST(TextReader, ReadsTheCommonLayouts) {
  // Some expectations rest on the file as a whole. With two scans the declared count is that of
  // the first, 2, though three points are read. One colour of 65535 makes the entire file 16-bit,
  // so the 10 20 30 of its second point are scaled by kS16 too. With semicolons as separators a
  // comma is the decimal sign, so 1,5;2,25;-3,0;7 reads as 1.5, 2.25, -3 and 7.
  const std::vector<TTextCase> cases = {
      {"blank-separated xyz", "a.xyz", "1 2 3\n4.5 -5e2 +6\n", "XYZ text (blank-separated: x y z)", false, false, std::nullopt, {{1, 2, 3, 0, 0, 0, 0}, {4.5, -500, 6, 0, 0, 0, 0}}},
      {"tabs with intensity", "a.txt", "1\t2\t3\t100\n4\t 5\t6\t0.5\n", "XYZ text (blank-separated: x y z intensity)", true, false, std::nullopt, {{1, 2, 3, 100, 0, 0, 0}, {4, 5, 6, 0.5f, 0, 0, 0}}},
      {"csv with named, reordered columns", "a.csv", "red,green,blue,x,y,z\n255,0,10,1,2,3\n0,128,255,4,5,6\n", "CSV text (comma-separated: r g b x y z)", false, true, std::nullopt, {{1, 2, 3, 0, 255, 0, 10}, {4, 5, 6, 0, 0, 128, 255}}},
      {"names in a comment line", "a.txt", "//X,Y,Z,Intensity,R,G,B\n1,2,3,9,10,20,30\n", "XYZ text (comma-separated: x y z intensity r g b)", true, true, std::nullopt, {{1, 2, 3, 9, 10, 20, 30}}},
      {"semicolons with decimal commas", "a.csv", "x;y;z;intensity\n1,5;2,25;-3,0;7\n", "CSV text (semicolon-separated: x y z intensity)", true, false, std::nullopt, {{1.5, 2.25, -3, 7, 0, 0, 0}}},
      {"pts with its count line", "a.pts", "3\n1 2 3 -100 255 0 0\n4 5 6 2047 0 255 0\n7 8 9 0 0 0 255\n", "PTS text (blank-separated: x y z intensity r g b)", true, true, 3, {{1, 2, 3, -100, 255, 0, 0}, {4, 5, 6, 2047, 0, 255, 0}, {7, 8, 9, 0, 0, 0, 255}}},
      {"pts of two scans", "a.pts", "2\n1 2 3 5\n4 5 6 6\n1\n7 8 9 7\n", "PTS text (blank-separated: x y z intensity)", true, false, 2, {{1, 2, 3, 5, 0, 0, 0}, {4, 5, 6, 6, 0, 0, 0}, {7, 8, 9, 7, 0, 0, 0}}},
      {"a title, comments and blank lines", "a.xyz", "Scan of a room\n# exported\n\n1 2 3\n# more\n\n% note\n4 5 6\n", "XYZ text (blank-separated: x y z)", false, false, std::nullopt, {{1, 2, 3, 0, 0, 0, 0}, {4, 5, 6, 0, 0, 0, 0}}},
      {"colours 0..1 are scaled by 255", "a.xyz", "1 2 3 0.5 1 0\n", "x y z r g b", false, true, std::nullopt, {{1, 2, 3, 0, 127.5f, 255, 0}}},
      {"colours above 255 are 16-bit", "a.xyz", "1 2 3 65535 256 0\n4 5 6 10 20 30\n", "x y z r g b", false, true, std::nullopt, {{1, 2, 3, 0, 255, 256 * kS16, 0}, {4, 5, 6, 0, 10 * kS16, 20 * kS16, 30 * kS16}}},
      {"unnamed extra columns are ignored", "a.xyz", "1 2 3 4 5 6 7 8\n", "XYZ text (blank-separated: x y z - - - - -)", false, false, std::nullopt, {{1, 2, 3, 0, 0, 0, 0}}},
      {"a count line in an xyz file", "a.xyz", "2\n1 2 3\n4 5 6\n", "x y z", false, false, 2, {{1, 2, 3, 0, 0, 0, 0}, {4, 5, 6, 0, 0, 0, 0}}},
      {"byte order mark and CR LF", "a.csv", "\xEF\xBB\xBFx,y,z\r\n1,2,3\r\n", "x y z", false, false, std::nullopt, {{1, 2, 3, 0, 0, 0, 0}}},
      {"byte order mark before a point", "a.xyz", "\xEF\xBB\xBF"
                                                  "1 2 3\n4 5 6\n",
       "x y z",
       false,
       false,
       std::nullopt,
       {{1, 2, 3, 0, 0, 0, 0}, {4, 5, 6, 0, 0, 0, 0}}},
      {"byte order mark before a count line", "a.pts", "\xEF\xBB\xBF"
                                                       "1\n1 2 3 7\n",
       "x y z intensity",
       true,
       false,
       1,
       {{1, 2, 3, 7, 0, 0, 0}}},
      // A count of 0 declares an empty cloud.
      {"a pts scan of no points", "a.pts", "0\n", "PTS text", false, false, 0, {}},
  };
  TTempDir dir;
  for (const TTextCase &test : cases) {
    SCOPED_TRACE(test.Name);
    // Several cases share a file name; WriteFile truncates, so nothing of the previous case's
    // content remains.
    WriteFile(dir.File(test.File), test.Content);
    auto reader = OpenPointReader(dir.File(test.File));
    const auto &info = reader->Info();
    EXPECT_NE(info.Format.find(test.Format), std::string::npos) << info.Format;
    EXPECT_EQ(info.HasIntensity, test.Intensity);
    EXPECT_EQ(info.HasColor, test.Color);
    EXPECT_EQ(info.DeclaredCount, test.Declared);
    // Batches of one point make the reader stop and resume between any two points, including
    // across a second count line or a comment.
    ExpectSamePoints(ReadAll(*reader, 1), test.Points);
    // Rewinding after the end must give the same points again, now in one large batch. A colour
    // scale or a scan count carried over wrongly from the first pass would show here.
    reader->Rewind();
    ExpectSamePoints(ReadAll(*reader), test.Points);
  }
}

// A value that is not finite drops its whole line without ending the read, and the points around
// it keep their order.
TEST(TextReader, SkipsAndCountsNonFiniteLines) {
  TTempDir dir;
  WriteFile(dir.File("nan.xyz"), "1 2 3\nnan 0 0\n4 5 6\n0 -inf 0\n0 0 NaN\n");
  auto reader = OpenPointReader(dir.File("nan.xyz"));
  ExpectSamePoints(ReadAll(*reader), {{1, 2, 3, 0, 0, 0, 0}, {4, 5, 6, 0, 0, 0, 0}});
  // The count is compared after ReadAll has reached the end, so the last line, itself a skipped
  // one, has been passed.
  EXPECT_EQ(reader->SkippedCount(), 3u);
}

TEST(TextReader, MalformedOrTruncatedFilesGiveClearErrors) {
  std::string binary;
  // A fixed start value gives the same bytes in every run, so a failure can be repeated.
  uint32_t state = 12345;
  for (int i = 0; i < 3000; ++i) {
    state = state * 1103515245u + 12345u;
    // The top byte is used because the low bits of a generator modulo 2^32 repeat after short
    // periods; the lowest bit merely alternates.
    const char byte = static_cast<char>(state >> 24);
    // No line feed may remain, so the 3000 bytes form a single line for a reader that splits at
    // line feeds.
    binary += byte == '\n' ? 'x' : byte;
  }
  // One fixture with the part of the error message that tells it apart from the others; the path
  // in front of it is checked by ExpectReadError.
  struct TCase {
    const char *Name;
    const char *File;
    std::string Content;
    std::string Cause;
  };
  const std::vector<TCase> cases = {
      {"pts count larger than its lines", "a.pts", "5\n1 2 3\n4 5 6\n7 8 9\n", "truncated: 5 points declared, 3 read"},
      {"pts scan cut before the next count", "a.pts", "3\n1 2 3\n1\n4 5 6\n",
       "truncated: 3 points declared, 1 read before the count line 3"},
      {"pts last scan cut", "a.pts", "1\n1 2 3\n3\n4 5 6\n", "truncated: a scan of 3 points declared, 1 read"},
      {"xyz count larger than its lines", "a.xyz", "3\n1 2 3\n", "truncated: 3 points declared, 1 read"},
      {"a short last line", "a.xyz", "1 2 3 4\n5 6 7 8\n9 10\n", "line 3: 2 values, 4 expected"},
      {"a word among the numbers", "a.csv", "1,2,3\n4,abc,6\n", "line 2: 'abc' is not a number"},
      {"two lines of prose before the points", "a.txt", "hello\nworld\n1 2 3\n",
       "line 2: 'world' is neither a point nor a header"},
      {"too few columns for a point", "a.xyz", "1 2\n3 4\n", "line 1: 2 values, at least 3 (x y z) expected"},
      {"binary data", "a.xyz", binary, "no point data"},
      // Lines that would run into one, whose numbers became one point's columns.
      {"lines ended by CR alone", "a.xyz", "1 2 3\r4 5 6\r7 8 9\r",
       "line 1 holds a carriage return: its lines end in CR alone (old Mac text)"},
      {"CR alone after a header", "a.csv", "x,y,z\n1,2,3\r4,5,6\r",
       "line 2 holds a carriage return: its lines end in CR alone (old Mac text)"},
      // A stray carriage return in a file of CR LF lines is named with its line,
      // also where it would have made a point pass for a title or a line of units.
      {"a stray CR among the points", "a.xyz", "1 2 3\r\n4 5\r6\r\n7 8 9\r\n",
       "line 2 holds a stray carriage return after '4 5' (the file's lines do not end in CR alone)"},
      {"a stray CR after the names", "a.csv", "x,y,z\r\n1,2\r3\r\n4,5,6\r\n",
       "line 2 holds a stray carriage return after '1,2'"},
      {"a stray CR in the first point", "a.csv", "1,2\r3\r\n4,5,6\r\n", "line 1 holds a stray carriage return after '1,2'"},
      {"a stray CR in a title and no point", "a.txt", "Room\rA\n", "no point data: line 1 'Room?A' is not a row of numbers: "
                                                                   "it holds a stray carriage return after 'Room'"},
      // A first line of numbers is a point, reported like any other.
      {"a first point beyond double precision", "a.xyz", "1e400 2 3\n4 5 6\n", "line 1: '1e400' lies beyond double precision"},
      {"a later point beyond double precision", "a.xyz", "1 2 3\n4 -1e400 6\n", "line 2: '-1e400' lies beyond double precision"},
      {"a first csv point beyond double precision", "a.csv", "1;2;3e999\n", "line 1: '3e999' lies beyond double precision"},
      // A text file with no point and no count line declaring none is refused.
      {"names and no points", "a.csv", "x,y,z\n", "no point data: line 1 names the columns, but no point follows"},
      {"only blank lines", "a.xyz", "\n  \n\t\n", "no point data: the file holds only blank lines"},
      {"only comments", "a.txt", "# exported\n\n// by hand\n", "no point data: the file holds only comments and blank lines"},
      {"names and nothing readable", "a.csv", "x,y,z\nm,m,m\n", "no point data: line 2 'm,m,m' is not a row"},
      {"a broken first point after the names", "a.csv", "x,y,z\n1,2,3a\n4,5,6\n", "line 2: '3a' is not a number"},
  };
  TTempDir dir;
  for (const TCase &test : cases) {
    SCOPED_TRACE(test.Name);
    // The name matters as much as the content, since the extension takes part in how a file is
    // read: a lone 5 starts a scan in a .pts file.
    WriteFile(dir.File(test.File), test.Content);
    ExpectReadError(dir.File(test.File), test.Cause);
  }
}

} // namespace
} // namespace readertest
