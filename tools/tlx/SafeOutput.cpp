#include "SafeOutput.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Commands.h"
#include "FileKind.h"
#include "FileNames.h"
#include "TlxInput.h"

namespace tlxtool {

namespace {

std::string Quoted(const std::string &aPath) { return "'" + aPath + "'"; }

std::string SystemReason() { return std::strerror(errno); }

struct TExisting {
  bool Exists = false;
  int Error = 0; // errno when it does not exist
  struct stat Status {};
};

TExisting StatOf(const std::string &aPath, bool aFollowLinks) {
  TExisting found;
  found.Exists = (aFollowLinks ? ::stat(aPath.c_str(), &found.Status) : ::lstat(aPath.c_str(), &found.Status)) == 0;
  if (!found.Exists)
    found.Error = errno;
  return found;
}

// Why a name cannot be written at all, found before any work: the rename at
// the end would fail after a conversion of hours.
std::string UnusableName(const std::string &aOutput) {
  if (aOutput.empty())
    return "the output name is empty";
  if (aOutput.back() == '/')
    return "the output " + Quoted(aOutput) + " ends in '/', so it names a folder; give the name of a file";
  return "";
}

bool IsLink(const std::string &aPath) {
  const TExisting found = StatOf(aPath, false);
  return found.Exists && S_ISLNK(found.Status.st_mode);
}

// The file a path names once its links are followed; "" when they cannot be
// followed, and aError says why.
std::string ResolvedTarget(const std::string &aOutput, int &aError) {
  aError = 0;
  if (!IsLink(aOutput))
    return aOutput;
  char resolved[PATH_MAX];
  if (::realpath(aOutput.c_str(), resolved) != nullptr)
    return resolved;
  aError = errno;
  return "";
}

std::string UnfollowableLink(const std::string &aOutput, int aError) {
  const std::string link = "the output " + Quoted(aOutput) + " is ";
  if (aError == ENOENT)
    return link + "a symbolic link to a file that does not exist";
  if (aError == ELOOP)
    return link + "a loop of symbolic links: they lead to one another (or too many in a row), never to a file; "
                  "mend or remove them";
  return link + "a symbolic link that cannot be followed: " + std::strerror(aError);
}

std::string InputNamed(const std::string &aOutput, const struct stat &aTarget, const std::vector<std::string> &aInputs) {
  for (const std::string &input : aInputs) {
    const TExisting found = StatOf(input, true);
    if (found.Exists && found.Status.st_dev == aTarget.st_dev && found.Status.st_ino == aTarget.st_ino)
      return input;
  }
  return "";
}

// A file made read-only is kept (`rm` asks before removing one), also for
// root, whom the permission bits alone do not stop.
bool IsWriteProtected(const std::string &aPath, const struct stat &aStatus) {
  if ((aStatus.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
    return true;
  return ::faccessat(AT_FDCWD, aPath.c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES;
}

mode_t NewFileMode() {
  // The mask can only be read by setting it, so it is put back at once. A mask of 022 gives 0666 &
  // ~022 = 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

void SyncFolder(const std::string &aFolder) {
  // Makes the rename itself durable; a file system that cannot do that
  // (EINVAL) still holds the complete file.
  const int fd = ::open(aFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return;
  ::fsync(fd);
  ::close(fd);
}

// The words NotTlxKind and ContentKindOf use for what a command writes.
const char *KindWords(TOutputKind aKind) {
  switch (aKind) {
  case TOutputKind::Tlx: return "a Tlx file";
  case TOutputKind::Ply: return "a PLY file";
  case TOutputKind::Las: return "a LAS file";
  case TOutputKind::Text: return "text";
  case TOutputKind::Png: return "a PNG picture";
  }
  return "";
}

// A file whose content shows what it is is kept unless it is of the kind
// written: a link or a slip of the name (`-o scan.las` for `-o scan.tlx`)
// must not turn a point cloud into a picture. Text, an empty file and bytes of
// no known kind are replaced, as any file the user names.
std::string OtherKindAt(const std::string &aTarget, TOutputKind aKind) {
  const std::string kind = ContentKindOf(aTarget);
  const bool known = !kind.empty() && kind.rfind("text", 0) != 0 && kind.rfind("empty", 0) != 0;
  const std::string written = KindWords(aKind);
  return known && kind.compare(0, written.size(), written) != 0 ? kind : "";
}

// Extensions a Tlx file must not be written under: those of the formats the
// tool reads, and of pictures. Under such a name it would be taken for what
// the name says: read as an input of a folder's conversion, opened by a viewer.
struct TForeignExtension {
  const char *Extension;
  const char *Files; // what files of that extension are
};

constexpr TForeignExtension kForeignExtensions[] = {
    {"las", "LAS point clouds"},
    {"laz", "LAZ point clouds"},
    {"e57", "E57 point clouds"},
    {"ply", "PLY point clouds"},
    {"pcd", "PCD point clouds"},
    {"xyz", "text point clouds"},
    {"pts", "text point clouds"},
    {"csv", "text point clouds"},
    {"txt", "text point clouds"},
    {"asc", "text point clouds"},
    {"png", "PNG pictures"},
    {"jpg", "JPEG pictures"},
    {"jpeg", "JPEG pictures"},
    {"tif", "TIFF pictures"},
    {"tiff", "TIFF pictures"},
    {"gif", "GIF pictures"},
    {"bmp", "BMP pictures"},
    {"webp", "WebP pictures"},
};

const TForeignExtension *ForeignExtensionOf(const std::string &aPath) {
  const std::string extension = LowerExtension(aPath);
  for (const TForeignExtension &foreign : kForeignExtensions)
    if (extension == foreign.Extension)
      return &foreign;
  return nullptr;
}

// `tlx convert a.laz -o a.las` (also through a link to a.las) is refused, as
// render refuses any name but .png: no Tlx file under a point cloud's or a
// picture's name.
std::string ForeignNameOfTlx(const std::string &aOutput, const std::string &aTarget, TOutputKind aKind) {
  if (aKind != TOutputKind::Tlx)
    return "";
  const auto endsIn = [](const std::string &aPath, const TForeignExtension &aForeign) {
    const std::size_t stem = aPath.size() - LowerExtension(aPath).size();
    return "ends in ." + aPath.substr(stem) + ", the extension of " + aForeign.Files +
           ": a Tlx file under that name would be taken for one; ";
  };
  if (const TForeignExtension *foreign = ForeignExtensionOf(aOutput))
    return "the output " + Quoted(aOutput) + " " + endsIn(aOutput, *foreign) + "name it " +
           Quoted(aOutput.substr(0, aOutput.size() - LowerExtension(aOutput).size()) + "tlx");
  if (const TForeignExtension *foreign = ForeignExtensionOf(aTarget))
    return "the output " + Quoted(aOutput) + " is a link to " + Quoted(aTarget) + ", which " +
           endsIn(aTarget, *foreign) + "write to a file whose name ends in .tlx";
  return "";
}

// Why the file at aTarget (aOutput with its links followed) must not be
// replaced, or "": the words name the file kind first, since a point cloud
// kept at the output matters more than its name.
std::string ExistingOutputRefusal(const std::string &aOutput, const std::string &aTarget, const struct stat &aStatus,
                                  TOutputKind aKind, const std::vector<std::string> &aInputs) {
  if (const std::string input = InputNamed(aOutput, aStatus, aInputs); !input.empty())
    return "the output " + Quoted(aOutput) + " is the input " + Quoted(input) +
           " (the same file); writing it would destroy the input";
  const std::string named = Quoted(aOutput) + (aTarget == aOutput ? "" : " (" + Quoted(aTarget) + ")");
  if (!S_ISREG(aStatus.st_mode))
    return "the output " + named + " is " + tlx::FileKindName(aStatus.st_mode) + "; only a regular file is replaced";
  if (IsWriteProtected(aTarget, aStatus))
    return "the output " + named + " is write-protected, so it is not replaced; make it writable (chmod u+w " +
           Quoted(aTarget) + "), remove it, or choose another output name";
  if (const std::string kind = OtherKindAt(aTarget, aKind); !kind.empty())
    return "the output " + named + " is " + kind + ", which " + KindWords(aKind) +
           " would replace; choose another output name, or remove the file first if it is to go";
  return "";
}

} // namespace

std::string CheckOutputPath(const std::string &aOutput, TOutputKind aKind, const std::vector<std::string> &aInputs) {
  if (const std::string unusable = UnusableName(aOutput); !unusable.empty())
    return unusable;
  if (!IsValidUtf8(aOutput))
    return "the output name " + Quoted(aOutput) +
           " is not valid UTF-8; the library takes UTF-16 names, so it cannot be written under that exact name";
  int linkError = 0;
  const std::string target = ResolvedTarget(aOutput, linkError);
  if (target.empty())
    return UnfollowableLink(aOutput, linkError);
  const TExisting found = StatOf(target, false);
  // A missing folder is named by the creation of the temporary file.
  if (!found.Exists && found.Error == ENAMETOOLONG)
    return "the output name " + Quoted(aOutput) + " is longer than its file system allows (" +
           std::strerror(found.Error) + ")";
  if (found.Exists) {
    if (const std::string refusal = ExistingOutputRefusal(aOutput, target, found.Status, aKind, aInputs);
        !refusal.empty())
      return refusal;
  }
  return ForeignNameOfTlx(aOutput, target, aKind);
}

std::string CheckTempFolder(const std::string &aFolder) {
  if (aFolder.empty())
    return "";
  if (!IsValidUtf8(aFolder))
    return "the temporary folder name " + Quoted(aFolder) + " is not valid UTF-8";
  const TExisting found = StatOf(aFolder, true);
  if (!found.Exists)
    return "the temporary folder " + Quoted(aFolder) + " cannot be used: " + std::strerror(found.Error);
  if (!S_ISDIR(found.Status.st_mode))
    return "the temporary folder " + Quoted(aFolder) + " is " + tlx::FileKindName(found.Status.st_mode) +
           ", not a folder";
  return "";
}

namespace {

bool SameFolder(const std::string &aOne, const std::string &aOther) {
  const TExisting one = StatOf(aOne, true), other = StatOf(aOther, true);
  return one.Exists && other.Exists && one.Status.st_dev == other.Status.st_dev && one.Status.st_ino == other.Status.st_ino;
}

std::string SizeText(uint64_t aBytes) {
  char text[32];
  if (aBytes < 1000000)
    std::snprintf(text, sizeof(text), "%.1f kB", static_cast<double>(aBytes) / 1e3);
  else if (aBytes < 1000000000)
    std::snprintf(text, sizeof(text), "%.1f MB", static_cast<double>(aBytes) / 1e6);
  else
    std::snprintf(text, sizeof(text), "%.1f GB", static_cast<double>(aBytes) / 1e9);
  return text;
}

// Removes what killed runs left in aFolders, and says so in one line.
void RemoveStaleFilesFrom(const std::vector<std::string> &aFolders, const TRunLock &aLock, const std::string &aSpeaker) {
  TStaleFiles removed;
  std::string where;
  for (const std::string &folder : aFolders) {
    const TStaleFiles found = RemoveStaleFiles(folder, aLock.Stem());
    if (found.Files == 0)
      continue;
    removed.Files += found.Files;
    removed.Bytes += found.Bytes;
    where += (where.empty() ? "" : " and ") + Quoted(Printable(folder));
  }
  if (removed.Files == 0)
    return;
  std::fflush(stdout);
  std::fprintf(stderr, "%s: removed %llu temporary %s (%s) that interrupted runs left in %s\n", aSpeaker.c_str(),
               static_cast<unsigned long long>(removed.Files), removed.Files == 1 ? "file" : "files",
               SizeText(removed.Bytes).c_str(), where.c_str());
}

} // namespace

TSafeOutput::TSafeOutput(const TOutputRequest &aRequest) : FOutput(aRequest.Output) {
  if (const std::string refusal = CheckOutputPath(aRequest.Output, aRequest.Kind, aRequest.Inputs); !refusal.empty())
    throw TOutputRefused(refusal);
  int linkError = 0;
  FTarget = ResolvedTarget(aRequest.Output, linkError);
  const TExisting old = StatOf(FTarget, false);
  FMode = old.Exists ? (old.Status.st_mode & 0777) : NewFileMode();
  const std::string folder = FolderOf(FTarget);
  std::vector<std::string> folders = {folder};
  if (!aRequest.TempFolder.empty() && !SameFolder(aRequest.TempFolder, folder))
    folders.push_back(aRequest.TempFolder);
  try {
    FLock = std::make_unique<TRunLock>(folders);
  } catch (const TFolderUnusable &error) {
    throw TOutputRefused("cannot create a temporary file for " + Quoted(aRequest.Output) + " in the folder " +
                         Quoted(error.Folder) + ": " + error.Reason);
  }
  RemoveStaleFilesFrom(folders, *FLock, aRequest.Speaker);
  FTempPath = (folder == "/" ? "" : folder) + "/" + FLock->Stem() + ".part";
  const int fd = ::open(FTempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    throw TOutputRefused("cannot create a temporary file for " + Quoted(aRequest.Output) + " in the folder " +
                         Quoted(folder) + ": " + SystemReason());
  ::close(fd);
  FWriteback = std::make_unique<TWritebackHeadStart>(FTempPath, aRequest.WritebackStep);
}

TSafeOutput::~TSafeOutput() {
  FWriteback->Stop();
  if (!FCommitted)
    ::unlink(FTempPath.c_str());
}

std::string TSafeOutput::InUserTerms(std::string aText) const {
  // The search resumes behind the inserted name, so an output name that contained the temporary
  // one could not make the loop run forever.
  for (std::size_t at = aText.find(FTempPath); at != std::string::npos; at = aText.find(FTempPath, at + FOutput.size()))
    aText.replace(at, FTempPath.size(), FOutput);
  return aText;
}

void TSafeOutput::Commit() {
  // With a flag that stays false the shared routine either commits or throws, so its result needs
  // no check.
  const std::atomic<bool> never{false};
  CommitUnlessCancelled(never);
}

bool TSafeOutput::CommitUnlessCancelled(const std::atomic<bool> &aCancelled) {
  FWriteback->Stop(); // what it started is under way; the fsync waits for the rest
  // Whatever is at the temporary name now is what the rename will put in
  // place: it must be a regular file, opened without following a link or
  // waiting on a FIFO put there meanwhile.
  const int fd = ::open(FTempPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0)
    throw std::runtime_error("writing " + Quoted(FOutput) + " failed: " + SystemReason());
  const auto fail = [&](const std::string &aWhat) {
    ::close(fd);
    throw std::runtime_error(aWhat);
  };
  struct stat status {};
  if (::fstat(fd, &status) != 0)
    fail("writing " + Quoted(FOutput) + " failed: " + SystemReason());
  if (!S_ISREG(status.st_mode))
    fail("writing " + Quoted(FOutput) + " failed: its temporary file was replaced by " +
         tlx::FileKindName(status.st_mode));
  if (::fsync(fd) != 0)
    fail("writing " + Quoted(FOutput) + " failed: " + SystemReason());
  if (::fchmod(fd, FMode) != 0)
    fail("setting the permissions of " + Quoted(FOutput) + " failed: " + SystemReason());
  if (::close(fd) != 0)
    throw std::runtime_error("writing " + Quoted(FOutput) + " failed: " + SystemReason());
  if (aCancelled.load())
    return false;
  // Whatever appeared at the target while the file was written is checked once more.
  if (const std::string kind = tlx::SpecialFileAt(FTarget); !kind.empty())
    throw std::runtime_error("the output " + Quoted(FOutput) + " is now " + kind + "; only a regular file is replaced");
  if (::rename(FTempPath.c_str(), FTarget.c_str()) != 0)
    throw std::runtime_error("replacing " + Quoted(FOutput) + " failed: " + SystemReason());
  FCommitted = true;
  SyncFolder(FolderOf(FTarget));
  return true;
}

TWritebackHeadStart::TWritebackHeadStart(std::string aPath, uint64_t aStep)
    : FPath(std::move(aPath)), FStep(std::max<uint64_t>(aStep, 1)) {}

TWritebackHeadStart::~TWritebackHeadStart() { Stop(); }

void TWritebackHeadStart::Written() {
  std::lock_guard<std::mutex> lock(FMutex);
  if (FStopped)
    return;
  if (!FThread.joinable()) {
    try {
      FThread = std::thread([this] { Run(); });
    } catch (const std::system_error &) {
      FStopped = true; // no thread, no head start: the fsync does it all
      return;
    }
  }
  ++FNudges;
  FChanged.notify_all();
}

void TWritebackHeadStart::Settle() {
  std::unique_lock<std::mutex> lock(FMutex);
  FChanged.wait(lock, [this] { return FStopped || FHandled == FNudges; });
}

void TWritebackHeadStart::Stop() {
  {
    std::lock_guard<std::mutex> lock(FMutex);
    FStopped = true;
  }
  FChanged.notify_all();
  if (FThread.joinable())
    FThread.join();
}

void TWritebackHeadStart::Run() {
  std::unique_lock<std::mutex> lock(FMutex);
  for (;;) {
    FChanged.wait(lock, [this] { return FStopped || FHandled < FNudges; });
    if (FStopped)
      break;
    // Nudges that come meanwhile are answered by this one request.
    const uint64_t nudges = FNudges;
    lock.unlock();
    RequestWriteback();
    lock.lock();
    FHandled = nudges;
    FChanged.notify_all();
  }
  lock.unlock();
  CloseFile();
}

void TWritebackHeadStart::RequestWriteback() {
  uint64_t written = 0;
  if (FUnsupported || !FollowPath(written) || written < FWrittenAtRequest + FStep)
    return;
  FWrittenAtRequest = written;
  if (::sync_file_range(FFile, 0, 0, SYNC_FILE_RANGE_WRITE) == 0)
    FRequests.fetch_add(1);
  else if (errno == ENOSYS || errno == EINVAL || errno == ESPIPE)
    FUnsupported = true;
}

bool TWritebackHeadStart::FollowPath(uint64_t &aWritten) {
  struct stat atPath {};
  if (::lstat(FPath.c_str(), &atPath) != 0 || !S_ISREG(atPath.st_mode)) {
    CloseFile();
    return false;
  }
  // What has been written, by the space it takes: a writer that places its
  // pieces at their offsets makes the size jump ahead of the bytes written.
  aWritten = atPath.st_blocks > 0 ? static_cast<uint64_t>(atPath.st_blocks) * 512 : static_cast<uint64_t>(atPath.st_size);
  if (FFile >= 0 && atPath.st_dev == FDevice && atPath.st_ino == FInode)
    return true;
  CloseFile();
  // Never blocks, never follows a link, never creates: it only looks at what the writer made.
  const int fd = ::open(FPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  struct stat opened {};
  if (fd < 0)
    return false;
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != atPath.st_dev ||
      opened.st_ino != atPath.st_ino) {
    ::close(fd);
    return false;
  }
  FFile = fd;
  FDevice = opened.st_dev;
  FInode = opened.st_ino;
  FWrittenAtRequest = 0;
  return true;
}

void TWritebackHeadStart::CloseFile() {
  if (FFile >= 0)
    ::close(FFile);
  FFile = -1;
}

void ReserveStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
      continue;
    // The lowest free number is fd itself, since those below it are taken.
    const int reserved = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    if (reserved >= 0 && reserved != fd)
      ::close(reserved);
  }
}

int FinishStandardOutput(int aStatus) {
  const bool flushed = std::fflush(stdout) == 0;
  const std::string reason = flushed ? "" : ": " + SystemReason();
  if (flushed && !std::ferror(stdout))
    return aStatus;
  std::fprintf(stderr, "tlx: writing to standard output failed%s\n", reason.c_str());
  return aStatus == kExitSuccess ? kExitFailure : aStatus;
}

} // namespace tlxtool
