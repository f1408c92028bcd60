// The record-dependent work of a job, one template for the four cloud types:
// intake into the first-level grid, division of crowded boxes, block writing
// and finishing. TD is the record the host delivers, TS the record of the file.
#pragma once

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "CommonUtilities.h"
#include "JobFiles.h"
#include "SubBlockGeneric.h"
#include "TlxError.h"
#include "TlxFileAdministratorBase.h"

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
      PullBatch(start, processed, currentIndex);
      DistributeBatch(start, centreX, centreY, centreZ);
      FlushFirstLevel();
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

  void IteratePointsForTlxFile() override {
    if (FblnExtAppHasCancelled) return;
    uint32_t loopIndex = 0;
    Communicate(TLX_CODE_WRITE_STARTED, 0.0f);
    while (!FTlxFileSubBlockList.empty()) {
      if (CancelRequested() || Communicate(TLX_CODE_ASK_CANCEL, 0.0f) != 0) {
        FblnExtAppHasCancelled = true;
        return;
      }
      TWriteBlock &head = *FTlxFileSubBlockList[0];
      if (head.TotalPointCount() > kChunkSize)
        DivideSubblock(head, loopIndex);
      else
        WriteSubblockToOutputFile(head);
      FTlxFileSubBlockList.erase(FTlxFileSubBlockList.begin());
      ++loopIndex;
    }
    Communicate(TLX_CODE_WRITE_FINISHED, 1.0f);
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
        TVertexPosD::Create(0.0), aDimX, aDimY, aDimZ, aBufferFile, aTransformVector, aPointCount, true));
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
          aPointCount, false));
  }

  void PullBatch(TIntakeBlock &aStart, uint64_t &aProcessed, uint64_t &aCurrentIndex) {
    const TTlxDivideInfo &info = FTlxDivideInfo;
    if (info.IsSinglePointsCallback)
      aStart.ProcessPointsFromSinglePointsCallback(info.GetSinglePointsCallback, info.ProcessCommunicationCallback,
                                                   info.UserData, aProcessed, aCurrentIndex);
    else
      aStart.ProcessPointsFromArrayCallback(info.GetPointsAsArrayCallback, info.ProcessCommunicationCallback,
                                            info.UserData, aProcessed);
  }

  void DistributeBatch(const TIntakeBlock &aStart, double aCentreX, double aCentreY, double aCentreZ) {
    for (const TD &point : aStart.DataAsArray())
      FCallbackSubBlockList[aStart.GetDataItemSortIndex(point, aCentreX, aCentreY, aCentreZ)]->AddDataItem(point);
  }

  // After every batch all received points are in the buffer files.
  void FlushFirstLevel() {
    for (std::size_t k = 1; k < FCallbackSubBlockList.size(); ++k) {
      TIntakeBlock &octant = *FCallbackSubBlockList[k];
      if (octant.BufferToFile() && octant.HasUnspilledPoints()) octant.SaveToBufferFileStream(false);
    }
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
          intake->BufferFile(), true, false, intake->SelfCountedPointCount(), intake->DataBlockCount()));
      if (FTlxFileSubBlockList.back()->HasBufferStream()) intake->HandOverBufferFile();
    }
  }

  void DeInitTlxFileSubBlockList() noexcept { FTlxFileSubBlockList.clear(); }

  static bool IsTooSmallToDivide(const TWriteBlock &aBlock) {
    return aBlock.DimensionX() < kMinimumDivisibleSide || aBlock.DimensionY() < kMinimumDivisibleSide ||
           aBlock.DimensionZ() < kMinimumDivisibleSide;
  }

  static std::string ChildBufferFile(const std::string &aParentFile, uint32_t aLoopIndex, int aChild) {
    return IncludeTrailingPathDelimiter(ExtractFilePath(aParentFile)) + GetFileNameWithoutExtention(aParentFile, true) +
           "_" + std::to_string(aLoopIndex) + "_" + std::to_string(aChild) + ".tlxbuf";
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
    const auto corners = GetSubBlockStartPositions(aSubBlock.StartPos(), halfX, halfY, halfZ);
    FTlxFileSubBlockList.reserve(FTlxFileSubBlockList.size() + 8);
    for (int j = 1; j <= 8; ++j) {
      const bool buffer = HasToBufferToFile(aSubBlock.TotalPointCount(), TWriteBlock::GetSizeOfT());
      FTlxFileSubBlockList.insert(FTlxFileSubBlockList.begin() + j,
                                  TWriteBlock::CreateForBuffers(corners[j - 1], halfX, halfY, halfZ,
                                                                ChildBufferFile(aSubBlock.BufferFile(), aLoopIndex, j),
                                                                false, buffer, 0, 0));
    }
    if (aSubBlock.DataBlockCount() == 0) aSubBlock.SetDataBlockCount(ChunkCountOf(aSubBlock.TotalPointCount()));
    const double centreX = aSubBlock.StartPos().X + halfX;
    const double centreY = aSubBlock.StartPos().Y + halfY;
    const double centreZ = aSubBlock.StartPos().Z + halfZ;
    for (int32_t chunk = 0; chunk < aSubBlock.DataBlockCount(); ++chunk) {
      aSubBlock.ReadPointsFromBuffer();
      for (const TS &point : aSubBlock.DataAsArray())
        FTlxFileSubBlockList[aSubBlock.GetDataItemSortIndex(point, centreX, centreY, centreZ)]->AddDataItem(point);
    }
    FinishChildren(aSubBlock);
  }

  // The children spill what they still hold; together they hold every point.
  void FinishChildren(const TWriteBlock &aParent) {
    uint64_t distributed = 0;
    for (int j = 1; j <= 8; ++j) {
      TWriteBlock &child = *FTlxFileSubBlockList[j];
      if (child.BufferToFile() && child.HasUnspilledPoints()) child.SaveToBufferFileStream(false);
      distributed += child.TotalPointCount();
    }
    if (distributed != aParent.TotalPointCount())
      throw TTlxError("dividing '" + aParent.BufferFile() + "' distributed " + std::to_string(distributed) +
                      " of its " + std::to_string(aParent.TotalPointCount()) + " points");
  }

  static int32_t ChunkCountOf(uint64_t aPointCount) {
    const uint64_t chunks = (aPointCount + kChunkSize - 1) / kChunkSize;
    if (chunks > static_cast<uint64_t>(INT32_MAX)) RaiseRangeError("too many chunks to divide");
    return static_cast<int32_t>(chunks);
  }

  void WriteSmallCell(TWriteBlock &aSubBlock) {
    const uint64_t blocks = static_cast<uint64_t>(
        std::ceil(static_cast<double>(aSubBlock.TotalPointCount()) / static_cast<double>(kChunkSize)));
    for (uint64_t block = 0; block < blocks; ++block) WriteBlock(aSubBlock, true);
  }

  void WriteSubblockToOutputFile(TWriteBlock &aSubBlock) {
    if (aSubBlock.TotalPointCount() == 0) return;
    WriteBlock(aSubBlock, false);
  }

  void WriteBlock(TWriteBlock &aSubBlock, bool aChunkMode) {
    TTlxTocEntry entry = PrepareTocEntry(aSubBlock.StartPos(), aSubBlock.DimensionX(), aSubBlock.DimensionY(),
                                         aSubBlock.DimensionZ());
    aSubBlock.SaveToFinalFileStream(entry, FOutputTlxFileFileStream, aChunkMode);
    RecordWrittenBlock(entry);
  }

  std::vector<std::unique_ptr<TIntakeBlock>> FCallbackSubBlockList;
  std::vector<std::unique_ptr<TWriteBlock>> FTlxFileSubBlockList;
};

} // namespace tlx
