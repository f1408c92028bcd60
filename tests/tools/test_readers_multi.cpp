// Several files as one cloud: order, folders, attributes every file must have,
// declared counts, coordinate systems, files given twice or changed between passes.
#include "E57TestWriter.h"
#include "LazFixture.h"
#include "MultiFileReader.h"
#include "ParallelDecode.h"
#include "test_readers_support.h"

#include <sys/stat.h>
#include <unistd.h>

namespace readertest {
namespace {

using tlxtest::TTempDir;
using tlxtool::ExpandInputPaths;
using tlxtool::OpenPointReaders;
using tlxtool::TMultiFileReader;
using tlxtool::TPointBounds;

// A PTS file declares its count; XYZ does not. Columns: x y z, then intensity
// and colour when asked.
std::string PtsText(int aFirst, int aCount, bool aIntensity, bool aColor) {
  std::string text = std::to_string(aCount) + "\n";
  for (int k = aFirst; k < aFirst + aCount; ++k) {
    text += std::to_string(k) + " " + std::to_string(2 * k) + " " + std::to_string(-k);
    // Intensity and blue follow k too, so attributes can be traced to their point: k = 100 carries
    // intensity 110 and colour 10 20 100.
    if (aIntensity)
      text += " " + std::to_string(10 + k);
    if (aColor)
      text += " 10 20 " + std::to_string(k);
    text += "\n";
  }
  return text;
}

std::vector<double> Xs(const std::vector<TInputPoint> &aPoints) {
  std::vector<double> xs;
  for (const TInputPoint &point : aPoints)
    xs.push_back(point.X);
  return xs;
}

bool HasWarningWith(const TMultiFileReader &aReader, const std::string &aText) {
  for (const std::string &warning : aReader.Warnings())
    if (warning.find(aText) != std::string::npos)
      return true;
  return false;
}

TEST(MultiFileReader, ReadsFilesInTheOrderGivenAndAgainAfterRewind) {
  TTempDir dir;
  // The file named b is given before the one named a, so a reader that sorted its inputs by name
  // would deliver 100 and 101 first and fail here.
  WriteFile(dir.File("b.pts"), PtsText(0, 3, true, true));
  WriteFile(dir.File("a.pts"), PtsText(100, 2, true, true));
  TMultiFileReader reader({dir.File("b.pts"), dir.File("a.pts")});
  // The declared counts are summed, 3 + 2, and are known before any point is read.
  EXPECT_EQ(reader.Info().DeclaredCount, std::optional<uint64_t>(5));
  EXPECT_TRUE(reader.Info().HasIntensity);
  EXPECT_TRUE(reader.Info().HasColor);
  EXPECT_NE(reader.Info().Format.find("2 files"), std::string::npos) << reader.Info().Format;
  const std::vector<double> expected = {0, 1, 2, 100, 101};
  EXPECT_EQ(Xs(ReadAll(reader, 2)), expected);
  reader.Rewind();
  const std::vector<TInputPoint> again = ReadAll(reader, 4);
  EXPECT_EQ(Xs(again), expected);
  // Index 3 is the first point of the second file, k = 100, so its intensity is 10 + 100; index 4
  // is k = 101, which is also its blue. Both show that attributes survive the change of file and
  // the rewind.
  EXPECT_FLOAT_EQ(again[3].I, 110.0f);
  EXPECT_FLOAT_EQ(again[4].B, 101.0f);
  EXPECT_TRUE(reader.Warnings().empty());
}

TEST(MultiFileReader, KeepsOnlyTheAttributesEveryFileHas) {
  struct TCase {
    const char *Name;
    int SecondCount;
    // What two.pts is written with comes first, then what the combined cloud must report; one.pts
    // has both attributes in each case. A null Warning means that no warning at all is accepted.
    bool SecondIntensity, SecondColor;
    bool Intensity, Color;
    const char *Warning;
  };
  const TCase cases[] = {
      {"all alike", 2, true, true, true, true, nullptr},
      {"one without colour", 2, true, false, true, false, "colour is dropped: "},
      {"one without intensity", 2, false, true, false, true, "intensity is dropped: "},
      // It supplies no point, so it takes nothing from the others.
      {"an empty one without either", 0, false, false, true, true, nullptr},
  };
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.Name);
    TTempDir dir;
    WriteFile(dir.File("one.pts"), PtsText(0, 2, true, true));
    WriteFile(dir.File("two.pts"), PtsText(5, c.SecondCount, c.SecondIntensity, c.SecondColor));
    TMultiFileReader reader({dir.File("one.pts"), dir.File("two.pts")});
    // Info and Warnings are checked before the first read, so the attributes must already be
    // settled when the constructor returns.
    EXPECT_EQ(reader.Info().HasIntensity, c.Intensity);
    EXPECT_EQ(reader.Info().HasColor, c.Color);
    if (c.Warning == nullptr) {
      EXPECT_TRUE(reader.Warnings().empty());
    } else {
      // The warning has to name the file that lacks the attribute, not the one whose values are
      // given up.
      EXPECT_TRUE(HasWarningWith(reader, std::string(c.Warning) + dir.File("two.pts") + " has none"));
    }
    // Dropping an attribute costs no points: the total stays 2 + 2, or 2 + 0 beside the empty
    // file.
    EXPECT_EQ(ReadAll(reader).size(), static_cast<std::size_t>(2 + c.SecondCount));
  }
}

// A file whose scans carry different attributes has each in part: the scans
// that lack one are named, and the cloud drops it even when every other file
// lacks it too.
TEST(MultiFileReader, ScansThatLackAnAttributeAreNamedWithTheirFile) {
  for (const bool besideNeither : {false, true}) {
    SCOPED_TRACE(besideNeither ? "beside a file with neither" : "beside a file with both");
    TTempDir dir;
    const std::string pts = dir.File("one.pts"), e57 = dir.File("two.e57");
    WriteFile(pts, PtsText(0, 2, !besideNeither, !besideNeither));
    WriteFile(e57, e57test::E57Bytes(e57test::ScansOfDifferentAttributes()));
    TMultiFileReader reader({pts, e57});
    EXPECT_FALSE(reader.Info().HasIntensity);
    EXPECT_FALSE(reader.Info().HasColor);
    const auto warning = [&](const std::string &aWhat, const std::string &aScan) {
      return aWhat + " is dropped: " + (besideNeither ? pts + " and " : "") + "scan '" + aScan + "' of " + e57 +
             (besideNeither ? " have" : " has") + " none, and the cloud keeps only what every file has";
    };
    EXPECT_TRUE(HasWarningWith(reader, warning("intensity", "with-color"))) << ::testing::PrintToString(reader.Warnings());
    EXPECT_TRUE(HasWarningWith(reader, warning("colour", "no-color"))) << ::testing::PrintToString(reader.Warnings());
    EXPECT_EQ(ReadAll(reader).size(), 6u);
  }
}

// When no file announces a point, the attributes are those every file has.
TEST(MultiFileReader, FilesThatAreAllEmptyKeepOnlyWhatEveryOneHas) {
  TTempDir dir;
  WriteFile(dir.File("one.pts"), PtsText(0, 0, true, true));
  WriteFile(dir.File("two.pts"), PtsText(0, 0, false, false));
  TMultiFileReader reader({dir.File("one.pts"), dir.File("two.pts")});
  // A declared count of zero is not the same as no declared count: the optional must hold 0, since
  // both files do announce their number of points.
  ASSERT_EQ(reader.Info().DeclaredCount, std::optional<uint64_t>(0));
  EXPECT_FALSE(reader.Info().HasIntensity);
  EXPECT_FALSE(reader.Info().HasColor);
  EXPECT_TRUE(ReadAll(reader).empty());
}

TEST(MultiFileReader, CountIsDeclaredOnlyWhenEveryFileDeclaresOne) {
  TTempDir dir;
  WriteFile(dir.File("a.pts"), PtsText(0, 2, false, false));
  WriteFile(dir.File("b.xyz"), "1 2 3\n4 5 6\n");
  TMultiFileReader reader({dir.File("a.pts"), dir.File("b.xyz")});
  // A partial sum would announce 2 points while 4 are delivered, so one file without a count
  // leaves the whole cloud without one.
  EXPECT_FALSE(reader.Info().DeclaredCount.has_value());
  EXPECT_EQ(ReadAll(reader).size(), 4u);
}

TEST(MultiFileReader, SkippedPointsOfEveryFileAreCounted) {
  TTempDir dir;
  // One point here and two in b.xyz have a coordinate that is not finite. A single such coordinate
  // is enough to skip the point, which leaves one good point in a.xyz and one in b.xyz.
  WriteFile(dir.File("a.xyz"), "1 2 3\nnan 0 0\n");
  WriteFile(dir.File("b.xyz"), "inf 1 1\n4 5 6\nnan nan nan\n");
  TMultiFileReader reader({dir.File("a.xyz"), dir.File("b.xyz")});
  EXPECT_EQ(ReadAll(reader).size(), 2u);
  EXPECT_EQ(reader.SkippedCount(), 3u);
  // The skipped count belongs to the current pass: without the reset, a second pass over the same
  // files would report 6 instead of 3.
  reader.Rewind();
  EXPECT_EQ(reader.SkippedCount(), 0u);
}

TEST(MultiFileReader, AFileChangedBetweenPassesIsAnError) {
  TTempDir dir;
  WriteFile(dir.File("a.pts"), PtsText(0, 2, false, false));
  WriteFile(dir.File("b.pts"), PtsText(5, 2, false, false));
  TMultiFileReader reader({dir.File("a.pts"), dir.File("b.pts")});
  // The rewrite comes after the reader has opened the files and before the first ReadAll, so the
  // error must come from comparing b.pts with what was learned on opening. The new content is
  // itself a valid file, with 3 points instead of 2.
  WriteFile(dir.File("b.pts"), PtsText(5, 3, false, false));
  const std::string message = InputErrorOf([&] { ReadAll(reader); });
  EXPECT_NE(message.find(dir.File("b.pts") + ": the file changed"), std::string::npos) << message;
}

// More LAZ tiles than are decoded ahead at once, read twice: every pass gives
// the points in the order given, whether the first pass kept them (then the
// second reads no file, and a tile changed in between goes unnoticed) or the
// budget is too small and each tile is decoded again (then the change is an
// error, as for any format).
TEST(MultiFileReader, LazTilesComeInOrderWhetherKeptOrDecodedAgain) {
  TTempDir dir;
  std::vector<std::string> paths;
  for (uint32_t k = 0; k < 2 * TMultiFileReader::kFilesAhead + 1; ++k) {
    const auto fixture = laztest::MakeLazFixture({1, 0, 150 + 40 * k, 64, k % 2 == 1, laztest::TTablePlacement::Offset, k + 1});
    paths.push_back(dir.File("tile" + std::to_string(k) + ".laz"));
    WriteFile(paths.back(), std::string(fixture.Bytes.begin(), fixture.Bytes.end()));
  }
  struct TBudgetCase {
    const char *Name;
    uint64_t Budget;
    bool Kept;
  };
  const TBudgetCase cases[] = {{"kept", uint64_t{1} << 30, true}, {"decoded again", 0, false}};
  std::vector<double> firstPass;
  for (const TBudgetCase &c : cases) {
    SCOPED_TRACE(c.Name);
    for (const bool changeBetweenPasses : {false, true}) {
      TMultiFileReader reader(paths, nullptr, c.Budget);
      const std::vector<double> xs = Xs(ReadAll(reader, 1000));
      if (firstPass.empty())
        firstPass = xs;
      EXPECT_EQ(xs, firstPass);
      reader.Rewind();
      if (!changeBetweenPasses) {
        EXPECT_EQ(Xs(ReadAll(reader, 333)), firstPass) << "the second pass";
        continue;
      }
      WriteFile(paths.back(), "changed");
      if (c.Kept) {
        EXPECT_EQ(Xs(ReadAll(reader, 333)), firstPass) << "kept points are handed out again without reading the file";
      } else {
        const std::string message = InputErrorOf([&] { ReadAll(reader, 333); });
        EXPECT_NE(message.find(paths.back()), std::string::npos) << message;
      }
    }
    const std::string last = paths.back();
    const auto fixture = laztest::MakeLazFixture(
        {1, 0, 150 + 40 * (2 * TMultiFileReader::kFilesAhead), 64, false, laztest::TTablePlacement::Offset,
         2 * TMultiFileReader::kFilesAhead + 1});
    WriteFile(last, std::string(fixture.Bytes.begin(), fixture.Bytes.end()));
  }
  uint32_t total = 0;
  for (uint32_t k = 0; k < paths.size(); ++k) total += 150 + 40 * k;
  EXPECT_EQ(firstPass.size(), total);
}

TEST(MultiFileReader, ABadFileIsNamedWhenTheReaderOpens) {
  TTempDir dir;
  WriteFile(dir.File("good.pts"), PtsText(0, 2, false, false));
  WriteFile(dir.File("bad.las"), "LASF but far too short");
  // The lambda only constructs the reader and never reads, so the error has to come from opening.
  // The good file stands first to show that the message picks out the bad one.
  const std::string message = InputErrorOf([&] { TMultiFileReader({dir.File("good.pts"), dir.File("bad.las")}); });
  // Searching backwards from position 0 can match only at the start, so this checks that the
  // message begins with the path.
  EXPECT_EQ(message.rfind(dir.File("bad.las") + ": ", 0), 0u) << message;
}

TEST(ExpandInputPaths, AFolderStandsForItsPointFilesInNameOrder) {
  TTempDir dir;
  ASSERT_EQ(::mkdir(dir.File("tiles").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.File("tiles/sub.las").c_str(), 0700), 0); // a folder, even with a point-file name
  // The names are created out of order, and one extension is in capitals, which must still count
  // as a point file. The hidden file is left out despite its .las ending, as are the two text
  // files. The files are empty because expansion has to accept them without looking for points.
  for (const char *name : {"t10.las", "t02.LAZ", "t01.xyz", ".hidden.las", "readme.txt", "notes.md"})
    WriteFile(dir.File(std::string("tiles/") + name), "");
  WriteFile(dir.File("single.ply"), "");
  const std::vector<std::string> expected = {dir.File("single.ply"), dir.File("tiles/t01.xyz"),
                                             dir.File("tiles/t02.LAZ"), dir.File("tiles/t10.las")};
  EXPECT_EQ(ExpandInputPaths({dir.File("single.ply"), dir.File("tiles")}), expected);
  // A trailing slash on the folder must not end up doubled in the paths built from it.
  EXPECT_EQ(ExpandInputPaths({dir.File("single.ply"), dir.File("tiles/")})[1], dir.File("tiles/t01.xyz"));
}

TEST(ExpandInputPaths, RefusesWhatWouldLoseOrDoublePoints) {
  TTempDir dir;
  ASSERT_EQ(::mkdir(dir.File("empty").c_str(), 0700), 0);
  WriteFile(dir.File("empty/readme.txt"), "no points here");
  WriteFile(dir.File("a.xyz"), "1 2 3\n");
  // A hard link is a second name for the same file, so comparing path strings would not reveal
  // that its points are counted twice.
  ASSERT_EQ(::link(dir.File("a.xyz").c_str(), dir.File("hard.xyz").c_str()), 0);
  struct TCase {
    std::vector<std::string> Paths;
    std::string Named, Cause;
  };
  // These rows only hold paths, so the broken and piped folders can be made further down, as long
  // as they exist before the loop. In the row with dir.Path(), the folder brings in a.xyz a second
  // time, and name order puts it ahead of hard.xyz, so a.xyz is the one reported.
  const TCase cases[] = {
      {{dir.File("missing.las")}, dir.File("missing.las"), "cannot open: No such file or directory"},
      {{dir.File("empty")}, dir.File("empty"), "holds no point-cloud file"},
      {{dir.File("a.xyz"), dir.File("a.xyz")}, dir.File("a.xyz"), "given twice"},
      {{dir.File("a.xyz"), dir.File("hard.xyz")}, dir.File("hard.xyz"), "given twice (also as " + dir.File("a.xyz")},
      {{dir.File("a.xyz"), dir.Path()}, dir.File("a.xyz"), "given twice"},
      // Not standard input: it could not be read twice.
      {{"-"}, "-", "standard input is not read, since the points are read twice; save them to a file"},
      // A folder's entry that cannot be read is not left out unsaid.
      {{dir.File("broken")}, dir.File("broken/b.las"), "a symbolic link to a file that does not exist"},
      {{dir.File("piped")}, dir.File("piped/p.laz"), "it is a FIFO, not a regular file"},
  };
  ASSERT_EQ(::mkdir(dir.File("broken").c_str(), 0700), 0);
  // A readable neighbour keeps the folder from being refused as holding no point file, so the
  // error can only be about the link beside it.
  WriteFile(dir.File("broken/a.las"), "");
  ASSERT_EQ(::symlink(dir.File("missing.las").c_str(), dir.File("broken/b.las").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.File("piped").c_str(), 0700), 0);
  // Nothing ever writes to this FIFO, so an ordinary blocking open for reading would hang the
  // test; its kind has to be found out before that.
  ASSERT_EQ(::mkfifo(dir.File("piped/p.laz").c_str(), 0600), 0);
  // The "-" case is relative to the working folder, and a real file of that name would make its
  // outcome ambiguous.
  ASSERT_NE(::access("-", F_OK), 0) << "a file named '-' stands in the working folder";
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.Cause);
    const std::string message = InputErrorOf([&] { ExpandInputPaths(c.Paths); });
    EXPECT_EQ(message.rfind(c.Named + ": ", 0), 0u) << message;
    EXPECT_NE(message.find(c.Cause), std::string::npos) << message;
  }
}

TEST(OpenPointReaders, OneFileIsReadByItsOwnReader) {
  TTempDir dir;
  WriteFile(dir.File("a.pts"), PtsText(0, 2, true, false));
  auto reader = OpenPointReaders({dir.File("a.pts")});
  // The cast yields null when the object is not a multi-file reader, so a single path must not be
  // wrapped in one. The unique_ptr keeps ownership throughout.
  EXPECT_EQ(dynamic_cast<TMultiFileReader *>(reader.get()), nullptr);
  EXPECT_EQ(reader->Info().Format.find("files"), std::string::npos);
}

TEST(SharedData, TilesOfDifferentCoordinateSystemsAreNamed) {
  const std::string data = tlxtest::SharedDataDir();
  if (data.empty())
    GTEST_SKIP() << "../shared/data is absent";
  // Autzen in state-plane feet and the same points in longitude/latitude.
  TMultiFileReader differing({data + "/autzen_trim.las", data + "/spurious.las"});
  // The warning counts the distinct systems and lists a file for each, in the order given.
  EXPECT_TRUE(HasWarningWith(differing, "2 different coordinate systems (" + data + "/autzen_trim.las; " + data +
                                            "/spurious.las)"));
  // A file without projection records says nothing either way.
  TMultiFileReader unknown({data + "/autzen_trim.las", data + "/autzen_1.2-with-color.las"});
  EXPECT_FALSE(HasWarningWith(unknown, "coordinate systems"));
  // This is the total of both files: a missing coordinate system costs neither a warning nor any
  // points.
  EXPECT_EQ(ReadAll(unknown).size(), 111065u);
}

TEST(SharedData, LasFilesReportTheirCoordinateSystems) {
  const std::string data = tlxtest::SharedDataDir();
  if (data.empty())
    GTEST_SKIP() << "../shared/data is absent";
  const auto systemOf = [&](const char *aName) {
    return tlxtool::OpenPointReader(data + "/" + aName)->Info().CoordinateSystem;
  };
  EXPECT_TRUE(systemOf("autzen_1.2-with-color.las").empty());
  // The WKT where a file has one (autzen_trim.las also has user-defined GeoTIFF keys).
  EXPECT_EQ(systemOf("autzen_trim.las").rfind("PROJCS[\"NAD_1983_HARN_Lambert_Conformal_Conic\"", 0), 0u);
  EXPECT_EQ(systemOf("1_4_w_evlr.las").rfind("PROJCS[\"NAD83(HARN) / New Mexico Central (ftUS)\"", 0), 0u);
  // Else the EPSG code of the GeoTIFF keys: spurious.las's WKT is not in a projection record.
  EXPECT_EQ(systemOf("spurious.las"), "EPSG:4326");
  EXPECT_EQ(systemOf("lone-star.laz"), "EPSG:4326");
}

// The tool stops reading once it has the points it announced, so the last tile
// may still be the current one when it asks for the counts: a tile whose points
// were kept has no decoder then, and its counts come from the pass that kept it.
TEST(MultiFileReader, CountsAreKnownWhileAKeptTileIsStillCurrent) {
  TTempDir dir;
  std::vector<std::string> paths;
  for (uint32_t k = 0; k < 2; ++k) {
    const auto fixture = laztest::MakeLazFixture({1, 0, 100 + 50 * k, 64, false, laztest::TTablePlacement::Offset, k + 1});
    paths.push_back(dir.File("tile" + std::to_string(k) + ".laz"));
    WriteFile(paths.back(), std::string(fixture.Bytes.begin(), fixture.Bytes.end()));
  }
  TMultiFileReader reader(paths, nullptr, uint64_t{1} << 30);
  const std::size_t total = ReadAll(reader).size();
  ASSERT_EQ(total, 250u);
  reader.Rewind();
  std::vector<TInputPoint> batch(total);
  std::size_t got = 0;
  while (got < total) {
    const std::size_t now = reader.Read(batch.data() + got, total - got);
    ASSERT_GT(now, 0u);
    got += now;
  }
  EXPECT_EQ(reader.SkippedCount(), 0u);
  EXPECT_EQ(reader.BytesDone(), reader.BytesTotal());
}

} // namespace
} // namespace readertest

namespace readertest {
namespace {

// LAZ tiles of the fixture's random chunks, tile k of aPoints + 40 k points.
std::vector<std::string> WriteLazTiles(TTempDir &aDir, uint32_t aTiles, uint32_t aPoints = 150) {
  std::vector<std::string> paths;
  for (uint32_t k = 0; k < aTiles; ++k) {
    const auto fixture = laztest::MakeLazFixture({1, 0, aPoints + 40 * k, 64, false, laztest::TTablePlacement::Offset, k + 1});
    paths.push_back(aDir.File("tile" + std::to_string(k) + ".laz"));
    WriteFile(paths.back(), fixture.Bytes);
  }
  return paths;
}

// The points a reader hands out through bounded reads of aBatch until it ends
// or fails, and the failure's message ("" when it ended).
struct TPassOutcome {
  std::vector<TInputPoint> Points;
  std::string Error;
  TPointBounds Bounds;
};
TPassOutcome ReadBoundedPass(TPointReader &aReader, std::size_t aBatch) {
  TPassOutcome outcome;
  std::vector<TInputPoint> batch(aBatch);
  try {
    for (std::size_t got; (got = aReader.ReadBounded(batch.data(), batch.size(), outcome.Bounds)) > 0;)
      outcome.Points.insert(outcome.Points.end(), batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(got));
  } catch (const TInputError &error) {
    outcome.Error = error.what();
  }
  return outcome;
}

// The points of the files one after the other, each read by its own reader.
std::vector<TInputPoint> EachOnItsOwn(const std::vector<std::string> &aPaths) {
  std::vector<TInputPoint> points;
  for (const std::string &path : aPaths) {
    auto reader = tlxtool::OpenPointReader(path);
    const std::vector<TInputPoint> own = ReadAll(*reader);
    points.insert(points.end(), own.begin(), own.end());
  }
  return points;
}

// A pass read file by file, to its end: its points, and which files were
// handed out from kept points (each file read to its last point and asked
// while it is still the current one).
struct TKeptPass {
  std::vector<TInputPoint> Points;
  std::vector<bool> Kept;
};
TKeptPass ReadFileByFile(TMultiFileReader &aReader, const std::vector<std::size_t> &aCounts) {
  TKeptPass pass;
  std::vector<TInputPoint> batch(*std::max_element(aCounts.begin(), aCounts.end()));
  for (const std::size_t count : aCounts) {
    for (std::size_t got = 0, now = 1; got < count && now > 0; got += now) {
      now = aReader.Read(batch.data(), count - got);
      pass.Points.insert(pass.Points.end(), batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(now));
    }
    pass.Kept.push_back(aReader.CurrentFileWasKept());
  }
  EXPECT_EQ(aReader.Read(batch.data(), batch.size()), 0u) << "points beyond the files' counts";
  return pass;
}

// The first pass decodes the tiles on the shared workers and keeps what fits
// the budget, file by file in order: a tile that does not fit is decoded again
// in the next pass (and a change to it noticed), the ones before it are not,
// and both passes give the points in the order given, with the count and box
// of reading the tiles one after the other.
TEST(MultiFileReader, TilesBeyondTheBudgetAreDecodedAgainAndTheOthersHandedOutAsKept) {
  TTempDir dir;
  const std::vector<std::string> paths = WriteLazTiles(dir, 5);
  const std::vector<TInputPoint> expected = EachOnItsOwn(paths);
  std::vector<std::size_t> counts;
  for (uint32_t k = 0; k < paths.size(); ++k)
    counts.push_back(150 + 40 * k);
  const uint64_t run = TMultiFileReader::kRunPoints * sizeof(TInputPoint);
  struct TCase {
    uint64_t Budget;
    std::vector<bool> Kept;
  };
  const TCase cases[] = {
      {5 * run, {true, true, true, true, true}},
      {3 * run, {true, true, true, false, false}},
      {3 * run - 1, {true, true, false, false, false}},
      {0, {false, false, false, false, false}},
  };
  for (const TCase &c : cases) {
    SCOPED_TRACE("budget of " + std::to_string(c.Budget) + " bytes");
    TMultiFileReader reader(paths, nullptr, c.Budget);
    const TPassOutcome first = ReadBoundedPass(reader, 97);
    EXPECT_EQ(first.Error, "");
    ExpectSamePoints(first.Points, expected);
    TPointBounds inOrder;
    inOrder.AddPoints(expected.data(), expected.size());
    EXPECT_EQ(first.Bounds.Count, inOrder.Count);
    for (int axis = 0; axis < 3; ++axis) {
      EXPECT_EQ(first.Bounds.Low[axis], inOrder.Low[axis]);
      EXPECT_EQ(first.Bounds.High[axis], inOrder.High[axis]);
    }
    reader.Rewind();
    const TKeptPass second = ReadFileByFile(reader, counts);
    EXPECT_EQ(second.Kept, c.Kept);
    ExpectSamePoints(second.Points, expected);
    reader.Rewind();
    ExpectSamePoints(ReadAll(reader, 1 << 17), expected);
  }
}

// Tiles of other items (point formats 0 to 3, with and without extra bytes)
// decoded at once by the same workers: each chunk is decoded with its own
// file's items, whichever file's chunk a worker decoded before.
TEST(MultiFileReader, TilesOfDifferentItemsShareTheWorkers) {
  TTempDir dir;
  std::vector<std::string> paths;
  for (uint32_t k = 0; k < 8; ++k) {
    const auto fixture = laztest::MakeLazFixture({static_cast<uint8_t>(k % 4), static_cast<uint16_t>(k / 4 * 3),
                                                  500 + 10 * k, 40, false, laztest::TTablePlacement::Offset, k + 20});
    paths.push_back(dir.File("mixed" + std::to_string(k) + ".laz"));
    WriteFile(paths.back(), fixture.Bytes);
  }
  const std::vector<TInputPoint> expected = EachOnItsOwn(paths);
  TMultiFileReader reader(paths);
  for (const char *pass : {"first pass", "second pass"}) {
    SCOPED_TRACE(pass);
    const std::vector<TInputPoint> points = ReadAll(reader, 1 << 17);
    ASSERT_EQ(points.size(), expected.size());
    for (std::size_t k = 0; k < points.size(); ++k)
      ASSERT_TRUE(points[k].X == expected[k].X && points[k].Y == expected[k].Y && points[k].Z == expected[k].Z)
          << "point " << k;
    reader.Rewind();
  }
}

// A tile cut short fails after the points before its damage, whether the
// tiles before it were kept or are decoded again, and no tile after it is
// handed out.
TEST(MultiFileReader, ADamagedTileFailsAfterThePointsBeforeIt) {
  TTempDir dir;
  std::vector<std::string> paths = WriteLazTiles(dir, 4);
  auto damaged = laztest::MakeLazFixture({1, 0, 300, 100, false, laztest::TTablePlacement::Offset, 9});
  damaged.Bytes.resize(damaged.ChunkOffsets[2] + damaged.ChunkBytes[2] / 2);
  paths[2] = dir.File("tile2-cut.laz");
  WriteFile(paths[2], damaged.Bytes);
  auto own = tlxtool::OpenPointReader(paths[2]);
  const TPassOutcome alone = ReadBoundedPass(*own, 1000);
  ASSERT_NE(alone.Error, "");
  ASSERT_FALSE(alone.Points.empty()) << "the damage must lie behind some of the tile's points";
  std::vector<TInputPoint> expected = EachOnItsOwn({paths[0], paths[1]});
  expected.insert(expected.end(), alone.Points.begin(), alone.Points.end());
  for (const uint64_t budget : {uint64_t{1} << 30, uint64_t{0}}) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    TMultiFileReader reader(paths, nullptr, budget);
    for (const char *pass : {"first pass", "second pass"}) {
      SCOPED_TRACE(pass);
      const TPassOutcome outcome = ReadBoundedPass(reader, 64);
      EXPECT_EQ(outcome.Error, alone.Error);
      ExpectSamePoints(outcome.Points, expected);
      reader.Rewind();
    }
  }
}

// A first pass stopped early (the user cancelled, or the reader is dropped
// with files decoding ahead) ends their decoding and keeps only the files it
// finished: the next pass hands those out as kept and decodes the others
// (the one half read, those decoded ahead), which the pass after it hands out
// as kept in turn.
TEST(MultiFileReader, AFirstPassStoppedEarlyKeepsOnlyTheFilesItFinished) {
  TTempDir dir;
  const std::vector<std::string> paths = WriteLazTiles(dir, 2 * TMultiFileReader::kFilesAhead + 1);
  const std::vector<TInputPoint> expected = EachOnItsOwn(paths);
  std::vector<std::size_t> counts;
  for (uint32_t k = 0; k < paths.size(); ++k)
    counts.push_back(150 + 40 * k);
  const uint64_t budget = paths.size() * TMultiFileReader::kRunPoints * sizeof(TInputPoint);
  struct TCase {
    std::size_t StopAfter, Finished;
  };
  const TCase cases[] = {{1, 0}, {counts[0] + 10, 1}, {counts[0] + counts[1] + 1, 2}};
  for (const TCase &c : cases) {
    SCOPED_TRACE("stopped after " + std::to_string(c.StopAfter) + " points");
    {
      TMultiFileReader dropped(paths, nullptr, budget);
      std::vector<TInputPoint> one(1);
      ASSERT_EQ(dropped.Read(one.data(), 1), 1u);
    } // the files decoding ahead end with it
    TMultiFileReader reader(paths, nullptr, budget);
    std::vector<TInputPoint> some(c.StopAfter);
    TPointBounds bounds;
    for (std::size_t got = 0; got < c.StopAfter;)
      got += reader.ReadBounded(some.data() + got, c.StopAfter - got, bounds);
    reader.Rewind();
    std::vector<bool> finished(paths.size(), false);
    std::fill_n(finished.begin(), c.Finished, true);
    const TKeptPass second = ReadFileByFile(reader, counts);
    EXPECT_EQ(second.Kept, finished);
    ExpectSamePoints(second.Points, expected);
    reader.Rewind();
    const TKeptPass third = ReadFileByFile(reader, counts);
    std::vector<bool> decodedInTheSecond(paths.size(), true);
    std::fill_n(decodedInTheSecond.begin(), c.Finished, false);
    EXPECT_EQ(third.Kept, decodedInTheSecond);
    ExpectSamePoints(third.Points, expected);
  }
}

// Opening a LAZ tile decodes its first chunk to settle its scales; the pass
// that reopens the tile takes that chunk instead of decoding it again, so
// opening and the counting pass decode each chunk once, and the points are
// those of each tile read on its own. Without a budget nothing is kept: each
// tile's first chunk is decoded at opening, and in every pass both when the
// tile is opened again and by the pass itself (the first tile's reader stays
// open from opening to the first pass).
TEST(MultiFileReader, ATileFirstChunkDecodedAtOpeningServesThePass) {
  TTempDir dir;
  const std::vector<std::string> paths = WriteLazTiles(dir, TMultiFileReader::kFilesAhead + 2);
  const std::vector<TInputPoint> expected = EachOnItsOwn(paths);
  uint64_t chunks = 0;
  for (uint32_t k = 0; k < paths.size(); ++k)
    chunks += (150 + 40 * k + 63) / 64;
  const uint64_t files = paths.size();
  struct TCase {
    uint64_t Budget;
    uint64_t AfterFirstPass, AfterSecondPass;
  };
  const TCase cases[] = {{uint64_t{1} << 30, chunks, chunks},
                         {0, chunks + 2 * files - 1, 2 * chunks + 3 * files - 1}};
  for (const TCase &c : cases) {
    SCOPED_TRACE("budget " + std::to_string(c.Budget));
    TMultiFileReader reader(paths, nullptr, c.Budget);
    ExpectSamePoints(ReadBoundedPass(reader, 1000).Points, expected);
    EXPECT_EQ(reader.LazChunksDecoded(), c.AfterFirstPass);
    reader.Rewind();
    ExpectSamePoints(ReadAll(reader, 333), expected);
    EXPECT_EQ(reader.LazChunksDecoded(), c.AfterSecondPass);
  }
}

// A tile whose first chunk changes between opening and the pass, keeping its
// size and counts (one byte of its first point, which the chunk stores as it
// is), gives the points it holds now when it is opened again: the chunk
// decoded at opening is not taken for other bytes.
TEST(MultiFileReader, ATileChangedSinceOpeningIsDecodedAnew) {
  TTempDir dir;
  const std::vector<std::string> paths = WriteLazTiles(dir, 4);
  const std::size_t changed = 2;
  const std::vector<TInputPoint> before = EachOnItsOwn({paths[changed]});
  TMultiFileReader reader(paths, nullptr, uint64_t{1} << 30);
  const uint64_t decodedAtOpening = reader.LazChunksDecoded();
  EXPECT_EQ(decodedAtOpening, paths.size()) << "opening decodes each tile's first chunk";
  auto fixture = laztest::MakeLazFixture(
      {1, 0, 150 + 40 * static_cast<uint32_t>(changed), 64, false, laztest::TTablePlacement::Offset, changed + 1});
  fixture.Bytes[fixture.ChunkOffsets[0]] ^= 0x5a; // the low byte of the first point's X
  WriteFile(paths[changed], fixture.Bytes);
  const std::vector<TInputPoint> now = EachOnItsOwn({paths[changed]});
  ASSERT_EQ(now.size(), before.size());
  ASSERT_NE(now.front().X, before.front().X) << "the change must move the tile's points";
  const TPassOutcome pass = ReadBoundedPass(reader, 1000);
  EXPECT_EQ(pass.Error, "");
  ExpectSamePoints(pass.Points, EachOnItsOwn(paths));
  uint64_t chunks = 0;
  for (uint32_t k = 0; k < paths.size(); ++k)
    chunks += (150 + 40 * k + 63) / 64;
  EXPECT_EQ(reader.LazChunksDecoded() - decodedAtOpening, chunks - paths.size() + 1)
      << "each chunk decoded once, and the changed first chunk again";
}

// A single LAZ file is read as its own reader reads it (the same description,
// warnings and points) but its points are kept: the second pass hands out
// the first's without decoding the file again, so a change to the file in
// between goes unnoticed, and the pass after that decodes it again.
TEST(OpenPointReaders, ASingleLazFileKeepsItsPointsAndGivesThoseOfDecodingItAgain) {
  TTempDir dir;
  auto fixture = laztest::MakeLazFixture({1, 0, 3000, 256, false, laztest::TTablePlacement::Offset, 5});
  // A declared box the random points lie far beyond: a warning the first pass adds.
  for (int axis = 0; axis < 3; ++axis) {
    laztest::fixture::PutAt<double>(fixture.Bytes, 179 + 16 * axis, 1.0);
    laztest::fixture::PutAt<double>(fixture.Bytes, 187 + 16 * axis, 0.0);
  }
  const std::string path = dir.File("one.laz");
  WriteFile(path, fixture.Bytes);
  auto own = tlxtool::OpenPointReader(path);
  const TPassOutcome decoded = ReadBoundedPass(*own, 1000);
  ASSERT_EQ(decoded.Error, "");
  ASSERT_EQ(decoded.Points.size(), 3000u);

  auto reader = OpenPointReaders({path});
  auto *kept = dynamic_cast<TMultiFileReader *>(reader.get());
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(reader->Info().Format, own->Info().Format);
  const TPassOutcome first = ReadBoundedPass(*reader, 333);
  EXPECT_EQ(first.Error, "");
  ExpectSamePoints(first.Points, decoded.Points);
  ASSERT_GT(own->Info().Warnings.size(), 0u);
  EXPECT_EQ(reader->Info().Warnings, own->Info().Warnings) << "warnings unprefixed, late ones included";
  EXPECT_EQ(reader->SkippedCount(), own->SkippedCount());

  reader->Rewind();
  WriteFile(path, "changed after the first pass");
  std::vector<TInputPoint> batch(1000);
  ASSERT_EQ(reader->Read(batch.data(), 1), 1u);
  EXPECT_TRUE(kept->CurrentFileWasKept());
  std::vector<TInputPoint> second(batch.begin(), batch.begin() + 1);
  const std::vector<TInputPoint> rest = ReadAll(*reader, 1 << 17);
  second.insert(second.end(), rest.begin(), rest.end());
  ExpectSamePoints(second, decoded.Points);
  EXPECT_EQ(reader->BytesDone(), reader->BytesTotal());

  reader->Rewind();
  const std::string message = InputErrorOf([&] { ReadAll(*reader); });
  EXPECT_EQ(message.rfind(path + ": ", 0), 0u) << "handed out once, then decoded again: " << message;
}

TEST(SharedData, AKeptLazFileGivesThePointsOfItsOwnReader) {
  const std::string data = tlxtest::SharedDataDir();
  if (data.empty())
    GTEST_SKIP() << "../shared/data is absent";
  const std::string path = data + "/lone-star.laz";
  auto own = tlxtool::OpenPointReader(path);
  const std::vector<TInputPoint> expected = ReadAll(*own);
  tlxtool::TWorkerPool pool(4);
  auto reader = OpenPointReaders({path}, &pool);
  auto *kept = dynamic_cast<TMultiFileReader *>(reader.get());
  ASSERT_NE(kept, nullptr);
  ExpectSamePoints(ReadBoundedPass(*reader, 65536).Points, expected);
  reader->Rewind();
  std::vector<TInputPoint> batch(1 << 20);
  ASSERT_GT(reader->Read(batch.data(), batch.size()), TMultiFileReader::kRunPoints);
  EXPECT_TRUE(kept->CurrentFileWasKept());
  reader->Rewind();
  ExpectSamePoints(ReadAll(*reader, 1 << 20), expected);
}

} // namespace
} // namespace readertest
