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
#include "OctantRouter.h"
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
          }
          continue;
        }
        if (PullBatch(start, processed, currentIndex, intake.NextBatch())) intake.SubmitNextBatch();
      }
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

  // The eight first-level subtrees are written by workers, each at its place in
  // the file; this thread tells the host of their steps in the job's order:
  // code 9 before every head, code 6 after every block, as one work list would.
  void IteratePointsForTlxFile() override {
    if (FblnExtAppHasCancelled) return;
    Communicate(TLX_CODE_WRITE_STARTED, 0.0f);
    TWorkerGuard guard(*this, LibraryShuffleRandom().State());
    const uint32_t firstState = guard.FirstState;
    StartSubtreeWriters(firstState);
    for (auto &writer : FSubtreeWriters) {
      TSubtreeEvent event;
      while (writer->NextEvent(event)) {
        if (ReplayEvent(event)) continue;
        FblnExtAppHasCancelled = true;
        break;
      }
      if (FblnExtAppHasCancelled) break;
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

  static std::string FirstLevelBufferFile(const std::string &aBufferFile, int aOctant) {
    return IncludeTrailingPathDelimiter(ExtractFilePath(aBufferFile)) +
           GetFileNameWithoutExtention(aBufferFile, true) + "_" + std::to_string(aOctant) + ".tlxbuf";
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
      Admin.FSubtreeWriters.clear();
      LibraryShuffleRandom().SetState(TShuffleRandom::Advance(FirstState, Admin.Fui64WrittenPointsToOuputFileCount));
    }
    TclsTlxFileAdministrator &Admin;
    const uint32_t FirstState;
    bool Finished = false;
  };

  // Hands each first-level container to its subtree writer, with the place of
  // its first block and the random state its shuffle starts from, and starts at
  // most one worker per core (the conversion thread mostly waits).
  void StartSubtreeWriters(uint32_t aFirstState) {
    const typename TSubtreeWriter<TS>::TJobContext context{*this, FOutputTlxFileFileStream, &FBufferPool, FStopWorkers};
    uint64_t pointsBefore = 0;
    for (auto &root : FTlxFileSubBlockList) {
      const uint64_t points = root->TotalPointCount();
      FSubtreeWriters.push_back(std::make_unique<TSubtreeWriter<TS>>(
          std::move(root), Fui64FirstDataSeekPos + pointsBefore * sizeof(TS),
          TShuffleRandom::Advance(aFirstState, pointsBefore), context));
      pointsBefore += points;
    }
    FTlxFileSubBlockList.clear();
    if (!FWorkerPool) FWorkerPool = std::make_unique<TWorkerPool>(TWorkerPool::WorkersFor(8));
    const std::size_t subtrees = FSubtreeWriters.size();
    // A pool without workers runs the one task on this thread, before the replay.
    const std::size_t lanes = FWorkerPool->Size() > 0 ? FWorkerPool->Size() : 1;
    const std::size_t workers = subtrees < lanes ? subtrees : lanes;
    FStopWorkers.store(false);
    for (std::size_t worker = 0; worker < workers; ++worker)
      FWorkerPool->Submit([this, worker, workers, subtrees] {
        for (std::size_t k = worker; k < subtrees; k += workers) FSubtreeWriters[k]->Run();
      });
  }

  // Every worker of the job ends and is joined.
  void StopWorkers() noexcept {
    FStopWorkers.store(true);
    if (FWorkerPool) FWorkerPool->Join();
    FWorkerPool.reset();
  }

  // One step of a subtree told to the host; false when the job ends here
  // (cancelled). A failed subtree ends the job with its error.
  bool ReplayEvent(const TSubtreeEvent &aEvent) {
    switch (aEvent.Kind) {
    case TSubtreeEvent::TKind::Head:
      return !(CancelRequested() || Communicate(TLX_CODE_ASK_CANCEL, 0.0f) != 0);
    case TSubtreeEvent::TKind::Block:
      AcceptWrittenBlock(aEvent.Entry);
      return true;
    case TSubtreeEvent::TKind::Failed: throw TTlxError(aEvent.Failure);
    case TSubtreeEvent::TKind::Stopped: return false;
    }
    return false;
  }

  std::vector<std::unique_ptr<TIntakeBlock>> FCallbackSubBlockList;
  std::vector<std::unique_ptr<TWriteBlock>> FTlxFileSubBlockList;
  std::vector<std::unique_ptr<TSubtreeWriter<TS>>> FSubtreeWriters;
  std::atomic<bool> FStopWorkers{false};
  std::unique_ptr<TWorkerPool> FWorkerPool;
};

} // namespace tlx
