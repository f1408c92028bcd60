// The E57 reader's decoding rate and memory: writes a large E57 file of one
// scan with scaled-integer cartesian coordinates (the tests' writer, page by
// page), then reads it twice through OpenPointReader in batches of the size the
// tool uses and prints points per second of each pass and the process's peak
// resident set size before and after the reading (the file is far larger than
// any buffer, so a reader that held a section would show). A measurement, run
// by hand, never by ctest.
//
//   bench_e57 [--points N] [--bits B] [--folder DIR] [--keep]
#include "BenchFolder.h"
#include "E57TestWriter.h"
#include "PointReader.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

struct TOptions {
  uint64_t Points = 30000000;
  unsigned Bits = 32; // width of each coordinate's scaled integer
  std::string Folder;
  bool Keep = false;
};

bool ParseOptions(int argc, char **argv, TOptions &aOptions) {
  for (int k = 1; k < argc; ++k) {
    const std::string argument = argv[k];
    char *end = nullptr;
    if (argument == "--points" && k + 1 < argc) {
      aOptions.Points = std::strtoull(argv[++k], &end, 10);
      if (*end != '\0' || aOptions.Points == 0) return false;
    } else if (argument == "--bits" && k + 1 < argc) {
      aOptions.Bits = static_cast<unsigned>(std::strtoul(argv[++k], &end, 10));
      if (*end != '\0' || aOptions.Bits < 8 || aOptions.Bits > 40) return false;
    } else if (argument == "--folder" && k + 1 < argc) {
      aOptions.Folder = argv[++k];
    } else if (argument == "--keep") {
      aOptions.Keep = true;
    } else {
      return false;
    }
  }
  return true;
}

// A terrestrial scan's worth of points: a room of 40 x 30 x 8 m at 0.1 mm,
// plus the invalid state a scanner writes (every 50th point a miss).
e57test::TScan Scan(const TOptions &aOptions) {
  e57test::TScan scan;
  scan.Name = "bench";
  const int64_t half = int64_t{1} << (aOptions.Bits - 1);
  const double scale = 50.0 / static_cast<double>(half);
  scan.Fields = {e57test::ScaledField("cartesianX", -half, half - 1, scale, 0),
                 e57test::ScaledField("cartesianY", -half, half - 1, scale, 0),
                 e57test::ScaledField("cartesianZ", -half, half - 1, scale, 0),
                 e57test::IntegerField("cartesianInvalidState", 0, 2)};
  scan.RecordCount = aOptions.Points;
  scan.RecordsPerPacket = static_cast<uint32_t>(60000 * 8 / (3 * aOptions.Bits + 2));
  scan.Record = [half](uint64_t aIndex, double *aValues) {
    uint64_t x = (aIndex + 1) * 0x9E3779B97F4A7C15ull;
    for (int axis = 0; axis < 3; ++axis) {
      x ^= x >> 31;
      x *= 0xBF58476D1CE4E5B9ull;
      aValues[axis] = static_cast<double>(static_cast<int64_t>(x % static_cast<uint64_t>(half)) - half / 2);
    }
    aValues[3] = aIndex % 50 == 0 ? 2 : 0;
  };
  return scan;
}

double PeakRssMegabytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

struct TPass {
  uint64_t Points = 0, Skipped = 0;
  double Seconds = 0;
  double Checksum = 0; // keeps the decoding from being optimised away
};

TPass ReadPass(tlxtool::TPointReader &aReader, std::vector<tlxtool::TInputPoint> &aBatch) {
  TPass pass;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t got; (got = aReader.Read(aBatch.data(), aBatch.size())) > 0;) {
    pass.Points += got;
    pass.Checksum += aBatch[got - 1].X;
  }
  pass.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  pass.Skipped = aReader.SkippedCount();
  return pass;
}

} // namespace

int main(int argc, char **argv) {
  TOptions options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: bench_e57 [--points N] [--bits 8..40] [--folder DIR] [--keep]\n");
    return 2;
  }
  const std::string folder = tlxbench::BenchFolder(options.Folder, "tlx-e57");
  if (folder.empty())
    return 1;
  const std::string path = folder + "/bench.e57";
  int status = 0;
  try {
    std::printf("writing %llu points (%u-bit scaled integers) to %s\n", static_cast<unsigned long long>(options.Points),
                options.Bits, path.c_str());
    std::fflush(stdout);
    const e57test::TLayout layout = e57test::WriteE57File(path, {Scan(options)});
    const double afterWriting = PeakRssMegabytes();

    auto reader = tlxtool::OpenPointReader(path);
    std::vector<tlxtool::TInputPoint> batch(1000000); // the tool's default batch
    const double beforeReading = PeakRssMegabytes();
    const TPass first = ReadPass(*reader, batch);
    reader->Rewind();
    const TPass second = ReadPass(*reader, batch);
    const double batchMegabytes = static_cast<double>(batch.size() * sizeof(tlxtool::TInputPoint)) / (1024.0 * 1024.0);
    std::printf("file              %.1f MB, %s\n", static_cast<double>(layout.PhysicalLength) / (1024.0 * 1024.0),
                reader->Info().Format.c_str());
    for (const TPass *pass : {&first, &second})
      std::printf("pass %d            %llu points + %llu invalid in %.2f s: %.1f M points/s (records incl. invalid: %.1f M/s)\n",
                  pass == &first ? 1 : 2, static_cast<unsigned long long>(pass->Points),
                  static_cast<unsigned long long>(pass->Skipped), pass->Seconds, pass->Points / pass->Seconds / 1e6,
                  (pass->Points + pass->Skipped) / pass->Seconds / 1e6);
    std::printf("peak RSS          %.1f MB after writing, %.1f MB before reading (with the %.1f MB batch), "
                "%.1f MB after both passes\n",
                afterWriting, beforeReading, batchMegabytes, PeakRssMegabytes());
    if (first.Points + first.Skipped != options.Points || first.Checksum != second.Checksum) {
      std::fprintf(stderr, "the passes disagree with the file\n");
      status = 1;
    }
  } catch (const std::exception &error) {
    std::fprintf(stderr, "bench_e57: %s\n", error.what());
    status = 1;
  }
  std::error_code ignored;
  if (!options.Keep && options.Folder.empty())
    std::filesystem::remove_all(folder, ignored);
  else if (!options.Keep)
    std::filesystem::remove(path, ignored);
  return status;
}
