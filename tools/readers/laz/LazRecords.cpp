// The records of a LAZ file, chunk after chunk in file order. With a usable
// chunk table the chunks are decoded by a pool of workers, a few chunks per
// worker ahead of the reader; without one, fixed-size chunks are decoded one
// after the other, each found where the one before ended.
#include "LasRecords.h"

#include "LasPositions.h"
#include "LazChunkDecoder.h"
#include "LazFormat.h"
#include "PointReader.h"
#include "Scalars.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <optional>
#include <thread>

namespace tlxtool {

TLasRecordSource::~TLasRecordSource() = default;

namespace {

using namespace laz;

// Decoded records are kept in blocks of about this size: no allocation is
// larger, whatever a chunk table says.
constexpr std::size_t kBlockBytes = 1 << 20;
constexpr std::size_t kChunksPerWorker = 3;
// Beyond one chunk per worker, chunks are started ahead only while the records
// of those in flight stay below this (COPC chunks can be large).
constexpr uint64_t kInFlightRecordBytes = 256ull << 20;
// Bytes taken for one chunk when its size is unknown: a chunk's coded points
// are at most about twice their raw size.
constexpr uint64_t kSequentialSlack = 4096;
constexpr uint64_t kMaxSequentialWindow = 256ull << 20;
constexpr std::size_t kChunkTableEntryBound = 16; // coded bytes per entry, at most
constexpr uint64_t kModelBytesPerRecordByte = 4608;
constexpr uint64_t kModelBudget = 512ull << 20;
// Decoded chunks kept for the next pass at most, unless the reader of the
// files says otherwise (see TKeptChunks).
constexpr uint64_t kKeptChunkBytes = 256ull << 20;

std::size_t RecordsPerBlock(std::size_t aRecordSize) { return std::max<std::size_t>(1, kBlockBytes / aRecordSize); }

struct TChunkJob {
  uint64_t Index = 0;
  TChunkEntry Entry;
  const TLazChunkBox *Box = nullptr; // the box its records must lie in, when the file gives one
  // The file's: which decoder the chunk needs, and whose job it is.
  const TLaszipInfo *Info = nullptr;
  const TLazLayout *Layout = nullptr;
  const void *Owner = nullptr;
  std::vector<uint8_t> Bytes;
  std::vector<std::vector<uint8_t>> Blocks;
  std::string Error;
  bool Done = false; // guarded by the workers' mutex
};

// The first record of the job outside its box; throws naming it.
void CheckInsideBox(const TChunkJob &aJob, const TLazLayout &aLayout, std::size_t aRecordSize) {
  static const char *const kAxes[] = {"X", "Y", "Z"};
  const TLazChunkBox &box = *aJob.Box;
  uint64_t index = 0;
  for (const std::vector<uint8_t> &block : aJob.Blocks)
    for (std::size_t at = 0; at < block.size(); at += aRecordSize, ++index)
      for (int axis = 0; axis < 3; ++axis) {
        const int64_t value = LoadLE<int32_t>(block.data() + at + 4 * axis);
        if (value < box.Low[axis] || value > box.High[axis])
          throw TLazError("point " + std::to_string(index) + " of its " + std::to_string(aJob.Entry.Points) +
                          " lies outside its " + box.Name + " (" + box.Extent + "): " + kAxes[axis] + " " +
                          PositionNumber(static_cast<double>(value) * aLayout.Scale[axis] + aLayout.Offset[axis]));
      }
}

// Decodes a whole chunk whose size is known; what goes wrong ends up in Error.
void DecodeChunk(TChunkDecoder &aDecoder, TChunkJob &aJob, const TLazLayout &aLayout) {
  try {
    aDecoder.Begin(aJob.Bytes, aJob.Entry.Points);
    const std::size_t recordSize = aDecoder.RecordSize();
    const std::size_t perBlock = RecordsPerBlock(recordSize);
    std::size_t used = 0;
    for (uint64_t left = aJob.Entry.Points; left > 0; ++used) {
      const std::size_t count = static_cast<std::size_t>(std::min<uint64_t>(left, perBlock));
      // Blocks of a recycled job keep their memory: no allocation, no clearing.
      if (used == aJob.Blocks.size())
        aJob.Blocks.emplace_back();
      aJob.Blocks[used].resize(count * recordSize);
      aDecoder.DecodeSome(aJob.Blocks[used].data(), count);
      left -= count;
    }
    aJob.Blocks.resize(used);
    if (aJob.Entry.Points > 0 && aDecoder.Consumed() != aJob.Bytes.size())
      throw TLazError("its " + std::to_string(aJob.Entry.Points) + " points take " +
                      std::to_string(aDecoder.Consumed()) + " of its " + std::to_string(aJob.Bytes.size()) +
                      " bytes (wrong point count or chunk size)");
    if (aJob.Box != nullptr)
      CheckInsideBox(aJob, aLayout, aDecoder.RecordSize());
  } catch (const TLazError &error) {
    aJob.Error = error.what();
  } catch (const std::bad_alloc &) {
    aJob.Error = "out of memory while decoding it";
  }
}

bool SameItems(const TLaszipInfo &aOne, const TLaszipInfo &aOther) {
  if (aOne.Compressor != aOther.Compressor || aOne.Items.size() != aOther.Items.size())
    return false;
  for (std::size_t k = 0; k < aOne.Items.size(); ++k)
    if (aOne.Items[k].Type != aOther.Items[k].Type || aOne.Items[k].Size != aOther.Items[k].Size ||
        aOne.Items[k].Version != aOther.Items[k].Version)
      return false;
  return true;
}

// A chunk decoder for the items of the chunk at hand, made again only when a
// chunk of other items comes (tiles of one survey share theirs).
class TDecoderForItems {
public:
  TChunkDecoder &For(const TLaszipInfo &aInfo) {
    if (!FDecoder || !SameItems(FItems, aInfo)) {
      FDecoder.reset();
      FDecoder = MakeChunkDecoder(aInfo);
      FItems = aInfo;
    }
    return *FDecoder;
  }

private:
  std::unique_ptr<TChunkDecoder> FDecoder;
  TLaszipInfo FItems;
};

void DecodeJob(TDecoderForItems &aDecoders, TChunkJob &aJob) {
  try {
    DecodeChunk(aDecoders.For(*aJob.Info), aJob, *aJob.Layout);
  } catch (const std::exception &error) { // refused at opening already; kept for safety
    aJob.Error = error.what();
  }
}

uint64_t JobBytes(const TChunkJob &aJob) {
  uint64_t bytes = aJob.Bytes.capacity();
  for (const std::vector<uint8_t> &block : aJob.Blocks)
    bytes += block.capacity();
  return bytes;
}

bool SameBox(const TLazChunkBox *aOne, const TLazChunkBox *aOther) {
  if (aOne == nullptr || aOther == nullptr)
    return aOne == aOther;
  return std::equal(std::begin(aOne->Low), std::end(aOne->Low), std::begin(aOther->Low)) &&
         std::equal(std::begin(aOne->High), std::end(aOne->High), std::begin(aOther->High));
}

// Decoded chunks a reader held when it went back to its start, for the pass
// that follows: opening a file scans its first points to settle its scales,
// and those lie in its first chunk, which the pass (by the same reader, or by
// the file opened again) then takes instead of decoding it twice. A chunk is
// taken only for the same file, offset, counts, items and box, and only when
// the bytes read now are those it was decoded from: a file changed in between
// is decoded anew. What the chunks hold stays within a limit; the chunks kept
// last go first when it shrinks.
class TKeptChunks {
public:
  void Limit(uint64_t aBytes) {
    std::lock_guard lock(FMutex);
    FLimit = aBytes;
    while (FBytes > FLimit)
      DropLast();
  }

  // Keeps aJob (decoded without error) for aPath; drops it when it does not fit.
  void Keep(const std::string &aPath, std::unique_ptr<TChunkJob> aJob) {
    const uint64_t bytes = JobBytes(*aJob);
    TKept kept{aPath, *aJob->Info, aJob->Box ? std::optional<TLazChunkBox>(*aJob->Box) : std::nullopt, bytes,
               std::move(aJob)};
    kept.Job->Info = nullptr; // the reader that decoded it may close before the chunk is taken
    kept.Job->Layout = nullptr;
    kept.Job->Box = nullptr;
    kept.Job->Owner = nullptr;
    std::lock_guard lock(FMutex);
    for (auto same = FKept.begin(); same != FKept.end(); ++same)
      if (same->Path == aPath && same->Job->Entry.Offset == kept.Job->Entry.Offset) {
        FBytes -= same->Bytes;
        FKept.erase(same);
        break;
      }
    if (FBytes + bytes > FLimit)
      return;
    FBytes += bytes;
    FKept.push_back(std::move(kept));
  }

  // The chunk kept for aPath that aFresh (read, not yet decoded) would decode
  // to, made aFresh's; nullptr when none is.
  std::unique_ptr<TChunkJob> Take(const std::string &aPath, const TChunkJob &aFresh) {
    std::lock_guard lock(FMutex);
    for (auto kept = FKept.begin(); kept != FKept.end(); ++kept) {
      const TChunkJob &job = *kept->Job;
      if (kept->Path != aPath || job.Entry.Offset != aFresh.Entry.Offset)
        continue;
      const bool same = job.Entry.Points == aFresh.Entry.Points && job.Entry.Bytes == aFresh.Entry.Bytes &&
                        SameItems(kept->Items, *aFresh.Info) &&
                        SameBox(kept->Box ? &*kept->Box : nullptr, aFresh.Box) && job.Bytes == aFresh.Bytes;
      std::unique_ptr<TChunkJob> taken = std::move(kept->Job);
      FBytes -= kept->Bytes;
      FKept.erase(kept);
      if (!same)
        return nullptr;
      taken->Index = aFresh.Index;
      taken->Info = aFresh.Info;
      taken->Layout = aFresh.Layout;
      taken->Box = aFresh.Box;
      taken->Owner = aFresh.Owner;
      taken->Done = true;
      return taken;
    }
    return nullptr;
  }

private:
  struct TKept {
    std::string Path;
    TLaszipInfo Items;
    std::optional<TLazChunkBox> Box;
    uint64_t Bytes = 0;
    std::unique_ptr<TChunkJob> Job;
  };
  void DropLast() {
    FBytes -= FKept.back().Bytes;
    FKept.pop_back();
  }

  std::mutex FMutex;
  std::vector<TKept> FKept; // under FMutex, in the order kept
  uint64_t FBytes = 0, FLimit = kKeptChunkBytes;
};

} // namespace

// Workers that decode chunk jobs, each with a chunk decoder of its own, for
// one file or for the files of one cloud at once: jobs are taken in the order
// submitted, so the earlier file's chunks come first. With one worker the jobs
// are decoded on the caller's thread when submitted: a single chunk, or a
// single core, gains nothing from a thread. The threads start with the first
// job: a cloud without LAZ files starts none.
class TLazChunkWorkers {
public:
  explicit TLazChunkWorkers(unsigned aThreads) : FThreadCount(std::max(1u, aThreads)) {}
  ~TLazChunkWorkers() {
    {
      std::lock_guard lock(FMutex);
      FStop = true;
    }
    FWorkReady.notify_all();
    for (std::thread &thread : FThreads)
      thread.join();
  }
  TLazChunkWorkers(const TLazChunkWorkers &) = delete;
  TLazChunkWorkers &operator=(const TLazChunkWorkers &) = delete;

  std::size_t Workers() const { return FThreadCount; }
  TKeptChunks &Kept() { return FKept; }
  uint64_t ChunksDecoded() const { return FChunksDecoded.load(std::memory_order_relaxed); }
  bool Inline() const { return FThreadCount == 1; }
  // The bytes of decoding models the workers may hold at once for records of aRecordLength.
  uint64_t ModelBytes(uint16_t aRecordLength) const {
    return uint64_t{FThreadCount} * aRecordLength * kModelBytesPerRecordByte;
  }

  void Submit(TChunkJob &aJob) {
    {
      std::lock_guard lock(FMutex);
      if (!Inline() && StartedThreads()) {
        FPending.push_back(&aJob);
        FWorkReady.notify_one();
        return;
      }
    }
    // The files that share the workers may submit at the same time.
    std::lock_guard lock(FInlineMutex);
    Decode(FInline, aJob);
    std::lock_guard doneLock(FMutex);
    aJob.Done = true;
  }
  void Wait(TChunkJob &aJob) {
    std::unique_lock lock(FMutex);
    FJobDone.wait(lock, [&] { return aJob.Done; });
  }
  // aOwner's jobs not yet started are dropped, marked done without records;
  // other files' jobs stay.
  void CancelPending(const void *aOwner) {
    std::lock_guard lock(FMutex);
    const auto dropped = std::stable_partition(FPending.begin(), FPending.end(),
                                               [&](const TChunkJob *aJob) { return aJob->Owner != aOwner; });
    for (auto job = dropped; job != FPending.end(); ++job)
      (*job)->Done = true;
    FPending.erase(dropped, FPending.end());
  }

private:
  // Under FMutex. Fewer threads when the system cannot start them; with
  // none, the submitting threads decode.
  bool StartedThreads() {
    if (!FStarted) {
      FStarted = true;
      for (unsigned i = 0; i < FThreadCount; ++i) {
        try {
          FThreads.emplace_back([this] { Work(); });
        } catch (const std::system_error &) {
          break;
        }
      }
    }
    return !FThreads.empty();
  }

  void Work() {
    TDecoderForItems decoders;
    for (;;) {
      TChunkJob *job = nullptr;
      {
        std::unique_lock lock(FMutex);
        FWorkReady.wait(lock, [&] { return FStop || !FPending.empty(); });
        if (FStop)
          return;
        job = FPending.front();
        FPending.pop_front();
      }
      Decode(decoders, *job);
      {
        std::lock_guard lock(FMutex);
        job->Done = true;
      }
      FJobDone.notify_all();
    }
  }

  void Decode(TDecoderForItems &aDecoders, TChunkJob &aJob) {
    FChunksDecoded.fetch_add(1, std::memory_order_relaxed);
    DecodeJob(aDecoders, aJob);
  }

  const unsigned FThreadCount;
  TKeptChunks FKept;
  std::atomic<uint64_t> FChunksDecoded{0};
  std::mutex FInlineMutex;
  TDecoderForItems FInline; // under FInlineMutex
  std::mutex FMutex;
  std::condition_variable FWorkReady, FJobDone;
  std::deque<TChunkJob *> FPending;
  bool FStop = false, FStarted = false;
  std::vector<std::thread> FThreads;
};

std::shared_ptr<TLazChunkWorkers> MakeLazChunkWorkers(unsigned aThreads) {
  return std::make_shared<TLazChunkWorkers>(aThreads != 0 ? aThreads : std::max(1u, std::thread::hardware_concurrency()));
}

void LimitKeptChunks(TLazChunkWorkers &aWorkers, uint64_t aBytes) { aWorkers.Kept().Limit(aBytes); }

uint64_t ChunksDecodedBy(const TLazChunkWorkers &aWorkers) { return aWorkers.ChunksDecoded(); }

namespace {

// The chunk table, or why it cannot be used.
struct TChunkTable {
  std::vector<TChunkEntry> Entries;
  std::string Unusable; // empty when Entries are good
  uint64_t Offset = 0;  // 0 when the file gives none
};

class TLazRecords final : public TLasRecordSource {
public:
  TLazRecords(TInputFile &aFile, const TLazLayout &aLayout, TLaszipInfo aInfo, unsigned aThreads,
              std::shared_ptr<TLazChunkWorkers> aShared)
      : FFile(aFile), FLayout(aLayout), FInfo(std::move(aInfo)), FThreads(aThreads), FPool(std::move(aShared)) {
    // Records of thousands of extra bytes take the shared workers' models past
    // their budget: such a file decodes on fewer workers of its own.
    if (FPool && FPool->ModelBytes(FLayout.RecordLength) > kModelBudget)
      FPool.reset();
    FFirstChunk = FLayout.PointDataOffset + 8;
    // Before any model is made: a record the file cannot hold once makes no models.
    if (FLayout.PointCount > 0 && FLayout.PointDataEnd < FFirstChunk + FLayout.RecordLength)
      Fail("the point data end before the first chunk");
    FDecoder = MakeChunkDecoder(FInfo); // refuses unknown items now, not at the first chunk
    FTable = ReadChunkTable();
    if (!FTable.Unusable.empty()) {
      if (FInfo.VariableChunks())
        Fail("variable-size chunks need the chunk table, which is unusable: " + FTable.Unusable);
      FTable.Entries.clear();
    } else {
      FDecoder.reset(); // the workers have their own
      MatchChunkBoxes();
    }
  }

  ~TLazRecords() override { Drain(); }

  std::vector<std::string> Warnings() const override { return FWarnings; }

  std::string Describe() const override {
    std::string text = "compressor " + std::to_string(FInfo.Compressor) + ", ";
    text += FInfo.VariableChunks() ? "variable-size chunks" : "chunks of " + std::to_string(FInfo.ChunkSize) + " points";
    if (FTable.Unusable.empty())
      return text + ", " + std::to_string(FTable.Entries.size()) + " in the chunk table";
    return text + ", read one after the other (chunk table unusable: " + FTable.Unusable + ")";
  }

  std::size_t Next(const uint8_t *&aRecords, std::size_t aMax) override {
    // A failure stays until the next pass: the points after a damaged chunk
    // are not handed out as if they followed it.
    if (!FFailure.empty())
      throw TInputError(FFailure);
    try {
      if (FStaged == 0 && !Stage())
        return 0;
    } catch (const TInputError &error) {
      FFailure = error.what();
      throw;
    }
    const std::size_t count = std::min(aMax, FStaged);
    aRecords = FStage;
    FStage += count * FLayout.RecordLength;
    FStaged -= count;
    return count;
  }

  void Rewind() override {
    Drain();
    for (auto &job : FInFlight)
      Recycle(std::move(job));
    FInFlight.clear();
    // Usually the first chunk, which the scan at opening stopped in.
    if (FCurrent && FCurrent->Error.empty() && FFailure.empty())
      Pool().Kept().Keep(FFile.Path(), std::move(FCurrent));
    Recycle(std::move(FCurrent));
    FNextChunk = 0;
    FChunksAhead = 1;
    FBlock = 0;
    FStaged = 0;
    FSequentialOffset = FFirstChunk;
    FSequentialLeft = 0;
    FDelivered = 0;
    FFailure.clear();
  }

private:
  [[noreturn]] void Fail(const std::string &aCause) const { FFile.Fail("LAZ: " + aCause); }
  [[noreturn]] void FailChunk(uint64_t aIndex, uint64_t aOffset, const std::string &aCause) const {
    const std::string of = FTable.Unusable.empty() ? " of " + std::to_string(FTable.Entries.size()) : "";
    Fail("chunk " + std::to_string(aIndex) + of + " (at byte " + std::to_string(aOffset) + "): " + aCause);
  }

  // Makes the next records available in FStage; false at the end.
  bool Stage() { return FTable.Unusable.empty() ? StageFromPool() : StageSequentially(); }

  // ---- chunks from the table, decoded by the pool ------------------------

  bool StageFromPool() {
    while (!FCurrent || FBlock >= FCurrent->Blocks.size()) {
      Recycle(std::move(FCurrent));
      FBlock = 0;
      Refill();
      if (FInFlight.empty()) {
        // The table's counts add up to the header's (checked on opening), so
        // the points end only with the last chunk: never short and unsaid.
        if (FNextChunk < FTable.Entries.size())
          FailChunk(FNextChunk, FTable.Entries[FNextChunk].Offset, "the reader stopped before this chunk");
        return false;
      }
      FCurrent = std::move(FInFlight.front());
      FInFlight.pop_front();
      // A chunk was asked for: the reader reads on. Never beyond the widest
      // window, so that the count cannot wrap to 0 and end the points early.
      FChunksAhead = std::min(FChunksAhead * 2, WidestWindow());
      Pool().Wait(*FCurrent);
      if (!FCurrent->Error.empty())
        FailChunk(FCurrent->Index, FCurrent->Entry.Offset, FCurrent->Error);
    }
    std::vector<uint8_t> &block = FCurrent->Blocks[FBlock++];
    FStage = block.data();
    FStaged = block.size() / FLayout.RecordLength;
    return true;
  }

  // Keeps every worker a few chunks ahead, reading their bytes in file order.
  void Refill() {
    const std::size_t workers = Pool().Workers();
    const std::size_t window = std::min(WidestWindow(), FChunksAhead);
    while (FInFlight.size() < window && FNextChunk < FTable.Entries.size()) {
      uint64_t inFlight = 0;
      for (const auto &job : FInFlight)
        inFlight += job->Entry.Points * FLayout.RecordLength;
      if (FInFlight.size() >= workers && inFlight > kInFlightRecordBytes)
        break;
      std::unique_ptr<TChunkJob> job;
      if (FSpareJobs.empty()) {
        job = std::make_unique<TChunkJob>();
      } else {
        job = std::move(FSpareJobs.back());
        FSpareJobs.pop_back();
      }
      job->Index = FNextChunk;
      job->Box = FEntryBoxes.empty() ? nullptr : FEntryBoxes[FNextChunk];
      job->Entry = FTable.Entries[FNextChunk++];
      job->Info = &FInfo;
      job->Layout = &FLayout;
      job->Owner = this;
      job->Bytes.resize(job->Entry.Bytes); // within the file: the table was checked against it
      FFile.Seek(job->Entry.Offset);
      if (FFile.ReadSome(job->Bytes.data(), job->Bytes.size()) != job->Bytes.size())
        FailChunk(job->Index, job->Entry.Offset, "the file ends within the chunk");
      if (std::unique_ptr<TChunkJob> kept = Pool().Kept().Take(FFile.Path(), *job)) {
        Recycle(std::move(job));
        FInFlight.push_back(std::move(kept));
        continue;
      }
      // Held before it is handed out, so that a worker never holds a job nobody owns.
      FInFlight.push_back(std::move(job));
      Pool().Submit(*FInFlight.back());
    }
  }

  std::size_t WidestWindow() { return Pool().Inline() ? 1 : Pool().Workers() * kChunksPerWorker; }

  // A consumed job keeps its buffers for the next chunk.
  void Recycle(std::unique_ptr<TChunkJob> aJob) {
    if (!aJob)
      return;
    aJob->Error.clear();
    aJob->Done = false;
    FSpareJobs.push_back(std::move(aJob));
  }

  TLazChunkWorkers &Pool() {
    if (!FPool) {
      unsigned threads = FThreads != 0 ? FThreads : std::max(1u, std::thread::hardware_concurrency());
      threads = static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(1, FTable.Entries.size())));
      // Each worker's models take about 4.5 KB per byte of the record (a model
      // per extra byte): records of thousands of extra bytes get fewer workers.
      const uint64_t modelBytes = uint64_t{FLayout.RecordLength} * kModelBytesPerRecordByte;
      threads = static_cast<unsigned>(std::clamp<uint64_t>(kModelBudget / modelBytes, 1, threads));
      FPool = std::make_shared<TLazChunkWorkers>(threads);
    }
    return *FPool;
  }

  void Drain() {
    if (!FPool)
      return;
    FPool->CancelPending(this);
    for (const auto &job : FInFlight)
      FPool->Wait(*job);
  }

  // ---- chunks one after the other ----------------------------------------

  bool StageSequentially() {
    if (FSequentialLeft == 0) {
      if (FDelivered > 0)
        FSequentialOffset += FDecoder->Consumed();
      if (FDelivered == FLayout.PointCount)
        return false;
      StartSequentialChunk();
    }
    const std::size_t count =
        static_cast<std::size_t>(std::min<uint64_t>(FSequentialLeft, RecordsPerBlock(FLayout.RecordLength)));
    FStageBuffer.resize(count * FLayout.RecordLength);
    try {
      FDecoder->DecodeSome(FStageBuffer.data(), count);
    } catch (const TLazError &error) {
      FailChunk(FSequentialIndex, FSequentialOffset, error.what());
    }
    FSequentialLeft -= count;
    FDelivered += count;
    FStage = FStageBuffer.data();
    FStaged = count;
    return true;
  }

  void StartSequentialChunk() {
    FSequentialIndex = FDelivered / FInfo.ChunkSize;
    const uint64_t points = std::min<uint64_t>(FInfo.ChunkSize, FLayout.PointCount - FDelivered);
    const uint64_t end = SequentialEnd();
    if (FSequentialOffset >= end)
      FailChunk(FSequentialIndex, FSequentialOffset,
                "the point data end after " + std::to_string(FDelivered) + " of " +
                    std::to_string(FLayout.PointCount) + " points");
    const uint64_t bound = points * (2ull * FLayout.RecordLength + 16) + kSequentialSlack;
    const uint64_t size = std::min({end - FSequentialOffset, bound, kMaxSequentialWindow});
    FWindow.resize(static_cast<std::size_t>(size));
    FFile.Seek(FSequentialOffset);
    if (FFile.ReadSome(FWindow.data(), FWindow.size()) != FWindow.size())
      FailChunk(FSequentialIndex, FSequentialOffset, "the file ends within the chunk");
    FDecoder->Begin(FWindow, points);
    FSequentialLeft = points;
  }

  // Where the chunks end when their table is unusable: at the table if it
  // lies within the point data, else where the point data end.
  uint64_t SequentialEnd() const {
    if (FTable.Offset > FFirstChunk && FTable.Offset <= FLayout.PointDataEnd)
      return FTable.Offset;
    return FLayout.PointDataEnd;
  }

  // ---- the boxes of the chunks ----------------------------------------------

  // Each chunk of the table takes the box given for its offset. Where boxes
  // and table disagree one of them is damaged; the points are read by the
  // table as ever, and those chunks go unchecked.
  void MatchChunkBoxes() {
    const std::vector<TLazChunkBox> &boxes = FLayout.ChunkBoxes;
    if (boxes.empty())
      return;
    FEntryBoxes.assign(FTable.Entries.size(), nullptr);
    std::size_t matched = 0;
    std::string first;
    for (std::size_t i = 0; i < FTable.Entries.size(); ++i) {
      const TChunkEntry &entry = FTable.Entries[i];
      const auto box = std::lower_bound(boxes.begin(), boxes.end(), entry.Offset,
                                        [](const TLazChunkBox &aBox, uint64_t aOffset) { return aBox.Offset < aOffset; });
      if (box != boxes.end() && box->Offset == entry.Offset && box->Bytes == entry.Bytes && box->Points == entry.Points) {
        FEntryBoxes[i] = &*box;
        ++matched;
      } else if (first.empty()) {
        first = "chunk " + std::to_string(i) + " at byte " + std::to_string(entry.Offset) + " (" +
                std::to_string(entry.Points) + " points in " + std::to_string(entry.Bytes) + " bytes) is " +
                (box != boxes.end() && box->Offset == entry.Offset
                     ? box->Name + " of " + std::to_string(box->Points) +
                           " points in " + std::to_string(box->Bytes) + " bytes"
                     : "no node");
      }
    }
    if (matched < FTable.Entries.size() || matched < boxes.size())
      FWarnings.push_back("the COPC hierarchy and the chunk table disagree (" +
                          std::to_string(FTable.Entries.size()) + " chunks, " + std::to_string(boxes.size()) +
                          " nodes with points" + (first.empty() ? "" : "; " + first + " in the hierarchy") +
                          "); the chunks are read by the table, " + std::to_string(FTable.Entries.size() - matched) +
                          " of them unchecked against the nodes' boxes");
  }

  // ---- the chunk table ----------------------------------------------------

  TChunkTable ReadChunkTable() {
    TChunkTable table;
    if (FLayout.PointCount == 0)
      return table;
    uint8_t word[8];
    FFile.Seek(FLayout.PointDataOffset);
    if (FFile.ReadSome(word, 8) != 8)
      Fail("the file ends within the chunk table offset");
    int64_t offset = LoadLE<int64_t>(word);
    if (offset == -1) {
      // A writer that could not seek back leaves the offset at the file's end.
      if (FFile.Size() < 8)
        return Unusable(table, "no chunk table offset at the end of the file");
      FFile.Seek(FFile.Size() - 8);
      if (FFile.ReadSome(word, 8) != 8)
        return Unusable(table, "the end of the file cannot be read");
      offset = LoadLE<int64_t>(word);
    }
    if (offset <= 0 || static_cast<uint64_t>(offset) < FFirstChunk || static_cast<uint64_t>(offset) > FFile.Size() - 8)
      return Unusable(table, "its offset " + std::to_string(offset) + " lies outside the file");
    table.Offset = static_cast<uint64_t>(offset);
    FFile.Seek(table.Offset);
    uint8_t head[8];
    if (FFile.ReadSome(head, 8) != 8)
      return Unusable(table, "the file ends within its header");
    const uint32_t version = LoadLE<uint32_t>(head);
    const uint32_t count = LoadLE<uint32_t>(head + 4);
    if (version != 0)
      return Unusable(table, "version " + std::to_string(version) + " (0 expected)");
    if (std::string why = CheckChunkCount(count, table.Offset); !why.empty())
      return Unusable(table, why);
    const uint64_t available = FFile.Size() - table.Offset - 8;
    std::vector<uint8_t> coded(
        static_cast<std::size_t>(std::min<uint64_t>(available, uint64_t{count} * kChunkTableEntryBound + 64)));
    if (FFile.ReadSome(coded.data(), coded.size()) != coded.size())
      return Unusable(table, "the file cannot be read");
    try {
      table.Entries = DecodeChunkTable(coded, count, FInfo, FFirstChunk, FLayout.PointCount);
    } catch (const TLazError &error) {
      return Unusable(table, error.what());
    }
    if (std::string why = CheckEntries(table); !why.empty())
      return Unusable(table, why);
    return table;
  }

  static TChunkTable Unusable(TChunkTable &aTable, const std::string &aWhy) {
    aTable.Entries.clear();
    aTable.Unusable = aWhy;
    return aTable;
  }

  std::string CheckChunkCount(uint32_t aCount, uint64_t aTableOffset) const {
    if (!FInfo.VariableChunks()) {
      const uint64_t needed = (FLayout.PointCount + FInfo.ChunkSize - 1) / FInfo.ChunkSize;
      if (aCount != needed)
        return "it lists " + std::to_string(aCount) + " chunks, " + std::to_string(FLayout.PointCount) +
               " points in chunks of " + std::to_string(FInfo.ChunkSize) + " make " + std::to_string(needed);
    }
    // Each chunk holds a point, and its first record raw.
    if (aCount == 0 || aCount > FLayout.PointCount ||
        aCount > (aTableOffset - FFirstChunk) / std::max<uint16_t>(1, FLayout.RecordLength))
      return "it lists " + std::to_string(aCount) + " chunks for " + std::to_string(FLayout.PointCount) +
             " points in " + std::to_string(aTableOffset - FFirstChunk) + " bytes";
    return "";
  }

  std::string CheckEntries(const TChunkTable &aTable) const {
    uint64_t points = 0;
    for (std::size_t i = 0; i < aTable.Entries.size(); ++i) {
      const TChunkEntry &entry = aTable.Entries[i];
      if (entry.Points == 0 || entry.Bytes < FLayout.RecordLength)
        return "chunk " + std::to_string(i) + " has " + std::to_string(entry.Points) + " points in " +
               std::to_string(entry.Bytes) + " bytes";
      if (entry.Offset + entry.Bytes > aTable.Offset)
        return "chunk " + std::to_string(i) + " runs past the table's start at byte " + std::to_string(aTable.Offset);
      points += entry.Points;
    }
    if (points != FLayout.PointCount)
      return "its chunks hold " + std::to_string(points) + " points, the header announces " +
             std::to_string(FLayout.PointCount);
    return "";
  }

  TInputFile &FFile;
  TLazLayout FLayout;
  TLaszipInfo FInfo;
  unsigned FThreads;
  // Chunks started ahead, at most: one at a pass's start, twice as many with
  // every chunk taken, so that a reader that looks at a few points only (the
  // scan of a file being opened) does not decode the whole file.
  std::size_t FChunksAhead = 1;
  uint64_t FFirstChunk = 0;
  TChunkTable FTable;
  std::vector<const TLazChunkBox *> FEntryBoxes; // per entry of the table; empty when no chunk has a box
  std::vector<std::string> FWarnings;
  std::unique_ptr<TChunkDecoder> FDecoder; // the sequential reading's

  std::string FFailure; // of the current pass

  // Handed out next: FStaged records at FStage.
  const uint8_t *FStage = nullptr;
  std::size_t FStaged = 0;

  std::shared_ptr<TLazChunkWorkers> FPool; // the file's own, or shared with other files'

  std::deque<std::unique_ptr<TChunkJob>> FInFlight;
  std::unique_ptr<TChunkJob> FCurrent;
  std::vector<std::unique_ptr<TChunkJob>> FSpareJobs;
  std::size_t FBlock = 0;
  uint64_t FNextChunk = 0;

  std::vector<uint8_t> FWindow, FStageBuffer;
  uint64_t FSequentialOffset = 0, FSequentialLeft = 0, FSequentialIndex = 0, FDelivered = 0;
};

} // namespace

std::unique_ptr<TLasRecordSource> OpenLazRecords(TInputFile &aFile, const TLazLayout &aLayout, unsigned aThreads) {
  return OpenLazRecords(aFile, aLayout, nullptr, aThreads);
}

std::unique_ptr<TLasRecordSource> OpenLazRecords(TInputFile &aFile, const TLazLayout &aLayout,
                                                 std::shared_ptr<TLazChunkWorkers> aShared, unsigned aThreads) {
  TLaszipInfo info;
  try {
    info = ParseLaszipRecord(aLayout.LaszipRecord);
  } catch (const TLazError &error) {
    aFile.Fail(std::string("LAZ: ") + error.what());
  }
  const uint8_t format = aLayout.PointFormat;
  if (format == 4 || format == 5 || format == 9 || format == 10)
    aFile.Fail("LAZ point format " + std::to_string(format) + " (with waveform packets) is not supported, compressor " +
               std::to_string(info.Compressor));
  if (info.RecordSize() != aLayout.RecordLength)
    aFile.Fail("LAZ: the laszip items make records of " + std::to_string(info.RecordSize()) +
               " bytes, the header says " + std::to_string(aLayout.RecordLength));
  try {
    auto records = std::make_unique<TLazRecords>(aFile, aLayout, std::move(info), aThreads, std::move(aShared));
    records->Rewind();
    return records;
  } catch (const TLazError &error) {
    aFile.Fail(std::string("LAZ: ") + error.what());
  }
}

} // namespace tlxtool
