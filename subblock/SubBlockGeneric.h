// TclsSubBlock<T>: the points of one axis-aligned box, in memory (chunk lists of
// at most kChunkSize records) and optionally in a buffer file of chunks
// ([int32 N][N single-precision records] ...). D containers take the host's
// points at intake; S containers hold the write phase and emit data blocks.
#pragma once

#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "BufferPool.h"
#include "FileStream.h"
#include "PointCloudTypeDefs.h"
#include "PointCloudUtilities.h"
#include "ShuffleRandom.h"
#include "TlxError.h"

namespace tlx {

// Tunables of the in-memory store.
constexpr uint32_t kChunkSize = 1250000;           // records per chunk, block and division threshold
constexpr std::size_t kFirstChunkCapacity = 1000;  // first reservation of a chunk list
constexpr uint8_t kNeededCloudTypeMark = 66;
constexpr unsigned kBufferFileMode = 0600;         // buffer files are private to the user

// What each record type is: its single-precision counterpart and how to get there.
template <typename T> struct TRecordTraits;
template <> struct TRecordTraits<TVertexPosD> { static constexpr bool kIsDouble = true; using TSingle = TVertexPosS; };
template <> struct TRecordTraits<TVertexPosIntD> { static constexpr bool kIsDouble = true; using TSingle = TVertexPosIntS; };
template <> struct TRecordTraits<TVertexPosColD> { static constexpr bool kIsDouble = true; using TSingle = TVertexPosColS; };
template <> struct TRecordTraits<TVertexPosIntColD> { static constexpr bool kIsDouble = true; using TSingle = TVertexPosIntColS; };
template <> struct TRecordTraits<TVertexPosS> { static constexpr bool kIsDouble = false; using TSingle = TVertexPosS; };
template <> struct TRecordTraits<TVertexPosIntS> { static constexpr bool kIsDouble = false; using TSingle = TVertexPosIntS; };
template <> struct TRecordTraits<TVertexPosColS> { static constexpr bool kIsDouble = false; using TSingle = TVertexPosColS; };
template <> struct TRecordTraits<TVertexPosIntColS> { static constexpr bool kIsDouble = false; using TSingle = TVertexPosIntColS; };

// A translated position survives intake only when all three of its float32
// values are finite: nothing else could be stored or sorted meaningfully.
template <typename T> inline bool HasFiniteSinglePosition(const T &aRecord) {
  return std::isfinite(static_cast<float>(aRecord.X)) && std::isfinite(static_cast<float>(aRecord.Y)) &&
         std::isfinite(static_cast<float>(aRecord.Z));
}

template <typename T> class TclsSubBlock {
public:
  static constexpr bool kIsDouble = TRecordTraits<T>::kIsDouble;
  using TSingle = typename TRecordTraits<T>::TSingle;
  using TArray = TPooledVector<T>;
  using TChunkList = TPooledVector<T>;

  // An intake container. The start container (aIsStart) translates the host's
  // points and never touches a file; the others spill to a new buffer file.
  static std::unique_ptr<TclsSubBlock> CreateForCallback(const TVertexPosD &aStartPos, double aDimX,
                                                         double aDimY, double aDimZ,
                                                         const std::string &aBufferFile,
                                                         const TVertexPosD &aTransformVector,
                                                         uint64_t aPointCount, bool aIsStart,
                                                         TBufferPool *aPool = nullptr) {
    std::unique_ptr<TclsSubBlock> block(new TclsSubBlock(aStartPos, aDimX, aDimY, aDimZ, aBufferFile, aPool));
    block->FblnIsCallbackSubblock = true;
    block->FblnIsStartCallbackSubblock = aIsStart;
    block->Fui64PointCount = aPointCount;
    if (aIsStart) {
      block->FblnDoTransformPos = true;
      block->FvpdTransformVector = aTransformVector;
    } else {
      block->FblnBufferToFile = true;
      block->FblnSaveAsDifferentType = true;
      block->CreateBufferFile();
    }
    return block;
  }

  // A write-phase container: either it takes over a filled buffer file
  // (aReadFromFile with both counts non-zero) or it starts empty, with a new
  // buffer file when aBufferToFile.
  static std::unique_ptr<TclsSubBlock> CreateForBuffers(const TVertexPosD &aStartPos, double aDimX,
                                                        double aDimY, double aDimZ,
                                                        const std::string &aBufferFile,
                                                        bool aReadFromFile, bool aBufferToFile,
                                                        uint64_t aPointCount, int32_t aChunkCount,
                                                        TBufferPool *aPool = nullptr) {
    std::unique_ptr<TclsSubBlock> block(new TclsSubBlock(aStartPos, aDimX, aDimY, aDimZ, aBufferFile, aPool));
    block->FblnBufferToFile = aBufferToFile;
    if (aPointCount > 0 && aChunkCount > 0) {
      block->Fui64PointCount = aPointCount;
      block->Fi32DataBlockCount = aChunkCount;
      block->FblnReadFromFile = aReadFromFile;
      if (aReadFromFile) block->OpenBufferFileForReading();
    } else {
      block->FblnReadFromFile = aBufferToFile ? true : aReadFromFile;
      if (aBufferToFile) block->CreateBufferFile();
    }
    return block;
  }

  TclsSubBlock(const TclsSubBlock &) = delete;
  TclsSubBlock &operator=(const TclsSubBlock &) = delete;
  virtual ~TclsSubBlock() {
    FBufferStream = TFileStream();  // closes without checking: the file is going anyway
    if (!FblnDoTransformPos && FblnOwnsBufferFile) DeleteFileQuietly(FstrBufferFile);
  }

  static constexpr uint32_t GetSizeOfT() { return sizeof(T); }

  // ------------------------------------------------------------ storing points

  void AddDataItem(const T &aDataItem) {
    if (FblnIsStartCallbackSubblock) {
      DoTheAdd(aDataItem);
      return;
    }
    if (!FblnHasListInList) {
      FblnHasListInList = true;
      FDataAsListInList.emplace_back(FAllocator);
      FDataAsListInList.back().reserve(kFirstChunkCapacity);
    }
    if (FblnBufferToFile && FDataAsListInList.back().size() == kChunkSize) SaveToBufferFileStream(false);
    MakeRoomInLastChunkList();
    DoTheAdd(aDataItem);
  }

  // Stores aCount points exactly as aCount calls of AddDataItem would (same
  // chunk lists, same spills), a run at a time. Not for the start container.
  void AddDataItems(const T *aItems, std::size_t aCount) {
    if (!FblnHasListInList) {
      FblnHasListInList = true;
      FDataAsListInList.emplace_back(FAllocator);
      FDataAsListInList.back().reserve(kFirstChunkCapacity);
    }
    while (aCount > 0) {
      if (FDataAsListInList.back().size() == kChunkSize) {
        if (FblnBufferToFile) {
          SaveToBufferFileStream(false);
        } else {
          FDataAsListInList.emplace_back(FAllocator);
          FDataAsListInList.back().reserve(kChunkSize);
        }
      }
      TChunkList &last = FDataAsListInList.back();
      const std::size_t take = aCount < kChunkSize - last.size() ? aCount : kChunkSize - last.size();
      ReserveFor(last, last.size() + take);
      last.insert(last.end(), aItems, aItems + take);
      if constexpr (kIsDouble) Fui64SelfCountedPointCount += take;
      else Fui64PointCount += take;
      aItems += take;
      aCount -= take;
    }
  }

  // A place in a chunk list for records that the caller writes.
  struct TRunPiece {
    T *Target;
    std::size_t Count;
  };

  // Whether AppendUninitialised can take points: the container keeps them in
  // memory.
  bool TakesRunsInPlace() const { return !FblnBufferToFile && !FblnIsStartCallbackSubblock; }

  // Makes room for aCount more points exactly where AddDataItems would store
  // them (the chunk lists grown and opened alike) and counts them; the records
  // are left for the caller to write, in order, into the places appended to
  // aPieces. Lets a division scatter its points straight into the children.
  // The places stay valid until the container is changed again.
  void AppendUninitialised(std::size_t aCount, std::vector<TRunPiece> &aPieces) {
    if (aCount == 0) return;
    if (!FblnHasListInList) {
      FblnHasListInList = true;
      FDataAsListInList.emplace_back(FAllocator);
    }
    while (aCount > 0) {
      if (FDataAsListInList.back().size() == kChunkSize) {
        FDataAsListInList.emplace_back(FAllocator);
        FDataAsListInList.back().reserve(kChunkSize);
      }
      TChunkList &last = FDataAsListInList.back();
      const std::size_t take = aCount < kChunkSize - last.size() ? aCount : kChunkSize - last.size();
      const std::size_t offset = last.size();
      ReserveFor(last, offset + take);
      last.resize(offset + take);  // left uninitialised: the caller fills it
      aPieces.push_back({last.data() + offset, take});
      if constexpr (kIsDouble) Fui64SelfCountedPointCount += take;
      else Fui64PointCount += take;
      aCount -= take;
    }
  }

  // Stores aCount points and spills them, as AddDataItems followed by a spill of
  // the last chunk list would: the same chunks in the buffer file (full chunks,
  // then the rest). An intake container that holds no unspilled points writes
  // them straight from aItems, converted a piece at a time, so that no chunk
  // list is filled only to be written and given back.
  void AddDataItemsAndSpill(const T *aItems, std::size_t aCount) {
    if (aCount == 0) return;
    if constexpr (kIsDouble) {
      if (FblnBufferToFile && !HasUnspilledPoints()) {
        for (std::size_t done = 0; done < aCount; done += kChunkSize)
          SpillChunk(aItems + done, aCount - done < kChunkSize ? aCount - done : kChunkSize);
        return;
      }
    }
    AddDataItems(aItems, aCount);
    if (FblnBufferToFile && HasUnspilledPoints()) SaveToBufferFileStream(false);
  }

  // Appends the last chunk list to the buffer file as one chunk and gives its
  // storage back. D containers write the single-precision counterparts.
  void SaveToBufferFileStream(bool aCloseStream) {
    if (!FblnHasListInList || FDataAsListInList.empty())
      RaiseRangeError("spill of a container without chunk lists ('" + FstrBufferFile + "')");
    TChunkList &last = FDataAsListInList.back();
    if (last.empty()) RaiseRangeError("spill of an empty chunk list ('" + FstrBufferFile + "')");
    if (!FBufferStream.IsOpen() || !FblnBufferIsWriting)
      throw TTlxError("writing '" + FstrBufferFile + "' failed: the buffer file is not open for writing");
    const int32_t count = static_cast<int32_t>(last.size());
    FBufferStream.Write(&count, sizeof(count));
    if constexpr (kIsDouble) {
      TPooledVector<TSingle> converted(last.size(), TPoolAllocator<TSingle>(FAllocator));
      TSingle *target = converted.data();
      for (const T &record : last) *target++ = TSingle::Create(record);
      FBufferStream.Write(converted.data(), converted.size() * sizeof(TSingle));
      if (Fi32DataBlockCount == INT32_MAX)
        RaiseRangeError("too many chunks in '" + FstrBufferFile + "'");
      ++Fi32DataBlockCount;
    } else {
      FBufferStream.Write(last.data(), last.size() * sizeof(T));
    }
    ReleaseStorage(last);
    ReleaseStorage(FDataAsArray);
    if constexpr (kIsDouble) {
      if (aCloseStream) FBufferStream.Close();
    }
  }

private:
  static constexpr std::size_t kSpillPiece = 32768;  // records converted per write, about 1 MiB

  void SpillChunk(const T *aItems, std::size_t aCount) {
    if (!FBufferStream.IsOpen() || !FblnBufferIsWriting)
      throw TTlxError("writing '" + FstrBufferFile + "' failed: the buffer file is not open for writing");
    if (Fi32DataBlockCount == INT32_MAX) RaiseRangeError("too many chunks in '" + FstrBufferFile + "'");
    const int32_t count = static_cast<int32_t>(aCount);
    FBufferStream.Write(&count, sizeof(count));
    if (FSpillPiece.size() < kSpillPiece) FSpillPiece.resize(kSpillPiece);
    for (std::size_t done = 0; done < aCount;) {
      const std::size_t piece = aCount - done < kSpillPiece ? aCount - done : kSpillPiece;
      for (std::size_t k = 0; k < piece; ++k) FSpillPiece[k] = TSingle::Create(aItems[done + k]);
      FBufferStream.Write(FSpillPiece.data(), piece * sizeof(TSingle));
      done += piece;
    }
    ++Fi32DataBlockCount;
    Fui64SelfCountedPointCount += aCount;
  }

public:
  // Replaces the staging array by the container's next chunk.
  void ReadPointsFromBuffer() {
    ReleaseStorage(FDataAsArray);
    if (FblnReadFromFile)
      ReadFromBufferFile();
    else
      ReadFromDataAsListInList(!FblnIsCallbackSubblock);
  }

  // Replaces the staging array by the container's next chunks, at most
  // aMostChunks and together at most aMostPoints records (but always one), and
  // returns how many it took. A buffer file written at intake holds many small
  // chunks; routing several at once lets the workers share the work.
  int32_t ReadChunkGroupFromBuffer(int32_t aMostChunks, std::size_t aMostPoints) {
    if (!FblnReadFromFile) {
      ReadPointsFromBuffer();
      return 1;
    }
    EnsureReadingFromStart();
    FDataAsArray.clear();
    FDataAsArray.reserve(static_cast<std::size_t>(Fui64PointCount < aMostPoints ? Fui64PointCount : aMostPoints));
    int32_t taken = 0;
    while (taken < aMostChunks) {
      const int32_t count = FPendingChunkCount > 0 ? std::exchange(FPendingChunkCount, 0) : ReadChunkHeader();
      if (taken > 0 && FDataAsArray.size() + static_cast<std::size_t>(count) > aMostPoints) {
        FPendingChunkCount = count;  // its records come first next time
        break;
      }
      const std::size_t offset = FDataAsArray.size();
      FDataAsArray.resize(offset + static_cast<std::size_t>(count));
      FBufferStream.Read(FDataAsArray.data() + offset, static_cast<std::size_t>(count) * sizeof(T));
      ++taken;
    }
    return taken;
  }

  void ReleaseStagingArray() { ReleaseStorage(FDataAsArray); }

  // How many points of a container that keeps them all in memory lie in each
  // octant (sort index 1 .. 8 around the centre); all zero when they lie in a file.
  std::array<uint64_t, 9> OctantCountsInMemory(double aCentreX, double aCentreY, double aCentreZ) const {
    std::array<uint64_t, 9> counts{};
    if (FblnReadFromFile || !FblnHasListInList) return counts;
    const float borderX = static_cast<float>(aCentreX), borderY = static_cast<float>(aCentreY),
                borderZ = static_cast<float>(aCentreZ);
    for (const TChunkList &list : FDataAsListInList)
      for (const T &point : list) ++counts[GetSubBlockSortIndex(point, borderX, borderY, borderZ)];
    return counts;
  }

  // Splits an in-memory container in place: the points of octant aKept move, in
  // order, to the front of its own chunk lists, which an empty in-memory child
  // aKeptChild then takes. Those are the lists that adding the points one by one
  // would build (every list but the last full), since every list of the parent
  // but its last is full and a point never moves behind its old place. Every
  // other point goes to aOther(octant, point), in order.
  template <typename TOther>
  void PartitionInto(int32_t aKept, double aCentreX, double aCentreY, double aCentreZ, TclsSubBlock &aKeptChild,
                     TOther aOther) {
    static_assert(!kIsDouble, "write-phase containers only");
    const float borderX = static_cast<float>(aCentreX), borderY = static_cast<float>(aCentreY),
                borderZ = static_cast<float>(aCentreZ);
    std::size_t targetList = 0, targetPlace = 0;
    uint64_t kept = 0;
    for (TChunkList &list : FDataAsListInList)
      for (const T &point : list) {
        const int32_t octant = GetSubBlockSortIndex(point, borderX, borderY, borderZ);
        if (octant != aKept) {
          aOther(octant, point);
          continue;
        }
        FDataAsListInList[targetList][targetPlace] = point;
        ++kept;
        if (++targetPlace == kChunkSize) ++targetList, targetPlace = 0;
      }
    if (targetPlace > 0) FDataAsListInList[targetList++].resize(targetPlace);
    FDataAsListInList.resize(targetList, TChunkList(FAllocator));
    aKeptChild.FDataAsListInList = std::move(FDataAsListInList);
    FDataAsListInList.clear();
    aKeptChild.FblnHasListInList = true;
    aKeptChild.Fui64PointCount += kept;
  }

  // An empty in-memory write-phase container takes every chunk list of aParent:
  // the very lists that adding aParent's points one by one would have built,
  // since both fill lists of kChunkSize points in the same order.
  void TakeChunkListsFrom(TclsSubBlock &aParent) {
    static_assert(!kIsDouble, "write-phase containers only");
    FDataAsListInList = std::move(aParent.FDataAsListInList);
    aParent.FDataAsListInList.clear();
    FblnHasListInList = true;
    Fui64PointCount += aParent.Fui64PointCount;
  }
  // Closes the stream (checked), as the takeover at the end of intake needs.
  void CloseBufferStream() { FBufferStream.Close(); }
  // The buffer file now belongs to the write-phase container that opened it.
  void HandOverBufferFile() { FblnOwnsBufferFile = false; }

  // -------------------------------------------------------------- sort index

  int32_t GetDataItemSortIndex(const T &aDataItem, double aBorderX, double aBorderY,
                               double aBorderZ) const {
    return GetSubBlockSortIndex(aDataItem, static_cast<float>(aBorderX), static_cast<float>(aBorderY),
                                static_cast<float>(aBorderZ));
  }

  // ---------------------------------------------------------- pulling (D only)

  // The pull of one batch without its translation: the host's records, as
  // delivered, are appended to aRecords. False when the host refused the batch
  // (code 3); aRecords is then left as it was.
  bool PullArrayBatch(TptrGetPointsAsArrayCallback aGetPointsFromArrayCallback,
                      TptrProcessCommunicationCallback aProcessCommunicationCallback, void *aUserData,
                      uint64_t &aProcessedPoints, TArray &aRecords) const {
    const TGetPointsAsArrayCallbackResult batch = aGetPointsFromArrayCallback(aUserData);
    aProcessedPoints += batch.DataCount;
    if (aProcessCommunicationCallback(TLX_CODE_INTAKE_PROGRESS, Progress(aProcessedPoints), aUserData) == 0)
      return false;
    if (batch.DataCount > static_cast<uint64_t>(INT32_MAX))
      RaiseRangeError("the host's batch of " + std::to_string(batch.DataCount) +
                      " points exceeds 2147483647 points; hand the points over in smaller batches");
    if (batch.DataCount > 0 && batch.PointerToArray == nullptr)
      RaiseRangeError("the host's batch of " + std::to_string(batch.DataCount) +
                      " points has no array (PointerToArray is NULL)");
    // Copied a chunk at a time: the host's count is not trusted with one huge reservation.
    const char *bytes = static_cast<const char *>(batch.PointerToArray);
    for (uint64_t done = 0; done < batch.DataCount;) {
      const uint64_t piece = batch.DataCount - done < kChunkSize ? batch.DataCount - done : kChunkSize;
      const std::size_t offset = aRecords.size();
      aRecords.resize(offset + static_cast<std::size_t>(piece));
      std::memcpy(aRecords.data() + offset, bytes + done * sizeof(T), static_cast<std::size_t>(piece) * sizeof(T));
      done += piece;
    }
    return true;
  }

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
    T *target = aRecords.data() + offset;
    for (uint64_t index = first; index < end; ++index) {
      const void *record = aSinglePointsCallback(index, aUserData);
      if (record == nullptr)
        RaiseRangeError("the host returned no point (NULL) for index " + std::to_string(index));
      std::memcpy(target++, record, sizeof(T));
    }
    aCurrentIndex = end;
    return true;
  }

  // The start container's work on a pulled batch, in place: drops the host's
  // origin points, translates the rest and drops those whose single-precision
  // position is not finite. Returns how many records remain at the front. Reads
  // only the container's translation, so workers may run it on parts of a batch.
  std::size_t TranslateAndFilter(T *aRecords, std::size_t aCount) const {
    T *target = aRecords;
    for (std::size_t k = 0; k < aCount; ++k) {
      T record = aRecords[k];
      if (record.X == 0.0 && record.Y == 0.0 && record.Z == 0.0) continue;  // IsNull, inlined
      record.X = record.X + FvpdTransformVector.X;
      record.Y = record.Y + FvpdTransformVector.Y;
      record.Z = record.Z + FvpdTransformVector.Z;
      if (!HasFiniteSinglePosition(record)) continue;
      *target++ = record;
    }
    return static_cast<std::size_t>(target - aRecords);
  }

  // ------------------------------------------------------------ block emission

  // Writes the container's points (or, in chunk mode, its next chunk of at most
  // kChunkSize points) as one shuffled data block at the stream's position and
  // stores the count in aTocEntry.
  void SaveToFinalFileStream(TTlxTocEntry &aTocEntry, TFileStream &aFinalFileStream, bool aRemoveFirstChunk) {
    EmitBlock(aTocEntry, aRemoveFirstChunk, LibraryShuffleRandom(), [&](const void *aData, std::size_t aBytes) {
      aFinalFileStream.Write(aData, aBytes);
    });
  }

  // The same block, shuffled with aRandom and written at aTocEntry.SeekPos
  // without moving the stream: a worker writes its part of the file in place.
  void SaveToFinalFileAt(TTlxTocEntry &aTocEntry, const TFileStream &aFinalFileStream, bool aRemoveFirstChunk,
                         TShuffleRandom &aRandom) {
    EmitBlock(aTocEntry, aRemoveFirstChunk, aRandom, [&](const void *aData, std::size_t aBytes) {
      aFinalFileStream.WriteAt(aTocEntry.SeekPos, aData, aBytes);
    });
  }

private:
  template <typename TWrite>
  void EmitBlock(TTlxTocEntry &aTocEntry, bool aRemoveFirstChunk, TShuffleRandom &aRandom, TWrite aWrite) {
    const bool fromFirstChunkList = aRemoveFirstChunk ? GatherNextChunk() : GatherWholeContainer();
    aTocEntry.PointCount = 0;
    if (FDataAsArray.empty()) RaiseRangeError("a data block of no points ('" + FstrBufferFile + "')");
    if (!aRemoveFirstChunk && FDataAsArray.size() != Fui64PointCount)
      throw TTlxError("gathering the points of '" + FstrBufferFile + "' found " +
                      std::to_string(FDataAsArray.size()) + " of " + std::to_string(Fui64PointCount));
    if (FDataAsArray.size() * sizeof(T) > static_cast<std::size_t>(INT32_MAX))
      RaiseRangeError("a data block of " + std::to_string(FDataAsArray.size()) + " points is too large");
    aTocEntry.PointCount = static_cast<uint32_t>(FDataAsArray.size());
    ShuffleRecords(FDataAsArray.data(), FDataAsArray.size(), aRandom);
    aWrite(FDataAsArray.data(), FDataAsArray.size() * sizeof(T));
    ReleaseStorage(FDataAsArray);
    if (fromFirstChunkList && aRemoveFirstChunk) FDataAsListInList.erase(FDataAsListInList.begin());
  }

public:

  // --------------------------------------------------------- staging accessors

  int32_t GetDataAsArrayCount() const {
    if (FDataAsArray.size() > static_cast<std::size_t>(INT32_MAX)) RaiseRangeError("staging array too long");
    return static_cast<int32_t>(FDataAsArray.size());
  }
  T GetDataAsArrayItem(int32_t aIndex) const {
    CheckArrayIndex(aIndex);
    return FDataAsArray[static_cast<std::size_t>(aIndex)];
  }
  void SetDataAsArrayItem(int32_t aIndex, const T &aItem) {
    CheckArrayIndex(aIndex);
    FDataAsArray[static_cast<std::size_t>(aIndex)] = aItem;
  }
  void SetDataAsArrayCount(int32_t aCount) {
    if (aCount <= 0) ReleaseStorage(FDataAsArray);
    else FDataAsArray.resize(static_cast<std::size_t>(aCount), T{});
  }
  void SetDataAsArray(const std::vector<T> &aArray) { FDataAsArray.assign(aArray.begin(), aArray.end()); }
  const TArray &DataAsArray() const { return FDataAsArray; }
  // The staging array for work in place (routing a chunk that is read back).
  TArray &StagingArray() { return FDataAsArray; }

  // ---------------------------------------------------------------- properties

  uint64_t TotalPointCount() const { return Fui64PointCount; }
  uint64_t SelfCountedPointCount() const { return Fui64SelfCountedPointCount; }
  int32_t DataBlockCount() const { return Fi32DataBlockCount; }
  void SetDataBlockCount(int32_t aCount) { Fi32DataBlockCount = aCount; }
  bool ReadFromFile() const { return FblnReadFromFile; }
  bool BufferToFile() const { return FblnBufferToFile; }
  bool BufferIsWriting() const { return FblnBufferIsWriting; }
  bool HasBufferStream() const { return FBufferStream.IsOpen(); }
  const std::string &BufferFile() const { return FstrBufferFile; }
  const TVertexPosD &StartPos() const { return FvpdStartPos; }
  double DimensionX() const { return FdblDimensionX; }
  double DimensionY() const { return FdblDimensionY; }
  double DimensionZ() const { return FdblDimensionZ; }
  bool DoTransformPos() const { return FblnDoTransformPos; }
  const TVertexPosD &TransformPosVector() const { return FvpdTransformVector; }
  uint8_t NeededCloudType() const { return FbytNeededCloudType; }
  bool IsCallbackSubblock() const { return FblnIsCallbackSubblock; }
  bool IsStartCallbackSubblock() const { return FblnIsStartCallbackSubblock; }
  bool SaveAsDifferentType() const { return FblnSaveAsDifferentType; }
  bool HasDataAsListInList() const { return FblnHasListInList; }
  const std::vector<TChunkList> &DataAsListInList() const { return FDataAsListInList; }
  // Whether the last chunk list holds points not yet in the buffer file.
  bool HasUnspilledPoints() const {
    return FblnHasListInList && !FDataAsListInList.empty() && !FDataAsListInList.back().empty();
  }

protected:
  TclsSubBlock(const TVertexPosD &aStartPos, double aDimX, double aDimY, double aDimZ,
               const std::string &aBufferFile, TBufferPool *aPool)
      : FAllocator(aPool), FDataAsArray(FAllocator), FSpillPiece(TPoolAllocator<TSingle>(aPool)), FstrBufferFile(aBufferFile), FvpdStartPos(aStartPos),
        FdblDimensionX(aDimX), FdblDimensionY(aDimY), FdblDimensionZ(aDimZ) {}

private:
  static T ReadRecord(const void *aSource) {
    T record;
    std::memcpy(&record, aSource, sizeof(T));
    return record;
  }

  float Progress(uint64_t aProcessedPoints) const {
    return static_cast<float>(static_cast<double>(aProcessedPoints) / static_cast<double>(Fui64PointCount));
  }

  void DoTheAdd(const T &aDataItem) {
    if constexpr (kIsDouble) {
      if (FblnIsStartCallbackSubblock) {
        if (aDataItem.IsNull()) return;
        T translated = aDataItem;
        translated.X = translated.X + FvpdTransformVector.X;
        translated.Y = translated.Y + FvpdTransformVector.Y;
        translated.Z = translated.Z + FvpdTransformVector.Z;
        if (!HasFiniteSinglePosition(translated)) return;
        FDataAsArray.push_back(translated);
      } else {
        FDataAsListInList.back().push_back(aDataItem);
      }
      ++Fui64SelfCountedPointCount;
    } else {
      FDataAsListInList.back().push_back(aDataItem);
      ++Fui64PointCount;
    }
  }

  // Room for aNeeded records. A list that outgrows its first small reservation
  // gets room for a whole chunk at once: such a buffer is mapped, so only the
  // pages that points reach are ever touched, and the points are copied once
  // instead of at every doubling.
  static void ReserveFor(TChunkList &aList, std::size_t aNeeded) {
    if (aList.capacity() >= aNeeded) return;
    aList.reserve(aNeeded <= kFirstChunkCapacity ? kFirstChunkCapacity : kChunkSize);
  }

  // A full chunk of a container that keeps its points opens the next chunk list.
  void MakeRoomInLastChunkList() {
    TChunkList &last = FDataAsListInList.back();
    if (last.size() >= kChunkSize) {
      FDataAsListInList.emplace_back(FAllocator);
      FDataAsListInList.back().reserve(kChunkSize);
      return;
    }
    if (last.size() < last.capacity()) return;
    ReserveFor(last, last.size() + 1);
  }

  void CheckArrayIndex(int32_t aIndex) const {
    if (aIndex < 0 || static_cast<std::size_t>(aIndex) >= FDataAsArray.size())
      RaiseRangeError("staging index " + std::to_string(aIndex) + " out of 0.." +
                      std::to_string(static_cast<int64_t>(FDataAsArray.size()) - 1));
  }

  void CreateBufferFile() {
    FBufferStream = TFileStream::CreateReplacing(FstrBufferFile, kBufferFileMode);
    FblnBufferIsWriting = true;
    FblnOwnsBufferFile = true;
  }

  void OpenBufferFileForReading() {
    FBufferStream = TFileStream::OpenForReading(FstrBufferFile);
    FblnBufferIsWriting = false;
    FblnOwnsBufferFile = true;
    FChunkRecordsLeft = 0;
    FPendingChunkCount = 0;
  }

  // A stream still open for writing is closed and the file read from its start.
  void EnsureReadingFromStart() {
    if (FBufferStream.IsOpen() && !FblnBufferIsWriting) return;
    if (FBufferStream.IsOpen()) FBufferStream.Close();
    OpenBufferFileForReading();
  }

  int32_t ReadChunkHeader() {
    int32_t count = 0;
    FBufferStream.Read(&count, sizeof(count));
    if (count <= 0)
      RaiseRangeError("chunk of " + std::to_string(count) + " records in '" + FstrBufferFile + "'");
    if (static_cast<int64_t>(count) * static_cast<int64_t>(sizeof(T)) > INT32_MAX)
      RaiseRangeError("chunk of " + std::to_string(count) + " records in '" + FstrBufferFile + "' is too large");
    return count;
  }

  // Appends one chunk of the buffer file to the staging array.
  void AppendChunkFromFile() {
    const int32_t count = ReadChunkHeader();
    const std::size_t offset = FDataAsArray.size();
    FDataAsArray.resize(offset + static_cast<std::size_t>(count));
    FBufferStream.Read(FDataAsArray.data() + offset, static_cast<std::size_t>(count) * sizeof(T));
  }

  void ReadFromBufferFile() {
    EnsureReadingFromStart();
    ReleaseStorage(FDataAsArray);
    AppendChunkFromFile();
  }

  void ReadFromDataAsListInList(bool aRemove) {
    if (!FblnHasListInList || FDataAsListInList.empty())
      RaiseRangeError("no chunk list to read in '" + FstrBufferFile + "'");
    if (aRemove) {
      FDataAsArray = std::move(FDataAsListInList.front());
      FDataAsListInList.erase(FDataAsListInList.begin());
    } else {
      FDataAsArray = FDataAsListInList.front();
    }
  }

  // Whole-container mode; true when the points came from the first chunk list.
  bool GatherWholeContainer() {
    ReleaseStorage(FDataAsArray);
    if (FblnHasListInList) {
      if (FDataAsListInList.empty()) RaiseRangeError("no chunk list in '" + FstrBufferFile + "'");
      TChunkList &first = FDataAsListInList.front();
      if (!first.empty()) {
        FDataAsArray = std::move(first);
        ReleaseStorage(first);
        return true;
      }
      if (FBufferStream.IsOpen()) {
        if (FblnBufferIsWriting) FBufferStream.Close();
        OpenBufferFileForReading();
        AppendChunkFromFile();
      }
      return false;
    }
    if (!FBufferStream.IsOpen()) return false;
    const int32_t chunks = Fi32DataBlockCount == 0 ? 1 : Fi32DataBlockCount;
    FDataAsArray.reserve(static_cast<std::size_t>(Fui64PointCount < kChunkSize ? Fui64PointCount : kChunkSize));
    for (int32_t chunk = 0; chunk < chunks; ++chunk) AppendChunkFromFile();
    return false;
  }

  // Chunk mode: the next at most kChunkSize points, from the first chunk list or
  // else from the buffer file, read across its chunk boundaries.
  bool GatherNextChunk() {
    ReleaseStorage(FDataAsArray);
    if (FblnHasListInList && !FDataAsListInList.empty() && !FDataAsListInList.front().empty()) {
      FDataAsArray = std::move(FDataAsListInList.front());
      return true;
    }
    if (!FblnFileChunkReadStarted) {
      if (!FBufferStream.IsOpen() || FblnBufferIsWriting) EnsureReadingFromStart();
      FblnFileChunkReadStarted = true;
    }
    const uint64_t left = Fui64PointCount - FFileRecordsDelivered;
    const std::size_t target = static_cast<std::size_t>(left < kChunkSize ? left : kChunkSize);
    FDataAsArray.reserve(target);
    while (FDataAsArray.size() < target) {
      if (FChunkRecordsLeft == 0) FChunkRecordsLeft = ReadChunkHeader();
      const std::size_t wanted = target - FDataAsArray.size();
      const std::size_t take = static_cast<std::size_t>(FChunkRecordsLeft) < wanted
                                   ? static_cast<std::size_t>(FChunkRecordsLeft) : wanted;
      const std::size_t offset = FDataAsArray.size();
      FDataAsArray.resize(offset + take);
      FBufferStream.Read(FDataAsArray.data() + offset, take * sizeof(T));
      FChunkRecordsLeft -= static_cast<int32_t>(take);
    }
    FFileRecordsDelivered += FDataAsArray.size();
    return false;
  }


  TPoolAllocator<T> FAllocator;  // before the vectors that use it
  TArray FDataAsArray;
  TPooledVector<TSingle> FSpillPiece;  // an intake container's converted records on their way out
  std::vector<TChunkList> FDataAsListInList;
  bool FblnHasListInList = false;
  uint64_t Fui64PointCount = 0;
  uint64_t Fui64SelfCountedPointCount = 0;
  int32_t Fi32DataBlockCount = 0;
  bool FblnReadFromFile = false;
  std::string FstrBufferFile;
  TFileStream FBufferStream;
  bool FblnBufferToFile = false;
  bool FblnBufferIsWriting = false;
  bool FblnOwnsBufferFile = false;  // exactly one container deletes each buffer file
  TVertexPosD FvpdStartPos;
  double FdblDimensionX, FdblDimensionY, FdblDimensionZ;
  bool FblnDoTransformPos = false;
  TVertexPosD FvpdTransformVector{0.0, 0.0, 0.0};
  uint8_t FbytNeededCloudType = kNeededCloudTypeMark;
  bool FblnIsCallbackSubblock = false;
  bool FblnSaveAsDifferentType = false;
  bool FblnIsStartCallbackSubblock = false;
  // Chunk-mode reading of the buffer file.
  bool FblnFileChunkReadStarted = false;
  int32_t FChunkRecordsLeft = 0;
  int32_t FPendingChunkCount = 0;  // a chunk whose header a group read, its records not yet
  uint64_t FFileRecordsDelivered = 0;
};

} // namespace tlx
