// The administrator of one conversion job: the job description, the open Tlx
// file, its header and table of contents, and the record-independent steps of
// the three phases. The record-dependent work is in TclsTlxFileAdministrator<>.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "BufferPool.h"
#include "FileStream.h"
#include "PointCloudTypeDefs.h"
#include "TlxFileLayout.h"

namespace tlx {

constexpr double kMinimumDivisibleSide = 0.1; // a box with a shorter side is not divided
// Freed buffers a job keeps for reuse, at most (README: memory of a job): room
// for several whole chunk lists, which a job frees and needs again all the time.
constexpr std::size_t kBufferPoolCacheLimit = std::size_t{256} << 20;
// The points that boxes keep in memory, in all boxes at once (intake's
// first-level boxes and the divisions' children): a quarter of the memory
// available when the job is set up (what the buffering rule grants a single
// parent), and never less than this; beyond it boxes spill to buffer files
// (README). VARO_TLX_IN_MEMORY_BYTES replaces the figure (0: every box that can
// spill does).
constexpr uint64_t kInMemoryBoxesFloor = uint64_t{512} << 20;
// The arrays the write phase's workers stage points in, at most, all at once.
constexpr uint64_t kWorkingMemoryLimit = uint64_t{1024} << 20;

uint64_t InMemoryBoxesLimit(uint64_t aAvailableMemory);

// Intake's first-level boxes hold at most half of the in-memory budget, so that
// dividing them still finds room for their children in memory.
inline uint64_t FirstLevelInMemoryCeiling(uint64_t aInMemoryLimit) { return aInMemoryLimit / 2; }

class TclsTlxFileAdministratorBase {
public:
  explicit TclsTlxFileAdministratorBase(const TTlxDivideInfo &aTlxDivideInfo);
  virtual ~TclsTlxFileAdministratorBase();
  TclsTlxFileAdministratorBase(const TclsTlxFileAdministratorBase &) = delete;
  TclsTlxFileAdministratorBase &operator=(const TclsTlxFileAdministratorBase &) = delete;

  // The three phases, in this order, on the conversion thread.
  virtual void IteratePointsFromCallback() = 0;
  virtual void IteratePointsForTlxFile() = 0;
  virtual void FinishTlxFile() = 0;
  // After an error: every container and its buffer file goes, the unfinished
  // Tlx file is closed. Never throws.
  virtual void AbandonJob() noexcept = 0;

  // Asks the running job to stop at its next cancellation point, as a true
  // answer to code 9 would. Any thread may call it.
  virtual void RequestCancel() noexcept = 0;
  // Whether the job's stop token is set (a cancellation, a failure, or the
  // job's work is over).
  virtual bool CancelRequested() const noexcept = 0;

  // The entry of a block of the box at aStartPos, before its place and count are known.
  static TTlxTocEntry MakeTocEntry(const TVertexPosD &aStartPos, double aDimX, double aDimY, double aDimZ);

  bool ExtAppHasCancelled() const { return FblnExtAppHasCancelled; }
  const std::string &TempFile() const { return FstrTempFile; }
  const TTlxDivideInfo &TlxDivideInfo() const { return FTlxDivideInfo; }
  const TTlxHeader &TlxHeader() const { return FTlxHeader; }
  const TFileGuid &FileGUID() const { return FFileGuid; }
  const std::vector<TTlxTocEntry> &TlxTocList() const { return FTlxTocList; }
  uint64_t WrittenPointsToOuputFileCount() const { return Fui64WrittenPointsToOuputFileCount; }
  uint64_t OutputStreamPosition() const { return FOutputTlxFileFileStream.Position(); }

  // The eight minimum corners of the octants of the box at aStartPos with half
  // extents aDimX, aDimY, aDimZ: X varies fastest, then Z, then Y.
  static std::array<TVertexPosD, 8> GetSubBlockStartPositions(const TVertexPosD &aStartPos, double aDimX,
                                                              double aDimY, double aDimZ);
  // Whether a container of aPointCount records of aSizeOfT bytes must keep its
  // points in a buffer file rather than in memory.
  bool HasToBufferToFile(uint64_t aPointCount, uint32_t aSizeOfT) const;
  static bool HasToBufferToFile(uint64_t aPointCount, uint32_t aSizeOfT, uint64_t aAvailableMemory,
                                bool aUseFullRam);

protected:
  void DetermineFirstDimensions(double &aDimX, double &aDimY, double &aDimZ) const;
  uint8_t Communicate(uint8_t aAction, float aProgress) const;

  // A block written in its place: checked against the layout rule (the first
  // block at 4328, every other right behind the one before), recorded in the
  // table of contents and reported with code 6.
  void AcceptWrittenBlock(const TTlxTocEntry &aEntry);
  void WriteTableOfContents();
  void CloseOutputQuietly() noexcept;
  // Closes and deletes the Tlx file of a job that could not be prepared.
  void DiscardOutputFile() noexcept;

  // Declared first, so that it outlives every container and list that uses it.
  TBufferPool FBufferPool{kBufferPoolCacheLimit};
  uint32_t Fui32FileVersion = kTlxFileVersion;
  TFileGuid FFileGuid{};
  TTlxHeader FTlxHeader{};
  TTlxTocInfo FTlxTocInfo{};
  std::vector<TTlxTocEntry> FTlxTocList;
  TFileStream FOutputTlxFileFileStream;
  uint64_t Fui64FirstDataSeekPos = kFirstDataSeekPos;
  bool FblnOutputTlxFileHasData = false;
  std::string FstrTempFile;
  TTlxDivideInfo FTlxDivideInfo;
  uint64_t Fui64WrittenPointsToOuputFileCount = 0;
  bool FblnExtAppHasCancelled = false;
  uint32_t FRecordSize;

private:
  void PrepareOutputTlxFileFilestream();
};

} // namespace tlx
