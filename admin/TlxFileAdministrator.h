// The record-dependent work of a job, one template for the four cloud types:
// intake into the first-level grid, division of crowded boxes, block writing
// and finishing. TD is the record the host delivers, TS the record of the file.
#pragma once

#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CommonUtilities.h"
#include "JobFiles.h"
#include "OctantRouter.h"
#include "PauseBackoff.h"
#include "ParallelIntake.h"
#include "SubBlockGeneric.h"
#include "SubtreeWriter.h"
#include "TlxError.h"
#include "TlxFileAdministratorBase.h"
#include "WorkerPool.h"

namespace tlx {

template <typename TD, typename TS> class TclsTlxFileAdministrator : public TclsTlxFileAdministratorBase {
public:
  using TIntakeBlock = TclsSubBlock<TD>;
  using TWriteBlock = TclsSubBlock<TS>;
  static_assert(std::is_same_v<typename TIntakeBlock::TSingle, TS>);

  explicit TclsTlxFileAdministrator(const TTlxDivideInfo &aTlxDivideInfo)
      : TclsTlxFileAdministratorBase(aTlxDivideInfo) {
    double dimX, dimY, dimZ;
    DetermineFirstDimensions(dimX, dimY, dimZ);
    try {
      InitCallbackSubBlockList(dimX, dimY, dimZ, FstrTempFile, FTlxHeader.TranslateOrgVec3,
                               FTlxHeader.TotalPointsCount);
    } catch (...) {
      DeInitCallbackSubBlockList();  // the containers made so far delete their buffer files
      DiscardOutputFile();
      throw;
    }
  }

  ~TclsTlxFileAdministrator() override {
    StopWorkers();
    DeInitCallbackSubBlockList();
    DeInitTlxFileSubBlockList();
  }

  // ----------------------------------------------------------------- intake

  void IteratePointsFromCallback() override {
    Communicate(TLX_CODE_INTAKE_STARTED, 0.0f);
    TIntakeBlock &start = *FCallbackSubBlockList[0];
    const double centreX = start.StartPos().X + start.DimensionX() / 2.0;
    const double centreY = start.StartPos().Y + start.DimensionY() / 2.0;
    const double centreZ = start.StartPos().Z + start.DimensionZ() / 2.0;
    const uint64_t announced = FTlxDivideInfo.TotalPointsCount;
    uint64_t processed = 0;
    uint64_t currentIndex = 0;
    TPauseBackoff pause;
    FWorkerPool = std::make_unique<TWorkerPool>(TWorkerPool::WorkersFor(8));
    {
      TParallelIntake<TD> intake(*FWorkerPool, &FBufferPool, FCallbackSubBlockList, centreX, centreY, centreZ);
      while (processed < announced) {
        if (CancelRequested()) {
          FblnExtAppHasCancelled = true;
          break;
        }
        if (Communicate(TLX_CODE_ASK_NEXT_BATCH, 0.0f) == 0) {
          // Only the byte 1 cancels here: code 2 answered false doubles as a pause.
          if (Communicate(TLX_CODE_ASK_CANCEL, 0.0f) == 1) {
            processed = announced;
            FblnExtAppHasCancelled = true;
          } else {
            std::this_thread::sleep_for(pause.NextWait());
          }
          continue;
        }
        pause.Reset();
        if (PullBatch(start, processed, currentIndex, intake.NextBatch())) intake.SubmitWhenGathered();
      }
      if (!FblnExtAppHasCancelled) intake.SubmitGathered();
      intake.Wait();
    }
    FCallbackSubBlockList.erase(FCallbackSubBlockList.begin());
    if (FblnExtAppHasCancelled) {
      DeInitCallbackSubBlockList();
      return;
    }
    InitTlxFileSubBlockList();
    DeInitCallbackSubBlockList();
    Communicate(TLX_CODE_INTAKE_FINISHED, 1.0f);
  }

  // ------------------------------------------------------------ write phase

  // Every box is written by a worker, at its place in the file; this thread
  // tells the host of the steps in the job's order: code 9 before every head,
  // code 6 after every block, as one depth-first work list would.
  void IteratePointsForTlxFile() override {
    if (FblnExtAppHasCancelled) return;
    Communicate(TLX_CODE_WRITE_STARTED, 0.0f);
    TWorkerGuard guard(*this, LibraryShuffleRandom().State());
    const uint32_t firstState = guard.FirstState;
    StartSubtreeWriters(firstState);
    for (auto &writer : FSubtreeWriters)
      if (!ReplaySubtree(*writer)) {
        FblnExtAppHasCancelled = true;
        break;
      }
    guard.Finish();
    if (!FblnExtAppHasCancelled) Communicate(TLX_CODE_WRITE_FINISHED, 1.0f);
  }

  void FinishTlxFile() override {
    if (!FblnExtAppHasCancelled) {
      WriteTableOfContents();
      return;
    }
    DeInitCallbackSubBlockList();
    DeInitTlxFileSubBlockList();
    CloseOutputQuietly();
  }

  void AbandonJob() noexcept override {
    StopWorkers();
    DeInitCallbackSubBlockList();
    DeInitTlxFileSubBlockList();
    CloseOutputQuietly();
  }

private:
  // ------------------------------------------------------- first-level grid

  void InitCallbackSubBlockList(double aDimX, double aDimY, double aDimZ, const std::string &aBufferFile,
                                const TVertexPosD &aTransformVector, uint64_t aPointCount) {
    FCallbackSubBlockList.clear();
    FCallbackSubBlockList.push_back(TIntakeBlock::CreateForCallback(
        TVertexPosD::Create(0.0), aDimX, aDimY, aDimZ, aBufferFile, aTransformVector, aPointCount, true,
        &FBufferPool));
    InitCallbackSubBlocks(TVertexPosD::Create(0.0), aDimX, aDimY, aDimZ, aBufferFile, aTransformVector,
                          aPointCount);
  }

  void InitCallbackSubBlocks(const TVertexPosD &aStartPos, double aDimX, double aDimY, double aDimZ,
                             const std::string &aBufferFile, const TVertexPosD &aTransformVector,
                             uint64_t aPointCount) {
    const double halfX = aDimX / 2.0, halfY = aDimY / 2.0, halfZ = aDimZ / 2.0;
    const auto corners = GetSubBlockStartPositions(aStartPos, halfX, halfY, halfZ);
    FCallbackSubBlockList.reserve(FCallbackSubBlockList.size() + 8);
    for (int k = 1; k <= 8; ++k)
      FCallbackSubBlockList.push_back(TIntakeBlock::CreateForCallback(
          corners[k - 1], halfX, halfY, halfZ, FirstLevelBufferFile(aBufferFile, k), aTransformVector,
          aPointCount, false, &FBufferPool));
  }

  // One batch from the host into aBatch, untranslated; false when refused.
  bool PullBatch(TIntakeBlock &aStart, uint64_t &aProcessed, uint64_t &aCurrentIndex,
                 typename TIntakeBlock::TArray &aBatch) {
    const TTlxDivideInfo &info = FTlxDivideInfo;
    if (info.IsSinglePointsCallback)
      return aStart.PullSinglePointsBatch(info.GetSinglePointsCallback, info.ProcessCommunicationCallback,
                                          info.UserData, aProcessed, aCurrentIndex, aBatch);
    return aStart.PullArrayBatch(info.GetPointsAsArrayCallback, info.ProcessCommunicationCallback, info.UserData,
                                 aProcessed, aBatch);
  }

  void DeInitCallbackSubBlockList() noexcept { FCallbackSubBlockList.clear(); }

  // ------------------------------------------------------------- work list

  // The write-phase containers take the first-level buffer files over; the
  // header's count becomes the number of points received.
  void InitTlxFileSubBlockList() {
    FTlxFileSubBlockList.clear();
    FTlxFileSubBlockList.reserve(FCallbackSubBlockList.size());
    FTlxHeader.TotalPointsCount = 0;
    for (auto &intake : FCallbackSubBlockList) {
      intake->CloseBufferStream();
      FTlxHeader.TotalPointsCount += intake->SelfCountedPointCount();
      FTlxFileSubBlockList.push_back(TWriteBlock::CreateForBuffers(
          intake->StartPos(), intake->DimensionX(), intake->DimensionY(), intake->DimensionZ(),
          intake->BufferFile(), true, false, intake->SelfCountedPointCount(), intake->DataBlockCount(),
          &FBufferPool));
      if (FTlxFileSubBlockList.back()->HasBufferStream()) intake->HandOverBufferFile();
    }
  }

  void DeInitTlxFileSubBlockList() noexcept {
    StopWorkers();
    FRetiredWriters.clear();
    FSubtreeWriters.clear();
    FTlxFileSubBlockList.clear();
  }

  // ---------------------------------------------------------------- workers

  // On every way out of the write phase: the workers stopped and joined, and the
  // library's random state where one thread shuffling the blocks told to the
  // host would have left it.
  struct TWorkerGuard {
    TWorkerGuard(TclsTlxFileAdministrator &aAdmin, uint32_t aFirstState) : Admin(aAdmin), FirstState(aFirstState) {}
    ~TWorkerGuard() { Finish(); }
    void Finish() noexcept {
      if (Finished) return;
      Finished = true;
      Admin.StopWorkers();
      Admin.FRetiredWriters.clear();
      Admin.FSubtreeWriters.clear();
      LibraryShuffleRandom().SetState(TShuffleRandom::Advance(FirstState, Admin.Fui64WrittenPointsToOuputFileCount));
    }
    TclsTlxFileAdministrator &Admin;
    const uint32_t FirstState;
    bool Finished = false;
  };

  // Hands each first-level container to its subtree writer, with the place of
  // its first block and the random state its shuffle starts from, and queues the
  // writers on the job's workers, the first in front.
  void StartSubtreeWriters(uint32_t aFirstState) {
    if (!FWorkerPool) FWorkerPool = std::make_unique<TWorkerPool>(TWorkerPool::WorkersFor(8));
    const typename TSubtreeWriter<TS>::TJobContext context{*this, FOutputTlxFileFileStream, &FBufferPool,
                                                           *FWorkerPool, FStopWorkers, FInMemoryChildren,
                                                           FWorkingMemory};
    uint64_t pointsBefore = 0;
    for (auto &root : FTlxFileSubBlockList) {
      const uint64_t points = root->TotalPointCount();
      FSubtreeWriters.push_back(std::make_unique<TSubtreeWriter<TS>>(
          std::move(root), Fui64FirstDataSeekPos + pointsBefore * sizeof(TS),
          TShuffleRandom::Advance(aFirstState, pointsBefore), context));
      pointsBefore += points;
    }
    FTlxFileSubBlockList.clear();
    FStopWorkers.store(false);
    for (auto writer = FSubtreeWriters.rbegin(); writer != FSubtreeWriters.rend(); ++writer) (*writer)->Start();
  }

  // Every worker of the job ends and is joined.
  void StopWorkers() noexcept {
    FStopWorkers.store(true);
    if (FWorkerPool) FWorkerPool->Join();
    FWorkerPool.reset();
  }

  // The steps of a subtree told to the host, its children's in their place;
  // false when the job ends here (cancelled). A failed subtree ends the job with
  // its error. A child's writer is freed once its steps are told; until the
  // workers are joined, one left unfinished waits among the retired.
  bool ReplaySubtree(TSubtreeWriter<TS> &aWriter) {
    using TEvent = typename TSubtreeWriter<TS>::TEvent;
    TEvent event;
    while (aWriter.NextEvent(event)) {
      switch (event.Kind) {
      case TEvent::TKind::Head:
        if (CancelRequested() || Communicate(TLX_CODE_ASK_CANCEL, 0.0f) != 0) return false;
        break;
      case TEvent::TKind::Block: AcceptWrittenBlock(event.Entry); break;
      case TEvent::TKind::Child: {
        TSubtreeWriter<TS> &child = *event.Child;
        FRetiredWriters.push_back(std::move(event.Child));
        if (!ReplaySubtree(child)) return false;
        FRetiredWriters.pop_back();
        break;
      }
      case TEvent::TKind::Failed: throw TTlxError(event.Failure);
      case TEvent::TKind::Stopped: return false;
      }
    }
    return true;
  }

  std::vector<std::unique_ptr<TIntakeBlock>> FCallbackSubBlockList;
  std::vector<std::unique_ptr<TWriteBlock>> FTlxFileSubBlockList;
  // What the writers share comes first: it outlives them.
  TMemoryBudget FInMemoryChildren{InMemoryChildrenLimit(GetCurrentPhysicalMemoryUsage().AvailablePhysicalMemory)};
  TWorkingMemory FWorkingMemory{kWorkingMemoryLimit};
  std::atomic<bool> FStopWorkers{false};
  std::unique_ptr<TWorkerPool> FWorkerPool;
  std::vector<std::unique_ptr<TSubtreeWriter<TS>>> FSubtreeWriters;
  std::vector<std::unique_ptr<TSubtreeWriter<TS>>> FRetiredWriters;
};

} // namespace tlx
