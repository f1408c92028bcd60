// The files a job touches: the output file it replaces, the temporary folder it
// cleans up, links planted there, and paths beyond ASCII.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <unistd.h>

#include "TestHost.h"
#include "TlxFileReader.h"

namespace tlxtest {
namespace {

void WriteText(const std::string &aPath, const std::string &aText) {
  std::ofstream out(aPath, std::ios::binary);
  out << aText;
  ASSERT_TRUE(out.good()) << aPath;
}

void GiveCloud(TTestHost &aHost) {
  aHost.MinCorner = {10.0, 20.0, 30.0};
  aHost.MaxCorner = {11.0, 21.0, 31.0};
  aHost.Points = UniformPoints(300, aHost.MinCorner, aHost.MaxCorner, 41);
}

TEST(JobFiles, ReplacesAnExistingOutputFileWhenInitialised) {
  TTestHost host(0, TPullMode::Array);
  GiveCloud(host);
  WriteText(host.OutputFile, std::string(10000, 'x'));
  host.Init();
  EXPECT_EQ(FileSizeOf(host.OutputFile), 4205u); // the file start only, before the job runs
  host.Run();
  ASSERT_TRUE(host.WaitForFinalCode());
  host.DeInit();
  EXPECT_EQ(CheckConvertedFile(host).Problems, std::vector<std::string>{});
}

struct TStaleCase {
  const char *Name;
  std::vector<uint8_t> WriteCancelAnswers;
  uint8_t FinalCode;
};
void PrintTo(const TStaleCase &aCase, std::ostream *aStream) { *aStream << aCase.Name; }

class JobFilesStaleTemporary : public ::testing::TestWithParam<TStaleCase> {};

// A file that happens to bear the job's temporary name (the output's base name
// with .tlxbuf in the temporary folder) is gone after every job.
TEST_P(JobFilesStaleTemporary, IsRemovedAtTheEndOfTheJob) {
  TTestHost host(1, TPullMode::SinglePoints);
  GiveCloud(host);
  host.SetAnswers(TLX_CODE_ASK_CANCEL, GetParam().WriteCancelAnswers);
  WriteText(host.TempFolder + "/cloud.tlxbuf", "stale");
  ASSERT_TRUE(host.RunJob());
  EXPECT_EQ(host.Codes().back(), GetParam().FinalCode);
  EXPECT_EQ(host.BufferFilesAtFinalCode(), std::vector<std::string>{});
  EXPECT_EQ(FolderListing(host.TempFolder), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(BothOutcomes, JobFilesStaleTemporary,
                         ::testing::Values(TStaleCase{"Finished", {}, TLX_CODE_FINISHED},
                                           TStaleCase{"Cancelled", {0, 0, 1}, TLX_CODE_CANCELLED}),
                         [](const auto &aInfo) { return std::string(aInfo.param.Name); });

struct TNameCase {
  const char *Name;
  const char *OutputFile; // in the host's output folder
  const char *BaseName;   // of every temporary file: the name without its last extension
};
void PrintTo(const TNameCase &aCase, std::ostream *aStream) { *aStream << aCase.Name; }

class JobFileNames : public ::testing::TestWithParam<TNameCase> {};

// The eight buffer files of the first-level boxes are made at initialisation,
// named after the output file's base name; the job's temporary name (the base
// name with .tlxbuf) is removed at the end, and so is everything else.
TEST_P(JobFileNames, AreBuiltFromTheBaseNameOfTheOutputFile) {
  const TNameCase &param = GetParam();
  TTestHost host(0, TPullMode::Array);
  GiveCloud(host);
  host.OutputFile = host.OutputFolder() + "/" + param.OutputFile;
  const std::string base = param.BaseName;
  WriteText(host.TempFolder + "/" + base + ".tlxbuf", "stale");
  std::vector<std::string> expected = {base + ".tlxbuf"};
  for (int k = 1; k <= 8; ++k) expected.push_back(base + "_" + std::to_string(k) + ".tlxbuf");
  std::sort(expected.begin(), expected.end());
  host.Init();
  EXPECT_EQ(FolderListing(host.TempFolder), expected);
  host.Run();
  ASSERT_TRUE(host.WaitForFinalCode());
  host.DeInit();
  EXPECT_EQ(host.Codes().back(), TLX_CODE_FINISHED);
  EXPECT_EQ(FolderListing(host.TempFolder), std::vector<std::string>{});
  EXPECT_EQ(FolderListing(host.OutputFolder()), std::vector<std::string>{param.OutputFile});
  EXPECT_EQ(CheckConvertedFile(host).Problems, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Names, JobFileNames,
                         ::testing::Values(TNameCase{"OnlyTheLastExtensionGoes", "cloud.part.dat", "cloud.part"},
                                           TNameCase{"NoExtension", "scan", "scan"},
                                           TNameCase{"OnlyADotFirst", ".tlx", ""},
                                           TNameCase{"SpacesAndDots", "site 4. north.tlx", "site 4. north"}),
                         [](const auto &aInfo) { return std::string(aInfo.param.Name); });

// A link planted in a shared temporary folder under the name of a buffer file
// is replaced, never followed: the file it points to stays as it was.
TEST(JobFiles, DoesNotFollowALinkPlantedAsABufferFile) {
  TTestHost host(2, TPullMode::Array);
  GiveCloud(host);
  TTempDir elsewhere;
  const std::string victim = elsewhere.File("victim.txt");
  WriteText(victim, "precious");
  for (int k = 1; k <= 8; ++k) {
    const std::string planted = host.TempFolder + "/cloud_" + std::to_string(k) + ".tlxbuf";
    ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0) << planted;
  }
  ASSERT_TRUE(host.RunJob());
  EXPECT_EQ(host.Codes().back(), TLX_CODE_FINISHED);
  const std::vector<uint8_t> victimBytes = ReadWholeFile(victim);
  EXPECT_EQ(std::string(victimBytes.begin(), victimBytes.end()), "precious");
  EXPECT_EQ(CheckConvertedFile(host).Problems, std::vector<std::string>{});
  EXPECT_EQ(FolderListing(host.TempFolder), std::vector<std::string>{});
}

// Paths arrive as UTF-16; letters beyond ASCII and a character outside the
// basic plane (a surrogate pair) name real files. The temporary folder may end
// with a delimiter.
TEST(JobFiles, HandlesPathsBeyondAsciiAndATrailingDelimiter) {
  TTestHost host(3, TPullMode::Array);
  GiveCloud(host);
  const std::string name = "Gel\xC3\xA4nde-\xF0\x9F\x8C\xB2"; // "Gelände-" and U+1F332
  host.OutputFile = host.OutputFolder() + "/" + name + ".tlx";
  host.TempFolder += "/";
  host.Init();
  std::vector<std::string> expectedBuffers;
  for (int k = 1; k <= 8; ++k) expectedBuffers.push_back(name + "_" + std::to_string(k) + ".tlxbuf");
  EXPECT_EQ(host.BufferFilesNow(), expectedBuffers);
  host.Run();
  ASSERT_TRUE(host.WaitForFinalCode());
  host.DeInit();
  EXPECT_EQ(host.Codes().back(), TLX_CODE_FINISHED);
  EXPECT_EQ(FolderListing(host.OutputFolder()), std::vector<std::string>{name + ".tlx"});
  EXPECT_EQ(CheckConvertedFile(host).Problems, std::vector<std::string>{});
  EXPECT_TRUE(host.BufferFilesNow().empty());
}

} // namespace
} // namespace tlxtest
