#include "ConverterHost.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "FileNames.h"
#include "IntakeRule.h"
#include "ParallelDecode.h"
#include "ReadAhead.h"
#include "Utf8.h"
#include "Varo_TlxConverter.h"

namespace tlxtool {

namespace {

// Points read from the source at a time in the first pass: large reads split
// into enough ranges for every core (40 MiB of points, freed before the library
// starts).
constexpr std::size_t kReadChunk = 1 << 20;
constexpr std::size_t kSinglePointBatch = 65536; // points read ahead at a time in single-point mode

using TClock = std::chrono::steady_clock;

double SecondsSince(TClock::time_point aStart) {
  return std::chrono::duration<double>(TClock::now() - aStart).count();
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

// The library's own rule (IntakeRule.h), applied to the host's coordinates with
// the translation the library will use: the box's minimum corner negated.
TReadAhead::TDropCounter DropCounter(const TVertexPosD &aMin) {
  const TVertexPosD translation{-aMin.X, -aMin.Y, -aMin.Z};
  return [translation](const TSourcePoint *aPoints, std::size_t aCount, TReadAhead::TDrops &aDrops) {
    for (std::size_t k = 0; k < aCount; ++k) {
      const TSourcePoint &point = aPoints[k];
      switch (tlx::ForIntake(point.X, point.Y, point.Z, translation).Verdict) {
      case tlx::TIntakeVerdict::AtOrigin: ++aDrops.AtOrigin; break;
      case tlx::TIntakeVerdict::Overflow: ++aDrops.Overflow; break;
      case tlx::TIntakeVerdict::Kept: break;
      }
    }
  };
}

struct TSourceSummary {
  uint64_t Count = 0;
  TVertexPosD Min{0, 0, 0};
  TVertexPosD Max{0, 0, 0};
};

TPhaseProgress ReadingProgress(const TSourcePosition &aPosition, uint64_t aPoints) {
  const double fraction =
      aPosition.Total > 0 ? static_cast<double>(aPosition.Done) / static_cast<double>(aPosition.Total) : 0.0;
  if (!aPosition.InBytes)
    return {"reading", fraction, aPoints};
  return {"reading", fraction, aPoints, aPosition.Done, aPosition.Total};
}

// The first pass: how many finite points there are and their true bounds,
// gathered by the source as it reads.
TSourceSummary SummariseSource(TPointSource &aSource, const std::atomic<bool> &aCancel,
                               const TProgressHandler &aProgress) {
  TPointBounds total;
  TUninitialisedBuffer<TSourcePoint> chunk;
  chunk.Reserve(kReadChunk);
  aSource.Rewind();
  if (aProgress)
    aProgress(ReadingProgress(aSource.Position(), 0));
  while (!aCancel.load()) {
    if (aSource.ReadBounded(chunk.Data(), chunk.Capacity(), total) == 0)
      break;
    if (aProgress)
      aProgress(ReadingProgress(aSource.Position(), total.Count));
  }
  TSourceSummary summary;
  summary.Count = total.Count;
  if (total.Count > 0) {
    summary.Min = {total.Low[0], total.Low[1], total.Low[2]};
    summary.Max = {total.High[0], total.High[1], total.High[2]};
  }
  return summary;
}

// The host side of one job: the callbacks' state.
class TJobHost {
public:
  TJobHost(TPointSource &aSource, uint8_t aCloudType, const TSourceSummary &aSummary, std::size_t aBatchSize,
           const TConvertOptions &aOptions, const std::atomic<bool> &aCancel, const TProgressHandler &aProgress)
      : FSource(aSource), FRecordSize(HostRecordSize(aCloudType)), FAnnounced(aSummary.Count), FCancel(aCancel),
        FProgress(aProgress), FOutputWritten(aOptions.OutputWritten),
        FReadAhead(aSource, aSummary.Count, aBatchSize == 0 ? 1 : aBatchSize, FRecordSize, RecordEncoder(aCloudType),
                   aOptions.Pool, DropCounter(aSummary.Min)) {}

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
  uint64_t DroppedAtOrigin() const { return FReadAhead.Drops().AtOrigin; }
  uint64_t DroppedOverflow() const { return FReadAhead.Drops().Overflow; }
  double IntakeSeconds() const { return FIntakeSeconds; }
  double WriteSeconds() const { return FWriteSeconds; }
  bool CancelAsked() const { return FCancelAsked; }
  const std::string &SourceError() const { return FSourceError; }

private:
  // The next prepared batch: finite points only, never more than were announced.
  // Reading errors must not cross the library's callbacks: the job is cancelled
  // instead and the error reported by the tool.
  TReadAhead::TBatch TakeBatch() {
    if (!FSourceError.empty())
      return {};
    const TReadAhead::TBatch batch = FReadAhead.Next();
    FDelivered += batch.Count;
    if (batch.Count == 0 && FDelivered < FAnnounced)
      FSourceError = !FReadAhead.Error().empty()
                         ? FReadAhead.Error()
                         : FSource.Describe() + ": the input ended after " + std::to_string(FDelivered) + " of " +
                               std::to_string(FAnnounced) + " points (did it change during the conversion?)";
    return batch;
  }

  // The batch's records stay valid until the next call, as the library needs.
  TGetPointsAsArrayCallbackResult NextBatch() {
    const TReadAhead::TBatch batch = TakeBatch();
    return {batch.Count == 0 ? nullptr : batch.Records, batch.Count};
  }

  // The library asks for the indexes in order; a refused batch skips ahead.
  const void *PointAt(uint64_t aIndex) {
    const unsigned char *record = nullptr;
    while (FNextIndex <= aIndex) {
      if (FCursor == FCurrent.Count) {
        FCurrent = TakeBatch();
        FCursor = 0;
        if (FCurrent.Count == 0)
          return nullptr; // ends the job with code 10
      }
      record = FCurrent.Records + FCursor++ * FRecordSize;
      ++FNextIndex;
    }
    return record;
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
      ReleaseBatchBuffers(); // the library has taken every batch; the write phase needs the memory
      break;
    case TLX_CODE_WRITE_STARTED:
      FPhaseStart = TClock::now();
      Report("writing blocks", 0.0, 0);
      break;
    case TLX_CODE_BLOCK_WRITTEN:
      ++FBlocks;
      if (FOutputWritten)
        FOutputWritten();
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
    FReadAhead.Stop();
    FCurrent = {};
    FCursor = 0;
  }

  void Report(const char *aPhase, double aFraction, uint64_t aPoints) {
    if (FProgress)
      FProgress({aPhase, aFraction, aPoints});
  }

  TPointSource &FSource;
  std::size_t FRecordSize;
  uint64_t FAnnounced;
  const std::atomic<bool> &FCancel;
  const TProgressHandler &FProgress;
  const std::function<void()> &FOutputWritten;
  uint64_t FDelivered = 0;
  uint64_t FNextIndex = 0;
  TReadAhead::TBatch FCurrent; // single-point mode: the batch being handed out
  std::size_t FCursor = 0;
  std::string FSourceError;
  uint64_t FBlocks = 0;
  bool FCancelAsked = false;
  TClock::time_point FPhaseStart = TClock::now();
  double FIntakeSeconds = 0, FWriteSeconds = 0;
  std::mutex FMutex;
  std::condition_variable FFinished;
  int FFinalCode = -1;
  // Last, so that its thread ends before anything it uses goes.
  TReadAhead FReadAhead;
};

} // namespace

std::size_t HostRecordSize(uint8_t aCloudType) {
  static constexpr std::size_t kSizes[4] = {sizeof(TVertexPosD), sizeof(TVertexPosIntD), sizeof(TVertexPosColD),
                                            sizeof(TVertexPosIntColD)};
  return kSizes[aCloudType];
}

namespace {

// The cloud type as a constant, so that the record's layout is settled once per
// range instead of tested for every point.
template <uint8_t CloudType>
void EncodeRange(const TSourcePoint *aPoints, std::size_t aCount, unsigned char *aOut) {
  const std::size_t recordSize = HostRecordSize(CloudType);
  for (std::size_t k = 0; k < aCount; ++k)
    EncodeRecord(aPoints[k], CloudType, aOut + k * recordSize);
}

} // namespace

TReadAhead::TEncoder RecordEncoder(uint8_t aCloudType) {
  static constexpr void (*kEncoders[4])(const TSourcePoint *, std::size_t, unsigned char *) = {
      &EncodeRange<TLX_CLOUD_POS>, &EncodeRange<TLX_CLOUD_POS_INT>, &EncodeRange<TLX_CLOUD_POS_COL>,
      &EncodeRange<TLX_CLOUD_POS_INT_COL>};
  return kEncoders[aCloudType];
}

void AppendPhaseReport(const TConvertResult &aResult, double aDurableSeconds) {
  const char *report = std::getenv("VARO_TLX_TOOL_REPORT");
  if (report == nullptr || *report == '\0')
    return;
  if (std::FILE *file = std::fopen(report, "a")) {
    std::fprintf(file, "first_pass=%.4f intake=%.4f write=%.4f durable=%.4f\n", aResult.Seconds[0], aResult.Seconds[1],
                 aResult.Seconds[2], aDurableSeconds);
    std::fclose(file);
  }
}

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
  // The library takes single points one at a time: smaller batches read ahead
  // serve it as well and hold less memory.
  const std::size_t batch =
      aOptions.Mode == TPullMode::Array ? aOptions.BatchSize : std::min(aOptions.BatchSize, kSinglePointBatch);
  if (aOptions.BeforeConverting)
    aOptions.BeforeConverting({{summary.Min.X, summary.Min.Y, summary.Min.Z}, {summary.Max.X, summary.Max.Y, summary.Max.Z}});
  TJobHost host(aSource, cloudType, summary, batch, aOptions, aCancel, aProgress);
  const std::u16string output = Utf16Of(aOptions.OutputFile);
  const std::u16string temp = Utf16Of(aOptions.TempFolder.empty() ? FolderOf(aOptions.OutputFile) : aOptions.TempFolder);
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
