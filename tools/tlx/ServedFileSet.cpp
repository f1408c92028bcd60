/*
 * Serves many files through a bounded number of open ones, with one slot per source holding its
 * facts, its open file if any, and its lasting fault. Use answers from the slot under FMutex when
 * it can. Otherwise it takes the slot's Opening mutex, opens and compares the file without FMutex,
 * so that other files stay available meanwhile, and then stores the file or the fault. Opening is
 * taken before FMutex, never while FMutex is held. Keep drops the least recently used files beyond
 * FMaxOpen.
 */
#include "ServedFileSet.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TlxFacts.h"
#include "TlxFileLayout.h"

namespace tlxtool {

namespace {

constexpr std::size_t kDescriptorsPerFile = 2; // ours and the reader's
constexpr std::size_t kMostOpen = 1024;

TServedFacts FactsOfTile(const TCatalogTile &aTile) {
  TServedFacts facts;
  facts.Name = std::filesystem::path(aTile.Path).filename().string();
  facts.Size = aTile.Bytes;
  facts.Identifier = aTile.Identifier;
  facts.CloudType = aTile.CloudType;
  facts.RecordSize = tlx::PointRecordSize(aTile.CloudType);
  facts.Points = aTile.Points;
  facts.BlockCount = aTile.Blocks;
  for (int axis = 0; axis < 3; ++axis) {
    facts.Min[axis] = aTile.Min[axis];
    facts.Max[axis] = aTile.Max[axis];
    // The stored frame is taken to begin at the box's low corner: a tile from 100 to 250 gets
    // Origin 100 and Extent 150.
    facts.Origin[axis] = aTile.Min[axis];
    facts.Extent[axis] = aTile.Max[axis] - aTile.Min[axis];
  }
  return facts;
}

// Whether the process has no descriptors left for a file (ours and the
// reader's): then a failed open tells nothing of the file itself.
bool OutOfDescriptors() {
  // Both probes are held at once, since opening a file needs two descriptors at the same time.
  int probes[kDescriptorsPerFile];
  std::size_t opened = 0;
  bool exhausted = false;
  for (; opened < kDescriptorsPerFile; ++opened) {
    probes[opened] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probes[opened] < 0) {
      exhausted = errno == EMFILE || errno == ENFILE;
      break;
    }
  }
  for (std::size_t k = 0; k < opened; ++k)
    ::close(probes[k]);
  return exhausted;
}

std::string Corners(const double aMin[3], const double aMax[3]) {
  char text[256];
  // 17 significant digits tell apart doubles that differ only in their last bit. A number takes at
  // most 24 characters, so six and the punctuation fit.
  std::snprintf(text, sizeof(text), "(%.17g, %.17g, %.17g) .. (%.17g, %.17g, %.17g)", aMin[0], aMin[1], aMin[2],
                aMax[0], aMax[1], aMax[2]);
  return text;
}

std::string Differs(const char *aWhat, const std::string &aNow, const std::string &aDescribed) {
  return std::string(aWhat) + " " + aNow + ", not " + aDescribed;
}

} // namespace

std::string FactsDifference(const TServedFacts &aDescribed, const TServedFacts &aNow) {
  using std::to_string;
  if (aNow.Identifier != aDescribed.Identifier)
    return Differs("its identifier is", aNow.Identifier, aDescribed.Identifier);
  if (aNow.Size != aDescribed.Size)
    return Differs("its size is", to_string(aNow.Size) + " bytes", to_string(aDescribed.Size));
  if (aNow.CloudType != aDescribed.CloudType)
    return Differs("its cloud type is", to_string(aNow.CloudType), to_string(aDescribed.CloudType));
  if (aNow.Points != aDescribed.Points)
    return Differs("it holds", to_string(aNow.Points) + " points", to_string(aDescribed.Points));
  if (aNow.BlockCount != aDescribed.BlockCount)
    return Differs("it has", to_string(aNow.BlockCount) + " blocks", to_string(aDescribed.BlockCount));
  // Compared exactly, without a tolerance. Origin, Extent and Version are not compared; a tile's
  // description leaves Version at 0.
  if (!std::equal(aNow.Min, aNow.Min + 3, aDescribed.Min) || !std::equal(aNow.Max, aNow.Max + 3, aDescribed.Max))
    return Differs("its box is", Corners(aNow.Min, aNow.Max), Corners(aDescribed.Min, aDescribed.Max));
  return "";
}

struct TServedFileSet::TSlot {
  std::string Path;
  bool Tile = false; // of a catalog, else named by the user
  TServedFacts Described;
  std::mutex Opening; // one opening of this file at a time
  // Under FMutex:
  std::shared_ptr<const TServedFile> File;
  // Stale once File is reset, so check File before using it.
  std::list<TSlot *>::iterator Where; // in FRecent while File is set
  // Never cleared once set; empty means no fault is known.
  std::string Fault;
};

TServedFileSet::TServedFileSet(const std::vector<TViewSource> &aSources, std::size_t aMaxOpen)
    : FMaxOpen(aMaxOpen != 0 ? aMaxOpen : OpenLimitFromDescriptors()) {
  for (const TViewSource &source : aSources) {
    auto slot = std::make_unique<TSlot>();
    slot->Path = source.Path;
    slot->Tile = source.Tile.has_value();
    if (slot->Tile) {
      slot->Described = FactsOfTile(*source.Tile);
    } else {
      // A failure here leaves the constructor as an exception. With more named files than
      // FMaxOpen, the earlier ones are closed again and reopened by Use.
      std::shared_ptr<const TServedFile> file = TServedFile::Open(source.Path);
      slot->Described = file->Facts();
      std::lock_guard lock(FMutex);
      Keep(*slot, std::move(file));
    }
    // FRecent already holds the slot's raw address, which stays valid because only the owning
    // pointer moves.
    FSlots.push_back(std::move(slot));
  }
}

TServedFileSet::~TServedFileSet() = default;

const TServedFacts &TServedFileSet::Described(std::size_t aIndex) const { return FSlots[aIndex]->Described; }

TServedFileSet::TUse TServedFileSet::Use(std::size_t aIndex) {
  TSlot &slot = *FSlots[aIndex];
  const auto known = [&]() -> std::optional<TUse> {
    std::lock_guard lock(FMutex);
    if (!slot.Fault.empty())
      return TUse{nullptr, slot.Fault, false};
    if (!slot.File)
      return std::nullopt;
    // Splicing moves the node itself, so slot.Where stays valid.
    FRecent.splice(FRecent.begin(), FRecent, slot.Where);
    return TUse{slot.File, "", false};
  };
  if (std::optional<TUse> use = known())
    return *use;
  std::lock_guard opening(slot.Opening);
  if (std::optional<TUse> use = known()) // opened by another request meanwhile
    return *use;
  std::string fault;
  bool busy = false;
  std::shared_ptr<const TServedFile> file = OpenChecked(slot, fault, busy);
  // No fault is stored, so the next Use tries again.
  if (busy)
    return TUse{nullptr, fault, false, true};
  std::lock_guard lock(FMutex);
  if (!file) {
    slot.Fault = fault;
    // Reached once per slot: Opening admits one request at a time, and those that waited find the
    // fault in the second look.
    return TUse{nullptr, fault, true};
  }
  Keep(slot, file);
  return TUse{std::move(file), "", false};
}

std::shared_ptr<const TServedFile> TServedFileSet::OpenChecked(TSlot &aSlot, std::string &aFault, bool &aBusy) const {
  const char *described = aSlot.Tile ? "the file its catalog lists" : "the file tlx view was started on";
  const char *since = aSlot.Tile ? "the catalog was written" : "tlx view started";
  const char *remedy = aSlot.Tile ? "; it is not shown (write the catalog again)" : "; start tlx view again";
  std::shared_ptr<const TServedFile> file;
  try {
    file = TServedFile::Open(aSlot.Path);
  } catch (const std::exception &error) {
    // Asked right after the failure, before the path is judged, so that a shortage of descriptors
    // never becomes a lasting fault.
    aBusy = OutOfDescriptors();
    struct stat status {};
    if (aBusy)
      aFault = "too many files are open to open it now; ask again later";
    else if (::lstat(aSlot.Path.c_str(), &status) != 0 && errno == ENOENT)
      aFault = std::string("it no longer exists: it was deleted or moved since ") + since + remedy;
    else
      aFault = std::string("cannot be opened (") + error.what() + ")" + remedy;
    return nullptr;
  }
  const std::string difference = FactsDifference(aSlot.Described, file->Facts());
  if (!difference.empty()) {
    aFault = std::string("it is no longer ") + described + ": " + difference + remedy;
    return nullptr;
  }
  return file;
}

// Under FMutex. A file let go of here closes once the last request that uses
// it has ended.
void TServedFileSet::Keep(TSlot &aSlot, std::shared_ptr<const TServedFile> aFile) {
  aSlot.File = std::move(aFile);
  FRecent.push_front(&aSlot);
  aSlot.Where = FRecent.begin();
  while (FRecent.size() > FMaxOpen) {
    TSlot *oldest = FRecent.back();
    FRecent.pop_back();
    // The empty File makes the next Use open and compare the file afresh.
    oldest->File.reset();
  }
}

std::size_t TServedFileSet::OpenNow() const {
  std::lock_guard lock(FMutex);
  // Files dropped from the set but still held by a request are not counted.
  return FRecent.size();
}

std::size_t TServedFileSet::OpenLimitFromDescriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return kMostOpen;
  // A soft limit of 1024 gives 1024 / 4 / 2 = 128 files; a limit of 8 gives 1, raised to 2 below.
  const std::size_t files = static_cast<std::size_t>(limit.rlim_cur) / 4 / kDescriptorsPerFile;
  return std::clamp<std::size_t>(files, 2, kMostOpen);
}

} // namespace tlxtool
