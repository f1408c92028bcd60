// The tool's own share of `tlx convert` on a large LAS file, and the whole
// conversion beside it. Writes a LAS 1.2 file of point format 3 (20 million
// points by default) unless one is given, then, several times over:
//   - open:     opening the reader, which settles the colour scale by a scan;
//   - decode:   one pass over every point through the reader;
//   - feed:     the second pass as the library would see it, without the
//               library: read, keep finite points, encode records, in batches;
//   - convert:  the whole conversion in this process (reading pass, intake,
//               writing blocks, total), through the library;
//   - tlx:      `tlx convert` as a child process into a fresh output, for each
//               --tool given (e.g. the binary of an older build, to compare in
//               the same run), with the phases it reports (first pass, intake,
//               write, durable: the fsync and rename).
// Each of the first four with one thread ("serial") and with the conversion's
// pool. Prints the range over the runs, and points per second of the best.
// A measurement, run by hand, never by ctest.
//
//   bench_tool_convert [--points N] [--input FILE.las] [--folder DIR] [--runs R]
//                      [--batch N] [--threads N] [--no-convert] [--tool PATH]... [--keep]
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "ConverterHost.h"
#include "BenchSupport.h"
#include "ParallelDecode.h"
#include "PointReader.h"
#include "ReadAhead.h"

namespace {

using TClock = std::chrono::steady_clock;

struct TOptions {
  uint64_t Points = 20000000;
  std::string Input;
  std::string Folder;
  int Runs = 3;
  std::size_t Batch = 500000;
  unsigned Threads = tlxtool::TWorkerPool::AllThreads(); // as tlx convert for one LAS file
  bool SkipConvert = false;
  std::vector<std::string> Tools;
  bool Keep = false;
};

bool ParseCount(const char *aText, uint64_t aMax, uint64_t &aValue) {
  char *end = nullptr;
  aValue = std::strtoull(aText, &end, 10);
  return *end == '\0' && aValue > 0 && aValue <= aMax;
}

bool ParseOptions(int argc, char **argv, TOptions &aOptions) {
  for (int k = 1; k < argc; ++k) {
    const std::string argument = argv[k];
    const bool hasValue = k + 1 < argc;
    uint64_t value = 0;
    if (argument == "--points" && hasValue && ParseCount(argv[++k], 0xFFFFFFFFull, value))
      aOptions.Points = value;
    else if (argument == "--runs" && hasValue && ParseCount(argv[++k], 100, value))
      aOptions.Runs = static_cast<int>(value);
    else if (argument == "--batch" && hasValue && ParseCount(argv[++k], 100000000, value))
      aOptions.Batch = value;
    else if (argument == "--threads" && hasValue && ParseCount(argv[++k], 1024, value))
      aOptions.Threads = static_cast<unsigned>(value);
    else if (argument == "--no-convert")
      aOptions.SkipConvert = true;
    else if (argument == "--input" && hasValue)
      aOptions.Input = argv[++k];
    else if (argument == "--folder" && hasValue)
      aOptions.Folder = argv[++k];
    else if (argument == "--tool" && hasValue)
      aOptions.Tools.push_back(argv[++k]);
    else if (argument == "--keep")
      aOptions.Keep = true;
    else
      return false;
  }
  return true;
}

// The process's CPU time, all threads, user and system.
double CpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

struct TTiming {
  double Wall = 0, Cpu = 0;
};

TTiming Measure(const std::function<void()> &aWork) {
  const TClock::time_point start = TClock::now();
  const double cpuStart = CpuSeconds();
  aWork();
  return {std::chrono::duration<double>(TClock::now() - start).count(), CpuSeconds() - cpuStart};
}

// The times of one measurement over the runs; CPU time where it was taken.
struct TSamples {
  std::string Name;
  std::vector<double> Values;
  std::vector<double> Cpu;
  double Best() const { return *std::min_element(Values.begin(), Values.end()); }
  double Worst() const { return *std::max_element(Values.begin(), Values.end()); }
};

class TTable {
public:
  void Add(const std::string &aName, double aSeconds, double aCpu = -1) {
    TSamples *row = nullptr;
    for (TSamples &existing : FRows)
      if (existing.Name == aName) row = &existing;
    if (row == nullptr) row = &FRows.emplace_back(TSamples{aName, {}, {}});
    row->Values.push_back(aSeconds);
    if (aCpu >= 0) row->Cpu.push_back(aCpu);
  }
  void Add(const std::string &aName, const TTiming &aTiming) { Add(aName, aTiming.Wall, aTiming.Cpu); }
  void Print(uint64_t aPoints) const {
    std::printf("%-40s %17s %12s %17s\n", "step", "wall s (range)", "M points/s", "CPU s (range)");
    for (const TSamples &row : FRows) {
      std::printf("%-40s %7.3f .. %6.3f %12.1f", row.Name.c_str(), row.Best(), row.Worst(),
                  row.Best() > 0 ? static_cast<double>(aPoints) / row.Best() / 1e6 : 0.0);
      if (!row.Cpu.empty())
        std::printf(" %7.3f .. %6.3f", *std::min_element(row.Cpu.begin(), row.Cpu.end()),
                    *std::max_element(row.Cpu.begin(), row.Cpu.end()));
      std::printf("\n");
    }
  }

private:
  std::vector<TSamples> FRows;
};

// The TSourcePoint stream of a reader, as `tlx convert` hands it to the host.
class TReaderSource final : public tlxtool::TPointSource {
public:
  explicit TReaderSource(std::unique_ptr<tlxtool::TPointReader> aReader) : FReader(std::move(aReader)) {}
  std::string Describe() const override { return "benchmark input"; }
  bool HasIntensity() const override { return FReader->Info().HasIntensity; }
  bool HasColor() const override { return FReader->Info().HasColor; }
  std::size_t Read(tlxtool::TSourcePoint *aOut, std::size_t aMax) override { return FReader->Read(aOut, aMax); }
  std::size_t ReadBounded(tlxtool::TSourcePoint *aOut, std::size_t aMax, tlxtool::TPointBounds &aBounds) override {
    return FReader->ReadBounded(aOut, aMax, aBounds);
  }
  void Rewind() override { FReader->Rewind(); }
  tlxtool::TSourcePosition Position() const override { return {FReader->BytesDone(), FReader->BytesTotal(), true}; }

private:
  std::unique_ptr<tlxtool::TPointReader> FReader;
};

// Every point once; the sum keeps the compiler from dropping the work.
double DecodePass(tlxtool::TPointReader &aReader) {
  std::vector<tlxtool::TInputPoint> chunk(1 << 18);
  double sum = 0;
  aReader.Rewind();
  for (std::size_t got; (got = aReader.Read(chunk.data(), chunk.size())) > 0;)
    sum += chunk[got - 1].X;
  return sum;
}

// The second pass as the library would take it, every batch touched once.
uint64_t FeedPass(TReaderSource &aSource, uint64_t aPoints, std::size_t aBatch, tlxtool::TWorkerPool *aPool) {
  const uint8_t cloudType = tlxtool::CloudTypeFor(aSource.HasIntensity(), aSource.HasColor());
  aSource.Rewind();
  tlxtool::TReadAhead readAhead(aSource, aPoints, aBatch, tlxtool::HostRecordSize(cloudType),
                                tlxtool::RecordEncoder(cloudType), aPool);
  uint64_t delivered = 0;
  for (tlxtool::TReadAhead::TBatch batch; (batch = readAhead.Next()).Count > 0;)
    delivered += batch.Count + batch.Records[0];
  return delivered;
}

// `tlx convert` of aInput by aTool into a fresh output (replacing one adds the
// kernel's freeing of the old file), with the phases it reports.
void MeasureTool(const std::string &aTool, const std::string &aInput, const std::string &aFolder, TTable &aTable) {
  const std::string output = aFolder + "/child.tlx", phasesFile = aFolder + "/child-phases.txt";
  std::remove(output.c_str());
  std::remove(phasesFile.c_str());
  tlxbench::TEnvironment environment({{"VARO_TLX_TOOL_REPORT", phasesFile}});
  const tlxbench::TChildOutcome child = tlxbench::RunProgram(
      aTool, {"convert", aInput, "-o", output, "--temp", aFolder, "--quiet"}, environment.Get());
  if (child.Status != 0) std::fprintf(stderr, "%s exited with %d\n", aTool.c_str(), child.Status);
  const std::string name = "tlx convert: " + aTool;
  aTable.Add(name, child.Seconds);
  const tlxbench::TToolPhases phases = tlxbench::ReadToolPhases(phasesFile);
  std::remove(phasesFile.c_str());
  std::remove(output.c_str());
  if (!phases.Found) return;
  aTable.Add(name + ": first pass", phases.FirstPass);
  aTable.Add(name + ": intake", phases.Intake);
  aTable.Add(name + ": write", phases.Write);
  aTable.Add(name + ": durable", phases.Durable);
}

std::string MakeFolder(const TOptions &aOptions) {
  if (!aOptions.Folder.empty()) {
    std::error_code created;
    std::filesystem::create_directories(aOptions.Folder, created);
    return aOptions.Folder;
  }
  const char *base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tlx-tool-convert-XXXXXX";
  return ::mkdtemp(pattern.data()) == nullptr ? std::string() : pattern;
}

void MeasureRun(const TOptions &aOptions, const std::string &aInput, const std::string &aFolder, uint64_t &aPoints,
                TTable &aTable) {
  for (const bool parallel : {false, true}) {
    tlxtool::TWorkerPool pool(parallel ? aOptions.Threads : 1);
    tlxtool::TWorkerPool *usedPool = parallel ? &pool : nullptr;
    const std::string how = parallel ? " (pool of " + std::to_string(pool.Threads()) + ")" : " (serial)";
    std::unique_ptr<tlxtool::TPointReader> reader;
    aTable.Add("open" + how, Measure([&] { reader = tlxtool::OpenPointReader(aInput, usedPool); }));
    aTable.Add("decode" + how, Measure([&] { (void)DecodePass(*reader); }));
    aPoints = reader->Info().DeclaredCount.value_or(0);
    TReaderSource source(std::move(reader));
    aTable.Add("feed" + how, Measure([&] { (void)FeedPass(source, aPoints, aOptions.Batch, usedPool); }));
    if (aOptions.SkipConvert) continue;

    tlxtool::TConvertOptions options;
    options.OutputFile = aFolder + "/bench.tlx";
    options.TempFolder = aFolder;
    options.BatchSize = aOptions.Batch;
    options.Pool = usedPool;
    std::atomic<bool> cancel{false};
    tlxtool::TConvertResult result;
    std::remove(options.OutputFile.c_str());
    const TTiming total = Measure([&] { result = tlxtool::ConvertWithLibrary(source, options, cancel, {}); });
    if (!result.Finished) std::fprintf(stderr, "conversion failed: %s\n", result.Error.c_str());
    aTable.Add("convert: reading pass" + how, result.Seconds[0]);
    aTable.Add("convert: intake" + how, result.Seconds[1]);
    aTable.Add("convert: writing blocks" + how, result.Seconds[2]);
    aTable.Add("convert: total" + how, total);
  }
  for (const std::string &tool : aOptions.Tools) MeasureTool(tool, aInput, aFolder, aTable);
}

} // namespace

int main(int argc, char **argv) {
  TOptions options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: bench_tool_convert [--points N] [--input FILE.las] [--folder DIR] [--runs R]\n"
                         "                          [--batch N] [--threads N] [--no-convert] [--tool PATH]... [--keep]\n");
    return 2;
  }
  const std::string folder = MakeFolder(options);
  if (folder.empty()) {
    std::fprintf(stderr, "cannot make a folder: %s\n", std::strerror(errno));
    return 1;
  }
  std::string input = options.Input;
  if (input.empty()) {
    input = folder + "/survey.las";
    std::printf("writing %llu points to %s\n", static_cast<unsigned long long>(options.Points), input.c_str());
    if (!tlxbench::WriteSurvey(input, options.Points)) {
      std::fprintf(stderr, "writing %s failed: %s\n", input.c_str(), std::strerror(errno));
      return 1;
    }
  }
  TTable table;
  uint64_t points = 0;
  try {
    for (int run = 0; run < options.Runs; ++run) MeasureRun(options, input, folder, points, table);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  std::printf("%llu points, %d runs, batches of %zu, %u hardware threads\n", static_cast<unsigned long long>(points),
              options.Runs, options.Batch, std::thread::hardware_concurrency());
  table.Print(points);
  std::error_code error;
  if (!options.Keep && options.Folder.empty()) std::filesystem::remove_all(folder, error);
  return 0;
}
