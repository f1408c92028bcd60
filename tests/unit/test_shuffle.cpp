// The random order of the points inside a data block. The library-wide state is
// shared by every block written in one process, so the documented sequence is
// checked on a generator of its own, and on the library's one in a process in
// which nothing has drawn from it yet.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "SubBlockPos.h"
#include "SubBlockTestSupport.h"

namespace {

using namespace tlx;
using tlxtest::Iota;
using tlxtest::ReplayShuffle;
using tlxtest::TTempDir;
using tlxtest::XsOf;

const std::vector<uint32_t> kFirstBlockOrder = {0, 1, 4, 3, 2};
const std::vector<uint32_t> kSecondBlockOrder = {3, 2, 1, 0, 4};

TEST(ShuffleRandom, FreshStateOrdersTwoFivePointBlocksAsDocumented) {
  TShuffleRandom random;
  EXPECT_EQ(random.State(), 0u);
  EXPECT_EQ(ReplayShuffle(Iota(0, 5), random), kFirstBlockOrder);
  EXPECT_EQ(ReplayShuffle(Iota(0, 5), random), kSecondBlockOrder);

  // Ten points, ten draws, whatever the ranges were.
  TShuffleRandom counted;
  for (int k = 0; k < 10; ++k) counted.Next(1);
  EXPECT_EQ(random.State(), counted.State());
}

TEST(ShuffleRandom, OnePointBlockIsWrittenUnchanged) {
  TShuffleRandom random;
  EXPECT_EQ(ReplayShuffle(std::vector<uint32_t>{42}, random), std::vector<uint32_t>{42});
  EXPECT_NE(random.State(), 0u) << "the single point still consumes a draw";
}

// Runs this test binary again, in a fresh process, on the one named test; true
// when that run passed.
bool PassesInAFreshProcess(const std::string &aTestName) {
  const std::string filter = "--gtest_filter=" + aTestName;
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("TLX_TEST_FRESH_PROCESS", "1", 1);
    const int devNull = ::open("/dev/null", O_WRONLY);
    if (devNull >= 0) ::dup2(devNull, STDOUT_FILENO);
    char *const argv[] = {const_cast<char *>("unit_tests"), const_cast<char *>(filter.c_str()), nullptr};
    ::execv("/proc/self/exe", argv);
    ::_exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The first two blocks a process writes, through the containers themselves.
TEST(LibraryShuffleRandom, FirstTwoBlocksOfTheProcessFollowTheDocumentedOrder) {
  if (LibraryShuffleRandom().State() != 0) {
    ASSERT_EQ(std::getenv("TLX_TEST_FRESH_PROCESS"), nullptr) << "the generator is not fresh in a new process";
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    EXPECT_TRUE(PassesInAFreshProcess(std::string(info->test_suite_name()) + "." + info->name()));
    return;
  }
  TTempDir dir;
  const std::string output = dir.File("out.tlx");
  TFileStream stream = TFileStream::CreateReplacing(output, 0600);
  for (int block = 0; block < 2; ++block) {
    auto container = TclsSubBlockPosS::CreateForBuffers(TVertexPosD::Create(0.0), 1, 1, 1,
                                                        dir.File("b.tlxbuf"), false, false, 0, 0);
    for (uint32_t k = 0; k < 5; ++k) tlxtest::AddDataItem(*container, tlxtest::NumberedS(k));
    TTlxTocEntry entry{};
    tlxtest::SaveToFinalFileStream(*container, entry, stream, false);
  }
  stream.Close();
  const std::vector<uint8_t> bytes = tlxtest::ReadWholeFile(output);
  EXPECT_EQ(XsOf(tlxtest::RecordsAt<TVertexPosS>(bytes, 0, 5)), kFirstBlockOrder);
  EXPECT_EQ(XsOf(tlxtest::RecordsAt<TVertexPosS>(bytes, 5 * sizeof(TVertexPosS), 5)), kSecondBlockOrder);
}

} // namespace
