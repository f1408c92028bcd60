// Writing an output file so that nothing is lost: the file a command was asked
// to write is checked before anything is made (a valid UTF-8 name, not one of
// the command's inputs, nothing but a regular file or a new name), written
// under a unique temporary name in its own folder and moved over the old file
// only once it is complete. A failed, cancelled or interrupted run leaves the
// folder as it was, and a reader never sees a half-written file.
#pragma once

#include "Utf8.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tlxtool {

// The output cannot or must not be written; the text says why, for the user.
class TOutputRefused : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Why aOutput must not be written by a command that reads aInputs, or "".
std::string CheckOutputPath(const std::string &aOutput, const std::vector<std::string> &aInputs);

// Why aFolder cannot hold a conversion's buffer files, or "" ("" names none:
// the output's folder).
std::string CheckTempFolder(const std::string &aFolder);

class TSafeOutput {
public:
  // Checks aOutput (CheckOutputPath) and creates, exclusively, an empty file
  // under a new temporary name in the folder of the file the output names (a
  // link is written through, never replaced), or in aStagingFolder, which must
  // be on the same file system: a caller that runs several conversions into
  // one folder gives each its own, so that what a killed one left is known to
  // be its own. Throws TOutputRefused.
  TSafeOutput(const std::string &aOutput, const std::vector<std::string> &aInputs,
              const std::string &aStagingFolder = "");
  // Removes the temporary file unless it was committed.
  ~TSafeOutput();
  TSafeOutput(const TSafeOutput &) = delete;
  TSafeOutput &operator=(const TSafeOutput &) = delete;

  // Where to write; short whatever the output's name, so that names derived
  // from it (a conversion's buffer files) fit their file system too.
  const std::string &TempPath() const { return FTempPath; }
  // The file that the output names, links resolved: what Commit replaces.
  const std::string &Target() const { return FTarget; }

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
  std::string FOutput;    // as the user gave it, for messages
  std::string FTarget;
  std::string FTempPath;
  mode_t FMode = 0;
  bool FCommitted = false;
};

// While it lives, SIGINT, SIGTERM and SIGHUP remove aPath and end the process
// by the same signal (exit status 128 + signal): for commands that write an
// output without a cancellation of their own. Nested use is not supported.
class TRemoveOnSignal {
public:
  explicit TRemoveOnSignal(const std::string &aPath);
  ~TRemoveOnSignal();
  TRemoveOnSignal(const TRemoveOnSignal &) = delete;
  TRemoveOnSignal &operator=(const TRemoveOnSignal &) = delete;
};

// SIGPIPE and SIGXFSZ are ignored for the whole process: a write to a closed
// pipe fails with EPIPE, and one past the file-size limit (`ulimit -f`) with
// EFBIG, and each is reported and cleaned up like any failed write, instead of
// killing the tool halfway through and stranding its temporary files.
void IgnoreWriteFailureSignals();

// Standard input, output and error left closed by the caller (`>&- 2>&-`) are
// given /dev/null, opened so that the closed stream's reads or writes still fail
// with EBADF: otherwise the next file opened (the output, a buffer file) would
// take the number, and the tool's messages would be written into it.
void ReserveStandardDescriptors();

// aStatus, or kExitFailure with a message when standard output could not be
// written (a closed pipe, a full disk): the last word of every command.
int FinishStandardOutput(int aStatus);

} // namespace tlxtool
