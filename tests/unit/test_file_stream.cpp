// The checked file layer: every failed or short operation is an error that names
// the file; creating replaces whatever stood at the path without following it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "FileStream.h"
#include "SubBlockTestSupport.h"
#include "TlxError.h"

namespace {

using namespace tlx;
using tlxtest::PathExists;
using tlxtest::ReadWholeFile;
using tlxtest::TTempDir;

// Exercises the checked file stream on real files, with a temporary folder for each test or table
// row. Some errors come from the state on disk, such as a link, a folder or a file that is too
// short. Others come from a fault plan, which names an operation, the call at which it fails and
// how, and stays in force while its scope object lives. ErrorOf turns the raised error into text,
// which is then searched for the path and the reason. Contents, links and modes are set up and
// checked outside the stream under test.
void WriteFile(const std::string &aPath, const std::string &aText) {
  std::ofstream out(aPath, std::ios::binary | std::ios::trunc);
  out << aText;
  // A fatal assertion needs a void function and leaves only this helper, so the calling test goes
  // on, already marked as failed.
  ASSERT_TRUE(out.good()) << aPath;
}

std::string TextOf(const std::string &aPath) {
  const std::vector<uint8_t> bytes = ReadWholeFile(aPath);
  return std::string(bytes.begin(), bytes.end());
}

// Runs aAction and returns the text of the TTlxError it must raise.
std::string ErrorOf(const std::function<void()> &aAction) {
  try {
    // An exception of another type is not caught here and fails the test by itself.
    aAction();
  } catch (const TTlxError &error) {
    return error.what();
  }
  // ADD_FAILURE is used because a fatal assertion cannot stand in a function that returns a value.
  ADD_FAILURE() << "no error raised";
  return "";
}

TEST(FileStream, ShortWriteIsAnErrorNamingTheFile) {
  TTempDir dir;
  const std::string path = dir.File("out.tlx");
  TFileStream stream = TFileStream::CreateReplacing(path, 0600);
  faults::TFaultPlan plan;
  plan.Operation = TFileOperation::Write;
  plan.FailAt = 2;
  plan.ShortWrite = true;
  tlxtest::TFaultScope scope(plan);
  const char data[100] = {};
  stream.Write(data, sizeof(data)); // the first write is not the planned one
  const std::string error = ErrorOf([&] { stream.Write(data, sizeof(data)); });
  EXPECT_NE(error.find(path), std::string::npos) << error;
  EXPECT_NE(error.find(std::strerror(ENOSPC)), std::string::npos) << error;
  EXPECT_TRUE(plan.Fired.load());
}

// Each kind of operation, failed through the seam, names the operation's file
// and the system's reason.
TEST(FileStream, EveryFailedOperationNamesTheFile) {
  struct TCase {
    const char *Name;
    TFileOperation Operation;
    std::function<void(const std::string &)> Run; // given an existing 4-byte file
  };
  const TCase cases[] = {
      {"create", TFileOperation::Create, [](const std::string &p) { TFileStream::CreateReplacing(p, 0600); }},
      {"open", TFileOperation::Open, [](const std::string &p) { TFileStream::OpenForReading(p); }},
      {"read", TFileOperation::Read,
       [](const std::string &p) {
         char buffer[4];
         TFileStream::OpenForReading(p).Read(buffer, sizeof(buffer));
       }},
      {"write", TFileOperation::Write, [](const std::string &p) { TFileStream::CreateReplacing(p, 0600).Write("ab", 2); }},
      {"seek", TFileOperation::Seek, [](const std::string &p) { TFileStream::OpenForReading(p).Seek(2); }},
      {"close", TFileOperation::Close, [](const std::string &p) { TFileStream::CreateReplacing(p, 0600).Close(); }},
      {"truncate", TFileOperation::Truncate,
       [](const std::string &p) { TFileStream::CreateReplacing(p, 0600).Truncate(10); }},
  };
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.Name);
    TTempDir dir;
    const std::string path = dir.File("job.tlxbuf");
    WriteFile(path, "1234");
    faults::TFaultPlan plan;
    plan.Operation = c.Operation;
    plan.FailAt = 1;
    plan.Errno = EIO;
    tlxtest::TFaultScope scope(plan);
    const std::string error = ErrorOf([&] { c.Run(path); });
    EXPECT_NE(error.find("'" + path + "'"), std::string::npos) << error;
    EXPECT_NE(error.find(std::strerror(EIO)), std::string::npos) << error;
    EXPECT_TRUE(plan.Fired.load());
  }
}

TEST(FileStream, FailedCloseStillReleasesTheFile) {
  TTempDir dir;
  TFileStream stream = TFileStream::CreateReplacing(dir.File("a.tlx"), 0600);
  faults::TFaultPlan plan;
  plan.Operation = TFileOperation::Close;
  plan.FailAt = 1;
  plan.Errno = EIO;
  tlxtest::TFaultScope scope(plan);
  EXPECT_THROW(stream.Close(), TTlxError);
  // Linux gives up the descriptor even when close reports an error. A stream that still counted as
  // open could later close a number that another file has since received.
  EXPECT_FALSE(stream.IsOpen());
  EXPECT_NO_THROW(stream.Close()) << "closing twice is harmless";
}

TEST(FileStream, ReadingPastTheEndIsAnErrorSayingTheFileEndsEarly) {
  TTempDir dir;
  const std::string path = dir.File("short.tlxbuf");
  WriteFile(path, "0123456789");
  TFileStream stream = TFileStream::OpenForReading(path);
  char buffer[12];
  stream.Read(buffer, 4);
  // Four of ten bytes are read, so six remain and a request for eight is two short. The failing
  // call still uses up those six, which is why the file is at its end afterwards.
  const std::string error = ErrorOf([&] { stream.Read(buffer, 8); });
  EXPECT_NE(error.find("ends early"), std::string::npos) << error;
  EXPECT_NE(error.find(path), std::string::npos) << error;
  // ReadSome reports what there was: nothing more at the end.
  EXPECT_EQ(stream.ReadSome(buffer, sizeof(buffer)), 0u);
}

TEST(FileStream, CreateReplacingEmptiesAnExistingFile) {
  TTempDir dir;
  const std::string path = dir.File("out.tlx");
  // Longer than the three bytes written later, so anything left of the old content would show up
  // as a tail.
  WriteFile(path, "an older and longer content");
  // Differs from the mode asked for below. Merely truncating an existing file would keep 0644, so
  // the final mode check proves that the mode is applied too.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  TFileStream stream = TFileStream::CreateReplacing(path, 0600);
  // Checked before the first write: creating alone must empty the file.
  EXPECT_EQ(tlxtest::FileSizeOf(path), 0u);
  stream.Write("new", 3);
  EXPECT_EQ(stream.Position(), 3u);
  stream.Close();
  EXPECT_EQ(TextOf(path), "new");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(FileStream, CreateReplacingRemovesALinkAndLeavesItsTarget) {
  TTempDir dir;
  const std::string target = dir.File("target.txt");
  const std::string path = dir.File("out.tlx");
  WriteFile(target, "keep");
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  TFileStream stream = TFileStream::CreateReplacing(path, 0600);
  stream.Write("x", 1);
  stream.Close();
  EXPECT_EQ(TextOf(target), "keep");
  struct stat info {};
  // lstat looks at the entry itself. stat would follow a surviving link and find the target, a
  // regular file, so the check would pass wrongly.
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
}

TEST(FileStream, CreateReplacingRefusesAFolder) {
  TTempDir dir;
  const std::string path = dir.File("folder.tlx");
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  const std::string error = ErrorOf([&] { TFileStream::CreateReplacing(path, 0600); });
  EXPECT_NE(error.find(path), std::string::npos) << error;
  // The folder is empty, so it could have been removed; the refusal has to leave it in place.
  EXPECT_TRUE(PathExists(path));
}

TEST(FileStream, OpenForReadingRefusesMissingFilesAndLinks) {
  TTempDir dir;
  const std::string missing = dir.File("missing.tlxbuf");
  EXPECT_NE(ErrorOf([&] { TFileStream::OpenForReading(missing); }).find(missing), std::string::npos);
  const std::string target = dir.File("target.tlxbuf");
  const std::string link = dir.File("link.tlxbuf");
  // The target is an ordinary readable file, so the refusal below can only be due to the link.
  WriteFile(target, "data");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_NE(ErrorOf([&] { TFileStream::OpenForReading(link); }).find(link), std::string::npos);
}

TEST(FileStream, SeekThenWriteLandsAtThePosition) {
  TTempDir dir;
  const std::string path = dir.File("holes.tlx");
  TFileStream stream = TFileStream::CreateReplacing(path, 0600);
  stream.Write("abc", 3);
  // Position 1 is the 'b' of "abc": writing one byte there gives "aZc" and moves the position to
  // 2, and the 'c' behind it stays.
  stream.Seek(1);
  stream.Write("Z", 1);
  EXPECT_EQ(stream.Position(), 2u);
  stream.Close();
  EXPECT_EQ(TextOf(path), "aZc");
}

TEST(FileStream, DeletingALinkLeavesItsTarget) {
  TTempDir dir;
  const std::string target = dir.File("target.tlxbuf");
  const std::string link = dir.File("link.tlxbuf");
  WriteFile(target, "data");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  DeleteFileQuietly(link);
  EXPECT_FALSE(FileExists(link));
  EXPECT_EQ(TextOf(target), "data");
  DeleteFileQuietly(link); // already gone: ignored
  EXPECT_TRUE(FileExists(target));
}

// A device or FIFO that appears at a job's name after the job was prepared is
// neither replaced nor deleted.
TEST(FileStream, SpecialFilesAreNeitherReplacedNorDeleted) {
  struct TCase {
    const char *Name;
    const char *Kind;
    bool NeedsRoot;
    std::function<int(const std::string &)> Make;
  };
  const std::vector<TCase> cases = {
      {"fifo", "a FIFO", false, [](const std::string &p) { return ::mkfifo(p.c_str(), 0600); }},
      {"folder", "a directory", false, [](const std::string &p) { return ::mkdir(p.c_str(), 0700); }},
      {"null twin", "a character device", true,
       [](const std::string &p) { return ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)); }},
  };
  for (const TCase &test : cases) {
    SCOPED_TRACE(test.Name);
    if (test.NeedsRoot && ::geteuid() != 0) continue; // making a device node needs root
    TTempDir dir;
    const std::string path = dir.File("cloud_3.tlxbuf");
    ASSERT_EQ(test.Make(path), 0) << std::strerror(errno);
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    const std::string error = ErrorOf([&] { TFileStream::CreateReplacing(path, 0600); });
    EXPECT_NE(error.find("'" + path + "'"), std::string::npos) << error;
    EXPECT_NE(error.find(std::string("it is ") + test.Kind), std::string::npos) << error;
    DeleteFileQuietly(path);
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0) << "deleted";
    EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
}

} // namespace
