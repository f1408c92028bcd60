// A job replaces regular files only. A directory, FIFO, socket or device that
// stands at the output path or at one of the temporary names of the job is
// refused at initialisation: nothing is created or deleted, the text names the
// path and what stands there, and RunTlxConverter answers code 10. A name that
// is too long for its file system is refused the same way.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>

#include "TestHost.h"

namespace tlxtest {
namespace {

// What is planted, and the words the error text must use for it.
struct TSpecialKind {
  const char *Name;
  const char *Words;
  bool NeedsRoot;
  // Creates the thing at aPath; false (with a failure) when it could not.
  std::function<bool(const std::string &aPath)> Plant;
};

const TSpecialKind kKinds[] = {
    {"Directory", "is a directory", false, [](const std::string &p) { return ::mkdir(p.c_str(), 0700) == 0; }},
    {"Fifo", "is a fifo", false, [](const std::string &p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
    {"Socket", "is a socket", false, MakeSocketFile},
    // A twin of /dev/null: deleting it would be the fault this guards against.
    {"CharacterDevice", "is a character device", true,
     MakeNullDeviceTwin},
};

// Where it is planted, relative to a host whose output is cloud.tlx.
struct TJobName {
  const char *Name;
  bool InTempFolder;
  const char *File;
};

const TJobName kNames[] = {
    {"OutputFile", false, "cloud.tlx"},
    {"TempFileStem", true, "cloud.tlxbuf"},
    {"FirstBufferFile", true, "cloud_1.tlxbuf"},
    {"LastBufferFile", true, "cloud_8.tlxbuf"},
};

using TSpecialCase = std::tuple<size_t, size_t, TPullMode>;

std::string Lowered(std::string aText) {
  for (char &c : aText) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return aText;
}

void WriteFileBytes(const std::string &aPath, const std::string &aText) {
  std::ofstream file(aPath, std::ios::binary);
  file << aText;
  ASSERT_TRUE(file.good()) << "cannot write " << aPath;
}

mode_t KindAt(const std::string &aPath) {
  struct stat status {};
  return ::lstat(aPath.c_str(), &status) == 0 ? (status.st_mode & S_IFMT) : 0;
}

class SpecialFileAtJobName : public ::testing::TestWithParam<TSpecialCase> {
protected:
  const TSpecialKind &Kind() const { return kKinds[std::get<0>(GetParam())]; }
  const TJobName &Name() const { return kNames[std::get<1>(GetParam())]; }
  TPullMode Mode() const { return std::get<2>(GetParam()); }
};

TEST_P(SpecialFileAtJobName, IsRefusedAtInitialisationAndLeftAlone) {
  if (Kind().NeedsRoot && ::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  TTestHost host(3, Mode());
  host.MinCorner = {0.0, 0.0, 0.0};
  host.MaxCorner = {2.0, 2.0, 2.0};
  host.Points = UniformPoints(40, {0.1, 0.1, 0.1}, {1.9, 1.9, 1.9}, 5);
  const std::string folder = Name().InTempFolder ? host.TempFolder : host.OutputFolder();
  const std::string planted = folder + "/" + Name().File;
  ASSERT_TRUE(Kind().Plant(planted)) << "cannot plant " << Kind().Name << " at " << planted;
  const mode_t kind = KindAt(planted);

  host.Init();
  const std::string reason = host.LastError();
  EXPECT_NE(reason.find("'" + planted + "'"), std::string::npos) << reason;
  EXPECT_NE(Lowered(reason).find(Kind().Words), std::string::npos) << reason;
  host.Run();
  EXPECT_EQ(host.Codes(), std::vector<uint8_t>{TLX_CODE_CANCELLED});
  EXPECT_EQ(host.Events().back().Thread, std::this_thread::get_id());
  host.DeInit();

  EXPECT_EQ(KindAt(planted), kind) << "what stood at the name was replaced";
  const std::vector<std::string> onlyPlanted = {Name().File};
  EXPECT_EQ(FolderListing(folder), onlyPlanted);
  const std::string other = Name().InTempFolder ? host.OutputFolder() : host.TempFolder;
  EXPECT_EQ(FolderListing(other), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(EveryKindAndName, SpecialFileAtJobName,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kKinds)),
                                            ::testing::Range<size_t>(0, std::size(kNames)),
                                            ::testing::Values(TPullMode::Array, TPullMode::SinglePoints)),
                         [](const ::testing::TestParamInfo<TSpecialCase> &aInfo) {
                           return std::string(kKinds[std::get<0>(aInfo.param)].Name) + "_" +
                                  kNames[std::get<1>(aInfo.param)].Name + "_" + PullModeName(std::get<2>(aInfo.param));
                         });

// A regular file and a link at the output path are still replaced, the link
// itself and never its target.
TEST(RegularFileAtJobName, IsReplaced) {
  TTestHost host(0, TPullMode::Array);
  host.Points = UniformPoints(30, host.MinCorner, host.MaxCorner, 6);
  const std::string target = host.TempFolder + "/target";
  WriteFileBytes(target, "keep");
  ASSERT_EQ(::symlink(target.c_str(), host.OutputFile.c_str()), 0);
  WriteFileBytes(host.TempFolder + "/cloud_1.tlxbuf", "old");
  ASSERT_TRUE(host.RunJob());
  EXPECT_EQ(host.Codes().back(), TLX_CODE_FINISHED) << host.LastError();
  EXPECT_EQ(KindAt(host.OutputFile), S_IFREG);
  EXPECT_EQ(ReadWholeFile(target), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
  EXPECT_EQ(CheckConvertedFile(host).Problems, std::vector<std::string>{});
}

// The buffer files add "_8.tlxbuf" to the output's base name: an output name
// that fits its folder may still make them too long, and the text says so.
TEST(LongJobName, ABufferFileNameTooLongIsRefusedWithTheReason) {
  TTestHost host(0, TPullMode::Array);
  host.Points = UniformPoints(30, host.MinCorner, host.MaxCorner, 7);
  const long most = ::pathconf(host.TempFolder.c_str(), _PC_NAME_MAX);
  ASSERT_GT(most, 10);
  // The output name and B.tlxbuf fit; B_1.tlxbuf is two bytes too long.
  host.OutputFile = host.OutputFolder() + "/" + std::string(static_cast<size_t>(most) - 8, 'n') + ".tlx";
  host.Init();
  const std::string reason = host.LastError();
  EXPECT_NE(reason.find("longer than the " + std::to_string(most)), std::string::npos) << reason;
  EXPECT_NE(reason.find("_1.tlxbuf'"), std::string::npos) << reason;
  host.Run();
  EXPECT_EQ(host.Codes(), std::vector<uint8_t>{TLX_CODE_CANCELLED});
  host.DeInit();
  EXPECT_EQ(FolderListing(host.OutputFolder()), std::vector<std::string>{});
  EXPECT_EQ(FolderListing(host.TempFolder), std::vector<std::string>{});
}

} // namespace
} // namespace tlxtest
