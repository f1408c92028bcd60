#include "ConverterHost.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "Varo_TlxConverter.h"

namespace tlxtool {

namespace {

constexpr std::size_t kReadChunk = 65536;  // points read from the source at a time

using TClock = std::chrono::steady_clock;

double SecondsSince(TClock::time_point aStart) {
  return std::chrono::duration<double>(TClock::now() - aStart).count();
}

bool IsFinitePosition(const TSourcePoint &aPoint) {
  return std::isfinite(aPoint.X) && std::isfinite(aPoint.Y) && std::isfinite(aPoint.Z);
}

// The size of the host record of a cloud type (double position, float attributes).
std::size_t HostRecordSize(uint8_t aCloudType) {
  static constexpr std::size_t kSizes[4] = {sizeof(TVertexPosD), sizeof(TVertexPosIntD), sizeof(TVertexPosColD),
                                            sizeof(TVertexPosIntColD)};
  return kSizes[aCloudType];
}

// Writes a point as the record of the cloud type at aOut.
void EncodeRecord(const TSourcePoint &aPoint, uint8_t aCloudType, unsigned char *aOut) {
  const double position[3] = {aPoint.X, aPoint.Y, aPoint.Z};
  std::memcpy(aOut, position, sizeof(position));
  unsigned char *attributes = aOut + sizeof(position);
  if (aCloudType == TLX_CLOUD_POS_INT || aCloudType == TLX_CLOUD_POS_INT_COL) {
    std::memcpy(attributes, &aPoint.I, sizeof(float));
    attributes += sizeof(float);
  }
  if (aCloudType == TLX_CLOUD_POS_COL || aCloudType == TLX_CLOUD_POS_INT_COL) {
    const float colour[3] = {aPoint.R, aPoint.G, aPoint.B};
    std::memcpy(attributes, colour, sizeof(colour));
  }
}

struct TSourceSummary {
  uint64_t Count = 0;
  TVertexPosD Min{0, 0, 0};
  TVertexPosD Max{0, 0, 0};
};

TPhaseProgress ReadingProgress(const TSourcePosition &aPosition, uint64_t aPoints) {
  const double fraction =
      aPosition.Total > 0 ? static_cast<double>(aPosition.Done) / static_cast<double>(aPosition.Total) : 0.0;
  if (!aPosition.InBytes) return {"reading", fraction, aPoints};
  return {"reading", fraction, aPoints, aPosition.Done, aPosition.Total};
}

// The first pass: how many finite points there are and their true bounds.
TSourceSummary SummariseSource(TPointSource &aSource, const std::atomic<bool> &aCancel,
                               const TProgressHandler &aProgress) {
  TSourceSummary summary;
  double low[3] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::infinity()};
  double high[3] = {-low[0], -low[1], -low[2]};
  std::vector<TSourcePoint> chunk(kReadChunk);
  aSource.Rewind();
  if (aProgress) aProgress(ReadingProgress(aSource.Position(), 0));
  while (!aCancel.load()) {
    const std::size_t got = aSource.Read(chunk.data(), chunk.size());
    if (got == 0) break;
    for (std::size_t k = 0; k < got; ++k) {
      const TSourcePoint &p = chunk[k];
      if (!IsFinitePosition(p)) continue;
      ++summary.Count;
      const double position[3] = {p.X, p.Y, p.Z};
      for (int axis = 0; axis < 3; ++axis) {
        low[axis] = std::min(low[axis], position[axis]);
        high[axis] = std::max(high[axis], position[axis]);
      }
    }
    if (aProgress) aProgress(ReadingProgress(aSource.Position(), summary.Count));
  }
  if (summary.Count > 0) {
    summary.Min = {low[0], low[1], low[2]};
    summary.Max = {high[0], high[1], high[2]};
  }
  return summary;
}

// The host side of one job: the callbacks' state.
class TJobHost {
public:
  TJobHost(TPointSource &aSource, uint8_t aCloudType, const TSourceSummary &aSummary, std::size_t aBatchSize,
           const std::atomic<bool> &aCancel, const TProgressHandler &aProgress)
      : FSource(aSource), FCloudType(aCloudType), FRecordSize(HostRecordSize(aCloudType)), FAnnounced(aSummary.Count),
        FMin(aSummary.Min), FBatchSize(aBatchSize == 0 ? 1 : aBatchSize), FCancel(aCancel), FProgress(aProgress) {}

  static TGetPointsAsArrayCallbackResult ArrayCallback(void *aUserData) {
    return static_cast<TJobHost *>(aUserData)->NextBatch();
  }
  static const void *SinglePointCallback(uint64_t aIndex, void *aUserData) {
    return static_cast<TJobHost *>(aUserData)->PointAt(aIndex);
  }
  static uint8_t CommunicationCallback(uint8_t aAction, float aProgress, void *aUserData) {
    return static_cast<TJobHost *>(aUserData)->Communicate(aAction, aProgress);
  }

  // Waits for code 8 or 10; returns it.
  int WaitForFinalCode() {
    std::unique_lock<std::mutex> lock(FMutex);
    FFinished.wait(lock, [this] { return FFinalCode >= 0; });
    return FFinalCode;
  }

  uint64_t Blocks() const { return FBlocks; }
  uint64_t DroppedAtOrigin() const { return FDroppedAtOrigin; }
  uint64_t DroppedOverflow() const { return FDroppedOverflow; }
  double IntakeSeconds() const { return FIntakeSeconds; }
  double WriteSeconds() const { return FWriteSeconds; }
  bool CancelAsked() const { return FCancelAsked; }
  const std::string &SourceError() const { return FSourceError; }

private:
  // Finite points only, and never more than were announced.
  std::size_t ReadFinite(TSourcePoint *aOut, std::size_t aMax) {
    std::size_t count = 0;
    while (count < aMax && FDelivered + count < FAnnounced) {
      if (FPendingAt == FPending.size()) {
        FPending.resize(kReadChunk);
        FPending.resize(FSource.Read(FPending.data(), FPending.size()));
        FPendingAt = 0;
        if (FPending.empty()) break;
      }
      const TSourcePoint &p = FPending[FPendingAt++];
      if (!IsFinitePosition(p)) continue;
      CountDrop(p);
      aOut[count++] = p;
    }
    FDelivered += count;
    return count;
  }

  // The library's own rules, applied to the host's coordinates: a point at
  // the origin is taken for a missing one, and a position moved by the box's
  // minimum corner must stay finite in single precision.
  void CountDrop(const TSourcePoint &aPoint) {
    if (aPoint.X == 0 && aPoint.Y == 0 && aPoint.Z == 0) {
      ++FDroppedAtOrigin;
      return;
    }
    const double translated[3] = {aPoint.X + -FMin.X, aPoint.Y + -FMin.Y, aPoint.Z + -FMin.Z};
    for (const double value : translated)
      if (!std::isfinite(static_cast<float>(value))) {
        ++FDroppedOverflow;
        return;
      }
  }

  // Reading errors must not cross the library's callbacks: the job is cancelled
  // instead and the error reported by the tool.
  std::size_t ReadFiniteGuarded(TSourcePoint *aOut, std::size_t aMax) {
    if (!FSourceError.empty()) return 0;
    try {
      const std::size_t count = ReadFinite(aOut, aMax);
      if (count == 0 && FDelivered < FAnnounced)
        FSourceError = FSource.Describe() + ": the input ended after " + std::to_string(FDelivered) + " of " +
                       std::to_string(FAnnounced) + " points (did it change during the conversion?)";
      return count;
    } catch (const std::exception &error) {
      FSourceError = error.what();
      return 0;
    }
  }

  // One batch buffer for the whole job, no larger than the points still due:
  // a small file does not pay for the full batch size, a large one does not
  // allocate and clear it again for every batch.
  TGetPointsAsArrayCallbackResult NextBatch() {
    const uint64_t due = FAnnounced - FDelivered;
    FBatch.resize(static_cast<std::size_t>(std::min<uint64_t>(FBatchSize, due)));
    const std::size_t count = FBatch.empty() ? 0 : ReadFiniteGuarded(FBatch.data(), FBatch.size());
    FRecords.resize(count * FRecordSize);
    for (std::size_t k = 0; k < count; ++k)
      EncodeRecord(FBatch[k], FCloudType, FRecords.data() + k * FRecordSize);
    return {FRecords.empty() ? nullptr : FRecords.data(), count};
  }

  // The library asks for the indexes in order; a refused batch skips ahead.
  const void *PointAt(uint64_t aIndex) {
    TSourcePoint point{};
    while (FNextIndex <= aIndex) {
      if (ReadFiniteGuarded(&point, 1) == 0) return nullptr;  // ends the job with code 10
      ++FNextIndex;
    }
    FRecords.resize(FRecordSize);
    EncodeRecord(point, FCloudType, FRecords.data());
    return FRecords.data();
  }

  uint8_t Communicate(uint8_t aAction, float aValue) {
    const bool cancel = FCancel.load() || !FSourceError.empty();
    switch (aAction) {
    case TLX_CODE_INTAKE_STARTED:
      FPhaseStart = TClock::now();
      break;
    case TLX_CODE_ASK_NEXT_BATCH:
      return cancel ? 0 : 1;
    case TLX_CODE_ASK_CANCEL:
      FCancelAsked = FCancelAsked || cancel;
      return cancel ? 1 : 0;
    case TLX_CODE_INTAKE_PROGRESS:
      Report("intake", aValue, static_cast<uint64_t>(std::llround(static_cast<double>(aValue) * FAnnounced)));
      break;
    case TLX_CODE_INTAKE_FINISHED:
      FIntakeSeconds = SecondsSince(FPhaseStart);
      ReleaseBatchBuffers();  // the library has taken every batch; the write phase needs the memory
      break;
    case TLX_CODE_WRITE_STARTED:
      FPhaseStart = TClock::now();
      Report("writing blocks", 0.0, 0);
      break;
    case TLX_CODE_BLOCK_WRITTEN:
      ++FBlocks;
      // The value is the share of the points written, not of the blocks.
      Report("writing blocks", aValue, static_cast<uint64_t>(std::llround(static_cast<double>(aValue) * FAnnounced)));
      break;
    case TLX_CODE_WRITE_FINISHED:
      FWriteSeconds = SecondsSince(FPhaseStart);
      break;
    case TLX_CODE_FINISHED:
    case TLX_CODE_CANCELLED: {
      std::lock_guard<std::mutex> lock(FMutex);
      FFinalCode = aAction;
      FFinished.notify_all();
      break;
    }
    default:
      break;
    }
    return 1;
  }

  void ReleaseBatchBuffers() {
    std::vector<TSourcePoint>().swap(FPending);
    std::vector<TSourcePoint>().swap(FBatch);
    std::vector<unsigned char>().swap(FRecords);
    FPendingAt = 0;
  }

  void Report(const char *aPhase, double aFraction, uint64_t aPoints) {
    if (FProgress) FProgress({aPhase, aFraction, aPoints});
  }

  TPointSource &FSource;
  uint8_t FCloudType;
  std::size_t FRecordSize;
  uint64_t FAnnounced;
  TVertexPosD FMin;
  std::size_t FBatchSize;
  const std::atomic<bool> &FCancel;
  const TProgressHandler &FProgress;
  std::vector<TSourcePoint> FPending;
  std::size_t FPendingAt = 0;
  std::vector<TSourcePoint> FBatch;
  uint64_t FDelivered = 0;
  uint64_t FNextIndex = 0;
  std::vector<unsigned char> FRecords;
  std::string FSourceError;
  uint64_t FBlocks = 0;
  uint64_t FDroppedAtOrigin = 0, FDroppedOverflow = 0;
  bool FCancelAsked = false;
  TClock::time_point FPhaseStart = TClock::now();
  double FIntakeSeconds = 0, FWriteSeconds = 0;
  std::mutex FMutex;
  std::condition_variable FFinished;
  int FFinalCode = -1;
};

std::u16string ToUtf16(const std::string &aUtf8) {
  std::u16string out;
  for (std::size_t i = 0; i < aUtf8.size();) {
    const unsigned char lead = static_cast<unsigned char>(aUtf8[i]);
    const int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : 4;
    uint32_t code = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (int k = 1; k < length && i + k < aUtf8.size(); ++k)
      code = (code << 6) | (static_cast<unsigned char>(aUtf8[i + k]) & 0x3F);
    i += static_cast<std::size_t>(length);
    if (code >= 0x10000) {
      code -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code));
    }
  }
  return out;
}

std::string FolderOf(const std::string &aPath) {
  const std::size_t slash = aPath.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : aPath.substr(0, slash == 0 ? 1 : slash);
}

} // namespace

TConvertResult ConvertWithLibrary(TPointSource &aSource, const TConvertOptions &aOptions,
                                  const std::atomic<bool> &aCancel, const TProgressHandler &aProgress) {
  TConvertResult result;
  const TClock::time_point readStart = TClock::now();
  const TSourceSummary summary = SummariseSource(aSource, aCancel, aProgress);
  result.Seconds[0] = SecondsSince(readStart);
  result.PointsRead = summary.Count;
  if (aCancel.load()) {
    result.Cancelled = true;
    return result;
  }
  aSource.Rewind();

  const uint8_t cloudType = aOptions.CloudType >= 0 ? static_cast<uint8_t>(aOptions.CloudType)
                                                    : CloudTypeFor(aSource.HasIntensity(), aSource.HasColor());
  if (aOptions.BeforeConverting)
    aOptions.BeforeConverting({{summary.Min.X, summary.Min.Y, summary.Min.Z}, {summary.Max.X, summary.Max.Y, summary.Max.Z}});
  TJobHost host(aSource, cloudType, summary, aOptions.BatchSize, aCancel, aProgress);
  const std::u16string output = ToUtf16(aOptions.OutputFile);
  const std::u16string temp = ToUtf16(aOptions.TempFolder.empty() ? FolderOf(aOptions.OutputFile) : aOptions.TempFolder);
  const auto *outputPath = reinterpret_cast<const uint16_t *>(output.c_str());
  const auto *tempPath = reinterpret_cast<const uint16_t *>(temp.c_str());
  if (aOptions.Mode == TPullMode::Array)
    InitTlxConverter_Array(outputPath, tempPath, cloudType, summary.Count, &summary.Min, &summary.Max,
                           &TJobHost::ArrayCallback, &TJobHost::CommunicationCallback, &host);
  else
    InitTlxConverter_Point(outputPath, tempPath, cloudType, summary.Count, &summary.Min, &summary.Max,
                           &TJobHost::SinglePointCallback, &TJobHost::CommunicationCallback, &host);
  RunTlxConverter();
  const int finalCode = host.WaitForFinalCode();
  DeInitTlxConverter();
  result.Finished = finalCode == TLX_CODE_FINISHED;
  result.Error = host.SourceError().empty() ? std::string(GetTlxConverterLastError()) : host.SourceError();
  result.Cancelled = !result.Finished && result.Error.empty();
  result.Blocks = host.Blocks();
  result.DroppedAtOrigin = host.DroppedAtOrigin();
  result.DroppedOverflow = host.DroppedOverflow();
  result.Seconds[1] = host.IntakeSeconds();
  result.Seconds[2] = host.WriteSeconds();
  return result;
}

} // namespace tlxtool
