#include "SafeOutput.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Commands.h"
#include "FileKind.h"

namespace tlxtool {

namespace {

std::string Quoted(const std::string &aPath) { return "'" + aPath + "'"; }

std::string SystemReason() { return std::strerror(errno); }

// Continuation bytes of the sequence a lead byte starts, or -1 when it starts none.
int ContinuationCount(unsigned char aLead) {
  if (aLead < 0x80) return 0;
  if (aLead >= 0xC2 && aLead <= 0xDF) return 1;
  if (aLead >= 0xE0 && aLead <= 0xEF) return 2;
  if (aLead >= 0xF0 && aLead <= 0xF4) return 3;
  return -1;
}

// The range of the first continuation byte: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool FirstContinuationFits(unsigned char aLead, unsigned char aNext) {
  if (aLead == 0xE0) return aNext >= 0xA0;
  if (aLead == 0xED) return aNext <= 0x9F;
  if (aLead == 0xF0) return aNext >= 0x90;
  if (aLead == 0xF4) return aNext <= 0x8F;
  return true;
}

std::string FolderOf(const std::string &aPath) {
  const std::size_t slash = aPath.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : aPath.substr(0, slash);
}

struct TExisting {
  bool Exists = false;
  struct stat Status {};
};

TExisting StatOf(const std::string &aPath, bool aFollowLinks) {
  TExisting found;
  found.Exists = (aFollowLinks ? ::stat(aPath.c_str(), &found.Status) : ::lstat(aPath.c_str(), &found.Status)) == 0;
  return found;
}

bool IsLink(const std::string &aPath) {
  const TExisting found = StatOf(aPath, false);
  return found.Exists && S_ISLNK(found.Status.st_mode);
}

// The file a path names once its links are followed; "" when a link leads nowhere.
std::string ResolvedTarget(const std::string &aOutput) {
  if (!IsLink(aOutput)) return aOutput;
  char resolved[PATH_MAX];
  return ::realpath(aOutput.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

std::string InputNamed(const std::string &aOutput, const struct stat &aTarget, const std::vector<std::string> &aInputs) {
  for (const std::string &input : aInputs) {
    const TExisting found = StatOf(input, true);
    if (found.Exists && found.Status.st_dev == aTarget.st_dev && found.Status.st_ino == aTarget.st_ino) return input;
  }
  return "";
}

mode_t NewFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

void SyncFolder(const std::string &aFolder) {
  // Makes the rename itself durable; a file system that cannot do that
  // (EINVAL) still holds the complete file.
  const int fd = ::open(aFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

} // namespace

bool IsValidUtf8(std::string_view aText) {
  for (std::size_t k = 0; k < aText.size();) {
    const unsigned char lead = static_cast<unsigned char>(aText[k]);
    const int continuations = ContinuationCount(lead);
    if (continuations < 0 || aText.size() - k <= static_cast<std::size_t>(continuations)) return false;
    for (int c = 1; c <= continuations; ++c) {
      const unsigned char next = static_cast<unsigned char>(aText[k + static_cast<std::size_t>(c)]);
      if ((next & 0xC0) != 0x80 || (c == 1 && !FirstContinuationFits(lead, next))) return false;
    }
    k += static_cast<std::size_t>(continuations) + 1;
  }
  return true;
}

std::string CheckOutputPath(const std::string &aOutput, const std::vector<std::string> &aInputs) {
  if (!IsValidUtf8(aOutput))
    return "the output name " + Quoted(aOutput) +
           " is not valid UTF-8; the library takes UTF-16 names, so it cannot be written under that exact name";
  const std::string target = ResolvedTarget(aOutput);
  if (target.empty()) return "the output " + Quoted(aOutput) + " is a symbolic link to a file that does not exist";
  const TExisting found = StatOf(target, false);
  if (!found.Exists) return "";
  if (const std::string input = InputNamed(aOutput, found.Status, aInputs); !input.empty())
    return "the output " + Quoted(aOutput) + " is the input " + Quoted(input) +
           " (the same file); writing it would destroy the input";
  if (!S_ISREG(found.Status.st_mode))
    return "the output " + Quoted(aOutput) + (target == aOutput ? "" : " (" + Quoted(target) + ")") + " is " +
           tlx::FileKindName(found.Status.st_mode) + "; only a regular file is replaced";
  return "";
}

TSafeOutput::TSafeOutput(const std::string &aOutput, const std::vector<std::string> &aInputs) : FOutput(aOutput) {
  if (const std::string refusal = CheckOutputPath(aOutput, aInputs); !refusal.empty()) throw TOutputRefused(refusal);
  FTarget = ResolvedTarget(aOutput);
  const TExisting old = StatOf(FTarget, false);
  FMode = old.Exists ? (old.Status.st_mode & 0777) : NewFileMode();
  const std::string folder = FolderOf(FTarget);
  std::string pattern = (folder == "/" ? "" : folder) + "/.tlx-XXXXXX.part";
  const int fd = ::mkstemps(pattern.data(), 5);
  if (fd < 0)
    throw TOutputRefused("cannot create a temporary file for " + Quoted(aOutput) + " in the folder " + Quoted(folder) +
                         ": " + SystemReason());
  ::close(fd);
  FTempPath = pattern;
}

TSafeOutput::~TSafeOutput() {
  if (!FCommitted) ::unlink(FTempPath.c_str());
}

std::string TSafeOutput::InUserTerms(std::string aText) const {
  for (std::size_t at = aText.find(FTempPath); at != std::string::npos; at = aText.find(FTempPath, at + FOutput.size()))
    aText.replace(at, FTempPath.size(), FOutput);
  return aText;
}

void TSafeOutput::Commit() {
  const int fd = ::open(FTempPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    const std::string reason = SystemReason();
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("writing " + Quoted(FOutput) + " failed: " + reason);
  }
  if (::close(fd) != 0) throw std::runtime_error("writing " + Quoted(FOutput) + " failed: " + SystemReason());
  if (::chmod(FTempPath.c_str(), FMode) != 0)
    throw std::runtime_error("setting the permissions of " + Quoted(FOutput) + " failed: " + SystemReason());
  // Whatever appeared at the target while the file was written is checked once more.
  if (const std::string kind = tlx::SpecialFileAt(FTarget); !kind.empty())
    throw std::runtime_error("the output " + Quoted(FOutput) + " is now " + kind + "; only a regular file is replaced");
  if (::rename(FTempPath.c_str(), FTarget.c_str()) != 0)
    throw std::runtime_error("replacing " + Quoted(FOutput) + " failed: " + SystemReason());
  FCommitted = true;
  SyncFolder(FolderOf(FTarget));
}

// ------------------------------------------------------------------ signals

namespace {

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};
char gRemoveOnSignal[PATH_MAX + 1];  // read by the handler only: no std::string there
struct sigaction gPreviousActions[std::size(kCleanupSignals)];

extern "C" void RemoveAndDie(int aSignal) {
  ::unlink(gRemoveOnSignal);
  // SA_RESETHAND restored the default action; the signal is delivered again on
  // return, so the process ends by it as if nothing had been caught.
  ::raise(aSignal);
}

} // namespace

TRemoveOnSignal::TRemoveOnSignal(const std::string &aPath) {
  std::snprintf(gRemoveOnSignal, sizeof(gRemoveOnSignal), "%s", aPath.c_str());
  struct sigaction action {};
  action.sa_handler = RemoveAndDie;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int signal : kCleanupSignals) sigaddset(&action.sa_mask, signal);
  for (std::size_t k = 0; k < std::size(kCleanupSignals); ++k)
    ::sigaction(kCleanupSignals[k], &action, &gPreviousActions[k]);
}

TRemoveOnSignal::~TRemoveOnSignal() {
  for (std::size_t k = 0; k < std::size(kCleanupSignals); ++k)
    ::sigaction(kCleanupSignals[k], &gPreviousActions[k], nullptr);
}

void IgnoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

int FinishStandardOutput(int aStatus) {
  const bool flushed = std::fflush(stdout) == 0;
  const std::string reason = flushed ? "" : ": " + SystemReason();
  if (flushed && !std::ferror(stdout)) return aStatus;
  std::fprintf(stderr, "tlx: writing to standard output failed%s\n", reason.c_str());
  return aStatus == kExitSuccess ? kExitFailure : aStatus;
}

} // namespace tlxtool
