// The files a run of the tool keeps in a folder while it works, and the ones
// that a run ended by SIGKILL, a crash or a power cut left behind.
//
// Every run takes a stem, ".tlx-" and six letters or digits, that names all of
// its temporary files: STEM.lock, STEM.part (the output until it is renamed
// over the file it replaces), and the library's buffer files, whose names it
// derives from the output's: STEM.tlxbuf, STEM_N.tlxbuf, STEM_N_L_C.tlxbuf and
// so on. Before any of them exists, the run creates STEM.lock in each folder it
// uses (the output's, and the --temp folder) and holds an flock on it for its
// whole life; the system drops the lock when the process ends, however it ends.
// The lock files are removed last.
//
// A later run removes a stem's files from a folder only while it holds that
// stem's lock itself, so never those of a live run: a run that is starting
// holds its lock before it makes anything, and checks after locking that its
// lock file is still the one at the name (a sweep that took an unlocked new
// lock file for a dead run's has removed it; the run then takes another stem).
// Only regular files of the tool's exact name patterns, owned by the user, are
// removed, and links are never followed.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tlxtool {

// The stem of a name that a run of the tool makes (".tlx-AbC123" of
// ".tlx-AbC123_4_0_2.tlxbuf"), or "" when the name is not one of the tool's.
std::string_view RunStemOf(std::string_view aName);

// A folder where a run cannot keep its temporary files, and why.
class TFolderUnusable : public std::runtime_error {
public:
  TFolderUnusable(std::string aFolder, std::string aReason)
      : std::runtime_error("the folder '" + aFolder + "' cannot hold temporary files: " + aReason),
        Folder(std::move(aFolder)), Reason(std::move(aReason)) {}
  std::string Folder, Reason;
};

class TRunLock {
public:
  // Takes a new stem, locked in each of aFolders (which name different
  // folders). Throws TFolderUnusable when a lock file cannot be made in one.
  explicit TRunLock(const std::vector<std::string> &aFolders);
  // Removes the lock files; the run's other files must be gone by then.
  ~TRunLock();
  TRunLock(const TRunLock &) = delete;
  TRunLock &operator=(const TRunLock &) = delete;

  const std::string &Stem() const { return FStem; }

private:
  struct THeld {
    int Folder = -1; // the folder, opened once: names are resolved in it, whatever the path does meanwhile
    int Lock = -1;
  };
  int TryStem(const std::vector<int> &aFolders, std::size_t &aFailedIn);
  void Release() noexcept;

  std::string FStem;
  std::vector<THeld> FHeld;
};

struct TStaleFiles {
  uint64_t Files = 0;
  uint64_t Bytes = 0;
};

// Removes from aFolder the files of every stem but aOwnStem whose lock no live
// process holds.
TStaleFiles RemoveStaleFiles(const std::string &aFolder, std::string_view aOwnStem);

} // namespace tlxtool
