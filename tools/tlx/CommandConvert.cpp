// tlx convert: point-cloud files (LAS, LAZ, E57, PLY, PCD, XYZ/PTS/CSV) to one Tlx file.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CommandLine.h"
#include "Commands.h"
#include "ConvertReport.h"
#include "ConverterHost.h"
#include "LasLayout.h"
#include "MultiFileReader.h"
#include "ParallelDecode.h"
#include "PointReader.h"
#include "Progress.h"
#include "SafeOutput.h"
#include "SignalCancel.h"
#include "TextFields.h"
#include "TlxFile.h"
#include "TlxInput.h"
#include "Utf8.h"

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
  TSourcePosition Position() const override { return {FReader->BytesDone(), FReader->BytesTotal(), true}; }
  uint64_t Skipped() const { return std::max(FSkippedInFullPass, FReader->SkippedCount()); }
  const TInputInfo &Info() const { return FReader->Info(); }
  const TPointReader &Reader() const { return *FReader; }

private:
  std::string FPath;
  std::unique_ptr<TPointReader> FReader;
  uint64_t FSkippedInFullPass = 0;
};

struct TConvertArguments {
  std::vector<std::string> Inputs; // as given: files and folders
  std::vector<std::string> Files;  // the files they name, in reading order
  std::string Input;               // the input as messages name it
  TConvertOptions Options;
  bool Quiet = false;
};

// The command line of convert; aParsed receives the values.
void DescribeOptions(TCommandLine &aLine, TConvertArguments &aParsed, std::string &aType, std::string &aMode) {
  CLI::App &app = aLine.App();
  app.add_option("INPUT", aParsed.Inputs,
                 "The point-cloud files: LAS 1.0 to 1.4, LAZ (including COPC), E57, PLY, PCD, or text XYZ/TXT/ASC, "
                 "PTS or CSV. LAS, LAZ, E57, PLY and PCD are recognised by their content, text files by their "
                 "extension. Several files, or a folder (its point-cloud files in name order), are converted as "
                 "one cloud, which keeps the attributes every file has.")
      ->required()
      ->type_name("")
      ->check(NonEmptyName("file or folder"));
  app.add_option("-o,--output", aParsed.Options.OutputFile, "The Tlx file to write.")
      ->required()
      ->type_name("OUTPUT.tlx")
      ->check(NonEmptyName("file"));
  app.add_option("--temp", aParsed.Options.TempFolder,
                 "The folder of the buffer files the conversion writes and removes again (default: the output's "
                 "folder). They take about as much space as the output.")
      ->type_name("DIR")
      ->check(NonEmptyName("folder"));
  app.add_option("--type", aType,
                 "The cloud type: auto (default) chooses it from the input's attributes; 0 positions only, "
                 "1 with intensity, 2 with colour, 3 with intensity and colour. An attribute the input lacks is "
                 "stored as 0.")
      ->type_name("auto|0|1|2|3")
      ->check(OneOf({"auto", "0", "1", "2", "3"}));
  app.add_option("--mode", aMode,
                 "How the library pulls the points: array (default) in batches, point one at a time through "
                 "the single-point callback (slower; it exercises that interface).")
      ->type_name("array|point")
      ->check(OneOf({"array", "point"}));
  app.add_option("--batch", aParsed.Options.BatchSize,
                 "Points per batch in array mode, from 1 to 100000000 (default 500000). Larger batches use "
                 "more of the tool's memory.")
      ->type_name("N")
      ->transform(WholeNumberIn(1, 100000000, "points"));
  app.add_flag("--quiet", aParsed.Quiet, "No progress, attribute or summary lines; errors are still reported.");
}

// Warnings of several files name their files themselves.
void Warn(const TConvertArguments &aParsed, const std::string &aText) {
  std::fflush(stdout);
  if (aParsed.Files.size() == 1)
    std::fprintf(stderr, "tlx convert: warning: %s: %s\n", Printable(aParsed.Input).c_str(), Printable(aText).c_str());
  else
    std::fprintf(stderr, "tlx convert: warning: %s\n", Printable(aText).c_str());
}

// "LAS 1.2 point format 3, 14408 points announced, intensity, colour"
std::string DescribeInput(const TInputInfo &aInfo) {
  std::string text = aInfo.Format;
  if (aInfo.DeclaredCount)
    text += ", " + CountOf(*aInfo.DeclaredCount, "point") + " announced";
  if (aInfo.HasIntensity)
    text += ", intensity";
  if (aInfo.HasColor)
    text += ", colour";
  return text;
}

constexpr std::size_t kInputsListed = 20;

constexpr const char *kLessMemory = "a smaller --batch needs less";

uint8_t ChosenCloudType(const TConvertArguments &aParsed, const TReaderSource &aSource) {
  return aParsed.Options.CloudType >= 0 ? static_cast<uint8_t>(aParsed.Options.CloudType)
                                        : CloudTypeFor(aSource.HasIntensity(), aSource.HasColor());
}

// Before the first pass: the format, what is kept and dropped, and what the
// reader noticed (warnings are shown even with --quiet).
void ReportInput(const TConvertArguments &aParsed, const TReaderSource &aSource) {
  const TInputInfo &info = aSource.Info();
  if (!aParsed.Quiet) {
    std::printf("reading %s: %s\n", Printable(aParsed.Input).c_str(), Printable(DescribeInput(info)).c_str());
    const auto *several = dynamic_cast<const TMultiFileReader *>(&aSource.Reader());
    if (several != nullptr && several->Inputs().size() > 1) {
      const std::vector<TInputSummary> &inputs = several->Inputs();
      for (std::size_t k = 0; k < inputs.size() && k < kInputsListed; ++k)
        std::printf("  %s: %s\n", Printable(inputs[k].Path).c_str(), Printable(DescribeInput(inputs[k].Info)).c_str());
      if (inputs.size() > kInputsListed)
        std::printf("  and %zu more\n", inputs.size() - kInputsListed);
    }
    std::printf("%s\n", Printable(AttributeLine(info, ChosenCloudType(aParsed, aSource))).c_str());
  }
  for (const std::string &warning : info.Warnings)
    Warn(aParsed, warning);
}

// What the file holds against what was read: the library leaves some points out.
struct TOutcome {
  uint64_t Stored = 0;
  std::string Skipped; // "; 3 points with non-finite coordinates skipped", or ""
  std::string Dropped; // DroppedByTheLibrary
};

TOutcome OutcomeOf(const TReaderSource &aSource, const TConvertResult &aResult, const std::string &aWritten) {
  TOutcome outcome;
  outcome.Stored = aResult.PointsRead;
  try {
    outcome.Stored = TTlxFile::Open(aWritten).PointCount();
  } catch (const std::exception &) {
  }
  outcome.Skipped = SkippedByTheReader(aSource.Skipped(), aSource.Info().MarksInvalidPoints);
  outcome.Dropped = DroppedByTheLibrary(aResult, outcome.Stored);
  return outcome;
}

void ReportOutcome(const TConvertArguments &aParsed, const TConvertResult &aResult, const TOutcome &aOutcome) {
  std::printf("wrote %s: %s in %s%s%s\n", Printable(aParsed.Options.OutputFile).c_str(),
              CountOf(aOutcome.Stored, "point").c_str(), CountOf(aResult.Blocks, "block").c_str(),
              aOutcome.Skipped.c_str(), aOutcome.Dropped.c_str());
}

// Whether aPath is a regular LAS file of uncompressed records, by its
// signature and the point format's byte, where LAZ sets the high bits. Only a
// regular file is opened (never waiting on a FIFO or a device): the reader
// refuses anything else, unopened.
bool IsPlainLas(const std::string &aPath) {
  struct stat status {};
  if (::stat(aPath.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
    return false;
  const int fd = ::open(aPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return false;
  unsigned char head[offsetof(TLasHeader12, PointFormat) + 1] = {};
  const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  const bool read = regular && ::pread(fd, head, sizeof(head), 0) == static_cast<ssize_t>(sizeof(head));
  ::close(fd);
  return read && std::memcmp(head, "LASF", 4) == 0 && (head[offsetof(TLasHeader12, PointFormat)] & 0xC0) == 0;
}

// A single plain LAS file decodes its records on the pool: its first pass and
// its feed take every core. LAZ chunks are decoded by the decompressor's own
// workers, one per core, and several files are read beside one another: those
// keep the small pool, beside which they were measured.
unsigned PoolThreadsFor(const std::vector<std::string> &aFiles) {
  return aFiles.size() == 1 && IsPlainLas(aFiles.front()) ? TWorkerPool::AllThreads() : TWorkerPool::DefaultThreads();
}

} // namespace

int RunConvert(const TArguments &aArguments) {
  TConvertArguments parsed;
  std::string type = "auto", mode = "array";
  TCommandLine line("convert", "convert INPUT -o OUTPUT.tlx [OPTIONS]",
                    "Converts point-cloud files into one Tlx file. The input is read twice: once to count the points "
                    "and find their true bounding box, once to hand them to the library.");
  DescribeOptions(line, parsed, type, mode);
  if (const std::optional<int> status = line.Parse(aArguments))
    return *status;
  parsed.Options.CloudType = type == "auto" ? -1 : type[0] - '0';
  parsed.Options.Mode = mode == "point" ? TPullMode::SinglePoints : TPullMode::Array;
  TSignalCancel cancel; // before the temporary output exists, so that no signal strands it
  // One pool for the whole conversion, outliving the readers that decode on it;
  // its threads are joined when the command returns.
  std::unique_ptr<TWorkerPool> pool;
  std::unique_ptr<TReaderSource> source;
  std::unique_ptr<TSafeOutput> output;
  try {
    parsed.Files = ExpandInputPaths(parsed.Inputs);
    parsed.Input = parsed.Files.size() == 1 ? parsed.Files.front() : CountOf(parsed.Files.size(), "file");
    pool = std::make_unique<TWorkerPool>(PoolThreadsFor(parsed.Files));
    parsed.Options.Pool = pool.get();
    source = std::make_unique<TReaderSource>(parsed.Input, OpenExpandedPaths(parsed.Files, pool.get()));
  } catch (const std::exception &error) {
    std::fprintf(stderr, "tlx convert: %s\n", FailureText(error, kLessMemory).c_str());
    return kExitFailure;
  }
  try {
    if (const std::string refusal = CheckTempFolder(parsed.Options.TempFolder); !refusal.empty())
      throw TOutputRefused(refusal);
    output = std::make_unique<TSafeOutput>(TOutputRequest{"tlx convert", parsed.Options.OutputFile, TOutputKind::Tlx,
                                                          parsed.Files, parsed.Options.TempFolder});
  } catch (const std::exception &error) {
    std::fprintf(stderr, "tlx convert: converting %s to %s failed: %s\n", Printable(parsed.Input).c_str(),
                 Printable(parsed.Options.OutputFile).c_str(), FailureText(error).c_str());
    return kExitFailure;
  }
  ReportInput(parsed, *source);
  TProgressPrinter printer(stderr, parsed.Quiet);
  TConvertResult result;
  // The first pass may teach the reader more (points beyond the box a header
  // declares): its new warnings come before converting, with the precision's.
  std::size_t warned = source->Info().Warnings.size();
  parsed.Options.BeforeConverting = [&](const TBox &aBox) {
    const std::vector<std::string> &warnings = source->Info().Warnings;
    const std::string precision = PrecisionWarning(source->Info(), aBox);
    if (warned == warnings.size() && precision.empty())
      return;
    printer.Finish();
    for (; warned < warnings.size(); ++warned)
      Warn(parsed, warnings[warned]);
    if (!precision.empty())
      Warn(parsed, precision);
  };
  TConvertOptions options = parsed.Options;
  options.OutputFile = output->TempPath();
  options.OutputWritten = [&output] { output->Written(); };
  try {
    result = ConvertWithLibrary(*source, options, cancel.Flag(),
                                [&](const TPhaseProgress &aProgress) { printer.Update(aProgress); });
  } catch (const std::exception &error) {
    printer.Finish();
    std::fprintf(stderr, "tlx convert: %s\n", FailureText(error, kLessMemory).c_str());
    return kExitFailure;
  }
  printer.Finish();
  if (result.Cancelled) {
    std::fprintf(stderr, "tlx convert: cancelled; no output was written\n");
    return cancel.ExitStatus();
  }
  if (!result.Finished) {
    std::fprintf(stderr, "tlx convert: converting %s to %s failed: %s\n", Printable(parsed.Input).c_str(),
                 Printable(parsed.Options.OutputFile).c_str(), Printable(output->InUserTerms(result.Error)).c_str());
    return kExitFailure;
  }
  const TOutcome outcome = OutcomeOf(*source, result, output->TempPath());
  if (const std::string nothing = NothingStored(result, outcome.Stored, outcome.Skipped); !nothing.empty()) {
    std::fprintf(stderr, "tlx convert: converting %s to %s failed: %s\n", Printable(parsed.Input).c_str(),
                 Printable(parsed.Options.OutputFile).c_str(), nothing.c_str());
    return kExitFailure;
  }
  // A signal once the library has finished is no longer seen by it: it
  // cancels here while the old output can still be kept.
  try {
    const auto durableStart = std::chrono::steady_clock::now();
    const bool committed = output->CommitUnlessCancelled(cancel.Flag());
    AppendPhaseReport(result, std::chrono::duration<double>(std::chrono::steady_clock::now() - durableStart).count());
    if (!committed) {
      std::fprintf(stderr, "tlx convert: cancelled; no output was written\n");
      return cancel.ExitStatus();
    }
  } catch (const std::exception &error) {
    std::fprintf(stderr, "tlx convert: %s\n", FailureText(error, kLessMemory).c_str());
    return kExitFailure;
  }
  if (cancel.Flag().load()) {
    std::fprintf(stderr, "tlx convert: interrupted after the conversion; %s is complete\n",
                 Printable(parsed.Options.OutputFile).c_str());
    return cancel.ExitStatus();
  }
  if (!parsed.Quiet)
    ReportOutcome(parsed, result, outcome);
  return kExitSuccess;
}

} // namespace tlxtool
