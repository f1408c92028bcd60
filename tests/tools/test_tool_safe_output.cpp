// The tool never destroys what it was not asked to: an output that names an
// input, a special file, a name that is not UTF-8 and a non-regular input are
// refused before anything is made; every output is written under a temporary
// name and replaces the old file only when complete, so a failed or
// interrupted run leaves the folder as it was.
#include "test_tool_support.h"

#include "SafeOutput.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tooltest {
namespace {

namespace fs = std::filesystem;
using tlxtest::TTempDir;

constexpr double kCentre[3] = {100.0, 200.0, 10.0};

TCloud SmallCloud(std::size_t aCount, uint32_t aSeed) {
  return MakeCloud(aCount, aSeed, kCentre, 20, 0.0625, {true, true});
}

// One input file of each format, written into aDir under aName plus extension.
struct TFormat {
  const char *Name;
  const char *Extension;
  std::function<void(const std::string &aPath, const TCloud &aCloud)> Write;
};

const TFormat kFormats[] = {
    {"LAS", "las",
     [](const std::string &aPath, const TCloud &) {
       TLasFile las;
       las.Records = LasRecords(300, 5, true);
       WriteBytes(aPath, LasBytes(las));
     }},
    {"PLY", "ply", [](const std::string &aPath, const TCloud &aCloud) { WriteBytes(aPath, PlyBytes(aCloud, {})); }},
    {"PCD", "pcd", [](const std::string &aPath, const TCloud &aCloud) { WriteBytes(aPath, PcdBytes(aCloud, "binary")); }},
    {"Text", "xyz", [](const std::string &aPath, const TCloud &aCloud) { WriteText(aPath, TextBytes(aCloud, TTextLayout::Xyz)); }},
};

std::vector<uint8_t> Bytes(const std::string &aPath) { return tlxtest::ReadWholeFile(aPath); }

long EntriesIn(const std::string &aFolder) {
  return std::distance(fs::directory_iterator(aFolder), fs::directory_iterator{});
}

mode_t KindAt(const std::string &aPath) {
  struct stat status {};
  return ::lstat(aPath.c_str(), &status) == 0 ? (status.st_mode & S_IFMT) : 0;
}

// Converts a small cloud to aOutput; the test fails unless that worked.
void ConvertGood(const TTempDir &aDir, const std::string &aOutput, std::size_t aPoints = 200) {
  const std::string input = aDir.File("good-" + std::to_string(aPoints) + ".xyz");
  WriteText(input, TextBytes(SmallCloud(aPoints, 3), TTextLayout::Xyz));
  const TToolResult result = RunTool({"convert", input, "-o", aOutput, "--quiet"});
  ASSERT_EQ(result.ExitCode, 0) << result.Describe();
  fs::remove(input);
}

uint64_t StoredPoints(const std::string &aTlx) {
  const TToolResult info = RunTool({"info", aTlx, "--json"});
  EXPECT_EQ(info.ExitCode, 0) << info.Describe();
  return info.ExitCode == 0 ? static_cast<uint64_t>(ParseJson(info.Out)["points"].Number) : 0;
}

// -------------------------------------------------- the output names the input

struct TSameFileWay {
  const char *Name;
  // The output path that names aInput (in aDir); may prepare links.
  std::function<std::string(const TTempDir &aDir, const std::string &aInput)> Output;
};

const TSameFileWay kSameFileWays[] = {
    {"SamePath", [](const TTempDir &, const std::string &aInput) { return aInput; }},
    {"DotSlash",
     [](const TTempDir &aDir, const std::string &aInput) {
       return aDir.Path() + "/./" + fs::path(aInput).filename().string();
     }},
    {"Relative", [](const TTempDir &, const std::string &aInput) { return fs::relative(aInput).string(); }},
    {"ParentOfSubfolder",
     [](const TTempDir &aDir, const std::string &aInput) {
       fs::create_directory(aDir.File("sub"));
       return aDir.Path() + "/sub/../" + fs::path(aInput).filename().string();
     }},
    {"SymbolicLink",
     [](const TTempDir &aDir, const std::string &aInput) {
       fs::create_symlink(aInput, aDir.File("link.tlx"));
       return aDir.File("link.tlx");
     }},
    {"HardLink",
     [](const TTempDir &aDir, const std::string &aInput) {
       fs::create_hard_link(aInput, aDir.File("hard.tlx"));
       return aDir.File("hard.tlx");
     }},
};

using TSameFileCase = std::tuple<size_t, size_t>;

class OutputNamesTheInput : public ::testing::TestWithParam<TSameFileCase> {};

TEST_P(OutputNamesTheInput, IsRefusedAndTheInputIsKept) {
  const TFormat &format = kFormats[std::get<0>(GetParam())];
  const TSameFileWay &way = kSameFileWays[std::get<1>(GetParam())];
  TTempDir dir;
  const std::string input = dir.File(std::string("in.") + format.Extension);
  format.Write(input, SmallCloud(300, 11));
  const std::vector<uint8_t> before = Bytes(input);
  const std::string output = way.Output(dir, input);
  const std::vector<std::string> listing = dir.List();

  const TToolResult result = RunTool({"convert", input, "-o", output});
  EXPECT_EQ(result.ExitCode, 1) << result.Describe();
  EXPECT_TRUE(Contains(result.Err, "is the input")) << result.Err;
  EXPECT_FALSE(Contains(result.Out, "wrote")) << result.Out;
  EXPECT_EQ(Bytes(input), before) << "the input changed";
  EXPECT_EQ(dir.List(), listing) << "something was created or removed";
}

INSTANTIATE_TEST_SUITE_P(EveryFormatAndWay, OutputNamesTheInput,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kFormats)),
                                            ::testing::Range<size_t>(0, std::size(kSameFileWays))),
                         [](const ::testing::TestParamInfo<TSameFileCase> &aInfo) {
                           return std::string(kFormats[std::get<0>(aInfo.param)].Name) + "_" +
                                  kSameFileWays[std::get<1>(aInfo.param)].Name;
                         });

// Export and render read a Tlx file: writing it as their output is refused too.
TEST(OutputNamesTheTlxInput, IsRefusedByExportAndRender) {
  TTempDir dir;
  const std::string tlx = dir.File("cloud.tlx");
  ConvertGood(dir, tlx);
  fs::create_symlink(tlx, dir.File("cloud.xyz"));
  fs::create_symlink(tlx, dir.File("cloud.png"));
  const std::vector<uint8_t> before = Bytes(tlx);
  const std::vector<std::string> listing = dir.List();
  for (const auto &arguments : {std::vector<std::string>{"export", tlx, "-o", dir.File("cloud.xyz")},
                                std::vector<std::string>{"render", tlx, "-o", dir.File("cloud.png")}}) {
    SCOPED_TRACE(arguments[0]);
    const TToolResult result = RunTool(arguments);
    EXPECT_EQ(result.ExitCode, 1) << result.Describe();
    EXPECT_TRUE(Contains(result.Err, "is the input")) << result.Err;
  }
  EXPECT_EQ(Bytes(tlx), before);
  EXPECT_EQ(dir.List(), listing);
}

// ------------------------------------------------- special files at the output

using tlxtest::MakeNullDeviceTwin;
using tlxtest::MakeSocketFile;

bool PlantReadOnlyFile(const std::string &aPath) {
  WriteText(aPath, "the user's file");
  return ::chmod(aPath.c_str(), 0444) == 0;
}

// Something that is not a regular file, or one that must be kept, planted at a
// path, and the words a refusal uses for it.
struct TPlantedFile {
  const char *Name;
  const char *Words; // what the message says it is
  bool NeedsRoot;
  std::function<bool(const std::string &aPath)> Plant;
};

const TPlantedFile kSpecialOutputs[] = {
    {"Directory", "is a directory", false, [](const std::string &p) { return ::mkdir(p.c_str(), 0700) == 0; }},
    {"Fifo", "is a FIFO", false, [](const std::string &p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
    {"Socket", "is a socket", false, MakeSocketFile},
    {"CharacterDevice", "is a character device", true, MakeNullDeviceTwin},
    {"LinkToADevice", "is a character device", true,
     [](const std::string &p) { return MakeNullDeviceTwin(p + ".node") && ::symlink((p + ".node").c_str(), p.c_str()) == 0; }},
    {"DanglingLink", "symbolic link to a file that does not exist", false,
     [](const std::string &p) { return ::symlink((p + ".missing").c_str(), p.c_str()) == 0; }},
    {"LinkLoop", "is a loop of symbolic links", false,
     [](const std::string &p) {
       return ::symlink((p + ".back").c_str(), p.c_str()) == 0 && ::symlink(p.c_str(), (p + ".back").c_str()) == 0;
     }},
    // A file made read-only is kept, also for root, whom its mode does not stop.
    {"ReadOnlyFile", "is write-protected, so it is not replaced; make it writable (chmod u+w", false,
     PlantReadOnlyFile},
    {"LinkToAReadOnlyFile", "is write-protected", false,
     [](const std::string &p) { return PlantReadOnlyFile(p + ".kept") && ::symlink((p + ".kept").c_str(), p.c_str()) == 0; }},
};

struct TWritingCommand {
  const char *Name;
  const char *Extension;
};
const TWritingCommand kWritingCommands[] = {{"convert", "tlx"}, {"export", "las"}, {"render", "png"}};

// Tests of writing commands with a folder of inputs made once for the suite:
// cloud.xyz and its conversion cloud.tlx.
template <typename TParam>
class TWithSharedInputs : public ::testing::TestWithParam<TParam> {
protected:
  static void SetUpTestSuite() {
    Shared = new TTempDir();
    WriteText(Shared->File("cloud.xyz"), TextBytes(SmallCloud(150, 21), TTextLayout::Xyz));
    ASSERT_EQ(RunTool({"convert", Shared->File("cloud.xyz"), "-o", Shared->File("cloud.tlx"), "--quiet"}).ExitCode, 0);
  }
  static void TearDownTestSuite() {
    delete Shared;
    Shared = nullptr;
  }
  // The input a writing command reads.
  static std::string InputOf(const std::string &aCommand) {
    return Shared->File(aCommand == "convert" ? "cloud.xyz" : "cloud.tlx");
  }
  static inline TTempDir *Shared = nullptr;
};

using TSpecialCase = std::tuple<size_t, size_t>;

class SpecialOutput : public TWithSharedInputs<TSpecialCase> {};

TEST_P(SpecialOutput, IsRefusedBeforeAnythingIsMadeAndLeftAlone) {
  const TPlantedFile &special = kSpecialOutputs[std::get<0>(GetParam())];
  const TWritingCommand &command = kWritingCommands[std::get<1>(GetParam())];
  if (special.NeedsRoot && ::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  TTempDir dir;
  const std::string output = dir.File(std::string("out.") + command.Extension);
  ASSERT_TRUE(special.Plant(output)) << "cannot plant " << special.Name;
  const mode_t kind = KindAt(output);
  const std::vector<std::string> listing = dir.List();
  const std::string input = InputOf(command.Name);
  struct stat before {};
  const bool regular = ::stat(output.c_str(), &before) == 0 && S_ISREG(before.st_mode);
  const std::vector<uint8_t> bytes = regular ? Bytes(output) : std::vector<uint8_t>{};

  // A FIFO would block an open for writing: a refusal that came too late hangs here.
  const TToolResult result = RunTool({command.Name, input, "-o", output}, 60s);
  EXPECT_EQ(result.ExitCode, 1) << result.Describe();
  EXPECT_TRUE(Contains(result.Err, "'" + output + "'")) << result.Err;
  EXPECT_TRUE(Contains(result.Err, special.Words)) << result.Err;
  EXPECT_EQ(KindAt(output), kind) << "what stood at the output was replaced";
  EXPECT_EQ(dir.List(), listing);
  if (regular) {
    struct stat after {};
    ASSERT_EQ(::stat(output.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(Bytes(output), bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKindAndCommand, SpecialOutput,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kSpecialOutputs)),
                                            ::testing::Range<size_t>(0, std::size(kWritingCommands))),
                         [](const ::testing::TestParamInfo<TSpecialCase> &aInfo) {
                           return std::string(kSpecialOutputs[std::get<0>(aInfo.param)].Name) + "_" +
                                  kWritingCommands[std::get<1>(aInfo.param)].Name;
                         });

// -------------------------------------------- a point cloud at convert's output

// `tlx convert a.laz -o b.las` names a point cloud where the Tlx file should
// go: the cloud is kept, whatever its format, also behind a link, and named by
// what it holds. A Tlx file or text under a name of no other format there is
// replaced as before.
TEST(ConvertOutput, APointCloudThereIsKept) {
  TTempDir dir;
  const std::string input = dir.File("in.xyz");
  WriteText(input, TextBytes(SmallCloud(200, 31), TTextLayout::Xyz));
  TLasFile las;
  las.Records = LasRecords(50, 31, false);
  const std::vector<uint8_t> laz = LazLookingBytes(las), e57 = E57LookingBytes(4096);
  struct TKept {
    const char *Name;
    std::vector<uint8_t> Bytes;
    const char *Said;
  };
  const std::vector<TKept> kept = {
      {"scan.las", LasBytes(las), "is a LAS file, which a Tlx file would replace"},
      {"scan.laz", laz, "is a LAZ file"},
      {"scan.e57", e57, "is an E57 file"},
      {"scan.ply", PlyBytes(SmallCloud(20, 32), {}), "is a PLY file"},
      {"scan.pcd", PcdBytes(SmallCloud(20, 33), "binary"), "is a PCD file"},
  };
  for (const TKept &file : kept) {
    for (const bool throughALink : {false, true}) {
      SCOPED_TRACE(std::string(file.Name) + (throughALink ? " through a link" : ""));
      TTempDir work;
      const std::string cloud = work.File(file.Name);
      WriteBytes(cloud, file.Bytes);
      const std::string output = throughALink ? work.File("link.tlx") : cloud;
      if (throughALink) fs::create_symlink(cloud, output);
      const std::vector<std::string> listing = work.List();
      const TToolResult result = RunTool({"convert", input, "-o", output});
      EXPECT_EQ(result.ExitCode, 1) << result.Describe();
      EXPECT_TRUE(Contains(result.Err, "the output '" + output + "' ")) << result.Err;
      EXPECT_TRUE(Contains(result.Err, file.Said)) << result.Err;
      EXPECT_EQ(Bytes(cloud), file.Bytes);
      EXPECT_EQ(work.List(), listing);
    }
  }
  const std::string tlx = dir.File("old.tlx"), notes = dir.File("notes.md");
  ConvertGood(dir, tlx);
  WriteText(notes, "some notes");
  for (const std::string &output : {tlx, notes}) {
    ConvertGood(dir, output);
    EXPECT_EQ(StoredPoints(output), 200u);
  }
}

// ------------------------------------- a Tlx file under another format's name

// `tlx convert tiles/ -o tiles/all.las` wrote a Tlx file under a LAS name: the
// next conversion of the folder took it for a LAS file and failed, and a text
// .xyz at the output was replaced. A name with the extension of a format the
// tool reads, or of a picture, in any case, is refused before anything is
// made: inside the folder of inputs, and over a text file beside it.
struct TForeignName {
  const char *Name;
  const char *Files; // what the message calls files of that extension
};

const TForeignName kForeignNames[] = {
    {"all.las", "LAS point clouds"},
    {"all.LAZ", "LAZ point clouds"},
    {"all.e57", "E57 point clouds"},
    {"all.Ply", "PLY point clouds"},
    {"all.pcd", "PCD point clouds"},
    {"all.xyz", "text point clouds"},
    {"all.PTS", "text point clouds"},
    {"all.csv", "text point clouds"},
    {"all.txt", "text point clouds"},
    {"all.asc", "text point clouds"},
    {"all.png", "PNG pictures"},
    {"all.JPG", "JPEG pictures"},
    {"all.tiff", "TIFF pictures"},
    {"all.copc.laz", "LAZ point clouds"},
};

TEST(ConvertOutput, UnderTheNameOfAnotherFormatIsRefusedBeforeAnythingIsMade) {
  for (const TForeignName &foreign : kForeignNames) {
    for (const bool textThere : {false, true}) {
      SCOPED_TRACE(std::string(foreign.Name) + (textThere ? " over a text file" : ""));
      TTempDir dir;
      const std::string folder = dir.File("tiles");
      const std::string output = textThere ? dir.File(foreign.Name) : folder + "/" + foreign.Name;
      fs::create_directory(folder);
      WriteText(folder + "/cloud.xyz", TextBytes(SmallCloud(120, 35), TTextLayout::Xyz));
      if (textThere) WriteText(output, "1 2 3\n");
      const std::vector<uint8_t> before = textThere ? Bytes(output) : std::vector<uint8_t>{};
      const std::vector<std::string> listing = dir.List();
      const std::string name = foreign.Name, extension = fs::path(name).extension().string();
      const std::string suggested = output.substr(0, output.size() - extension.size()) + ".tlx";

      const TToolResult result = RunTool({"convert", folder, "-o", output});
      EXPECT_EQ(result.ExitCode, 1) << result.Describe();
      EXPECT_TRUE(Contains(result.Err, "the output '" + output + "' ends in " + extension + ", the extension of " +
                                           foreign.Files))
          << result.Err;
      EXPECT_TRUE(Contains(result.Err, "name it '" + suggested + "'")) << result.Err;
      EXPECT_EQ(dir.List(), listing);
      EXPECT_EQ(EntriesIn(folder), 1);
      if (textThere) EXPECT_EQ(Bytes(output), before) << "the text at the output was replaced";
      // The folder still converts: nothing was added to its inputs.
      EXPECT_EQ(RunTool({"convert", folder, "-o", dir.File("all.tlx"), "--quiet"}).ExitCode, 0);
    }
  }
}

// A link whose target has such a name is written through no more than the name
// itself; a name of no other format (none, .tlx in any case, anything else)
// is written as before.
TEST(ConvertOutput, ALinkToAnotherFormatsNameIsRefusedAndOtherNamesAreWritten) {
  TTempDir dir;
  const std::string input = dir.File("in.xyz"), kept = dir.File("kept.xyz"), link = dir.File("link.tlx");
  WriteText(input, TextBytes(SmallCloud(150, 37), TTextLayout::Xyz));
  WriteText(kept, "1 2 3\n");
  fs::create_symlink(kept, link);
  const TToolResult refused = RunTool({"convert", input, "-o", link});
  EXPECT_EQ(refused.ExitCode, 1) << refused.Describe();
  EXPECT_TRUE(Contains(refused.Err, "the output '" + link + "' is a link to '")) << refused.Err;
  EXPECT_TRUE(Contains(refused.Err, "kept.xyz', which ends in .xyz, the extension of text point clouds")) << refused.Err;
  const std::vector<uint8_t> text = Bytes(kept);
  EXPECT_EQ(std::string(text.begin(), text.end()), "1 2 3\n");
  EXPECT_EQ(KindAt(link), S_IFLNK);

  fs::create_directory(dir.File("scans.las"));
  for (const char *name : {"plain", "out.tlx", "OUT.TLX", "out.las.tlx", "out.las.bak", "out.", "scans.las/out"}) {
    SCOPED_TRACE(name);
    ConvertGood(dir, dir.File(name));
    EXPECT_EQ(StoredPoints(dir.File(name)), 200u);
  }
}

// ------------------------------------- a file of another kind at any output

// What may stand at an output: a file known by its content, and the words a
// refusal names it by; text and files of no known kind are replaced.
struct TKnownFile {
  const char *Name;
  const char *Words; // "" for a file that any command replaces
  std::function<std::vector<uint8_t>(const std::string &aTlx)> Bytes;
};

const TKnownFile kKnownFiles[] = {
    {"Las", "is a LAS file",
     [](const std::string &) {
       TLasFile las;
       las.Records = LasRecords(40, 71, false);
       return LasBytes(las);
     }},
    {"Laz", "is a LAZ file (compressed LAS)",
     [](const std::string &) {
       TLasFile las;
       las.Records = LasRecords(40, 72, false);
       return LazLookingBytes(las);
     }},
    {"E57", "is an E57 file", [](const std::string &) { return E57LookingBytes(4096); }},
    {"Ply", "is a PLY file", [](const std::string &) { return PlyBytes(SmallCloud(30, 73), {}); }},
    {"Pcd", "is a PCD file", [](const std::string &) { return PcdBytes(SmallCloud(30, 74), "binary"); }},
    {"Tlx", "is a Tlx file", [](const std::string &aTlx) { return Bytes(aTlx); }},
    {"Png", "is a PNG picture",
     [](const std::string &) { return std::vector<uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13}; }},
    {"Text", "", [](const std::string &) { return std::vector<uint8_t>{'n', 'o', 't', 'e', 's', '\n'}; }},
};

struct TWrittenKind {
  const char *Name;
  const char *Command;
  const char *Extension;
  const char *Kind;  // the name of the knownFiles entry it may replace
  const char *Words; // what the refusal says would replace the file
};

const TWrittenKind kWrittenKinds[] = {
    {"ConvertToTlx", "convert", "tlx", "Tlx", "which a Tlx file would replace"},
    {"ExportToPly", "export", "ply", "Ply", "which a PLY file would replace"},
    {"ExportToLas", "export", "las", "Las", "which a LAS file would replace"},
    {"ExportToText", "export", "xyz", "Text", "which text would replace"},
    {"RenderToPng", "render", "png", "Png", "which a PNG picture would replace"},
};

using TKindCase = std::tuple<size_t, size_t, bool>;

class OutputOfAnotherKind : public TWithSharedInputs<TKindCase> {};

// `tlx render w.tlx -o pic.png` where pic.png is a link to a LAS file, or a LAS
// file itself: the file is kept, and nothing is made. A file of the kind the
// command writes is replaced, through the link as well.
TEST_P(OutputOfAnotherKind, IsKeptAndOneOfTheSameKindReplaced) {
  const TKnownFile &known = kKnownFiles[std::get<0>(GetParam())];
  const TWrittenKind &written = kWrittenKinds[std::get<1>(GetParam())];
  const bool throughALink = std::get<2>(GetParam());
  TTempDir dir;
  const std::string kept = dir.File(std::string("kept.") + written.Extension);
  const std::vector<uint8_t> bytes = known.Bytes(Shared->File("cloud.tlx"));
  WriteBytes(kept, bytes);
  const std::string output = throughALink ? dir.File(std::string("out.") + written.Extension) : kept;
  if (throughALink) fs::create_symlink(kept, output);
  const std::vector<std::string> listing = dir.List();
  const std::string input = InputOf(written.Command);

  const TToolResult result = RunTool({written.Command, input, "-o", output});
  const bool replaceable = known.Words[0] == '\0' || known.Name == std::string(written.Kind);
  if (replaceable) {
    EXPECT_EQ(result.ExitCode, 0) << result.Describe();
    EXPECT_NE(Bytes(kept), bytes) << "the file was not replaced";
  } else {
    EXPECT_EQ(result.ExitCode, 1) << result.Describe();
    EXPECT_TRUE(Contains(result.Err, "the output '" + output + "'")) << result.Err;
    EXPECT_TRUE(Contains(result.Err, std::string(known.Words) + ", " + written.Words)) << result.Err;
    EXPECT_FALSE(Contains(result.Out, "reading")) << "the input was read first: " << result.Out;
    EXPECT_EQ(Bytes(kept), bytes);
  }
  EXPECT_EQ(dir.List(), listing);
  if (throughALink) EXPECT_EQ(KindAt(output), S_IFLNK);
}

INSTANTIATE_TEST_SUITE_P(EveryKindAndOutput, OutputOfAnotherKind,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kKnownFiles)),
                                            ::testing::Range<size_t>(0, std::size(kWrittenKinds)), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<TKindCase> &aInfo) {
                           return std::string(kKnownFiles[std::get<0>(aInfo.param)].Name) + "_" +
                                  kWrittenKinds[std::get<1>(aInfo.param)].Name +
                                  (std::get<2>(aInfo.param) ? "_ThroughALink" : "");
                         });

// `tlx demo DIR` checks both of its outputs before it converts: a point cloud
// at DIR/demo.tlx or DIR/demo.png, or behind a link there, is kept, and the
// demo makes nothing.
TEST(DemoOutput, APointCloudAtEitherOutputIsKeptBeforeAnyWork) {
  TLasFile las;
  las.Records = LasRecords(40, 76, false);
  const std::vector<uint8_t> cloud = LasBytes(las);
  for (const char *name : {"demo.tlx", "demo.png"}) {
    for (const bool throughALink : {false, true}) {
      SCOPED_TRACE(std::string(name) + (throughALink ? " through a link" : ""));
      TTempDir dir;
      const std::string folder = dir.File("demo"), kept = dir.File("keep.las"), output = folder + "/" + name;
      fs::create_directory(folder);
      WriteBytes(throughALink ? kept : output, cloud);
      if (throughALink) fs::create_symlink(kept, output);
      const std::vector<std::string> listing = dir.List();
      const TToolResult result = RunTool({"demo", folder, "--points", "2000"});
      EXPECT_EQ(result.ExitCode, 1) << result.Describe();
      EXPECT_TRUE(Contains(result.Err, "the output '" + output + "'")) << result.Err;
      EXPECT_TRUE(Contains(result.Err, "is a LAS file, which")) << result.Err;
      EXPECT_FALSE(Contains(result.Out, "converted")) << result.Out;
      EXPECT_EQ(Bytes(throughALink ? kept : output), cloud);
      EXPECT_EQ(dir.List(), listing);
      EXPECT_EQ(EntriesIn(folder), 1);
    }
  }
}

// ------------------------------------------------------- non-regular inputs

const TPlantedFile kSpecialInputs[] = {
    // Nobody ever writes to it: opening it for reading would wait for ever.
    {"Fifo", "it is a FIFO, not a regular file", false, [](const std::string &p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
    {"Directory", "it is a directory, not a regular file", false,
     [](const std::string &p) { return ::mkdir(p.c_str(), 0700) == 0; }},
    {"Socket", "it is a socket, not a regular file", false, MakeSocketFile},
    // An endless stream of zeros: reading it would never end.
    {"LinkToDevZero", "it is a character device, not a regular file", false,
     [](const std::string &p) { return ::symlink("/dev/zero", p.c_str()) == 0; }},
};

const char *const kReadingCommands[] = {"convert", "info", "verify", "export", "render", "view"};

using TInputCase = std::tuple<size_t, size_t>;

class SpecialInput : public ::testing::TestWithParam<TInputCase> {};

TEST_P(SpecialInput, IsRefusedWithoutBeingOpened) {
  const TPlantedFile &special = kSpecialInputs[std::get<0>(GetParam())];
  const std::string command = kReadingCommands[std::get<1>(GetParam())];
  TTempDir dir;
  const std::string input = dir.File(command == "convert" ? "in.las" : "in.tlx");
  ASSERT_TRUE(special.Plant(input)) << "cannot plant " << special.Name;
  std::vector<std::string> arguments = {command, input};
  if (command == "export") arguments.insert(arguments.end(), {"-o", dir.File("out.xyz")});
  if (command == "render") arguments.insert(arguments.end(), {"-o", dir.File("out.png")});
  if (command == "convert") arguments.insert(arguments.end(), {"-o", dir.File("out.tlx")});
  if (command == "view") arguments.insert(arguments.end(), {"--no-browser", "--port", "0"});
  const std::vector<std::string> listing = dir.List();

  const TToolResult result = RunTool(arguments, 60s);
  EXPECT_FALSE(result.TimedOut) << "the tool waited on the input";
  EXPECT_EQ(result.ExitCode, 1) << result.Describe();
  EXPECT_TRUE(Contains(result.Err, input)) << result.Err;
  // convert takes a folder as the point files in it: an empty one holds none.
  const bool folderOfInputs = command == "convert" && std::string(special.Name) == "Directory";
  EXPECT_TRUE(Contains(result.Err, folderOfInputs ? "the folder holds no point-cloud file" : special.Words)) << result.Err;
  EXPECT_EQ(dir.List(), listing);
}

INSTANTIATE_TEST_SUITE_P(EveryKindAndCommand, SpecialInput,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kSpecialInputs)),
                                            ::testing::Range<size_t>(0, std::size(kReadingCommands))),
                         [](const ::testing::TestParamInfo<TInputCase> &aInfo) {
                           return std::string(kSpecialInputs[std::get<0>(aInfo.param)].Name) + "_" +
                                  kReadingCommands[std::get<1>(aInfo.param)];
                         });

// ------------------------------------------------------------- output names

TEST(OutputName, NotValidUtf8IsRefusedAndNothingIsWritten) {
  TTempDir dir;
  const std::string input = dir.File("cloud.xyz");
  WriteText(input, TextBytes(SmallCloud(80, 31), TTextLayout::Xyz));
  ASSERT_EQ(RunTool({"convert", input, "-o", dir.File("cloud.tlx"), "--quiet"}).ExitCode, 0);
  const std::vector<std::string> listing = dir.List();
  const std::vector<std::vector<std::string>> cases = {
      {"convert", input, "-o", dir.File("caf\xE9.tlx")},
      {"convert", input, "-o", dir.File("half\xC3.tlx")},
      {"convert", input, "-o", dir.File("surrogate\xED\xA0\x80.tlx")},
      {"convert", input, "-o", dir.File("overlong\xC0\xAF.tlx")},
      {"export", dir.File("cloud.tlx"), "-o", dir.File("caf\xE9.xyz")},
      {"render", dir.File("cloud.tlx"), "-o", dir.File("caf\xE9.png")},
  };
  for (const std::vector<std::string> &arguments : cases) {
    SCOPED_TRACE(arguments[3]);
    const TToolResult result = RunTool(arguments);
    EXPECT_EQ(result.ExitCode, 1) << result.Describe();
    EXPECT_TRUE(Contains(result.Err, "not valid UTF-8")) << result.Err;
    EXPECT_EQ(dir.List(), listing);
  }
  const TToolResult temp = RunTool({"convert", input, "-o", dir.File("ok.tlx"), "--temp", dir.File("t\xE9mp")});
  EXPECT_EQ(temp.ExitCode, 1) << temp.Describe();
  EXPECT_TRUE(Contains(temp.Err, "not valid UTF-8")) << temp.Err;
  EXPECT_EQ(dir.List(), listing);
}

TEST(OutputName, ValidUtf8IsWrittenUnderExactlyThatName) {
  TTempDir dir;
  const std::string output = dir.File("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8C\xB2.tlx");
  ConvertGood(dir, output);
  EXPECT_EQ(dir.List(), std::vector<std::string>{"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8C\xB2.tlx"});
  EXPECT_EQ(RunTool({"verify", output}).ExitCode, 0);
}

// The temporary names are short, so the buffer files derived from them fit
// even when the output's own name has the most bytes its folder allows.
TEST(OutputName, TheLongestNameTheFolderAllowsIsWritten) {
  TTempDir dir;
  const long most = ::pathconf(dir.Path().c_str(), _PC_NAME_MAX);
  ASSERT_GT(most, 20);
  const std::string name = std::string(static_cast<std::size_t>(most) - 4, 'n') + ".tlx";
  ConvertGood(dir, dir.File(name));
  EXPECT_EQ(dir.List(), std::vector<std::string>{name});
  EXPECT_EQ(RunTool({"verify", dir.File(name)}).ExitCode, 0);
}

// Names that can never be written are refused before any work, by every
// writing command: not after a conversion of hours, when the final rename fails.
struct TUnusableName {
  const char *Name;
  std::function<std::string(const TTempDir &aDir, const std::string &aExtension)> Output;
  const char *Words;
  bool WithoutExtension;   // export and render, which check the extension, refuse it as a usage error
  bool UsageError = false; // refused as a usage error by every command, in these words
};

const TUnusableName kUnusableNames[] = {
    {"Empty", [](const TTempDir &, const std::string &) { return std::string(); }, "the name is empty", true, true},
    {"TrailingSlash", [](const TTempDir &aDir, const std::string &aExtension) { return aDir.File("out." + aExtension + "/"); },
     "ends in '/', so it names a folder", true},
    {"OneByteTooLong",
     [](const TTempDir &aDir, const std::string &aExtension) {
       const long most = ::pathconf(aDir.Path().c_str(), _PC_NAME_MAX);
       return aDir.File(std::string(static_cast<std::size_t>(most) - aExtension.size(), 'n') + "." + aExtension);
     },
     "longer than its file system allows", false},
};

using TUnusableCase = std::tuple<size_t, size_t>;

class UnusableOutputName : public ::testing::TestWithParam<TUnusableCase> {};

TEST_P(UnusableOutputName, IsRefusedBeforeAnyWork) {
  const TUnusableName &name = kUnusableNames[std::get<0>(GetParam())];
  const TWritingCommand &command = kWritingCommands[std::get<1>(GetParam())];
  TTempDir dir;
  const std::string input = dir.File(command.Name == std::string("convert") ? "cloud.xyz" : "cloud.tlx");
  if (command.Name == std::string("convert"))
    WriteText(input, TextBytes(SmallCloud(150, 23), TTextLayout::Xyz));
  else
    ConvertGood(dir, input);
  const std::string output = name.Output(dir, command.Extension);
  const std::vector<std::string> listing = dir.List();

  const TToolResult result = RunTool({command.Name, input, "-o", output});
  const bool extensionError = !name.UsageError && name.WithoutExtension && command.Name != std::string("convert");
  EXPECT_EQ(result.ExitCode, extensionError || name.UsageError ? 2 : 1) << result.Describe();
  EXPECT_TRUE(Contains(result.Err, extensionError ? "extension" : name.Words)) << result.Err;
  EXPECT_FALSE(Contains(result.Out, "reading")) << "the input was read first: " << result.Out;
  EXPECT_FALSE(Contains(result.Out, "wrote")) << result.Out;
  EXPECT_EQ(dir.List(), listing);
}

INSTANTIATE_TEST_SUITE_P(EveryNameAndCommand, UnusableOutputName,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kUnusableNames)),
                                            ::testing::Range<size_t>(0, std::size(kWritingCommands))),
                         [](const ::testing::TestParamInfo<TUnusableCase> &aInfo) {
                           return std::string(kUnusableNames[std::get<0>(aInfo.param)].Name) + "_" +
                                  kWritingCommands[std::get<1>(aInfo.param)].Name;
                         });

// A --temp that cannot hold buffer files is refused before the input is read,
// naming the folder as the user gave it (not a buffer file's hidden name).
TEST(TempFolder, UnusableOnesAreRefusedBeforeAnyWork) {
  TTempDir dir;
  const std::string input = dir.File("cloud.xyz");
  WriteText(input, TextBytes(SmallCloud(150, 25), TTextLayout::Xyz));
  WriteText(dir.File("notes.txt"), "a regular file");
  const std::vector<std::string> listing = dir.List();
  const std::pair<std::string, std::string> cases[] = {
      {dir.File("missing"), std::strerror(ENOENT)},
      {dir.File("notes.txt"), "is a regular file, not a folder"},
      {dir.File("notes.txt") + "/", std::strerror(ENOTDIR)},
      {"/dev/null", "is a character device, not a folder"},
  };
  for (const auto &[temp, words] : cases) {
    SCOPED_TRACE(temp);
    const TToolResult result = RunTool({"convert", input, "-o", dir.File("out.tlx"), "--temp", temp});
    EXPECT_EQ(result.ExitCode, 1) << result.Describe();
    EXPECT_TRUE(Contains(result.Err, "the temporary folder '" + temp + "'")) << result.Err;
    EXPECT_TRUE(Contains(result.Err, words)) << result.Err;
    EXPECT_FALSE(Contains(result.Err, ".tlxbuf")) << result.Err;
    EXPECT_FALSE(Contains(result.Out, "reading")) << "the input was read first: " << result.Out;
    EXPECT_EQ(dir.List(), listing);
  }
}

// ------------------------------------------- failures keep the previous output

// While it lives, children the test starts may write files of at most aBytes
// (RLIMIT_FSIZE): a disk that fills up at a known point. The test itself
// ignores SIGXFSZ meanwhile; the child starts with its default action, as
// under `ulimit -f`, so the tool must ignore it to see the write fail with EFBIG.
class TFileSizeLimit {
public:
  explicit TFileSizeLimit(rlim_t aBytes) {
    ::getrlimit(RLIMIT_FSIZE, &FPrevious);
    FPreviousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = FPrevious;
    limited.rlim_cur = aBytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  }
  ~TFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &FPrevious);
    std::signal(SIGXFSZ, FPreviousHandler);
  }

private:
  rlimit FPrevious{};
  void (*FPreviousHandler)(int) = nullptr;
};

TToolResult RunWithFileSizeLimit(const std::vector<std::string> &aArguments, rlim_t aBytes) {
  std::unique_ptr<TToolProcess> process;
  {
    TFileSizeLimit limit(aBytes);
    process = std::make_unique<TToolProcess>(aArguments);
  }
  return process->Wait(120s);
}

struct TFullDiskCase {
  const char *Name;
  const char *Command;
  const char *Extension;
  rlim_t Limit;         // the most bytes a file may hold
  bool OutputFileFails; // the output fills up first (not a buffer file)
};

const TFullDiskCase kFullDiskCases[] = {
    {"ConvertBufferFile", "convert", "tlx", 6000, false},
    {"ConvertOutputFile", "convert", "tlx", 60000, true},
    {"ExportLas", "export", "las", 2000, true},
    {"ExportPly", "export", "ply", 2000, true},
    {"ExportText", "export", "xyz", 2000, true},
    {"Render", "render", "png", 300, true},
};

class FullDisk : public ::testing::TestWithParam<TFullDiskCase> {};

TEST_P(FullDisk, NamesTheCauseAndKeepsThePreviousOutput) {
  const TFullDiskCase &test = GetParam();
  TTempDir dir;
  const std::string input = dir.File(test.Command == std::string("convert") ? "big.xyz" : "big.tlx");
  if (test.Command == std::string("convert"))
    WriteText(input, TextBytes(SmallCloud(5000, 41), TTextLayout::Xyz));
  else
    ConvertGood(dir, input, 5000);
  const std::string output = dir.File(std::string("out.") + test.Extension);
  WriteText(output, "the previous good output");
  const std::vector<std::string> listing = dir.List();

  std::vector<std::string> arguments = {test.Command, input, "-o", output};
  if (test.Command == std::string("render")) arguments.insert(arguments.end(), {"--width", "1200"});
  const TToolResult result = RunWithFileSizeLimit(arguments, test.Limit);
  EXPECT_EQ(result.ExitCode, 1) << result.Describe();
  EXPECT_TRUE(Contains(result.Err, std::strerror(EFBIG))) << result.Err;
  EXPECT_TRUE(Contains(result.Err, output)) << result.Err;
  if (test.OutputFileFails) EXPECT_TRUE(Contains(result.Err, "writing '" + output + "' failed: ")) << result.Err;
  EXPECT_FALSE(Contains(result.Err, ".part")) << "the message names the temporary output: " << result.Err;
  const std::vector<uint8_t> kept = Bytes(output);
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "the previous good output");
  EXPECT_EQ(dir.List(), listing) << "something was left behind";
}

INSTANTIATE_TEST_SUITE_P(EveryWritingCommand, FullDisk, ::testing::ValuesIn(kFullDiskCases),
                         [](const ::testing::TestParamInfo<TFullDiskCase> &aInfo) { return aInfo.param.Name; });

// A reading error ends the run before anything replaces the old output.
TEST(FailedRun, AReadingErrorKeepsThePreviousOutput) {
  TTempDir dir;
  const std::string input = dir.File("broken.xyz"), output = dir.File("out.tlx");
  WriteText(input, TextBytes(SmallCloud(3000, 43), TTextLayout::Xyz) + "1 2 three\n");
  WriteText(output, "the previous good output");
  const std::vector<std::string> listing = dir.List();
  const TToolResult result = RunTool({"convert", input, "-o", output});
  EXPECT_EQ(result.ExitCode, 1) << result.Describe();
  EXPECT_TRUE(Contains(result.Err, input)) << result.Err;
  const std::vector<uint8_t> kept = Bytes(output);
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "the previous good output");
  EXPECT_EQ(dir.List(), listing);
}

// A failed export leaves a link at its output path, and the file it leads to,
// as they were; a successful one writes through the link.
TEST(ExportThroughALink, FailureKeepsTheLinkAndSuccessWritesItsTarget) {
  TTempDir dir;
  const std::string tlx = dir.File("cloud.tlx");
  ConvertGood(dir, tlx, 3000);
  fs::create_directory(dir.File("store"));
  const std::string target = dir.File("store/points.xyz"), link = dir.File("points.xyz");
  WriteText(target, "old export");
  fs::create_symlink(target, link);

  const TToolResult failed = RunWithFileSizeLimit({"export", tlx, "-o", link}, 1000);
  EXPECT_EQ(failed.ExitCode, 1) << failed.Describe();
  EXPECT_TRUE(Contains(failed.Err, std::strerror(EFBIG))) << failed.Err;
  EXPECT_EQ(KindAt(link), S_IFLNK);
  const std::vector<uint8_t> kept = Bytes(target);
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "old export");
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"cloud.tlx", "points.xyz", "store"}));

  const TToolResult written = RunTool({"export", tlx, "-o", link});
  EXPECT_EQ(written.ExitCode, 0) << written.Describe();
  EXPECT_EQ(KindAt(link), S_IFLNK);
  EXPECT_EQ(ReadPoints(target).size(), 3000u);
  EXPECT_EQ(EntriesIn(dir.File("store")), 1);
}

// A signal that comes once the library has finished, while the output is made
// durable, still cancels: the old output stays and the temporary one goes. The
// commit is driven directly, since no signal can be timed into that window.
TEST(CommitOfAnOutput, ACancellationBeforeTheRenameKeepsTheOldFile) {
  for (const bool cancelled : {true, false}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "not cancelled");
    TTempDir dir;
    const std::string output = dir.File("out.tlx");
    WriteText(output, "the previous good output");
    const std::atomic<bool> flag{cancelled};
    {
      tlxtool::TSafeOutput safe({"tlx test", output, tlxtool::TOutputKind::Tlx, {}, ""});
      WriteText(safe.TempPath(), "the new output");
      EXPECT_EQ(safe.CommitUnlessCancelled(flag), !cancelled);
    }
    const std::vector<uint8_t> kept = Bytes(output);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), cancelled ? "the previous good output" : "the new output");
    EXPECT_EQ(dir.List(), std::vector<std::string>{"out.tlx"}) << "the temporary file was left";
  }
}

// Whatever stands at the temporary name when the output is committed is what
// the rename puts in place: a FIFO put there is refused without waiting for a
// writer, and a link is never followed, so neither replaces the old output.
TEST(CommitOfAnOutput, AFifoOrLinkAtTheTemporaryNameIsRefusedAndTheOldFileKept) {
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFO" : "link");
    TTempDir dir;
    const std::string output = dir.File("out.tlx");
    const std::string elsewhere = dir.File("elsewhere.tlx");
    WriteText(output, "the previous good output");
    WriteText(elsewhere, "not the output");
    std::string error;
    {
      tlxtool::TSafeOutput safe({"tlx test", output, tlxtool::TOutputKind::Tlx, {}, ""});
      ASSERT_EQ(::unlink(safe.TempPath().c_str()), 0);
      if (fifo)
        ASSERT_EQ(::mkfifo(safe.TempPath().c_str(), 0600), 0) << std::strerror(errno);
      else
        ASSERT_EQ(::symlink(elsewhere.c_str(), safe.TempPath().c_str()), 0) << std::strerror(errno);
      try {
        safe.Commit();
      } catch (const std::exception &failure) {
        error = failure.what();
      }
    }
    EXPECT_NE(error.find("writing '" + output + "' failed"), std::string::npos) << error;
    if (fifo)
      EXPECT_NE(error.find("FIFO"), std::string::npos) << error;
    const std::vector<uint8_t> kept = Bytes(output);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "the previous good output");
    const std::vector<uint8_t> other = Bytes(elsewhere);
    EXPECT_EQ(std::string(other.begin(), other.end()), "not the output");
  }
}

// ------------------------------ writeback started while the output is written

// What happens to the temporary output while a command writes it.
enum class TWhileWritten { Completed,
                           Recreated, // removed and made again, as the library does when its job starts
                           Vanished,  // removed before the commit
                           DiskFull };

struct TWritebackCase {
  const char *Name;
  TWhileWritten What;
};
void PrintTo(const TWritebackCase &aCase, std::ostream *aOut) { *aOut << aCase.Name; }

const TWritebackCase kWritebackCases[] = {
    {"Completed", TWhileWritten::Completed},
    {"Recreated", TWhileWritten::Recreated},
    {"Vanished", TWhileWritten::Vanished},
    {"DiskFull", TWhileWritten::DiskFull},
};

struct TCommitOutcome {
  std::string Error; // what writing or the commit failed with, the folder's name as DIR
  std::string Output;
  std::string Expected; // the bytes of the file at the temporary name when it was committed
  std::vector<std::string> Listing;
  uint64_t Requests = 0;
};

constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr int kChunks = 8;
constexpr int kRecreatedAtChunk = 3;
constexpr rlim_t kFullAfterBytes = 3 * kChunkBytes + kChunkBytes / 2;

// errno of the write that failed, or 0.
int WriteAll(int aFd, const std::string &aBytes) {
  for (std::size_t done = 0; done < aBytes.size();) {
    const ssize_t written = ::write(aFd, aBytes.data() + done, aBytes.size() - done);
    if (written < 0)
      return errno;
    done += static_cast<std::size_t>(written);
  }
  return 0;
}

// Writes the temporary output chunk by chunk as a command does, telling the
// safe output about every chunk (aHeadStart, with a writeback request per
// chunk) or not at all, and commits it unless writing failed.
TCommitOutcome WriteAndCommit(TWhileWritten aWhat, bool aHeadStart) {
  TTempDir dir;
  const std::string output = dir.File("out.tlx");
  WriteText(output, "the previous good output");
  TCommitOutcome outcome;
  {
    std::unique_ptr<TFileSizeLimit> limit;
    if (aWhat == TWhileWritten::DiskFull)
      limit = std::make_unique<TFileSizeLimit>(kFullAfterBytes);
    tlxtool::TSafeOutput safe({"tlx test", output, tlxtool::TOutputKind::Tlx, {}, "", 1});
    const std::string temp = safe.TempPath();
    int fd = ::open(temp.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    for (int chunk = 0; chunk < kChunks && outcome.Error.empty(); ++chunk) {
      if (aWhat == TWhileWritten::Recreated && chunk == kRecreatedAtChunk) {
        ::close(fd);
        ::unlink(temp.c_str());
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0) << std::strerror(errno);
        outcome.Expected.clear();
      }
      const std::string bytes(kChunkBytes, static_cast<char>('a' + chunk));
      if (const int error = WriteAll(fd, bytes); error != 0)
        outcome.Error = std::string("writing failed: ") + std::strerror(error);
      outcome.Expected += bytes;
      if (aHeadStart) {
        safe.Written();
        safe.Writeback().Settle();
      }
    }
    ::close(fd);
    if (aWhat == TWhileWritten::Vanished)
      ::unlink(temp.c_str());
    outcome.Requests = safe.Writeback().Requests();
    if (outcome.Error.empty()) {
      try {
        safe.Commit();
      } catch (const std::exception &error) {
        outcome.Error = error.what();
      }
    }
  }
  for (std::size_t at; (at = outcome.Error.find(dir.Path())) != std::string::npos;)
    outcome.Error.replace(at, dir.Path().size(), "DIR");
  const std::vector<uint8_t> kept = Bytes(output);
  outcome.Output.assign(kept.begin(), kept.end());
  outcome.Listing = dir.List();
  return outcome;
}

class WritebackHeadStart : public ::testing::TestWithParam<TWritebackCase> {};

// The writeback asked for while the output is written changes nothing of what
// the commit does: the same file, or the same failure with the old output kept
// and nothing left behind.
TEST_P(WritebackHeadStart, CommitsTheSameFileAndFailsTheSameWay) {
  const TWhileWritten what = GetParam().What;
  const TCommitOutcome plain = WriteAndCommit(what, false);
  const TCommitOutcome early = WriteAndCommit(what, true);
  EXPECT_EQ(early.Error, plain.Error);
  EXPECT_TRUE(early.Output == plain.Output) << "the outputs differ";
  EXPECT_EQ(early.Listing, plain.Listing);
  EXPECT_EQ(plain.Requests, 0u);
  EXPECT_GT(early.Requests, 0u) << "no writeback was asked for: the case shows nothing";

  EXPECT_EQ(early.Listing, std::vector<std::string>{"out.tlx"}) << "something was left behind";
  switch (what) {
  case TWhileWritten::Completed:
  case TWhileWritten::Recreated:
    EXPECT_EQ(early.Error, "");
    EXPECT_TRUE(early.Output == early.Expected) << "the output is not what was written";
    break;
  case TWhileWritten::Vanished:
    EXPECT_EQ(early.Error, "writing 'DIR/out.tlx' failed: " + std::string(std::strerror(ENOENT)));
    EXPECT_EQ(early.Output, "the previous good output");
    break;
  case TWhileWritten::DiskFull:
    EXPECT_EQ(early.Error, "writing failed: " + std::string(std::strerror(EFBIG)));
    EXPECT_EQ(early.Output, "the previous good output");
    break;
  }
}

INSTANTIATE_TEST_SUITE_P(WhateverHappensToTheFile, WritebackHeadStart, ::testing::ValuesIn(kWritebackCases),
                         [](const ::testing::TestParamInfo<TWritebackCase> &aInfo) { return aInfo.param.Name; });

// A request waits for the file to grow by a step since the last; a file made
// anew at the path starts over, and a missing file is never created.
TEST(WritebackRequests, AskOncePerStepOfGrowthAndNeverCreateTheFile) {
  TTempDir dir;
  const std::string path = dir.File("output.part");
  tlxtool::TWritebackHeadStart writeback(path, 2 * kChunkBytes);
  const auto nudge = [&] {
    writeback.Written();
    writeback.Settle();
    return writeback.Requests();
  };
  EXPECT_EQ(nudge(), 0u);
  EXPECT_FALSE(tlxtest::PathExists(path)) << "the head start created the file";
  const auto chunks = [](std::size_t aCount) { return std::string(aCount * kChunkBytes, 'x'); };
  for (const std::size_t count : {1, 2, 3, 4}) {
    WriteText(path, chunks(count));
    EXPECT_EQ(nudge(), count < 2 ? 0u : count < 4 ? 1u
                                                  : 2u)
        << count << " chunks";
  }
  // A new file starts over: it has grown by a step since it was opened.
  ::unlink(path.c_str());
  EXPECT_EQ(nudge(), 2u);
  WriteText(path, chunks(2));
  EXPECT_EQ(nudge(), 3u);
  writeback.Stop();
  WriteText(path, chunks(8));
  writeback.Written();
  writeback.Settle();
  EXPECT_EQ(writeback.Requests(), 3u) << "asked after Stop";
}

// The library places blocks at their offsets, so the file's size runs ahead
// of what is written: growth is counted in what the file holds.
TEST(WritebackRequests, FollowTheBytesWrittenWhereTheSizeRunsAhead) {
  TTempDir dir;
  const std::string path = dir.File("output.part");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  tlxtool::TWritebackHeadStart writeback(path, 2 * kChunkBytes);
  const std::string chunk(kChunkBytes, 'x');
  const auto writeChunkAt = [&](int aChunk) {
    ASSERT_EQ(::pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(aChunk) * kChunkBytes),
              static_cast<ssize_t>(chunk.size()));
    writeback.Written();
    writeback.Settle();
  };
  writeChunkAt(7); // the size is all eight chunks from here on
  writeChunkAt(0);
  EXPECT_EQ(writeback.Requests(), 1u);
  for (int k = 1; k < 7; ++k)
    writeChunkAt(k);
  EXPECT_EQ(writeback.Requests(), 4u) << "one request per two chunks written";
  ::close(fd);
}

// A replaced output keeps the permissions of the file it replaces.
TEST(ReplacedOutput, KeepsThePermissionsOfTheOldFile) {
  TTempDir dir;
  const std::string output = dir.File("out.tlx");
  WriteText(output, "old");
  ASSERT_EQ(::chmod(output.c_str(), 0640), 0);
  ConvertGood(dir, output);
  struct stat status {};
  ASSERT_EQ(::stat(output.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0640u);
  EXPECT_EQ(RunTool({"verify", output}).ExitCode, 0);
}

// --------------------------------------------------- concurrent conversions

// Two conversions to one output, at once: each has its own temporary output
// and buffer files, both succeed, and the file is one complete conversion.
TEST(ConcurrentConversions, ToOneOutputBothSucceedAndTheFileIsOneOfThem) {
  for (const bool sharedTemp : {false, true}) {
    SCOPED_TRACE(sharedTemp ? "one --temp folder" : "temporary files beside the output");
    TTempDir dir;
    fs::create_directory(dir.File("a"));
    fs::create_directory(dir.File("temp"));
    const std::string output = dir.File("a/out.tlx");
    const std::string first = dir.File("first.xyz"), second = dir.File("second.xyz");
    WriteText(first, TextBytes(SmallCloud(60000, 51), TTextLayout::Xyz));
    WriteText(second, TextBytes(SmallCloud(700, 52), TTextLayout::Xyz));
    std::vector<std::string> one = {"convert", first, "-o", output, "--batch", "1000"};
    std::vector<std::string> two = {"convert", second, "-o", output};
    if (sharedTemp) {
      for (auto *arguments : {&one, &two}) arguments->insert(arguments->end(), {"--temp", dir.File("temp")});
    }
    TToolProcess a(one), b(two);
    const TToolResult resultA = a.Wait(120s), resultB = b.Wait(120s);
    EXPECT_EQ(resultA.ExitCode, 0) << resultA.Describe();
    EXPECT_EQ(resultB.ExitCode, 0) << resultB.Describe();
    EXPECT_EQ(RunTool({"verify", output}).ExitCode, 0);
    const uint64_t stored = StoredPoints(output);
    EXPECT_TRUE(stored == 60000 || stored == 700) << stored << " points";
    EXPECT_EQ(EntriesIn(dir.File("a")), 1) << "left in the output folder";
    EXPECT_EQ(EntriesIn(dir.File("temp")), 0) << "left in the temporary folder";
  }
}

// Outputs of one base name in different folders used to share their buffer
// file names in a common temporary folder.
TEST(ConcurrentConversions, OfOneBaseNameThroughOneTempFolderBothSucceed) {
  TTempDir dir;
  for (const char *folder : {"a", "b", "temp"}) fs::create_directory(dir.File(folder));
  const std::string first = dir.File("first.xyz"), second = dir.File("second.xyz");
  WriteText(first, TextBytes(SmallCloud(60000, 53), TTextLayout::Xyz));
  WriteText(second, TextBytes(SmallCloud(900, 54), TTextLayout::Xyz));
  TToolProcess a({"convert", first, "-o", dir.File("a/out.tlx"), "--temp", dir.File("temp"), "--batch", "1000"});
  TToolProcess b({"convert", second, "-o", dir.File("b/out.tlx"), "--temp", dir.File("temp")});
  const TToolResult resultA = a.Wait(120s), resultB = b.Wait(120s);
  EXPECT_EQ(resultA.ExitCode, 0) << resultA.Describe();
  EXPECT_EQ(resultB.ExitCode, 0) << resultB.Describe();
  EXPECT_EQ(StoredPoints(dir.File("a/out.tlx")), 60000u);
  EXPECT_EQ(StoredPoints(dir.File("b/out.tlx")), 900u);
  EXPECT_EQ(EntriesIn(dir.File("temp")), 0) << "left in the temporary folder";
}

// ------------------------------------------------------------ closed pipes

TEST(ClosedPipe, ConversionIsNotKilledAndLeavesOneCompleteFile) {
  TTempDir dir;
  const std::string input = dir.File("cloud.xyz"), output = dir.File("out.tlx");
  WriteText(input, TextBytes(SmallCloud(20000, 61), TTextLayout::Xyz));
  TToolProcess process({"convert", input, "-o", output, "--batch", "500"}, TToolOutput::ClosedPipe);
  const TToolResult result = process.Wait(120s);
  EXPECT_EQ(result.TermSignal, 0) << "ended by a signal";
  EXPECT_EQ(result.ExitCode, 1) << "the failed writes to the pipe went unreported";
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"cloud.xyz", "out.tlx"}));
  EXPECT_EQ(RunTool({"verify", output}).ExitCode, 0);
  EXPECT_EQ(StoredPoints(output), 20000u);
}

// With standard output and error closed, the files the tool opens must not
// take their numbers: its messages would be written into the output or a
// buffer file. Every writing command leaves a sound, complete file; a command
// that had something to say fails, since nothing could be said.
struct TClosedCase {
  const char *Name;
  std::vector<std::string> Options; // after "convert INPUT -o OUTPUT"
  int ExitCode;
};

class ClosedDescriptors : public ::testing::TestWithParam<TClosedCase> {};

TEST_P(ClosedDescriptors, TheOutputIsNotWrittenInto) {
  const TClosedCase &test = GetParam();
  TTempDir dir;
  const std::string input = dir.File("cloud.xyz"), output = dir.File("out.tlx");
  WriteText(input, TextBytes(SmallCloud(20000, 63), TTextLayout::Xyz));
  std::vector<std::string> arguments = {"convert", input, "-o", output, "--batch", "500"};
  arguments.insert(arguments.end(), test.Options.begin(), test.Options.end());
  TToolProcess process(arguments, TToolOutput::ClosedDescriptors);
  const TToolResult result = process.Wait(120s);
  EXPECT_EQ(result.ExitCode, test.ExitCode) << result.Describe();
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"cloud.xyz", "out.tlx"}));
  const TToolResult verified = RunTool({"verify", output});
  EXPECT_EQ(verified.ExitCode, 0) << verified.Describe();
  EXPECT_EQ(StoredPoints(output), 20000u);

  const std::string exported = dir.File("back.xyz");
  TToolProcess exporting({"export", output, "-o", exported}, TToolOutput::ClosedDescriptors);
  EXPECT_EQ(exporting.Wait(120s).ExitCode, 1) << "the 'wrote' line could not be written";
  const std::vector<uint8_t> text = Bytes(exported);
  EXPECT_FALSE(Contains(std::string(text.begin(), text.end()), "wrote")) << "a message went into the export";
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 20000);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutMessages, ClosedDescriptors,
                         ::testing::Values(TClosedCase{"Progress", {}, 1}, TClosedCase{"Quiet", {"--quiet"}, 0}),
                         [](const ::testing::TestParamInfo<TClosedCase> &aInfo) { return aInfo.param.Name; });

} // namespace
} // namespace tooltest
