/*
 * Creates one job's output file, keeps its list of written blocks and completes it at the end. The
 * constructor writes the file's start with a provisional header count and an empty table locator.
 * Each block then passes through AcceptWrittenBlock in file order, and WriteTableOfContents places
 * the table after the last accepted entry before going back to fill in the count and locator. All
 * blocks must therefore be accepted before the table is written.
 */
#include "TlxFileAdministratorBase.h"

#include <cmath>
#include <cstdlib>

#include "CommonUtilities.h"
#include "JobFiles.h"
#include "TlxError.h"

namespace tlx {

namespace {
constexpr unsigned kOutputFileMode = 0666; // lowered by the process's umask
} // namespace

// The environment value counts only if the whole text parses as decimal, so "12x" falls through to
// the computed limit. With 8 GiB available that is 2 GiB; with 1 GiB a quarter is only 256 MiB, so
// the 512 MiB floor applies.
uint64_t InMemoryBoxesLimit(uint64_t aAvailableMemory) {
  if (const char *bytes = std::getenv("VARO_TLX_IN_MEMORY_BYTES"); bytes != nullptr && *bytes != '\0') {
    char *end = nullptr;
    const unsigned long long limit = std::strtoull(bytes, &end, 10);
    if (end != bytes && *end == '\0') return limit;
  }
  return aAvailableMemory / 4 > kInMemoryBoxesFloor ? aAvailableMemory / 4 : kInMemoryBoxesFloor;
}

TclsTlxFileAdministratorBase::TclsTlxFileAdministratorBase(const TTlxDivideInfo &aTlxDivideInfo)
    : FTlxDivideInfo(aTlxDivideInfo), FRecordSize(PointRecordSize(aTlxDivideInfo.CloudType)) {
  FTlxHeader.SetDataFromTlxDivideInfo(FTlxDivideInfo);
  FTlxTocInfo = TTlxTocInfo::Create(0, 0);
  FstrTempFile = TempFileStem(FTlxDivideInfo.TempPath, FTlxDivideInfo.OutputTlxFile);
  Fui32FileVersion = kTlxFileVersion;
  FFileGuid = CreateGuid();
  Fui64FirstDataSeekPos = kFirstDataSeekPos;
  // A constructor that throws never reaches its destructor, so the half-made file has to be
  // removed here.
  try {
    PrepareOutputTlxFileFilestream();
  } catch (...) {
    DiscardOutputFile();
    throw;
  }
}

void TclsTlxFileAdministratorBase::DiscardOutputFile() noexcept {
  // Tested before closing, because closing replaces the stream and the answer would be lost.
  if (!FOutputTlxFileFileStream.IsOpen()) return; // never created: an older file stays as it was
  CloseOutputQuietly();
  DeleteFileQuietly(FTlxDivideInfo.OutputTlxFile);
}

// The derived part is destroyed first, so its workers are already joined when the stream closes.
TclsTlxFileAdministratorBase::~TclsTlxFileAdministratorBase() { CloseOutputQuietly(); }

void TclsTlxFileAdministratorBase::PrepareOutputTlxFileFilestream() {
  FOutputTlxFileFileStream = TFileStream::CreateReplacing(FTlxDivideInfo.OutputTlxFile, kOutputFileMode);
  const std::vector<uint8_t> fileStart = BuildFileStart(Fui32FileVersion, FFileGuid, FTlxHeader, FTlxTocInfo);
  FOutputTlxFileFileStream.Write(fileStart.data(), fileStart.size());
  FOutputTlxFileFileStream.Seek(Fui64FirstDataSeekPos);
}

void TclsTlxFileAdministratorBase::DetermineFirstDimensions(double &aDimX, double &aDimY, double &aDimZ) const {
  aDimX = FTlxHeader.MaxPointVaro.X - FTlxHeader.MinPointVaro.X;
  aDimY = FTlxHeader.MaxPointVaro.Y - FTlxHeader.MinPointVaro.Y;
  aDimZ = FTlxHeader.MaxPointVaro.Z - FTlxHeader.MinPointVaro.Z;
}

// Counting from 0, bit 0 of the index moves X, bit 1 moves Z and bit 2 moves Y: index 5 is the
// corner shifted in X and Y.
std::array<TVertexPosD, 8> TclsTlxFileAdministratorBase::GetSubBlockStartPositions(const TVertexPosD &aStartPos,
                                                                                   double aDimX, double aDimY,
                                                                                   double aDimZ) {
  const TVertexPosD &s = aStartPos;
  return {{{s.X, s.Y, s.Z},
           {s.X + aDimX, s.Y, s.Z},
           {s.X, s.Y, s.Z + aDimZ},
           {s.X + aDimX, s.Y, s.Z + aDimZ},
           {s.X, s.Y + aDimY, s.Z},
           {s.X + aDimX, s.Y + aDimY, s.Z},
           {s.X, s.Y + aDimY, s.Z + aDimZ},
           {s.X + aDimX, s.Y + aDimY, s.Z + aDimZ}}};
}

bool TclsTlxFileAdministratorBase::HasToBufferToFile(uint64_t aPointCount, uint32_t aSizeOfT,
                                                     uint64_t aAvailableMemory, bool aUseFullRam) {
  // Half of the memory, rounded to the nearest integer (an exact half to even).
  const uint64_t limit = aUseFullRam ? aAvailableMemory
                                     : static_cast<uint64_t>(std::nearbyint(static_cast<double>(aAvailableMemory) / 2.0));
  // Twice the raw size is required, and a tie goes to the file: 1000 records of 24 bytes need
  // 48000, so 96000 available, halved to 48000, still buffers.
  const uint64_t need = aPointCount * aSizeOfT * 2;
  return limit <= need;
}

bool TclsTlxFileAdministratorBase::HasToBufferToFile(uint64_t aPointCount, uint32_t aSizeOfT) const {
  // Memory is measured on every call, so equal arguments can give different answers during a job.
  return HasToBufferToFile(aPointCount, aSizeOfT, GetCurrentPhysicalMemoryUsage().AvailablePhysicalMemory,
                           FTlxDivideInfo.UseFullRam);
}

// The host's byte is returned unchanged because its meaning depends on the question: 0 means no
// batch yet during intake, but permission to continue before a head.
uint8_t TclsTlxFileAdministratorBase::Communicate(uint8_t aAction, float aProgress) const {
  return FTlxDivideInfo.ProcessCommunicationCallback(aAction, aProgress, FTlxDivideInfo.UserData);
}

TTlxTocEntry TclsTlxFileAdministratorBase::MakeTocEntry(const TVertexPosD &aStartPos, double aDimX, double aDimY,
                                                        double aDimZ) {
  TTlxTocEntry entry{};
  entry.StartPos = aStartPos;
  entry.SpecificSubBlockIndex = TSpecificSubBlockIndex::Create(0, 0, 0);
  entry.DimX = static_cast<float>(aDimX);
  entry.DimY = static_cast<float>(aDimY);
  entry.DimZ = static_cast<float>(aDimZ);
  return entry;
}

// The position is checked before anything changes, so a refused block leaves list and count
// untouched. After a first block at 4328 with 100 points of 12 bytes, the next must start at 5528.
void TclsTlxFileAdministratorBase::AcceptWrittenBlock(const TTlxTocEntry &aEntry) {
  uint64_t expected = Fui64FirstDataSeekPos;
  if (FblnOutputTlxFileHasData) {
    const TTlxTocEntry &last = FTlxTocList.back();
    expected = last.SeekPos + static_cast<uint64_t>(last.PointCount) * FRecordSize;
  }
  if (aEntry.SeekPos != expected)
    throw TTlxError("writing '" + FTlxDivideInfo.OutputTlxFile + "' failed: a block was written at " +
                    std::to_string(aEntry.SeekPos) + " instead of " + std::to_string(expected));
  FblnOutputTlxFileHasData = true;
  FTlxTocList.push_back(aEntry);
  // EndWritePhase also advances the library's random state by this count.
  Fui64WrittenPointsToOuputFileCount += aEntry.PointCount;
  const double written = static_cast<double>(Fui64WrittenPointsToOuputFileCount);
  Communicate(TLX_CODE_BLOCK_WRITTEN, static_cast<float>(written / static_cast<double>(FTlxHeader.TotalPointsCount)));
}

void TclsTlxFileAdministratorBase::WriteTableOfContents() {
  FTlxTocList.shrink_to_fit();
  const uint32_t entryCount = static_cast<uint32_t>(FTlxTocList.size());
  uint64_t tocPosition = kEmptyFileTocPos;
  if (!FTlxTocList.empty()) {
    const TTlxTocEntry &last = FTlxTocList.back();
    tocPosition = last.SeekPos + static_cast<uint64_t>(last.PointCount) * FRecordSize + kReservedGapSize;
  }
  TFileStream &stream = FOutputTlxFileFileStream;
  stream.Seek(tocPosition);
  if (entryCount > 0) stream.Write(FTlxTocList.data(), FTlxTocList.size() * sizeof(TTlxTocEntry));
  // Positioning past the end does not extend a file; the TOC's end is the file's end.
  stream.Truncate(tocPosition + static_cast<uint64_t>(entryCount) * sizeof(TTlxTocEntry));
  // Set-up wrote the announced count; intake has since replaced it with the number of points
  // received.
  stream.Seek(kHeaderOffset + offsetof(TTlxHeader, TotalPointsCount));
  stream.Write(&FTlxHeader.TotalPointsCount, sizeof(FTlxHeader.TotalPointsCount));
  FTlxTocInfo = TTlxTocInfo::Create(tocPosition, entryCount);
  stream.Seek(kTocInfoOffset);
  stream.Write(&FTlxTocInfo, sizeof(FTlxTocInfo));
}

void TclsTlxFileAdministratorBase::CloseOutputQuietly() noexcept {
  try {
    // Assigning an empty stream does the closing; errors stop here because destructors and
    // noexcept clean-up call this.
    FOutputTlxFileFileStream = TFileStream();
  } catch (...) {
  }
}

} // namespace tlx
