// The files `tlx view` serves, opened when first needed and kept open in a
// bounded set: a catalog may list thousands of tiles, more than a process may
// hold open. What the page is first told of a tile comes from its catalog
// entry; the file is opened when the page asks for its blocks, checked against
// that entry, and closed again when it has been used least recently of the
// open ones. A file that vanished or is no longer the one described is a fault
// that stays: it is never served, and reported once.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ServedFile.h"
#include "TileCatalog.h"

namespace tlxtool {

class TServedFileSet {
public:
  // Files named by the user are opened (and checked) here, so that a damaged
  // one is refused at start; tiles of a catalog are not. aMaxOpen: how many
  // files stay open at most (0: as many as the descriptor limit allows, see
  // OpenLimitFromDescriptors).
  TServedFileSet(const std::vector<TViewSource> &aSources, std::size_t aMaxOpen);
  ~TServedFileSet();
  TServedFileSet(const TServedFileSet &) = delete;
  TServedFileSet &operator=(const TServedFileSet &) = delete;

  std::size_t Count() const { return FSlots.size(); }
  // What was known at start: a named file's own facts, a tile's from its entry
  // (without its blocks, Opened false).
  const TServedFacts &Described(std::size_t aIndex) const;

  struct TUse {
    // Held while it is used, so that closing it in the set waits for the user.
    std::shared_ptr<const TServedFile> File;
    std::string Fault;      // why there is no File
    bool NewFault = false;  // the first answer that tells of Fault: the one to report
    // No descriptor was left to open it: says nothing of the file, which is
    // tried again at the next use.
    bool Busy = false;
  };
  TUse Use(std::size_t aIndex);

  std::size_t MaxOpen() const { return FMaxOpen; }
  std::size_t OpenNow() const;

  // A quarter of the soft limit of descriptors (RLIMIT_NOFILE), two for every
  // open file, leaving the rest to connections and the libraries.
  static std::size_t OpenLimitFromDescriptors();

private:
  struct TSlot;
  std::shared_ptr<const TServedFile> OpenChecked(TSlot &aSlot, std::string &aFault, bool &aBusy) const;
  void Keep(TSlot &aSlot, std::shared_ptr<const TServedFile> aFile);

  std::vector<std::unique_ptr<TSlot>> FSlots;
  std::size_t FMaxOpen;
  mutable std::mutex FMutex; // the slots' open files and faults, and the order of use
  std::list<TSlot *> FRecent; // open files, most recently used first
};

// What differs between the facts a file was described by and those it has
// now, as text ("" when nothing that matters does): size, identifier, cloud
// type, point and block counts, box.
std::string FactsDifference(const TServedFacts &aDescribed, const TServedFacts &aNow);

} // namespace tlxtool
