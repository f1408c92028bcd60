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
#include "IntakeBlock.h"
#include "JobRuntime.h"
#include "PauseBackoff.h"
#include "SubBlockGeneric.h"
#include "TlxError.h"
#include "TlxFileAdministratorBase.h"

namespace tlx {

template <typename TD, typename TS>
class TclsTlxFileAdministrator : public TclsTlxFileAdministratorBase {
public:
  using TIntakeBlock = TclsIntakeBlock<TD>;
  using TWriteBlock = TclsSubBlock<TS>;
  static_assert(std::is_same_v<typename TIntakeBlock::TS, TS>);

  explicit TclsTlxFileAdministrator(const TTlxDivideInfo &aTlxDivideInfo)
      : TclsTlxFileAdministratorBase(aTlxDivideInfo) {
    double dimX, dimY, dimZ;
    DetermineFirstDimensions(dimX, dimY, dimZ);
    try {
      InitCallbackSubBlockList(dimX, dimY, dimZ, FstrTempFile);
    } catch (...) {
      DeInitCallbackSubBlockList(); // the containers made so far delete their buffer files
      DiscardOutputFile();
      throw;
    }
  }

  ~TclsTlxFileAdministrator() override {
    FRuntime.Stop(TStopReason::Cancelled);
    FRuntime.StopAndJoin();
    DeInitCallbackSubBlockList();
    DeInitTlxFileSubBlockList();
  }

  void RequestCancel() noexcept override { FRuntime.Stop(TStopReason::Cancelled); }
  bool CancelRequested() const noexcept override { return FRuntime.StopRequested(); }

  // ----------------------------------------------------------------- intake

  void IteratePointsFromCallback() override {
    Communicate(TLX_CODE_INTAKE_STARTED, 0.0f);
    const TclsStartBlock<TD> start(FTlxHeader.TranslateOrgVec3, FTlxHeader.TotalPointsCount);
    // The first-level boxes meet at the centre of the box they halve, whose corner is the origin.
    const double centreX = FCallbackSubBlockList[0]->DimensionX();
    const double centreY = FCallbackSubBlockList[0]->DimensionY();
    const double centreZ = FCallbackSubBlockList[0]->DimensionZ();
    const uint64_t announced = FTlxDivideInfo.TotalPointsCount;
    uint64_t processed = 0;
    uint64_t currentIndex = 0;
    TPauseBackoff pause;
    FRuntime.BeginPhase("intake");
    {
      TParallelIntake<TD> &intake =
          FRuntime.StartIntake(&FBufferPool, start, FCallbackSubBlockList, centreX, centreY, centreZ);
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
            FRuntime.Stop(TStopReason::Cancelled);
          } else {
            std::this_thread::sleep_for(pause.NextWait());
          }
          continue;
        }
        pause.Reset();
        PullAndStoreBatch(start, processed, currentIndex, intake);
      }
      if (!FblnExtAppHasCancelled) intake.SubmitGathered();
      FRuntime.FinishIntake();
    }
    FRuntime.EndPhase();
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
    const uint32_t firstState = LibraryShuffleRandom().State();
    FRuntime.BeginPhase("write");
    try {
      WriteAndTellTheBlocks(firstState);
    } catch (...) {
      EndWritePhase(firstState);
      throw;
    }
    EndWritePhase(firstState);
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
    FRuntime.Stop(TStopReason::Failed);
    FRuntime.StopAndJoin();
    DeInitCallbackSubBlockList();
    DeInitTlxFileSubBlockList();
    CloseOutputQuietly();
  }

private:
  // ------------------------------------------------------- first-level grid

  // The eight first-level boxes of the declared box (corner at the origin once
  // translated), each with a new buffer file.
  void InitCallbackSubBlockList(double aDimX, double aDimY, double aDimZ, const std::string &aBufferFile) {
    const double halfX = aDimX / 2.0, halfY = aDimY / 2.0, halfZ = aDimZ / 2.0;
    const auto corners = GetSubBlockStartPositions(TVertexPosD::Create(0.0), halfX, halfY, halfZ);
    FCallbackSubBlockList.clear();
    FCallbackSubBlockList.reserve(8);
    TMemoryBudget &memory = FRuntime.InMemoryBoxes();
    for (int k = 1; k <= 8; ++k)
      FCallbackSubBlockList.push_back(TIntakeBlock::Create(corners[k - 1], halfX, halfY, halfZ,
                                                           FirstLevelBufferFile(aBufferFile, k), &FBufferPool, &memory,
                                                           FirstLevelInMemoryCeiling(memory.Limit())));
  }

  // One batch from the host: a large array batch routed where the host has it,
  // anything else gathered (untranslated) for the workers. A refused batch
  // stores nothing.
  void PullAndStoreBatch(const TclsStartBlock<TD> &aStart, uint64_t &aProcessed, uint64_t &aCurrentIndex,
                         TParallelIntake<TD> &aIntake) {
    const TTlxDivideInfo &info = FTlxDivideInfo;
    if (info.IsSinglePointsCallback) {
      if (aStart.PullSinglePointsBatch(info.GetSinglePointsCallback, info.ProcessCommunicationCallback, info.UserData,
                                       aProcessed, aCurrentIndex, aIntake.NextBatch()))
        aIntake.SubmitWhenGathered();
      return;
    }
    TGetPointsAsArrayCallbackResult batch{};
    if (!aStart.PullArrayBatchInPlace(info.GetPointsAsArrayCallback, info.ProcessCommunicationCallback,
                                      info.UserData, aProcessed, batch))
      return;
    if (batch.DataCount >= kIntakeGatherPoints) {
      aIntake.RouteHostBatch(static_cast<const TD *>(batch.PointerToArray), static_cast<std::size_t>(batch.DataCount));
      return;
    }
    TclsStartBlock<TD>::AppendRecords(batch, aIntake.NextBatch());
    aIntake.SubmitWhenGathered();
  }

  void DeInitCallbackSubBlockList() noexcept { FCallbackSubBlockList.clear(); }

  // ------------------------------------------------------------- work list

  // The write-phase containers take over the points the first-level boxes
  // kept in memory, or their buffer files; the header's count becomes the number
  // of points received.
  void InitTlxFileSubBlockList() {
    FTlxFileSubBlockList.clear();
    FTlxFileSubBlockList.reserve(FCallbackSubBlockList.size());
    FRootMemoryShares.assign(FCallbackSubBlockList.size(), 0);
    FTlxHeader.TotalPointsCount = 0;
    for (std::size_t k = 0; k < FCallbackSubBlockList.size(); ++k) {
      TIntakeBlock *intake = FCallbackSubBlockList[k].get();
      intake->CloseBufferStream();
      FTlxHeader.TotalPointsCount += intake->SelfCountedPointCount();
      if (auto inMemory = intake->HandOverMemory(FRootMemoryShares[k])) {
        FTlxFileSubBlockList.push_back(std::move(inMemory));
        continue;
      }
      FTlxFileSubBlockList.push_back(TWriteBlock::CreateForBuffers(
          intake->StartPos(), intake->DimensionX(), intake->DimensionY(), intake->DimensionZ(),
          intake->BufferFile(), true, false, intake->SelfCountedPointCount(), intake->DataBlockCount(),
          &FBufferPool));
      if (FTlxFileSubBlockList.back()->HasBufferStream()) intake->HandOverBufferFile();
    }
  }

  void DeInitTlxFileSubBlockList() noexcept { FTlxFileSubBlockList.clear(); }

  // ---------------------------------------------------------------- workers

  // The writers on the workers, their steps told on this thread.
  void WriteAndTellTheBlocks(uint32_t aFirstState) {
    FRuntime.StartWriters(FTlxFileSubBlockList, FRootMemoryShares, *this, FOutputTlxFileFileStream, &FBufferPool,
                          Fui64FirstDataSeekPos, aFirstState);
    const auto askHead = [&] { return !CancelRequested() && Communicate(TLX_CODE_ASK_CANCEL, 0.0f) == 0; };
    const auto blockWritten = [&](const TTlxTocEntry &aEntry) { AcceptWrittenBlock(aEntry); };
    if (!FRuntime.ReplayWriters(askHead, blockWritten)) {
      FblnExtAppHasCancelled = true;
      FRuntime.Stop(TStopReason::Cancelled);
    }
  }

  // On every way out of the write phase: the workers stopped and joined, and the
  // library's random state where one thread shuffling the blocks told to the
  // host would have left it.
  void EndWritePhase(uint32_t aFirstState) noexcept {
    FRuntime.EndPhase();
    FRuntime.StopAndJoin();
    LibraryShuffleRandom().SetState(TShuffleRandom::Advance(aFirstState, Fui64WrittenPointsToOuputFileCount));
  }

  std::vector<std::unique_ptr<TIntakeBlock>> FCallbackSubBlockList;
  std::vector<std::unique_ptr<TWriteBlock>> FTlxFileSubBlockList;
  std::vector<uint64_t> FRootMemoryShares; // of the in-memory budget, per work-list container
  // After the containers: its workers are joined before any of them goes. The
  // intake containers draw on its budget, so every way out frees them first
  // (DeInitCallbackSubBlockList).
  TJobRuntime<TD> FRuntime{InMemoryBoxesLimit(GetCurrentPhysicalMemoryUsage().AvailablePhysicalMemory)};
};

} // namespace tlx
