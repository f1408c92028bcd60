// TclsSubBlock<T>: a box of the write phase, of single-precision records T. Its
// points lie in memory (chunk lists of at most kChunkSize records) or in a
// buffer file (see BufferFile.h): a first-level box takes over the file intake
// filled, a division's child fills its own or keeps its points in memory. A box
// is divided or emits its points as shuffled data blocks.
#pragma once

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "BoxExtent.h"
#include "BufferFile.h"
#include "BufferPool.h"
#include "FileStream.h"
#include "PointCloudTypeDefs.h"
#include "PointCloudUtilities.h"
#include "RecordTraits.h"
#include "ShuffleRandom.h"
#include "TlxError.h"

namespace tlx {

template <typename T>
class TclsSubBlock : public TclsBoxExtent {
public:
  using TArray = TPooledVector<T>;
  using TChunkList = TPooledVector<T>;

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
      if (aBufferToFile) block->FBufferFile.Create();
    }
    return block;
  }

  TclsSubBlock(const TclsSubBlock &) = delete;
  TclsSubBlock &operator=(const TclsSubBlock &) = delete;
  ~TclsSubBlock() = default;

  static constexpr uint32_t GetSizeOfT() { return sizeof(T); }

  // ------------------------------------------------------------ storing points

  // Stores aCount points, a run at a time: chunk lists of kChunkSize points,
  // the full last one spilled first when the box buffers to a file.
  void AddDataItems(const T *aItems, std::size_t aCount) {
    if (!FblnHasListInList) {
      FblnHasListInList = true;
      FDataAsListInList.emplace_back(FAllocator);
      FDataAsListInList.back().reserve(kFirstChunkCapacity);
    }
    while (aCount > 0) {
      if (FDataAsListInList.back().size() == kChunkSize) {
        if (FblnBufferToFile) {
          SaveToBufferFileStream();
        } else {
          FDataAsListInList.emplace_back(FAllocator);
          FDataAsListInList.back().reserve(kChunkSize);
        }
      }
      TChunkList &last = FDataAsListInList.back();
      const std::size_t take = aCount < kChunkSize - last.size() ? aCount : kChunkSize - last.size();
      ReserveFor(last, last.size() + take);
      last.insert(last.end(), aItems, aItems + take);
      Fui64PointCount += take;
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
  bool TakesRunsInPlace() const { return !FblnBufferToFile; }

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
      last.resize(offset + take); // left uninitialised: the caller fills it
      aPieces.push_back({last.data() + offset, take});
      Fui64PointCount += take;
      aCount -= take;
    }
  }

  // Appends the last chunk list to the buffer file as one chunk and gives its
  // storage back.
  void SaveToBufferFileStream() {
    if (!FblnHasListInList || FDataAsListInList.empty())
      RaiseRangeError("spill of a container without chunk lists ('" + FBufferFile.Path() + "')");
    TChunkList &last = FDataAsListInList.back();
    if (last.empty()) RaiseRangeError("spill of an empty chunk list ('" + FBufferFile.Path() + "')");
    FBufferFile.BeginChunk(last.size());
    FBufferFile.WriteRecords(last.data(), last.size());
    ReleaseStorage(last);
    ReleaseStorage(FDataAsArray);
  }

  // Replaces the staging array by the container's next chunk.
  void ReadPointsFromBuffer() {
    ReleaseStorage(FDataAsArray);
    if (FblnReadFromFile)
      ReadFromBufferFile();
    else
      TakeFirstChunkList();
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
        FPendingChunkCount = count; // its records come first next time
        break;
      }
      const std::size_t offset = FDataAsArray.size();
      FDataAsArray.resize(offset + static_cast<std::size_t>(count));
      FBufferFile.ReadRecords(FDataAsArray.data() + offset, static_cast<std::size_t>(count));
      ++taken;
    }
    return taken;
  }

  void ReleaseStagingArray() { ReleaseStorage(FDataAsArray); }

  // How many points of a container that keeps them all in memory lie in each
  // octant (sort index 1 .. 8 around the centre); all zero when they lie in a file.
  // None as soon as more than aMostOthers of the points counted so far lie outside
  // the octant that holds most of them: then no octant can hold all points but
  // aMostOthers, and the rest of the points need not be looked at.
  std::optional<std::array<uint64_t, 9>> OctantCountsInMemory(double aCentreX, double aCentreY, double aCentreZ,
                                                              uint64_t aMostOthers = UINT64_MAX) const {
    std::array<uint64_t, 9> counts{};
    if (FblnReadFromFile || !FblnHasListInList) return counts;
    const float borderX = static_cast<float>(aCentreX), borderY = static_cast<float>(aCentreY),
                borderZ = static_cast<float>(aCentreZ);
    constexpr std::size_t kLookEvery = 1 << 16;
    uint64_t seen = 0;
    for (const TChunkList &list : FDataAsListInList)
      for (std::size_t first = 0; first < list.size(); first += kLookEvery) {
        const std::size_t end = list.size() - first < kLookEvery ? list.size() : first + kLookEvery;
        for (std::size_t k = first; k < end; ++k) ++counts[GetSubBlockSortIndex(list[k], borderX, borderY, borderZ)];
        seen += end - first;
        if (seen - *std::max_element(counts.begin() + 1, counts.end()) > aMostOthers) return std::nullopt;
      }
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
    FDataAsListInList = std::move(aParent.FDataAsListInList);
    aParent.FDataAsListInList.clear();
    FblnHasListInList = true;
    Fui64PointCount += aParent.Fui64PointCount;
  }
  // -------------------------------------------------------------- sort index

  int32_t GetDataItemSortIndex(const T &aDataItem, double aBorderX, double aBorderY,
                               double aBorderZ) const {
    return GetSubBlockSortIndex(aDataItem, static_cast<float>(aBorderX), static_cast<float>(aBorderY),
                                static_cast<float>(aBorderZ));
  }

  // ------------------------------------------------------------ block emission

  // Writes the container's points (or, in chunk mode, its next chunk of at most
  // kChunkSize points) as one data block, shuffled with aRandom, at
  // aTocEntry.SeekPos through aFinalFile's WriteAt, which does not move a
  // stream (a worker writes its part of the file in place), and stores the
  // count in aTocEntry.
  template <typename TFinalFile>
  void SaveToFinalFileAt(TTlxTocEntry &aTocEntry, TFinalFile &aFinalFile, bool aRemoveFirstChunk,
                         TShuffleRandom &aRandom) {
    EmitBlock(aTocEntry, aRemoveFirstChunk, aRandom, [&](const void *aData, std::size_t aBytes) {
      aFinalFile.WriteAt(aTocEntry.SeekPos, aData, aBytes);
    });
  }

private:
  template <typename TWrite>
  void EmitBlock(TTlxTocEntry &aTocEntry, bool aRemoveFirstChunk, TShuffleRandom &aRandom, TWrite aWrite) {
    const bool fromFirstChunkList = aRemoveFirstChunk ? GatherNextChunk() : GatherWholeContainer();
    aTocEntry.PointCount = 0;
    if (FDataAsArray.empty()) RaiseRangeError("a data block of no points ('" + FBufferFile.Path() + "')");
    if (!aRemoveFirstChunk && FDataAsArray.size() != Fui64PointCount)
      throw TTlxError("gathering the points of '" + FBufferFile.Path() + "' found " +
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
  const TArray &DataAsArray() const { return FDataAsArray; }
  // The staging array for work in place (routing a chunk that is read back).
  TArray &StagingArray() { return FDataAsArray; }

  // ---------------------------------------------------------------- properties

  uint64_t TotalPointCount() const { return Fui64PointCount; }
  int32_t DataBlockCount() const { return Fi32DataBlockCount; }
  void SetDataBlockCount(int32_t aCount) { Fi32DataBlockCount = aCount; }
  bool ReadFromFile() const { return FblnReadFromFile; }
  bool BufferToFile() const { return FblnBufferToFile; }
  bool BufferIsWriting() const { return FBufferFile.IsWriting(); }
  bool HasBufferStream() const { return FBufferFile.IsOpen(); }
  const std::string &BufferFile() const { return FBufferFile.Path(); }
  bool HasDataAsListInList() const { return FblnHasListInList; }
  const std::vector<TChunkList> &DataAsListInList() const { return FDataAsListInList; }
  // The chunk lists, moved out: what is left of the container is only to be dropped.
  std::vector<TChunkList> ReleaseChunkLists() { return std::move(FDataAsListInList); }
  // Whether the last chunk list holds points not yet in the buffer file.
  bool HasUnspilledPoints() const {
    return FblnHasListInList && !FDataAsListInList.empty() && !FDataAsListInList.back().empty();
  }

private:
  TclsSubBlock(const TVertexPosD &aStartPos, double aDimX, double aDimY, double aDimZ,
               const std::string &aBufferFile, TBufferPool *aPool)
      : TclsBoxExtent(aStartPos, aDimX, aDimY, aDimZ), FAllocator(aPool), FDataAsArray(FAllocator),
        FBufferFile(aBufferFile) {}

  // Room for aNeeded records. A list that outgrows its first small reservation
  // gets room for a whole chunk at once: such a buffer is mapped, so only the
  // pages that points reach are ever touched, and the points are copied once
  // instead of at every doubling.
  static void ReserveFor(TChunkList &aList, std::size_t aNeeded) {
    if (aList.capacity() >= aNeeded) return;
    aList.reserve(aNeeded <= kFirstChunkCapacity ? kFirstChunkCapacity : kChunkSize);
  }

  void CheckArrayIndex(int32_t aIndex) const {
    if (aIndex < 0 || static_cast<std::size_t>(aIndex) >= FDataAsArray.size())
      RaiseRangeError("staging index " + std::to_string(aIndex) + " out of 0.." +
                      std::to_string(static_cast<int64_t>(FDataAsArray.size()) - 1));
  }

  void OpenBufferFileForReading() {
    FBufferFile.OpenForReading();
    FChunkRecordsLeft = 0;
    FPendingChunkCount = 0;
  }

  // A stream still open for writing is closed and the file read from its start.
  void EnsureReadingFromStart() {
    if (FBufferFile.IsOpen() && !FBufferFile.IsWriting()) return;
    FBufferFile.EnsureReadingFromStart();
    FChunkRecordsLeft = 0;
    FPendingChunkCount = 0;
  }

  int32_t ReadChunkHeader() { return FBufferFile.ReadChunkHeader(); }

  // Appends one chunk of the buffer file to the staging array.
  void AppendChunkFromFile() {
    const int32_t count = ReadChunkHeader();
    const std::size_t offset = FDataAsArray.size();
    FDataAsArray.resize(offset + static_cast<std::size_t>(count));
    FBufferFile.ReadRecords(FDataAsArray.data() + offset, static_cast<std::size_t>(count));
  }

  void ReadFromBufferFile() {
    EnsureReadingFromStart();
    ReleaseStorage(FDataAsArray);
    AppendChunkFromFile();
  }

  // The first chunk list becomes the staging array.
  void TakeFirstChunkList() {
    if (!FblnHasListInList || FDataAsListInList.empty())
      RaiseRangeError("no chunk list to read in '" + FBufferFile.Path() + "'");
    FDataAsArray = std::move(FDataAsListInList.front());
    FDataAsListInList.erase(FDataAsListInList.begin());
  }

  // Whole-container mode; true when the points came from the first chunk list.
  bool GatherWholeContainer() {
    ReleaseStorage(FDataAsArray);
    if (FblnHasListInList) {
      if (FDataAsListInList.empty()) RaiseRangeError("no chunk list in '" + FBufferFile.Path() + "'");
      TChunkList &first = FDataAsListInList.front();
      if (!first.empty()) {
        FDataAsArray = std::move(first);
        ReleaseStorage(first);
        return true;
      }
      if (FBufferFile.IsOpen()) {
        if (FBufferFile.IsWriting()) FBufferFile.Close();
        OpenBufferFileForReading();
        AppendChunkFromFile();
      }
      return false;
    }
    if (!FBufferFile.IsOpen()) return false;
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
      if (!FBufferFile.IsOpen() || FBufferFile.IsWriting()) EnsureReadingFromStart();
      FblnFileChunkReadStarted = true;
    }
    const uint64_t left = Fui64PointCount - FFileRecordsDelivered;
    const std::size_t target = static_cast<std::size_t>(left < kChunkSize ? left : kChunkSize);
    FDataAsArray.reserve(target);
    while (FDataAsArray.size() < target) {
      if (FChunkRecordsLeft == 0) FChunkRecordsLeft = ReadChunkHeader();
      const std::size_t wanted = target - FDataAsArray.size();
      const std::size_t take = static_cast<std::size_t>(FChunkRecordsLeft) < wanted
                                   ? static_cast<std::size_t>(FChunkRecordsLeft)
                                   : wanted;
      const std::size_t offset = FDataAsArray.size();
      FDataAsArray.resize(offset + take);
      FBufferFile.ReadRecords(FDataAsArray.data() + offset, take);
      FChunkRecordsLeft -= static_cast<int32_t>(take);
    }
    FFileRecordsDelivered += FDataAsArray.size();
    return false;
  }

  TPoolAllocator<T> FAllocator; // before the vectors that use it
  TArray FDataAsArray;
  std::vector<TChunkList> FDataAsListInList;
  bool FblnHasListInList = false;
  uint64_t Fui64PointCount = 0;
  int32_t Fi32DataBlockCount = 0;
  bool FblnReadFromFile = false;
  TclsBufferFile<T> FBufferFile;
  bool FblnBufferToFile = false;
  // Chunk-mode reading of the buffer file.
  bool FblnFileChunkReadStarted = false;
  int32_t FChunkRecordsLeft = 0;
  int32_t FPendingChunkCount = 0; // a chunk whose header a group read, its records not yet
  uint64_t FFileRecordsDelivered = 0;
};

} // namespace tlx
