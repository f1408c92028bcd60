// tlx convert: a point-cloud file (LAS, PLY, PCD, XYZ/PTS/CSV) to a Tlx file.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "Commands.h"
#include "ConverterHost.h"
#include "ParallelDecode.h"
#include "PointReader.h"
#include "Progress.h"
#include "SignalCancel.h"
#include "TlxFileReader.h"

namespace tlxtool {

namespace {

// The reader as a source of the converter host.
class TReaderSource final : public TPointSource {
public:
  TReaderSource(std::string aPath, std::unique_ptr<TPointReader> aReader)
      : FPath(std::move(aPath)), FReader(std::move(aReader)) {}
  std::string Describe() const override { return FPath; }
  bool HasIntensity() const override { return FReader->Info().HasIntensity; }
  bool HasColor() const override { return FReader->Info().HasColor; }
  std::size_t Read(TSourcePoint *aOut, std::size_t aMax) override { return FReader->Read(aOut, aMax); }
  // The reader bounds the points while they are in its threads' caches.
  std::size_t ReadBounded(TSourcePoint *aOut, std::size_t aMax, TPointBounds &aBounds) override {
    return FReader->ReadBounded(aOut, aMax, aBounds);
  }
  // The reader counts skipped points per pass, and the converting pass stops
  // after the last finite point: the counting pass, which reads to the end,
  // holds the whole count.
  void Rewind() override {
    FSkippedInFullPass = std::max(FSkippedInFullPass, FReader->SkippedCount());
    FReader->Rewind();
  }
  uint64_t Skipped() const { return std::max(FSkippedInFullPass, FReader->SkippedCount()); }
  const TInputInfo &Info() const { return FReader->Info(); }

private:
  std::string FPath;
  std::unique_ptr<TPointReader> FReader;
  uint64_t FSkippedInFullPass = 0;
};

std::string Points(uint64_t aCount) { return std::to_string(aCount) + (aCount == 1 ? " point" : " points"); }

constexpr const char *kUsage =
    "usage: tlx convert INPUT -o OUTPUT.tlx [--temp DIR] [--type auto|0|1|2|3] [--mode array|point]\n"
    "                   [--batch N] [--quiet]\n";

struct TConvertArguments {
  std::string Input;
  TConvertOptions Options;
  bool Quiet = false;
};

// Returns "" when the arguments are sound, else what is wrong with them.
std::string ParseArguments(const TArguments &aArguments, TConvertArguments &aParsed) {
  for (std::size_t k = 0; k < aArguments.size(); ++k) {
    const std::string &argument = aArguments[k];
    const bool hasValue = k + 1 < aArguments.size();
    if ((argument == "-o" || argument == "--output") && hasValue) aParsed.Options.OutputFile = aArguments[++k];
    else if (argument == "--temp" && hasValue) aParsed.Options.TempFolder = aArguments[++k];
    else if (argument == "--type" && hasValue) {
      const std::string type = aArguments[++k];
      if (type == "auto") aParsed.Options.CloudType = -1;
      else if (type.size() == 1 && type[0] >= '0' && type[0] <= '3') aParsed.Options.CloudType = type[0] - '0';
      else return "--type takes auto, 0, 1, 2 or 3, not '" + type + "'";
    } else if (argument == "--mode" && hasValue) {
      const std::string mode = aArguments[++k];
      if (mode == "array") aParsed.Options.Mode = TPullMode::Array;
      else if (mode == "point") aParsed.Options.Mode = TPullMode::SinglePoints;
      else return "--mode takes array or point, not '" + mode + "'";
    } else if (argument == "--batch" && hasValue) {
      char *end = nullptr;
      const unsigned long long batch = std::strtoull(aArguments[++k].c_str(), &end, 10);
      if (end == nullptr || *end != '\0' || batch == 0 || batch > 100000000ull)
        return "--batch takes a number of points from 1 to 100000000";
      aParsed.Options.BatchSize = static_cast<std::size_t>(batch);
    } else if (argument == "--quiet") aParsed.Quiet = true;
    else if (aParsed.Input.empty() && argument.rfind("-", 0) != 0) aParsed.Input = argument;
    else return "unexpected argument '" + argument + "'";
  }
  if (aParsed.Input.empty()) return "no input file given";
  if (aParsed.Options.OutputFile.empty()) return "no output file given (-o OUTPUT.tlx)";
  return "";
}

} // namespace

int RunConvert(const TArguments &aArguments) {
  TConvertArguments parsed;
  const std::string usageError = ParseArguments(aArguments, parsed);
  if (!usageError.empty()) {
    std::fprintf(stderr, "tlx convert: %s\n%s", usageError.c_str(), kUsage);
    return kExitUsage;
  }
  // One pool for the whole conversion, outliving the reader that decodes on it;
  // its threads are joined when the command returns.
  TWorkerPool pool(TWorkerPool::DefaultThreads());
  parsed.Options.Pool = &pool;
  std::unique_ptr<TReaderSource> source;
  try {
    source = std::make_unique<TReaderSource>(parsed.Input, OpenPointReader(parsed.Input, &pool));
  } catch (const std::exception &error) {
    std::fprintf(stderr, "tlx convert: %s\n", error.what());
    return kExitFailure;
  }
  if (!parsed.Quiet) {
    const TInputInfo &info = source->Info();
    std::printf("reading %s: %s%s%s\n", parsed.Input.c_str(), info.Format.c_str(), info.HasIntensity ? ", intensity" : "",
                info.HasColor ? ", colour" : "");
  }
  TProgressPrinter printer(stderr, parsed.Quiet);
  TSignalCancel cancel;
  TConvertResult result;
  try {
    result = ConvertWithLibrary(*source, parsed.Options, cancel.Flag(),
                                [&](const TPhaseProgress &aProgress) { printer.Update(aProgress); });
  } catch (const std::exception &error) {
    printer.Finish();
    std::fprintf(stderr, "tlx convert: %s\n", error.what());
    return kExitFailure;
  }
  printer.Finish();
  if (result.Cancelled) {
    std::fprintf(stderr, "tlx convert: cancelled; no output was written\n");
    return kExitInterrupted;
  }
  if (!result.Finished) {
    std::fprintf(stderr, "tlx convert: converting %s to %s failed: %s\n", parsed.Input.c_str(),
                 parsed.Options.OutputFile.c_str(), result.Error.c_str());
    return kExitFailure;
  }
  if (!parsed.Quiet) {
    // The file's own count: the library leaves out points at the origin.
    uint64_t stored = result.PointsRead;
    try {
      stored = tlx::TTlxFileReader::Open(parsed.Options.OutputFile).Header().TotalPointsCount;
    } catch (const std::exception &) {
    }
    std::printf("wrote %s: %s in %llu blocks", parsed.Options.OutputFile.c_str(), Points(stored).c_str(),
                static_cast<unsigned long long>(result.Blocks));
    if (source->Skipped() > 0) std::printf("; %s with non-finite coordinates skipped", Points(source->Skipped()).c_str());
    if (stored < result.PointsRead)
      std::printf("; %s at (0, 0, 0) dropped by the library", Points(result.PointsRead - stored).c_str());
    std::printf("\n");
  }
  return kExitSuccess;
}

} // namespace tlxtool
