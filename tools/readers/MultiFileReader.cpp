#include "MultiFileReader.h"

#include "FileKind.h"
#include "LasCoordinateSystem.h"
#include "ParallelDecode.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tlxtool {

namespace {

namespace fs = std::filesystem;

// Extensions taken from a folder. Plain .txt and .asc are left out: a folder of
// tiles often holds a read-me, and a text file is only a point file when the
// user says so by naming it.
constexpr const char *kFolderExtensions[] = {"las", "laz", "ply", "pcd", "xyz", "pts", "csv", "e57"};
constexpr std::size_t kFilesNamedInWarnings = 3;

// Judges the name alone, without touching the disk: "Tile.LAS" is cut to "LAS", lowered to "las"
// and found in the list.
bool IsPointCloudName(const fs::path &aName) {
  const std::string name = aName.filename().string();
  if (name.empty() || name[0] == '.')
    return false;
  std::string extension = aName.extension().string();
  // The extension includes its dot, so "tile" gives "" and "tile." gives "."; neither leaves
  // anything to compare.
  if (extension.size() < 2)
    return false;
  extension.erase(0, 1);
  // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes;
  // hence the cast.
  for (char &c : extension)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::find(std::begin(kFolderExtensions), std::end(kFolderExtensions), extension) !=
         std::end(kFolderExtensions);
}

// Whether a folder's entry with a point file's name is read. Folders are not
// entered; anything else that is not a regular file (a link to nothing, a
// FIFO) is refused by name: leaving it out would leave out a tile unsaid.
bool IsFileToRead(const fs::path &aEntry) {
  struct stat info {};
  if (::stat(aEntry.c_str(), &info) != 0) {
    // Kept at once, because the lstat below may overwrite errno.
    const int error = errno;
    struct stat link {};
    // stat follows links and lstat does not: when only stat fails, and with ENOENT, the link is
    // there but its target is not. Other failures, such as a denied permission, get the general
    // message.
    if (::lstat(aEntry.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && error == ENOENT)
      throw TInputError(aEntry.string(), "a symbolic link to a file that does not exist; mend or remove it, or name "
                                         "the folder's files one by one");
    throw TInputError(aEntry.string(), std::string("cannot open: ") + std::strerror(error));
  }
  if (S_ISDIR(info.st_mode))
    return false;
  if (!S_ISREG(info.st_mode))
    throw TInputError(aEntry.string(), std::string("it is ") + tlx::FileKindName(info.st_mode) +
                                           ", not a regular file; remove it, or name the folder's files one by one");
  return true;
}

std::vector<std::string> PointFilesInFolder(const std::string &aFolder) {
  std::vector<std::string> names;
  std::error_code error;
  // The name is tested first, so an unrelated entry that cannot be examined does not stop the
  // listing. A failed step sets the error code instead of throwing, and that ends the loop.
  for (fs::directory_iterator entry(aFolder, error), end; !error && entry != end; entry.increment(error))
    if (IsPointCloudName(entry->path()) && IsFileToRead(entry->path()))
      names.push_back(entry->path().filename().string());
  // Checked before the names are used: a listing that broke off halfway would otherwise pass for a
  // complete folder.
  if (error)
    throw TInputError(aFolder, "cannot list the folder: " + error.message());
  if (names.empty())
    throw TInputError(aFolder, "the folder holds no point-cloud file (.las, .laz, .ply, .pcd, .xyz, .pts, .csv, .e57)");
  // Directory order is unspecified; sorting makes the order of the points repeatable. It compares
  // characters, so "tile10.las" comes before "tile2.las".
  std::sort(names.begin(), names.end());
  // back() needs a non-empty name, which holds because the caller's stat has already succeeded on
  // it.
  const std::string prefix = aFolder.back() == '/' ? aFolder : aFolder + "/";
  for (std::string &name : names)
    name = prefix + name;
  return names;
}

// "a.las, b.las and 4 more"
std::string NameFiles(const std::vector<std::string> &aPaths) {
  std::string text;
  const std::size_t named = std::min(aPaths.size(), kFilesNamedInWarnings);
  for (std::size_t k = 0; k < named; ++k)
    text += (k == 0 ? "" : k + 1 == aPaths.size() ? " and "
                                                  : ", ") +
            aPaths[k];
  if (aPaths.size() > named)
    text += " and " + std::to_string(aPaths.size() - named) + " more";
  return text;
}

// The formats of the files with their counts: "LAS 1.2 point format 3 (12 files)".
std::string DescribeFormats(const std::vector<TInputSummary> &aInputs) {
  std::vector<std::pair<std::string, std::size_t>> formats;
  for (const TInputSummary &input : aInputs) {
    auto known = std::find_if(formats.begin(), formats.end(), [&](const auto &f) { return f.first == input.Info.Format; });
    if (known == formats.end())
      formats.emplace_back(input.Info.Format, 1);
    else
      ++known->second;
  }
  std::string text; // the number of files is the command's to say
  for (std::size_t k = 0; k < formats.size(); ++k)
    text += (k == 0 ? "" : "; ") + formats[k].first + " (" + std::to_string(formats[k].second) +
            (formats[k].second == 1 ? " file)" : " files)");
  return text;
}

} // namespace

std::vector<std::string> ExpandInputPaths(const std::vector<std::string> &aPaths) {
  std::vector<std::string> files;
  // Keyed by device and inode, not by spelling, so that "a.las", "./a.las" and a link to it count
  // as one file. The value is the path under which it was first met, for the message.
  std::map<std::pair<dev_t, ino_t>, std::string> seen;
  for (const std::string &path : aPaths) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      // "-" is standard input elsewhere; the points are read twice, so they must be a file.
      if (path == "-" && errno == ENOENT)
        throw TInputError(path, "standard input is not read, since the points are read twice; save them to a file "
                                "and name that");
      throw TInputError(path, std::string("cannot open: ") + std::strerror(errno));
    }
    std::vector<std::string> named = S_ISDIR(info.st_mode) ? PointFilesInFolder(path) : std::vector<std::string>{path};
    for (std::string &file : named) {
      // The same file twice would put its points into the cloud twice.
      struct stat fileInfo {};
      if (::stat(file.c_str(), &fileInfo) == 0) {
        const auto [where, isNew] = seen.emplace(std::make_pair(fileInfo.st_dev, fileInfo.st_ino), file);
        if (!isNew)
          throw TInputError(file, "given twice (also as " + where->second + "); its points would be converted twice");
      }
      files.push_back(std::move(file));
    }
  }
  return files;
}

namespace {

// What each file holds, learnt by opening it, several files at once (opening
// one may decode its first points); the first file's reader stays open. The
// error of the first file in order that cannot be read is raised.
std::vector<TInputInfo> OpenEveryFile(const std::vector<std::string> &aPaths, TWorkerPool *aPool,
                                      const std::shared_ptr<TLazChunkWorkers> &aLazWorkers,
                                      std::unique_ptr<TPointReader> &aFirst) {
  std::vector<TInputInfo> infos(aPaths.size());
  std::vector<std::exception_ptr> failures(aPaths.size());
  std::atomic<std::size_t> next{0};
  const auto openSome = [&] {
    for (std::size_t k = next.fetch_add(1); k < aPaths.size(); k = next.fetch_add(1)) {
      try {
        std::unique_ptr<TPointReader> reader = OpenPointReader(aPaths[k], aPool, aLazWorkers);
        infos[k] = reader->Info();
        if (k == 0)
          aFirst = std::move(reader); // the first file is read first: keep it open
      } catch (...) {
        failures[k] = std::current_exception();
      }
    }
  };
  const std::size_t threads = std::min<std::size_t>(aPaths.size(), std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::thread> helpers;
  for (std::size_t k = 1; k < threads; ++k) {
    try {
      helpers.emplace_back(openSome);
    } catch (const std::system_error &) {
      break; // no more threads: the others open the rest
    }
  }
  openSome();
  for (std::thread &helper : helpers)
    helper.join();
  for (const std::exception_ptr &failure : failures)
    if (failure)
      std::rethrow_exception(failure);
  return infos;
}

} // namespace

TMultiFileReader::TMultiFileReader(std::vector<std::string> aPaths, TWorkerPool *aPool, uint64_t aKeptBudget)
    : FPool(aPool), FLazWorkers(MakeLazChunkWorkers()), FKeptBudget(aKeptBudget) {
  LimitFirstChunks();
  std::vector<TInputInfo> infos = OpenEveryFile(aPaths, FPool, FLazWorkers, FFirst);
  for (std::size_t k = 0; k < aPaths.size(); ++k)
    FInputs.push_back({std::move(aPaths[k]), std::move(infos[k])});
  if (FInputs.empty())
    throw TInputError("no input file given");
  FKept.resize(FInputs.size());
  SummariseInputs();
}

TMultiFileReader::TMultiFileReader(std::string aPath, std::unique_ptr<TPointReader> aOpen, TWorkerPool *aPool,
                                   std::shared_ptr<TLazChunkWorkers> aLazWorkers, uint64_t aKeptBudget)
    : FFirst(std::move(aOpen)), FPool(aPool), FLazWorkers(std::move(aLazWorkers)), FKeptBudget(aKeptBudget),
      FSingle(true) {
  LimitFirstChunks();
  FInputs.push_back({std::move(aPath), FFirst->Info()});
  FKept.resize(1);
  FInfo = FInputs.front().Info; // one file is described as its own reader describes it
  struct stat fileInfo {};
  FBytesBefore.push_back(0);
  FBytesTotal = ::stat(FInputs.front().Path.c_str(), &fileInfo) == 0 ? static_cast<uint64_t>(fileInfo.st_size) : 0;
}

void TMultiFileReader::SummariseInputs() {
  FInfo.Format = DescribeFormats(FInputs);
  FInfo.DeclaredCount = uint64_t{0};
  TLacking withoutIntensity, withoutColor;
  // A file that lacks an attribute, or the parts of it that do when others
  // have it ("scan 'no-color' of site.e57"); such a file carries it in part.
  const auto nameLacking = [](const std::string &aPath, const std::vector<std::string> &aParts, TLacking &aLacking) {
    if (aParts.empty())
      aLacking.Names.push_back(aPath);
    for (const std::string &part : aParts)
      aLacking.Names.push_back(part + " of " + aPath);
    aLacking.AnyCarries = aLacking.AnyCarries || !aParts.empty();
  };
  std::set<std::string> scalings, dropped;
  // A file that announces no points supplies none, so it takes no attribute
  // from the others (as an empty scan does within an E57 file); when no file
  // announces any, every file counts.
  const auto announcesPoints = [](const TInputSummary &aInput) {
    return !aInput.Info.DeclaredCount || *aInput.Info.DeclaredCount > 0;
  };
  const bool anyAnnounces = std::any_of(FInputs.begin(), FInputs.end(), announcesPoints);
  for (const TInputSummary &input : FInputs) {
    const TInputInfo &info = input.Info;
    const bool supplies = !anyAnnounces || announcesPoints(input);
    if (supplies && !info.HasIntensity)
      nameLacking(input.Path, info.PartsWithoutIntensity, withoutIntensity);
    else
      withoutIntensity.AnyCarries = true;
    if (supplies && !info.HasColor)
      nameLacking(input.Path, info.PartsWithoutColor, withoutColor);
    else
      withoutColor.AnyCarries = true;
    if (!info.ColorScaling.empty())
      scalings.insert(info.ColorScaling);
    if (FInfo.DeclaredCount && info.DeclaredCount)
      *FInfo.DeclaredCount += *info.DeclaredCount;
    else
      FInfo.DeclaredCount.reset();
    dropped.insert(info.DroppedAttributes.begin(), info.DroppedAttributes.end());
    // The finest stated step decides whether single precision loses detail.
    for (int axis = 0; axis < 3; ++axis)
      if (info.Resolution[axis] > 0 && (FInfo.Resolution[axis] == 0 || info.Resolution[axis] < FInfo.Resolution[axis]))
        FInfo.Resolution[axis] = info.Resolution[axis];
    FInfo.Float32Positions = FInfo.Float32Positions || info.Float32Positions;
    FInfo.MarksInvalidPoints = FInfo.MarksInvalidPoints || info.MarksInvalidPoints;
    FBytesBefore.push_back(FBytesTotal);
    struct stat fileInfo {};
    if (::stat(input.Path.c_str(), &fileInfo) == 0)
      FBytesTotal += static_cast<uint64_t>(fileInfo.st_size);
  }
  FInfo.HasIntensity = withoutIntensity.Names.empty();
  FInfo.HasColor = withoutColor.Names.empty();
  if (FInfo.HasColor)
    for (const std::string &scaling : scalings)
      FInfo.ColorScaling += (FInfo.ColorScaling.empty() ? "" : "; ") + scaling;
  FInfo.DroppedAttributes.assign(dropped.begin(), dropped.end());
  SummariseWarnings(withoutIntensity, withoutColor);
}

void TMultiFileReader::SummariseWarnings(const TLacking &aWithoutIntensity, const TLacking &aWithoutColor) {
  std::vector<std::string> systems;
  for (const TInputSummary &input : FInputs) {
    for (const std::string &warning : input.Info.Warnings)
      FInfo.Warnings.push_back(input.Path + ": " + warning);
    systems.push_back(input.Info.CoordinateSystem);
  }
  // Groups in the order the systems first appear, so the message follows the user's list.
  std::vector<std::vector<std::string>> byCoordinateSystem;
  const std::vector<std::size_t> groups = GroupCoordinateSystems(systems);
  for (std::size_t k = 0; k < groups.size(); ++k) {
    if (groups[k] == kNoCoordinateSystem)
      continue;
    byCoordinateSystem.resize(std::max(byCoordinateSystem.size(), groups[k] + 1));
    byCoordinateSystem[groups[k]].push_back(FInputs[k].Path);
  }
  const auto dropped = [&](const char *aWhat, const TLacking &aLacking) {
    if (!aLacking.Names.empty() && aLacking.AnyCarries)
      FInfo.Warnings.push_back(std::string(aWhat) + " is dropped: " + NameFiles(aLacking.Names) +
                               (aLacking.Names.size() == 1 ? " has" : " have") +
                               " none, and the cloud keeps only what every file has");
  };
  dropped("intensity", aWithoutIntensity);
  dropped("colour", aWithoutColor);
  if (byCoordinateSystem.size() > 1) {
    std::string named;
    for (const std::vector<std::string> &paths : byCoordinateSystem)
      named += (named.empty() ? "" : "; ") + NameFiles(paths);
    FInfo.Warnings.push_back("the files declare " + std::to_string(byCoordinateSystem.size()) +
                             " different coordinate systems (" + named +
                             "); points of different systems do not line up in one cloud");
  }
}

// One file decoded on a thread of its own into a short queue of runs, ahead of
// the reader that hands its points out; stops when the queue is full.
class TMultiFileReader::TFileAhead {
public:
  // aReader: the file already open, or nullptr to open it here (checked against
  // what the survey saw).
  TFileAhead(const TInputSummary &aInput, std::unique_ptr<TPointReader> aReader, TWorkerPool *aPool,
             const std::shared_ptr<TLazChunkWorkers> &aLazWorkers)
      : FInput(aInput), FReader(std::move(aReader)), FPool(aPool), FLazWorkers(aLazWorkers) {
    FThread = std::thread([this] { Decode(); });
  }
  ~TFileAhead() {
    {
      std::lock_guard<std::mutex> lock(FMutex);
      FStop = true;
    }
    FChanged.notify_all();
    FThread.join();
  }
  TFileAhead(const TFileAhead &) = delete;
  TFileAhead &operator=(const TFileAhead &) = delete;

  // The file's next run into aPoints and aBounds; false once the file has
  // ended. The file's error is raised after its runs before it.
  bool Next(std::vector<TInputPoint> &aPoints, TPointBounds &aBounds) {
    std::unique_lock<std::mutex> lock(FMutex);
    FChanged.wait(lock, [&] { return !FRuns.empty() || FEnded; });
    if (FRuns.empty()) {
      if (FFailure)
        std::rethrow_exception(FFailure);
      return false;
    }
    aPoints.swap(FRuns.front().Points);
    aBounds = FRuns.front().Bounds;
    FRuns.pop_front();
    FChanged.notify_all();
    return true;
  }
  // Known once Next returned false; so far otherwise.
  uint64_t SkippedCount() const { return FSkipped.load(std::memory_order_relaxed); }
  // The reader's warnings at the file's end (it may learn some while reading);
  // read once Next returned false.
  const std::vector<std::string> &Warnings() const { return FWarnings; }
  uint64_t BytesDone() const { return FBytesDone.load(std::memory_order_relaxed); }

private:
  static constexpr std::size_t kQueuedRuns = 4;
  struct TRun {
    std::vector<TInputPoint> Points;
    TPointBounds Bounds;
  };

  void Decode() {
    std::exception_ptr failure;
    try {
      if (!FReader)
        FReader = Reopened();
      for (bool more = true; more && !failure;) {
        TRun run;
        run.Points.resize(kRunPoints);
        const std::size_t count = FillRun(run, failure);
        FSkipped.store(FReader->SkippedCount(), std::memory_order_relaxed);
        FBytesDone.store(FReader->BytesDone(), std::memory_order_relaxed);
        more = count == run.Points.size();
        if (count == 0)
          break;
        run.Points.resize(count);
        std::unique_lock<std::mutex> lock(FMutex);
        FChanged.wait(lock, [&] { return FStop || FRuns.size() < kQueuedRuns; });
        if (FStop)
          return;
        FRuns.push_back(std::move(run));
        FChanged.notify_all();
      }
    } catch (...) {
      failure = std::current_exception();
    }
    std::vector<std::string> warnings = FReader ? FReader->Info().Warnings : std::vector<std::string>();
    FReader.reset(); // the file closes as soon as its points are read
    std::lock_guard<std::mutex> lock(FMutex);
    FWarnings = std::move(warnings);
    FFailure = failure;
    FEnded = true;
    FChanged.notify_all();
  }

  // Fills aRun as far as the file goes (a reader hands out a block at a time,
  // and a kept run should waste none of its memory); the points read before an
  // error stay in the run, the error in aFailure.
  std::size_t FillRun(TRun &aRun, std::exception_ptr &aFailure) {
    std::size_t count = 0;
    try {
      while (count < aRun.Points.size()) {
        const std::size_t got =
            FReader->ReadBounded(aRun.Points.data() + count, aRun.Points.size() - count, aRun.Bounds);
        if (got == 0)
          break;
        count += got;
      }
    } catch (...) {
      aFailure = std::current_exception();
    }
    return count;
  }

  std::unique_ptr<TPointReader> Reopened() const {
    auto reader = OpenPointReader(FInput.Path, FPool, FLazWorkers);
    const TInputInfo &now = reader->Info();
    if (now.Format != FInput.Info.Format || now.DeclaredCount != FInput.Info.DeclaredCount ||
        now.HasIntensity != FInput.Info.HasIntensity || now.HasColor != FInput.Info.HasColor)
      throw TInputError(FInput.Path, "the file changed while the conversion was reading it");
    return reader;
  }

  const TInputSummary &FInput;
  std::unique_ptr<TPointReader> FReader;
  TWorkerPool *const FPool;
  const std::shared_ptr<TLazChunkWorkers> FLazWorkers;
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::deque<TRun> FRuns;
  bool FEnded = false, FStop = false;
  std::exception_ptr FFailure;
  std::vector<std::string> FWarnings;
  std::atomic<uint64_t> FSkipped{0}, FBytesDone{0};
  std::thread FThread;
};

TMultiFileReader::~TMultiFileReader() = default;

bool TMultiFileReader::CurrentFileWasKept() const { return !FAhead.empty() && !FAhead.front(); }

uint64_t TMultiFileReader::SkippedCount() const {
  if (FAhead.empty() || FCurrentIndex >= FInputs.size())
    return FSkippedInClosedFiles;
  // A kept file's count is known from the pass that kept its points.
  return FSkippedInClosedFiles + (CurrentFileWasKept() ? FKept[FCurrentIndex].Skipped : FAhead.front()->SkippedCount());
}

uint64_t TMultiFileReader::BytesDone() const {
  if (FCurrentIndex >= FInputs.size())
    return FBytesTotal;
  if (FAhead.empty())
    return FBytesBefore[FCurrentIndex];
  if (!CurrentFileWasKept())
    return FBytesBefore[FCurrentIndex] + FAhead.front()->BytesDone();
  // A kept file counts as read in the share of its runs taken.
  const TKeptFile &kept = FKept[FCurrentIndex];
  const uint64_t end = FCurrentIndex + 1 < FInputs.size() ? FBytesBefore[FCurrentIndex + 1] : FBytesTotal;
  const uint64_t size = end - FBytesBefore[FCurrentIndex];
  return FBytesBefore[FCurrentIndex] + (kept.Runs.empty() ? size : size * kept.Taken / kept.Runs.size());
}

uint64_t TMultiFileReader::LazChunksDecoded() const { return FLazWorkers ? ChunksDecodedBy(*FLazWorkers) : 0; }

void TMultiFileReader::LimitFirstChunks() {
  if (FLazWorkers)
    LimitKeptChunks(*FLazWorkers, FKeptBudget);
}

uint64_t TMultiFileReader::KeptPointsBudget() {
  const long pages = ::sysconf(_SC_AVPHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
  const uint64_t available = pages > 0 && pageSize > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) : 0;
  return std::min<uint64_t>(available / 8, uint64_t{4} << 30);
}

void TMultiFileReader::StartFilesAhead() {
  while (FNextToStart < FInputs.size() && FNextToStart < FCurrentIndex + kFilesAhead) {
    std::unique_ptr<TPointReader> open = FNextToStart == 0 ? std::move(FFirst) : nullptr;
    // A file whose points were kept needs no decoding.
    TKeptFile &kept = FKept[FNextToStart];
    FAhead.push_back(kept.Complete ? nullptr
                                   : std::make_unique<TFileAhead>(FInputs[FNextToStart], std::move(open), FPool,
                                                                  FLazWorkers));
    kept.Keeping = !kept.Complete && FInputs[FNextToStart].Info.Format.rfind("LAZ", 0) == 0;
    kept.Taken = 0;
    ++FNextToStart;
  }
}

void TMultiFileReader::ForgetKept(TKeptFile &aKept) {
  FKeptBudget += aKept.Bytes;
  LimitFirstChunks();
  aKept.Bytes = 0;
  std::vector<TKeptRun>().swap(aKept.Runs);
  aKept.Keeping = aKept.Complete = false;
  aKept.Taken = 0;
}

void TMultiFileReader::ServeRun(const TKeptRun &aRun) {
  FRunPoints = aRun.Points.data();
  FRunSize = aRun.Points.size();
  FRunBounds = aRun.Bounds;
  FRunOffset = 0;
}

bool TMultiFileReader::NextRun() {
  TKeptFile &kept = FKept[FCurrentIndex];
  if (!FAhead.front()) {
    // The run handed out before is freed as the next is taken: the pass after decodes again.
    if (kept.Taken > 0)
      std::vector<TInputPoint>().swap(kept.Runs[kept.Taken - 1].Points);
    if (kept.Taken == kept.Runs.size())
      return false;
    ServeRun(kept.Runs[kept.Taken++]);
    return true;
  }
  TKeptRun run;
  if (!FAhead.front()->Next(run.Points, run.Bounds))
    return false;
  if (kept.Keeping) {
    // The run is kept where the decoding put it and handed out from there.
    const uint64_t bytes = run.Points.capacity() * sizeof(TInputPoint);
    if (bytes <= FKeptBudget) {
      FKeptBudget -= bytes;
      LimitFirstChunks(); // the first chunks kept at opening give way
      kept.Bytes += bytes;
      kept.Runs.push_back(std::move(run));
      ServeRun(kept.Runs.back());
      return true;
    }
    ForgetKept(kept); // beyond the budget: this file is decoded again next time
  }
  FRun = std::move(run);
  ServeRun(FRun);
  return true;
}

void TMultiFileReader::TakeLateWarnings(const std::vector<std::string> &aNow) {
  const TInputSummary &input = FInputs[FCurrentIndex];
  for (std::size_t k = input.Info.Warnings.size(); k < aNow.size(); ++k) {
    std::string warning = FSingle ? aNow[k] : input.Path + ": " + aNow[k];
    if (std::find(FInfo.Warnings.begin(), FInfo.Warnings.end(), warning) == FInfo.Warnings.end())
      FInfo.Warnings.push_back(std::move(warning));
  }
}

void TMultiFileReader::FinishCurrentFile() {
  TKeptFile &kept = FKept[FCurrentIndex];
  if (!FAhead.front()) {
    FSkippedInClosedFiles += kept.Skipped;
    ForgetKept(kept); // handed out once
  } else {
    TakeLateWarnings(FAhead.front()->Warnings());
    const uint64_t skipped = FAhead.front()->SkippedCount();
    FSkippedInClosedFiles += skipped;
    kept.Skipped = skipped;
    if (kept.Keeping)
      kept.Complete = true;
    else
      ForgetKept(kept);
    kept.Keeping = false;
  }
  FRun = {};
  FRunPoints = nullptr;
  FRunSize = FRunOffset = 0;
  FAhead.erase(FAhead.begin());
  ++FCurrentIndex;
}

std::size_t TMultiFileReader::ReadAhead(TInputPoint *aOut, std::size_t aMax, TPointBounds *aBounds) {
  while (FRunOffset == FRunSize) {
    StartFilesAhead();
    if (FAhead.empty() && FCurrentIndex >= FInputs.size())
      return 0;
    if (CurrentFileWasKept() && aMax >= 2 * kRunPoints)
      if (const std::size_t copied = CopyKeptRuns(aOut, aMax, aBounds); copied > 0)
        return copied;
    if (!NextRun())
      FinishCurrentFile();
  }
  const std::size_t count = std::min(aMax, FRunSize - FRunOffset);
  std::copy_n(FRunPoints + FRunOffset, count, aOut);
  if (aBounds != nullptr) {
    // A whole run brings the bounds its decoding gathered; a part is bounded here.
    if (FRunOffset == 0 && count == FRunSize)
      aBounds->Add(FRunBounds);
    else
      aBounds->AddPoints(aOut, count);
  }
  FRunOffset += count;
  return count;
}

std::size_t TMultiFileReader::CopyKeptRuns(TInputPoint *aOut, std::size_t aMax, TPointBounds *aBounds) {
  TKeptFile &kept = FKept[FCurrentIndex];
  const std::size_t first = kept.Taken;
  std::size_t end = first, count = 0;
  for (; end < kept.Runs.size() && count + kept.Runs[end].Points.size() <= aMax; ++end)
    count += kept.Runs[end].Points.size();
  if (end - first < 2)
    return 0; // a single run is handed out as any other
  if (first > 0)
    std::vector<TInputPoint>().swap(kept.Runs[first - 1].Points);
  // Whole runs, on the pool: one thread copies them at a fraction of the speed
  // they are encoded at afterwards.
  FRunStarts.assign(1, 0);
  for (std::size_t k = first; k < end; ++k)
    FRunStarts.push_back(FRunStarts.back() + kept.Runs[k].Points.size());
  ForEachRange(FPool, end - first, 1, [&](unsigned, std::size_t aBegin, std::size_t aEnd) {
    for (std::size_t k = aBegin; k < aEnd; ++k)
      std::copy_n(kept.Runs[first + k].Points.data(), kept.Runs[first + k].Points.size(), aOut + FRunStarts[k]);
  });
  for (std::size_t k = first; k < end; ++k) {
    if (aBounds != nullptr)
      aBounds->Add(kept.Runs[k].Bounds);
    if (k + 1 < end)
      std::vector<TInputPoint>().swap(kept.Runs[k].Points);
  }
  // The last run copied is the current one, all of it handed out.
  kept.Taken = end;
  ServeRun(kept.Runs[end - 1]);
  FRunOffset = FRunSize;
  return count;
}

std::size_t TMultiFileReader::Read(TInputPoint *aOut, std::size_t aMax) { return ReadAhead(aOut, aMax, nullptr); }

std::size_t TMultiFileReader::ReadBounded(TInputPoint *aOut, std::size_t aMax, TPointBounds &aBounds) {
  return ReadAhead(aOut, aMax, &aBounds);
}

void TMultiFileReader::Rewind() {
  FAhead.clear();
  FFirst.reset();
  FRun = {};
  FRunPoints = nullptr;
  FRunSize = FRunOffset = 0;
  // A pass stopped early keeps nothing of the files it had not finished, nor
  // of the kept files it had begun to hand out.
  for (TKeptFile &kept : FKept)
    if (!kept.Complete || kept.Taken > 0)
      ForgetKept(kept);
  FSkippedInClosedFiles = 0;
  FCurrentIndex = 0;
  FNextToStart = 0;
}

std::unique_ptr<TPointReader> OpenPointReaders(const std::vector<std::string> &aPaths, TWorkerPool *aPool) {
  return OpenExpandedPaths(ExpandInputPaths(aPaths), aPool);
}

std::unique_ptr<TPointReader> OpenExpandedPaths(const std::vector<std::string> &aFiles, TWorkerPool *aPool) {
  if (aFiles.size() != 1)
    return std::make_unique<TMultiFileReader>(aFiles, aPool);
  std::shared_ptr<TLazChunkWorkers> lazWorkers = MakeLazChunkWorkers();
  std::unique_ptr<TPointReader> reader = OpenPointReader(aFiles.front(), aPool, lazWorkers);
  if (reader->Info().Format.rfind("LAZ", 0) != 0)
    return reader;
  return std::make_unique<TMultiFileReader>(aFiles.front(), std::move(reader), aPool, std::move(lazWorkers));
}

} // namespace tlxtool
