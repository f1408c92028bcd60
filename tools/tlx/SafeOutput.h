// Writing an output file so that nothing is lost: the one path by which every
// command writes its output. The file a command was asked to write is checked
// before anything is made (a valid UTF-8 name, not one of the command's inputs,
// nothing but a regular file or a new name, no file of another kind), written
// under a unique temporary name in its own folder and moved over the old file
// only once it is complete. A failed, cancelled or interrupted run leaves the
// folder as it was, and a reader never sees a half-written file; what a killed
// run left is removed by the next.
#pragma once

#include "TemporaryFiles.h"
#include "Utf8.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace tlxtool {

// The output cannot or must not be written; the text says why, for the user.
class TOutputRefused : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// What a command writes: a file of another kind, known by its content, is
// never replaced by it.
enum class TOutputKind { Tlx,
                         Ply,
                         Las,
                         Text,
                         Png };

// Why aOutput must not be written as aKind by a command that reads aInputs, or
// "": an empty name, or one not valid UTF-8, ending in '/' or too long; a link
// that leads nowhere or into a loop; one of the inputs; anything but a regular
// file or a new name; a write-protected file; a file whose content shows
// another kind (a point cloud, a Tlx file, a picture, an archive) than the one
// written, also behind a link; a Tlx file under a name (or behind a link to a
// name) that ends in the extension of a format the tool reads or of a picture.
std::string CheckOutputPath(const std::string &aOutput, TOutputKind aKind, const std::vector<std::string> &aInputs);

// Why aFolder cannot hold a conversion's buffer files, or "" ("" names none:
// the output's folder).
std::string CheckTempFolder(const std::string &aFolder);

// Starts the kernel's writeback of a file while it is still being written, so
// that making it durable at the end waits for little. A thread of its own,
// woken by Written(), asks for the writeback of what is dirty
// (sync_file_range, SYNC_FILE_RANGE_WRITE) whenever the file has grown by a
// step since the last request, counted in the space it takes (a writer may
// place its pieces at their offsets, ahead of the end). The file is opened by its path at the first
// request, not before: its writer may remove and create it again when it
// starts. Only a regular file that is still the one at the path is asked for;
// one put there instead is opened in its place. A head start only: it never
// writes or creates a file, ignores every error (the fsync that follows
// reports them) and does nothing where the system cannot do it.
class TWritebackHeadStart {
public:
  // Large enough that a request costs little beside what it starts.
  static constexpr uint64_t kDefaultStep = 8u << 20;

  explicit TWritebackHeadStart(std::string aPath, uint64_t aStep = kDefaultStep);
  ~TWritebackHeadStart();
  TWritebackHeadStart(const TWritebackHeadStart &) = delete;
  TWritebackHeadStart &operator=(const TWritebackHeadStart &) = delete;

  // More of the file has been written. Returns at once; from any thread.
  void Written();
  // Returns once every Written() before it has been acted on.
  void Settle();
  // Ends the thread and closes the file; Written() does nothing after it.
  void Stop();
  // The writeback requests the system accepted so far.
  uint64_t Requests() const { return FRequests.load(); }

private:
  void Run();
  void RequestWriteback();
  // The file at the path, opened if it is not the one open, and the bytes
  // written to it in aWritten; false if there is none.
  bool FollowPath(uint64_t &aWritten);
  void CloseFile();

  const std::string FPath;
  const uint64_t FStep;
  // The thread's own.
  int FFile = -1;
  dev_t FDevice = 0;
  ino_t FInode = 0;
  uint64_t FWrittenAtRequest = 0;
  bool FUnsupported = false;

  std::mutex FMutex;
  std::condition_variable FChanged;
  uint64_t FNudges = 0, FHandled = 0;
  bool FStopped = false;
  std::atomic<uint64_t> FRequests{0};
  std::thread FThread;
};

struct TOutputRequest {
  std::string Speaker; // what its lines start with: "tlx convert"
  std::string Output;  // as the user gave it
  TOutputKind Kind = TOutputKind::Tlx;
  std::vector<std::string> Inputs;
  std::string TempFolder; // where the library puts its buffer files, "" the output's folder
  // The growth of the temporary file between two writeback requests.
  uint64_t WritebackStep = TWritebackHeadStart::kDefaultStep;
};

class TSafeOutput {
public:
  // Checks the output (CheckOutputPath), takes the run's lock on its temporary
  // files (TemporaryFiles.h) in the output's folder and the temporary folder,
  // removes there what runs that were killed left behind (and says so on
  // stderr), and creates, exclusively, an empty file under the run's temporary
  // name in the folder of the file the output names (a link is written
  // through, never replaced). Throws TOutputRefused.
  explicit TSafeOutput(const TOutputRequest &aRequest);
  // Removes the temporary file unless it was committed, then the lock.
  ~TSafeOutput();
  TSafeOutput(const TSafeOutput &) = delete;
  TSafeOutput &operator=(const TSafeOutput &) = delete;

  // Where to write; short whatever the output's name, so that names derived
  // from it (a conversion's buffer files) fit their file system too.
  const std::string &TempPath() const { return FTempPath; }
  // The file that the output names, links resolved: what Commit replaces.
  const std::string &Target() const { return FTarget; }

  // More of the temporary file has been written: starts its writeback early
  // (TWritebackHeadStart), so that Commit waits for little. Returns at once;
  // from any thread, until Commit.
  void Written() { FWriteback->Written(); }
  TWritebackHeadStart &Writeback() { return *FWriteback; }

  // aText with the temporary name put back as the output's own, for messages
  // that quote the file written (the library's error texts).
  std::string InUserTerms(std::string aText) const;

  // Makes the temporary file durable, gives it the old file's permissions (or
  // those of a new file) and renames it over the target. Throws
  // std::runtime_error naming the output and the system's reason.
  void Commit();
  // The same, unless aCancelled is set by the time the file is durable (making
  // a large file durable takes a while, and a Ctrl-C meanwhile must not be
  // lost): then the target is left as it was and this returns false.
  bool CommitUnlessCancelled(const std::atomic<bool> &aCancelled);

private:
  std::string FOutput; // as the user gave it, for messages
  std::string FTarget;
  std::string FTempPath;
  mode_t FMode = 0;
  bool FCommitted = false;
  std::unique_ptr<TRunLock> FLock;
  std::unique_ptr<TWritebackHeadStart> FWriteback; // of the temporary file
};

// Standard input, output and error left closed by the caller (`>&- 2>&-`) are
// given /dev/null, opened so that the closed stream's reads or writes still fail
// with EBADF: otherwise the next file opened (the output, a buffer file) would
// take the number, and the tool's messages would be written into it.
void ReserveStandardDescriptors();

// aStatus, or kExitFailure with a message when standard output could not be
// written (a closed pipe, a full disk): the last word of every command.
int FinishStandardOutput(int aStatus);

} // namespace tlxtool
