// The write phase of one box of the work list and, through the writers of its
// children, of every box its division makes. Boxes are independent once their
// point counts are known: the blocks of a box's subtree are contiguous in the
// file and its shuffle draws one value per point, so where the subtree starts in
// the file and in the random sequence follows from the counts of the boxes
// before it in the job's depth-first order. Intake fixes the counts of the eight
// first-level boxes, a division those of the eight children. So every box can be
// handled by any worker, at once with others, each block shuffled and written at
// its own place. A writer records its steps (its head handled, its blocks
// written, its children's writers, a failure) for the conversion thread, which
// walks them in the job's order and tells the host of them on its own thread.
#pragma once

#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "CommonUtilities.h"
#include "FileStream.h"
#include "JobConcurrency.h"
#include "OctantRouter.h"
#include "ShuffleRandom.h"
#include "SubtreeReplay.h"
#include "SubBlockGeneric.h"
#include "TlxError.h"
#include "TlxFileAdministratorBase.h"
#include "WorkerPool.h"

namespace tlx {

template <typename TS>
class TSubtreeWriter;

// The output file as the writers share it: one block written at a time, whole.
// The kernel lets one write into a file at a time anyway (the inode's lock);
// waiting here costs a sleep, where waiting there costs a spinning core, and a
// block is then written in one run of the file.
class TSharedOutput {
public:
  explicit TSharedOutput(const TFileStream &aStream) : FStream(aStream) {}
  void WriteAt(uint64_t aPosition, const void *aData, std::size_t aByteCount) {
    std::lock_guard<std::mutex> lock(FMutex);
    FStream.WriteAt(aPosition, aData, aByteCount);
  }

private:
  const TFileStream &FStream;
  std::mutex FMutex;
};

// Points of a parent's buffer file routed at once, at most (whole chunks); no
// more than a chunk, which is what a division's staging share allows for.
constexpr std::size_t kDivisionGroupPoints = kChunkSize;

template <typename TS>
class TSubtreeWriter {
public:
  using TWriteBlock = TclsSubBlock<TS>;

  // What every subtree of a job shares. The job's stop token ends the workers early.
  using TEvent = TSubtreeEvent<TSubtreeWriter>;
  struct TJobContext {
    const TclsTlxFileAdministratorBase &Admin;
    TSharedOutput &Output;
    TBufferPool *Pool;
    TWorkerPool &Workers;
    const TStopToken &Stop;
    TMemoryBudget &InMemoryBoxes; // the points all in-memory boxes hold at once
    TWorkingMemory &Working;      // what the busy workers stage their points in
  };

  // aMemoryShare: the bytes of the in-memory budget that the root's points hold,
  // given back when the root is done.
  TSubtreeWriter(std::unique_ptr<TWriteBlock> aRoot, uint64_t aFirstByte, uint32_t aRandomState,
                 const TJobContext &aContext, uint64_t aMemoryShare = 0)
      : FContext(aContext), FRouter(aContext.Pool), FRandom(aRandomState), FNextByte(aFirstByte),
        FMemoryShare(aMemoryShare) {
    FWorkList.push_back(std::move(aRoot));
  }
  ~TSubtreeWriter() { GiveBackMemoryShare(); }

  // Queues the writer on the job's workers, before the tasks already waiting:
  // children go first, so the job works depth first and holds few boxes at once.
  void Start() {
    FContext.Workers.SubmitFirst([this] { Run(); });
  }

  // On a worker. Never throws: a failure becomes the subtree's last step.
  void Run() noexcept {
    bool stopped = false;
    std::exception_ptr failure = ExceptionOf([&] { stopped = HandleWorkList(); });
    FWorkList.clear(); // what is left goes now, with its buffer files
    FRouter.Release();
    GiveBackMemoryShare();
    TEvent last;
    last.Kind = failure ? TEvent::TKind::Failed : TEvent::TKind::Stopped;
    last.Failure = std::move(failure);
    std::lock_guard<std::mutex> lock(FMutex);
    if (stopped || last.Kind == TEvent::TKind::Failed) FEvents.push_back(std::move(last));
    FFinished = true;
    FChanged.notify_all();
  }

  // On the conversion thread: waits for the subtree's next step; false when
  // there is none left.
  bool NextEvent(TEvent &aEvent) {
    std::unique_lock<std::mutex> lock(FMutex);
    FChanged.wait(lock, [&] { return !FEvents.empty() || FFinished; });
    if (FEvents.empty()) return false;
    aEvent = std::move(FEvents.front());
    FEvents.pop_front();
    return true;
  }

private:
  // The head, and the children's writers when it is divided. True when the job
  // was stopped first.
  bool HandleWorkList() {
    if (FContext.Stop.StopRequested()) return true;
    Publish(TEvent{});
    TWriteBlock &head = *FWorkList[0];
    if (head.TotalPointCount() > kChunkSize)
      DivideSubblock(head, 0);
    else if (head.TotalPointCount() > 0)
      WriteBlock(head, false);
    FWorkList.erase(FWorkList.begin());
    FContext.InMemoryBoxes.GiveBack(FMemoryShare); // the head's points are written or in its children
    FMemoryShare = 0;
    if (!FWorkList.empty()) StartChildren();
    return false;
  }

  // Each child's subtree starts where the children before it end, in the file
  // and in the random sequence; the parent itself wrote nothing.
  void StartChildren() {
    std::vector<TSubtreeWriter *> children;
    uint64_t pointsBefore = 0;
    for (auto &child : FWorkList) {
      const uint64_t points = child->TotalPointCount();
      TEvent event;
      event.Kind = TEvent::TKind::Child;
      const uint64_t share = child->BufferToFile() ? 0 : points * sizeof(TS);
      event.Child = std::make_unique<TSubtreeWriter>(std::move(child), FNextByte + pointsBefore * sizeof(TS),
                                                     TShuffleRandom::Advance(FRandom.State(), pointsBefore), FContext,
                                                     share);
      FChildrenShare -= share;
      children.push_back(event.Child.get());
      Publish(std::move(event));
      pointsBefore += points;
    }
    FWorkList.clear();
    FContext.InMemoryBoxes.GiveBack(FChildrenShare); // taken for children that went to files
    FChildrenShare = 0;
    for (auto child = children.rbegin(); child != children.rend(); ++child) (*child)->Start();
  }

  void Publish(TEvent aEvent) {
    std::lock_guard<std::mutex> lock(FMutex);
    FEvents.push_back(std::move(aEvent));
    FChanged.notify_all();
  }

  static bool IsTooSmallToDivide(const TWriteBlock &aBlock) {
    return aBlock.DimensionX() < kMinimumDivisibleSide || aBlock.DimensionY() < kMinimumDivisibleSide ||
           aBlock.DimensionZ() < kMinimumDivisibleSide;
  }

  // A writer has one head, so its loop index is 0: names stay unique, since
  // every name carries its parent's.
  static std::string ChildBufferFile(const std::string &aParentFile, uint32_t aLoopIndex, int aChild) {
    return IncludeTrailingPathDelimiter(ExtractFilePath(aParentFile)) + GetFileNameWithoutExtention(aParentFile, true) +
           "_" + std::to_string(aLoopIndex) + "_" + std::to_string(aChild) + ".tlxbuf";
  }

  static int32_t ChunkCountOf(uint64_t aPointCount) {
    const uint64_t chunks = (aPointCount + kChunkSize - 1) / kChunkSize;
    if (chunks > static_cast<uint64_t>(INT32_MAX)) RaiseRangeError("too many chunks to divide");
    return static_cast<int32_t>(chunks);
  }

  // Splits the head into its eight octants, inserted right behind it, or writes
  // it as several blocks of one box when a side is too short to divide.
  void DivideSubblock(TWriteBlock &aSubBlock, uint32_t aLoopIndex) {
    if (IsTooSmallToDivide(aSubBlock)) {
      WriteSmallCell(aSubBlock);
      return;
    }
    const double halfX = aSubBlock.DimensionX() / 2.0;
    const double halfY = aSubBlock.DimensionY() / 2.0;
    const double halfZ = aSubBlock.DimensionZ() / 2.0;
    const auto corners = TclsTlxFileAdministratorBase::GetSubBlockStartPositions(aSubBlock.StartPos(), halfX, halfY, halfZ);
    FWorkList.reserve(FWorkList.size() + 8);
    // Children keep their points in memory when the buffering rule allows it and
    // the job's in-memory budget has room for all of them. A parent in memory
    // hands its own share down: it gives its points up chunk by chunk as its
    // children take them, so together they never hold more than it did.
    const uint64_t parentPoints = aSubBlock.TotalPointCount();
    const uint64_t parentBytes = parentPoints * sizeof(TS);
    const bool inheritsShare = parentBytes > 0 && FMemoryShare == parentBytes;
    const bool memoryGranted = inheritsShare || FContext.InMemoryBoxes.TryTake(parentBytes);
    if (memoryGranted) FChildrenShare = parentBytes;
    if (inheritsShare) FMemoryShare = 0;
    // A division stages a chunk of the parent and its routed copy; children that
    // buffer hold up to a chunk each before they spill, and no more than the
    // parent's points in all.
    const uint64_t chunk = parentPoints < kChunkSize ? parentPoints : kChunkSize;
    const uint64_t buffered = memoryGranted ? 0 : (parentPoints < 8 * chunk ? parentPoints : 8 * chunk);
    const TWorkingMemory::TShare working(FContext.Working, (2 * chunk + buffered) * sizeof(TS));
    // One look at the memory available per division: its eight children share the answer.
    const bool buffer =
        !memoryGranted || FContext.Admin.HasToBufferToFile(aSubBlock.TotalPointCount(), TWriteBlock::GetSizeOfT());
    for (int j = 1; j <= 8; ++j) {
      FWorkList.insert(FWorkList.begin() + j,
                       TWriteBlock::CreateForBuffers(corners[j - 1], halfX, halfY, halfZ,
                                                     ChildBufferFile(aSubBlock.BufferFile(), aLoopIndex, j), false,
                                                     buffer, 0, 0, FContext.Pool));
    }
    if (aSubBlock.DataBlockCount() == 0) aSubBlock.SetDataBlockCount(ChunkCountOf(aSubBlock.TotalPointCount()));
    const double centreX = aSubBlock.StartPos().X + halfX;
    const double centreY = aSubBlock.StartPos().Y + halfY;
    const double centreZ = aSubBlock.StartPos().Z + halfZ;
    if (DivideAroundMainOctant(aSubBlock, centreX, centreY, centreZ)) return;
    const int32_t chunks = aSubBlock.DataBlockCount();
    for (int32_t done = 0; done < chunks;) {
      done += aSubBlock.ReadChunkGroupFromBuffer(chunks - done, kDivisionGroupPoints);
      auto &points = aSubBlock.StagingArray();
      FRouter.Route(
          points.data(), points.size(), centreX, centreY, centreZ, FWorkList, &FContext.Workers,
          [](TS *, std::size_t aCount) { return aCount; });
    }
    aSubBlock.ReleaseStagingArray();
    FinishChildren(aSubBlock);
  }

  // A box in memory whose points nearly all lie in one octant (the deep chains
  // above a dense cluster, a few stray points beside it) keeps that octant's
  // points in its own lists and hands them to that child; the few others are
  // gathered per octant, in order, and stored after. Each child so receives its
  // points in the order routing them chunk by chunk would give. False when the
  // box does not qualify.
  bool DivideAroundMainOctant(TWriteBlock &aSubBlock, double aCentreX, double aCentreY, double aCentreZ) {
    const std::optional<std::array<uint64_t, 9>> counted =
        aSubBlock.OctantCountsInMemory(aCentreX, aCentreY, aCentreZ, kChunkSize);
    if (!counted) return false;
    const std::array<uint64_t, 9> &counts = *counted;
    int32_t main = 1;
    for (int32_t octant = 2; octant <= 8; ++octant)
      if (counts[octant] > counts[main]) main = octant;
    const uint64_t others = aSubBlock.TotalPointCount() - counts[main];
    if (counts[main] == 0 || others > kChunkSize || FWorkList[main]->BufferToFile()) return false;
    if (others == 0) {
      FWorkList[main]->TakeChunkListsFrom(aSubBlock);
    } else {
      // The strays in octant order, each octant's in the box's order.
      TPooledVector<TS> strays(others, TPoolAllocator<TS>(FContext.Pool));
      std::array<std::size_t, 9> next{};
      std::size_t place = 0;
      for (int32_t octant = 1; octant <= 8; ++octant) {
        next[octant] = place;
        if (octant != main) place += counts[octant];
      }
      const std::array<std::size_t, 9> starts = next;
      aSubBlock.PartitionInto(main, aCentreX, aCentreY, aCentreZ, *FWorkList[main],
                              [&](int32_t aOctant, const TS &aPoint) { strays[next[aOctant]++] = aPoint; });
      for (int32_t octant = 1; octant <= 8; ++octant)
        if (octant != main && counts[octant] > 0)
          FWorkList[octant]->AddDataItems(strays.data() + starts[octant], counts[octant]);
    }
    FinishChildren(aSubBlock);
    return true;
  }

  // The children spill what they still hold; together they hold every point.
  void FinishChildren(const TWriteBlock &aParent) {
    uint64_t distributed = 0;
    for (int j = 1; j <= 8; ++j) {
      TWriteBlock &child = *FWorkList[j];
      if (child.BufferToFile() && child.HasUnspilledPoints()) child.SaveToBufferFileStream();
      distributed += child.TotalPointCount();
    }
    if (distributed != aParent.TotalPointCount())
      throw TTlxError("dividing '" + aParent.BufferFile() + "' distributed " + std::to_string(distributed) +
                      " of its " + std::to_string(aParent.TotalPointCount()) + " points");
  }

  void WriteSmallCell(TWriteBlock &aSubBlock) {
    const uint64_t blocks = static_cast<uint64_t>(
        std::ceil(static_cast<double>(aSubBlock.TotalPointCount()) / static_cast<double>(kChunkSize)));
    for (uint64_t block = 0; block < blocks; ++block) WriteBlock(aSubBlock, true);
  }

  void WriteBlock(TWriteBlock &aSubBlock, bool aChunkMode) {
    const uint64_t left = aSubBlock.TotalPointCount();
    const TWorkingMemory::TShare working(FContext.Working, (left < kChunkSize ? left : kChunkSize) * sizeof(TS));
    TTlxTocEntry entry = TclsTlxFileAdministratorBase::MakeTocEntry(
        aSubBlock.StartPos(), aSubBlock.DimensionX(), aSubBlock.DimensionY(), aSubBlock.DimensionZ());
    entry.SeekPos = FNextByte;
    aSubBlock.SaveToFinalFileAt(entry, FContext.Output, aChunkMode, FRandom);
    FNextByte += static_cast<uint64_t>(entry.PointCount) * sizeof(TS);
    TEvent written;
    written.Kind = TEvent::TKind::Block;
    written.Entry = entry;
    Publish(std::move(written));
  }

  void GiveBackMemoryShare() noexcept {
    FContext.InMemoryBoxes.GiveBack(FMemoryShare + FChildrenShare);
    FMemoryShare = FChildrenShare = 0;
  }

  TJobContext FContext;
  std::vector<std::unique_ptr<TWriteBlock>> FWorkList;
  TOctantRouter<TS> FRouter;
  TShuffleRandom FRandom;
  uint64_t FNextByte;
  uint64_t FMemoryShare = 0, FChildrenShare = 0;

  std::mutex FMutex;
  std::condition_variable FChanged;
  std::deque<TEvent> FEvents;
  bool FFinished = false;
};

} // namespace tlx
