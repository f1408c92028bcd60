// The tool's file checks bring the model's records, which come before the
// public header would define them.
#include "TlxInput.h"

#include "Conversions.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>

#include "ConvertReport.h"
#include "ConverterHost.h"
#include "MultiFileReader.h"
#include "ParallelDecode.h"
#include "PointReader.h"
#include "SafeOutput.h"

namespace varotlx {

namespace {

using TClock = std::chrono::steady_clock;

double SecondsSince(TClock::time_point aStart) {
  return std::chrono::duration<double>(TClock::now() - aStart).count();
}

// The output's checks, as `tlx convert` makes them, and its temporary file.
std::unique_ptr<tlxtool::TSafeOutput> PrepareOutput(const std::string &aOutput, const std::string &aTempFolder,
                                                    const std::vector<std::string> &aInputs) {
  try {
    if (const std::string refusal = tlxtool::CheckTempFolder(aTempFolder); !refusal.empty())
      throw tlxtool::TOutputRefused(refusal);
    // A point cloud or any other file of a known kind at the output is kept
    // (`scan.las` for `scan.tlx`), and what a killed run left is removed.
    return std::make_unique<tlxtool::TSafeOutput>(
        tlxtool::TOutputRequest{"varo_tlx", aOutput, tlxtool::TOutputKind::Tlx, aInputs, aTempFolder});
  } catch (const tlxtool::TOutputRefused &refusal) {
    throw TConversionError(refusal.what());
  }
}

// The points the finished file holds (the library leaves some out), through
// the library's own reader.
uint64_t StoredPoints(const std::string &aPath) {
  TTlxReader *reader = TlxReaderOpen(aPath.c_str());
  if (reader == nullptr) throw TConversionError(TlxReaderOpenError());
  TTlxFileInfo info{};
  const int status = TlxReaderGetInfo(reader, &info);
  TlxReaderClose(reader);
  if (status != 0) throw TConversionError("the written file cannot be read back: " + aPath);
  return info.PointCount;
}

// As tlx convert: points handed over of which none was stored fail the
// conversion, and the old output is kept.
void RefuseNothingStored(const tlxtool::TConvertResult &aResult, uint64_t aStored, const std::string &aSkipped) {
  if (const std::string nothing = tlxtool::NothingStored(aResult, aStored, aSkipped); !nothing.empty())
    throw TConversionError(nothing);
}

// Moves the finished file over the output, unless a cancellation came while it
// was made durable; then nothing is left, as after any cancellation.
void Commit(tlxtool::TSafeOutput &aOutput, const std::atomic<bool> &aCancel, TClock::time_point aStart,
            TConversionOutcome &aOutcome) {
  const TClock::time_point commitStart = TClock::now();
  try {
    aOutcome.Cancelled = !aOutput.CommitUnlessCancelled(aCancel);
  } catch (const std::exception &failure) {
    throw TConversionError(failure.what());
  }
  aOutcome.DurableSeconds = SecondsSince(commitStart);
  aOutcome.Seconds = SecondsSince(aStart);
}

// The reader of point files as the tool's host takes it.
class TFileSource final : public tlxtool::TPointSource {
public:
  TFileSource(std::string aName, std::unique_ptr<tlxtool::TPointReader> aReader)
      : FName(std::move(aName)), FReader(std::move(aReader)) {}
  std::string Describe() const override { return FName; }
  bool HasIntensity() const override { return FReader->Info().HasIntensity; }
  bool HasColor() const override { return FReader->Info().HasColor; }
  std::size_t Read(tlxtool::TSourcePoint *aOut, std::size_t aMax) override { return FReader->Read(aOut, aMax); }
  std::size_t ReadBounded(tlxtool::TSourcePoint *aOut, std::size_t aMax, tlxtool::TPointBounds &aBounds) override {
    return FReader->ReadBounded(aOut, aMax, aBounds);
  }
  // The counting pass reads every point, the converting pass may stop after
  // the last one it needs: the most skipped in one pass is the file's count.
  void Rewind() override {
    FSkipped = Skipped();
    FReader->Rewind();
  }
  tlxtool::TSourcePosition Position() const override { return {FReader->BytesDone(), FReader->BytesTotal(), true}; }
  uint64_t Skipped() const { return std::max(FSkipped, FReader->SkippedCount()); }
  const tlxtool::TInputInfo &Info() const { return FReader->Info(); }

private:
  std::string FName;
  std::unique_ptr<tlxtool::TPointReader> FReader;
  uint64_t FSkipped = 0;
};

std::unique_ptr<TFileSource> OpenSource(const std::vector<std::string> &aInputs, tlxtool::TWorkerPool &aPool,
                                        std::vector<std::string> &aFiles) {
  try {
    aFiles = tlxtool::ExpandInputPaths(aInputs);
    const std::string name = aFiles.size() == 1 ? aFiles.front() : std::to_string(aFiles.size()) + " files";
    return std::make_unique<TFileSource>(name, tlxtool::OpenPointReaders(aFiles, &aPool));
  } catch (const std::exception &failure) {
    throw TConversionError(failure.what());
  }
}

} // namespace

TConversionOutcome ConvertRows(const TRowsSetup &aSetup, TRowFeed &aFeed, tlxtool::TWorkerPool *aPool,
                               const std::atomic<bool> &aCancel, const TProgressSink &aProgress,
                               const std::function<void(TArrayJob *)> &aJobRunning) {
  const TClock::time_point start = TClock::now();
  std::unique_ptr<tlxtool::TSafeOutput> output = PrepareOutput(aSetup.Output, aSetup.TempFolder, {});
  TArrayJobSetup job{output->TempPath(), aSetup.TempFolder, aSetup.CloudType, aSetup.Total,
                     aSetup.Min, aSetup.Max, aSetup.Batch, [&output] { output->Written(); }};
  TArrayJobOutcome result;
  {
    TArrayJob running(job, aPool, aCancel, aProgress);
    aJobRunning(&running);
    struct TForget {
      const std::function<void(TArrayJob *)> &Hook;
      ~TForget() { Hook(nullptr); }
    } forget{aJobRunning};
    for (TPointRows rows; aFeed.Next(rows);) {
      const bool taken = running.Feed(rows);
      aFeed.Release();
      if (!taken) break;
    }
    result = running.Finish();
  }
  TConversionOutcome outcome;
  outcome.CloudType = aSetup.CloudType;
  outcome.Delivered = result.Delivered;
  outcome.Blocks = result.Blocks;
  if (!result.Finished && result.Error.empty()) {
    outcome.Cancelled = true;
    return outcome;
  }
  if (!result.Finished) throw TConversionError(output->InUserTerms(result.Error));
  outcome.Stored = StoredPoints(output->TempPath());
  tlxtool::TConvertResult handedOver;
  handedOver.PointsRead = result.Delivered;
  handedOver.DroppedAtOrigin = result.Dropped.AtOrigin;
  handedOver.DroppedOverflow = result.Dropped.Overflow;
  RefuseNothingStored(handedOver, outcome.Stored, "");
  Commit(*output, aCancel, start, outcome);
  return outcome;
}

TConversionOutcome ConvertFiles(const TFilesSetup &aSetup, const std::atomic<bool> &aCancel,
                                const TProgressSink &aProgress) {
  const TClock::time_point start = TClock::now();
  // One pool for the whole conversion, outliving the readers that decode on it.
  tlxtool::TWorkerPool pool(tlxtool::TWorkerPool::DefaultThreads());
  std::vector<std::string> files;
  std::unique_ptr<TFileSource> source = OpenSource(aSetup.Inputs, pool, files);
  std::unique_ptr<tlxtool::TSafeOutput> output = PrepareOutput(aSetup.Output, aSetup.TempFolder, files);

  tlxtool::TConvertOptions options;
  options.OutputFile = output->TempPath();
  options.TempFolder = aSetup.TempFolder;
  options.CloudType = aSetup.CloudType;
  options.Mode = aSetup.SinglePoints ? tlxtool::TPullMode::SinglePoints : tlxtool::TPullMode::Array;
  options.BatchSize = aSetup.Batch;
  options.Pool = &pool;
  options.OutputWritten = [&output] { output->Written(); };
  // What tlx convert warns of once the first pass has found the box.
  std::string precision;
  options.BeforeConverting = [&](const tlxtool::TBox &aBox) { precision = tlxtool::PrecisionWarning(source->Info(), aBox); };
  tlxtool::TConvertResult result;
  try {
    result = tlxtool::ConvertWithLibrary(*source, options, aCancel, [&](const tlxtool::TPhaseProgress &aPhase) {
      if (aProgress) aProgress(aPhase.Phase, aPhase.Fraction);
    });
  } catch (const std::exception &failure) {
    throw TConversionError(failure.what());
  }
  TConversionOutcome outcome;
  outcome.CloudType = aSetup.CloudType >= 0 ? static_cast<uint8_t>(aSetup.CloudType)
                                            : tlxtool::CloudTypeFor(source->HasIntensity(), source->HasColor());
  outcome.Delivered = result.PointsRead;
  outcome.Blocks = result.Blocks;
  outcome.Skipped = source->Skipped();
  outcome.Warnings = source->Info().Warnings;
  if (!precision.empty()) outcome.Warnings.push_back(precision);
  outcome.Format = source->Info().Format;
  outcome.ColourScaling = source->Info().ColorScaling;
  if (result.Cancelled) {
    outcome.Cancelled = true;
    return outcome;
  }
  if (!result.Finished) throw TConversionError(output->InUserTerms(result.Error));
  outcome.Stored = StoredPoints(output->TempPath());
  RefuseNothingStored(result, outcome.Stored,
                      tlxtool::SkippedByTheReader(outcome.Skipped, source->Info().MarksInvalidPoints));
  Commit(*output, aCancel, start, outcome);
  return outcome;
}

TFileBox BoxOfFile(const std::string &aPath) {
  TFileBox box;
  try {
    std::unique_ptr<tlxtool::TPointReader> reader = tlxtool::OpenPointReader(aPath);
    const tlxtool::TInputInfo &info = reader->Info();
    if (info.DeclaresBox) {
      box.Declared = true;
      std::copy(std::begin(info.DeclaredLow), std::end(info.DeclaredLow), std::begin(box.Low));
      std::copy(std::begin(info.DeclaredHigh), std::end(info.DeclaredHigh), std::begin(box.High));
      return box;
    }
    constexpr std::size_t kPointsAtATime = 65536;
    std::vector<tlxtool::TInputPoint> points(kPointsAtATime);
    tlxtool::TPointBounds bounds;
    while (reader->ReadBounded(points.data(), points.size(), bounds) > 0) {
    }
    std::copy(std::begin(bounds.Low), std::end(bounds.Low), std::begin(box.Low));
    std::copy(std::begin(bounds.High), std::end(bounds.High), std::begin(box.High));
    return box;
  } catch (const std::exception &failure) {
    throw TConversionError(failure.what());
  }
}

std::vector<std::string> ExpandInputs(const std::vector<std::string> &aInputs) {
  try {
    return tlxtool::ExpandInputPaths(aInputs);
  } catch (const std::exception &failure) {
    throw TConversionError(failure.what());
  }
}

} // namespace varotlx
