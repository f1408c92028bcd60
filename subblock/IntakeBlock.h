// The containers of intake, for the host's double-precision records TD:
// - TclsStartBlock pulls the host's batches and moves the host's frame to the
//   declared box's minimum corner, dropping what cannot be stored (IntakeRule.h);
// - TclsIntakeBlock is a first-level box: it keeps what it receives in memory,
//   converted to single precision, while the job's budget allows, and otherwise
//   sends it to its buffer file, a chunk per part: written at once, or, while
//   intake runs, queued on the box's own FIFO (SpillBacklog.h).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BoxExtent.h"
#include "BufferFile.h"
#include "BufferPool.h"
#include "IntakeRule.h"
#include "PointCloudTypeDefs.h"
#include "RecordTraits.h"
#include "SpillBacklog.h"
#include "SubBlockGeneric.h"
#include "TlxError.h"

namespace tlx {

template <typename TD>
class TclsStartBlock {
public:
  using TArray = TPooledVector<TD>;

  // aTranslation moves the host's frame to the box's corner; aPointCount is the
  // count the host announced.
  TclsStartBlock(const TVertexPosD &aTranslation, uint64_t aPointCount)
      : FvpdTransformVector(aTranslation), Fui64PointCount(aPointCount) {}

  // The pull of one batch without its translation: the host's records, as
  // delivered, are appended to aRecords. False when the host refused the batch
  // (code 3); aRecords is then left as it was.
  bool PullArrayBatch(TptrGetPointsAsArrayCallback aGetPointsFromArrayCallback,
                      TptrProcessCommunicationCallback aProcessCommunicationCallback, void *aUserData,
                      uint64_t &aProcessedPoints, TArray &aRecords) const {
    TGetPointsAsArrayCallbackResult batch{};
    if (!PullArrayBatchInPlace(aGetPointsFromArrayCallback, aProcessCommunicationCallback, aUserData, aProcessedPoints,
                               batch))
      return false;
    AppendRecords(batch, aRecords);
    return true;
  }

  // The same pull, leaving the batch where the host has it (valid until the
  // host's next call); false when the host refused it.
  bool PullArrayBatchInPlace(TptrGetPointsAsArrayCallback aGetPointsFromArrayCallback,
                             TptrProcessCommunicationCallback aProcessCommunicationCallback, void *aUserData,
                             uint64_t &aProcessedPoints, TGetPointsAsArrayCallbackResult &aBatch) const {
    aBatch = aGetPointsFromArrayCallback(aUserData);
    aProcessedPoints += aBatch.DataCount;
    if (aProcessCommunicationCallback(TLX_CODE_INTAKE_PROGRESS, Progress(aProcessedPoints), aUserData) == 0)
      return false;
    if (aBatch.DataCount > static_cast<uint64_t>(INT32_MAX))
      RaiseRangeError("the host's batch of " + std::to_string(aBatch.DataCount) +
                      " points exceeds 2147483647 points; hand the points over in smaller batches");
    if (aBatch.DataCount > 0 && aBatch.PointerToArray == nullptr)
      RaiseRangeError("the host's batch of " + std::to_string(aBatch.DataCount) +
                      " points has no array (PointerToArray is NULL)");
    return true;
  }

  // Copies a pulled batch to the end of aRecords, a chunk at a time: the host's
  // count is not trusted with one huge reservation.
  static void AppendRecords(const TGetPointsAsArrayCallbackResult &aBatch, TArray &aRecords) {
    const char *bytes = static_cast<const char *>(aBatch.PointerToArray);
    for (uint64_t done = 0; done < aBatch.DataCount;) {
      const uint64_t piece = aBatch.DataCount - done < kChunkSize ? aBatch.DataCount - done : kChunkSize;
      const std::size_t offset = aRecords.size();
      aRecords.resize(offset + static_cast<std::size_t>(piece));
      std::memcpy(aRecords.data() + offset, bytes + done * sizeof(TD), static_cast<std::size_t>(piece) * sizeof(TD));
      done += piece;
    }
  }

  // The next at most kChunkSize indexes, one callback each, appended to aRecords.
  bool PullSinglePointsBatch(TptrGetSinglePointsCallback aSinglePointsCallback,
                             TptrProcessCommunicationCallback aProcessCommunicationCallback, void *aUserData,
                             uint64_t &aProcessedPoints, uint64_t &aCurrentIndex, TArray &aRecords) const {
    const uint64_t remaining = Fui64PointCount - aProcessedPoints;
    const uint64_t batch = remaining <= kChunkSize ? remaining : kChunkSize;
    const uint64_t first = aCurrentIndex;
    const uint64_t end = first + batch;
    aProcessedPoints += batch;
    if (aProcessCommunicationCallback(TLX_CODE_INTAKE_PROGRESS, Progress(aProcessedPoints), aUserData) == 0) {
      // A refused batch gives up exactly its own indexes; the next batch goes on after them.
      aCurrentIndex = end;
      return false;
    }
    const std::size_t offset = aRecords.size();
    aRecords.resize(offset + static_cast<std::size_t>(batch));
    TD *target = aRecords.data() + offset;
    for (uint64_t index = first; index < end; ++index) {
      const void *record = aSinglePointsCallback(index, aUserData);
      if (record == nullptr)
        RaiseRangeError("the host returned no point (NULL) for index " + std::to_string(index));
      std::memcpy(target++, record, sizeof(TD));
    }
    aCurrentIndex = end;
    return true;
  }

  // The work on a pulled batch, in place: drops the host's origin points,
  // translates the rest and drops those whose single-precision position is not
  // finite. Returns how many records remain at the front. Reads only the
  // translation, so workers may run it on parts of a batch.
  std::size_t TranslateAndFilter(TD *aRecords, std::size_t aCount) const {
    TD *target = aRecords;
    for (std::size_t k = 0; k < aCount; ++k)
      if (Translate(aRecords[k], *target)) ++target;
    return static_cast<std::size_t>(target - aRecords);
  }

  // One record as intake keeps it, translated, in aKept; false when it is
  // dropped (aKept is then left as it was). aKept may be aRecord itself.
  bool Translate(const TD &aRecord, TD &aKept) const {
    const TIntakePosition position = ForIntake(aRecord.X, aRecord.Y, aRecord.Z, FvpdTransformVector);
    if (position.Verdict != TIntakeVerdict::Kept) return false;
    aKept = aRecord;
    aKept.X = position.X;
    aKept.Y = position.Y;
    aKept.Z = position.Z;
    return true;
  }

private:
  float Progress(uint64_t aProcessedPoints) const {
    return static_cast<float>(static_cast<double>(aProcessedPoints) / static_cast<double>(Fui64PointCount));
  }

  const TVertexPosD FvpdTransformVector;
  const uint64_t Fui64PointCount;
};

template <typename TD>
class TclsIntakeBlock : public TclsBoxExtent, private TSpillBacklog::TFifo {
public:
  using TS = typename TRecordTraits<TD>::TSingle;
  using TMemoryBlock = TclsSubBlock<TS>;
  using TRunPiece = typename TMemoryBlock::TRunPiece;

  // A first-level box with a new buffer file at aBufferFile. Given a budget, it
  // keeps its points in memory, in single precision, as long as the budget
  // grants them with at most aCeiling bytes in use; the first part refused sends
  // everything it holds to the buffer file, and it spills from then on. Without
  // one it spills every part at once.
  static std::unique_ptr<TclsIntakeBlock> Create(const TVertexPosD &aStartPos, double aDimX, double aDimY,
                                                 double aDimZ, const std::string &aBufferFile,
                                                 TBufferPool *aPool = nullptr, TMemoryBudget *aBudget = nullptr,
                                                 uint64_t aCeiling = 0) {
    std::unique_ptr<TclsIntakeBlock> block(new TclsIntakeBlock(aStartPos, aDimX, aDimY, aDimZ, aBufferFile, aPool));
    block->FBufferFile.Create();
    if (aBudget != nullptr) {
      block->FBudget = aBudget;
      block->FCeiling = aCeiling;
      block->FInMemory = TMemoryBlock::CreateForBuffers(aStartPos, aDimX, aDimY, aDimZ, aBufferFile, false, false, 0, 0,
                                                        aPool);
    }
    return block;
  }
  ~TclsIntakeBlock() {
    if (FBudget != nullptr) FBudget->GiveBack(FMemoryShare);
  }
  TclsIntakeBlock(const TclsIntakeBlock &) = delete;
  TclsIntakeBlock &operator=(const TclsIntakeBlock &) = delete;

  // Gives the next aCount points their place before they come: room in the
  // budget, or else the box moves to its buffer file. Intake asks for the eight
  // boxes in order on one thread, so which box goes to its file does not depend
  // on the workers' timing.
  // A refused box gives its share back at once, so that the boxes after it in
  // the run may take it (their parts are at most one run's points), and writes
  // what it holds to its file when its part comes (AddDataItems): the boxes
  // refused in one run move side by side.
  void Admit(std::size_t aCount) {
    if (!KeepsPointsInMemory() || aCount <= FAdmitted) return;
    const uint64_t bytes = static_cast<uint64_t>(aCount - FAdmitted) * sizeof(TS);
    if (FBudget->TryTakeWithin(bytes, FCeiling)) {
      FMemoryShare += bytes;
      FAdmitted = aCount;
      return;
    }
    FBudget->GiveBack(std::exchange(FMemoryShare, 0));
    FMovePending = true;
  }

  // From now on the parts for the buffer file are queued on aBacklog, in order,
  // instead of written at once; nullptr: written at once again (every part
  // queued must have been written by then).
  void SpillThrough(TSpillBacklog *aBacklog) { FBacklog = aBacklog; }

  // Whether the box keeps its points in memory, where a router may write them in place.
  bool TakesRunsInPlace() const { return KeepsPointsInMemory(); }

  // Room for aCount points in memory, where AddDataItems would store them; the
  // caller writes them, converted, in order (see TclsSubBlock::AppendUninitialised).
  void AppendUninitialised(std::size_t aCount, std::vector<TRunPiece> &aPieces) {
    Admit(aCount);
    if (!KeepsPointsInMemory()) throw TTlxError("'" + FBufferFile.Path() + "' keeps no points in memory");
    FAdmitted -= aCount;
    FInMemory->AppendUninitialised(aCount, aPieces);
    Fui64SelfCountedPointCount += aCount;
  }

  // Stores aCount points, converted to single precision: in memory, or in the
  // buffer file in chunks of at most kChunkSize, so that after every call all
  // points received are in the file or queued for it (see SpillThrough).
  void AddDataItems(const TD *aItems, std::size_t aCount) {
    Admit(aCount);
    if (FMovePending) MoveToBufferFile();
    if (FInMemory != nullptr) {
      StoreInMemory(aItems, aCount);
      return;
    }
    for (std::size_t done = 0; done < aCount; done += kChunkSize)
      SpillChunk(aItems + done, aCount - done < kChunkSize ? aCount - done : kChunkSize);
  }

  // Closes the stream (checked), as the takeover at the end of intake needs.
  void CloseBufferStream() {
    if (FMovePending) MoveToBufferFile();
    FBufferFile.Close();
  }
  // The buffer file now belongs to the write-phase container that opened it.
  void HandOverBufferFile() { FBufferFile.HandOver(); }
  // The points kept in memory, as a write-phase container, with the bytes of
  // the budget they hold (now the caller's to give back); none when the box
  // went to its buffer file.
  std::unique_ptr<TMemoryBlock> HandOverMemory(uint64_t &aMemoryShare) {
    aMemoryShare = std::exchange(FMemoryShare, 0);
    return std::move(FInMemory);
  }

  uint64_t SelfCountedPointCount() const { return Fui64SelfCountedPointCount; }
  int32_t DataBlockCount() const { return Fi32DataBlockCount; }
  bool HasBufferStream() const { return FBufferFile.IsOpen(); }
  const std::string &BufferFile() const { return FBufferFile.Path(); }

private:
  using TPart = TPooledVector<TS>;

  TclsIntakeBlock(const TVertexPosD &aStartPos, double aDimX, double aDimY, double aDimZ,
                  const std::string &aBufferFile, TBufferPool *aPool)
      : TclsBoxExtent(aStartPos, aDimX, aDimY, aDimZ), FBufferFile(aBufferFile), FPool(aPool) {}

  void StoreInMemory(const TD *aItems, std::size_t aCount) {
    FPieces.clear();
    AppendUninitialised(aCount, FPieces);
    for (const TRunPiece &piece : FPieces)
      for (std::size_t k = 0; k < piece.Count; ++k) piece.Target[k] = TS::Create(*aItems++);
  }

  // The budget is used up: what the box holds goes to its buffer file, in
  // order, a chunk per chunk list, and so does every later part.
  void MoveToBufferFile() {
    FMovePending = false;
    for (TPart &list : FInMemory->ReleaseChunkLists())
      if (!list.empty()) SendToFile(std::move(list));
    FInMemory.reset();
    FBudget->GiveBack(std::exchange(FMemoryShare, 0));
    FAdmitted = 0;
  }

  bool KeepsPointsInMemory() const { return FInMemory != nullptr && !FMovePending; }

  void SpillChunk(const TD *aItems, std::size_t aCount) {
    TPart part{TPoolAllocator<TS>(FPool)};
    part.reserve(aCount);
    for (std::size_t k = 0; k < aCount; ++k) part.push_back(TS::Create(aItems[k]));
    SendToFile(std::move(part));
    Fui64SelfCountedPointCount += aCount;
  }

  // One chunk for the buffer file: written now, or queued behind the box's
  // earlier chunks. The chunk is counted either way: it is the next in the file.
  void SendToFile(TPart &&aPart) {
    if (Fi32DataBlockCount == INT32_MAX) RaiseRangeError("too many chunks in '" + FBufferFile.Path() + "'");
    if (FBacklog == nullptr) {
      WriteChunk(aPart);
    } else {
      const uint64_t bytes = static_cast<uint64_t>(aPart.capacity()) * sizeof(TS);
      FBacklog->Queue(*this, bytes, [&] { FQueued.push_back(std::move(aPart)); });
    }
    ++Fi32DataBlockCount;
  }

  void WriteChunk(const TPart &aPart) {
    FBufferFile.BeginChunk(aPart.size());
    FBufferFile.WriteRecords(aPart.data(), aPart.size());
  }

  // The FIFO's side, for the backlog.
  void TakeFront() noexcept override { FTaken = &FQueued.front(); }
  void WriteTaken() override {
    WriteChunk(*FTaken);
    TPart(FTaken->get_allocator()).swap(*FTaken); // its memory goes now, not under the backlog's lock
  }
  void PopFront() noexcept override { FQueued.pop_front(); }

  TclsBufferFile<TS> FBufferFile;
  TBufferPool *FPool;
  TSpillBacklog *FBacklog = nullptr;
  std::deque<TPart> FQueued; // chunks on their way to the file, oldest first
  TPart *FTaken = nullptr;   // the one being written
  uint64_t Fui64SelfCountedPointCount = 0;
  int32_t Fi32DataBlockCount = 0;
  // Points in memory: the container, the budget it draws on, the bytes it holds
  // of it and the points granted but not yet stored.
  std::unique_ptr<TMemoryBlock> FInMemory;
  TMemoryBudget *FBudget = nullptr;
  uint64_t FCeiling = 0;
  uint64_t FMemoryShare = 0;
  std::size_t FAdmitted = 0;
  bool FMovePending = false; // refused: what it holds goes to the file with its next part
  std::vector<TRunPiece> FPieces;
};

} // namespace tlx
