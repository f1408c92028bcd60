// The tool's peak memory on a large input: writes a LAS 1.2 file of point
// format 3 (20 million points by default), runs `tlx convert` on it as a child
// process and prints the child's peak resident set size (wait4, ru_maxrss)
// beside the size of the input. A measurement, run by hand, never by ctest.
//
//   bench_tool_memory [--points N] [--folder DIR] [--keep]
#include <array>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "BenchFolder.h"
#include "BenchSupport.h"

// Generates the survey, starts the converter on it and turns the child's resource usage into a
// short printed report. The steps in main run strictly in order: the options choose the folder,
// the folder holds the input, the output and the temporary files, and RunTool returns exit status,
// time and peak memory in one TChildOutcome. The input is generated in this process, so that work
// does not count towards the child's figure. The declaration of environ serves to hand this
// process's environment to posix_spawn.
extern char **environ;

namespace {

using tlxbench::RunProgram;
using tlxbench::TChildOutcome;
using tlxbench::WriteSurvey;

using TOptions = tlxbench::TSurveyOptions;

bool ParseOptions(int argc, char **argv, TOptions &aOptions) {
  for (int k = 1; k < argc; ++k)
    if (tlxbench::TakeSurveyOption(argc, argv, k, aOptions) != 1) return false;
  return true;
}

double Megabytes(double aBytes) { return aBytes / (1024.0 * 1024.0); }

} // namespace

int main(int argc, char **argv) {
  TOptions options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: bench_tool_memory [--points N] [--folder DIR] [--keep]\n");
    return 2;
  }
  const std::string folder = tlxbench::BenchFolder(options.Folder, "tlx-memory");
  if (folder.empty())
    return 1;
  const std::string input = folder + "/survey.las", output = folder + "/survey.tlx";
  std::printf("writing %llu points to %s\n", static_cast<unsigned long long>(options.Points), input.c_str());
  if (!WriteSurvey(input, options.Points)) {
    std::fprintf(stderr, "writing %s failed: %s\n", input.c_str(), std::strerror(errno));
    return 1;
  }
  std::error_code error;
  const auto inputSize = static_cast<double>(std::filesystem::file_size(input, error));
  std::printf("running tlx convert\n");
  std::fflush(stdout);
  const TChildOutcome outcome = RunProgram(TLX_TOOL_PATH, {"convert", input, "-o", output, "--temp", folder, "--quiet"});
  const auto outputSize = static_cast<double>(std::filesystem::file_size(output, error));
  const double peak = outcome.MaxRssKilobytes * 1024.0;
  std::printf("points            %llu\n", static_cast<unsigned long long>(options.Points));
  std::printf("input (LAS)       %.1f MB\n", Megabytes(inputSize));
  std::printf("output (Tlx)      %.1f MB\n", error ? 0.0 : Megabytes(outputSize));
  std::printf("tlx exit status   %d\n", outcome.Status);
  std::printf("tlx time          %.2f s\n", outcome.Seconds);
  std::printf("tlx peak RSS      %.1f MB (%.1f%% of the input)\n", Megabytes(peak), 100.0 * peak / inputSize);
  if (!options.Keep && options.Folder.empty()) std::filesystem::remove_all(folder, error);
  return outcome.Status == 0 ? 0 : 1;
}
