// tlx export's rate: converts a generated LAS survey (20 million points by
// default) once, then times `tlx export` of the Tlx file to text, PLY and LAS,
// each as a child process, and prints the time, the rate and the output's size.
// A measurement, run by hand, never by ctest.
//
//   bench_tool_export [--points N] [--folder DIR] [--keep] [--tool PATH]
//
// --tool runs another build of tlx (an older one, to compare; it is run without
// --quiet, which older builds lack, and its progress lines go to stderr).
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchFolder.h"
#include "BenchSupport.h"

namespace {

struct TOptions : tlxbench::TSurveyOptions {
  std::string Tool = TLX_TOOL_PATH;
};

bool ParseOptions(int argc, char **argv, TOptions &aOptions) {
  for (int k = 1; k < argc; ++k) {
    const int taken = tlxbench::TakeSurveyOption(argc, argv, k, aOptions);
    if (taken < 0) return false;
    if (taken == 1) continue;
    if (std::string(argv[k]) != "--tool" || k + 1 >= argc) return false;
    aOptions.Tool = argv[++k];
  }
  return true;
}

} // namespace

int main(int argc, char **argv) {
  TOptions options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: bench_tool_export [--points N] [--folder DIR] [--keep] [--tool PATH]\n");
    return 2;
  }
  const std::string folder = tlxbench::BenchFolder(options.Folder, "tlx-export");
  if (folder.empty()) return 1;
  const std::string input = folder + "/survey.las", tlx = folder + "/survey.tlx";
  std::printf("writing %llu points to %s and converting them\n", static_cast<unsigned long long>(options.Points),
              input.c_str());
  std::fflush(stdout);
  if (!tlxbench::WriteSurvey(input, options.Points)) {
    std::fprintf(stderr, "writing %s failed: %s\n", input.c_str(), std::strerror(errno));
    return 1;
  }
  if (tlxbench::RunProgram(TLX_TOOL_PATH, {"convert", input, "-o", tlx, "--quiet"}).Status != 0) return 1;
  std::error_code error;
  std::filesystem::remove(input, error);
  std::printf("%-8s %10s %14s %12s\n", "format", "time (s)", "M points/s", "size (MB)");
  int failures = 0;
  for (const char *extension : {"xyz", "ply", "las"}) {
    const std::string output = folder + "/back." + extension;
    std::vector<std::string> arguments = {"export", tlx, "-o", output};
    if (options.Tool == TLX_TOOL_PATH) arguments.push_back("--quiet");
    const tlxbench::TChildOutcome outcome = tlxbench::RunProgram(options.Tool, arguments, environ, true);
    const auto size = static_cast<double>(std::filesystem::file_size(output, error));
    if (outcome.Status != 0) ++failures;
    std::printf("%-8s %10.2f %14.2f %12.1f%s\n", extension, outcome.Seconds,
                static_cast<double>(options.Points) / outcome.Seconds / 1e6, error ? 0.0 : size / 1e6,
                outcome.Status == 0 ? "" : "  (failed)");
    std::fflush(stdout);
    std::filesystem::remove(output, error);
  }
  if (!options.Keep && options.Folder.empty()) std::filesystem::remove_all(folder, error);
  return failures == 0 ? 0 : 1;
}
