#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <string>

#include "Commands.h"
#include "SafeOutput.h"
#include "ConverterHost.h"
#include "DemoScene.h"
#include "Progress.h"
#include "SignalCancel.h"

namespace tlxtool {

namespace {

constexpr uint64_t kMaxDemoPoints = 1000000000ull;

// A whole number of points from 1 to kMaxDemoPoints, or nothing.
bool ParsePointCount(const std::string &aText, uint64_t &aCount) {
  if (aText.empty() || aText[0] < '0' || aText[0] > '9') return false;
  char *end = nullptr;
  errno = 0;
  const unsigned long long count = std::strtoull(aText.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || count == 0 || count > kMaxDemoPoints) return false;
  aCount = count;
  return true;
}

void PrintTimes(const TConvertResult &aResult) {
  const double total = aResult.Seconds[0] + aResult.Seconds[1] + aResult.Seconds[2];
  std::printf("converted %llu points into %llu blocks in %.2f s (reading %.2f s, intake %.2f s, writing %.2f s)\n",
              static_cast<unsigned long long>(aResult.PointsRead), static_cast<unsigned long long>(aResult.Blocks),
              total, aResult.Seconds[0], aResult.Seconds[1], aResult.Seconds[2]);
}

} // namespace

int RunDemo(const TArguments &aArguments) {
  std::string folder = "demo-output";
  uint64_t points = TDemoScene::kDefaultPointCount;
  bool quiet = false;
  for (std::size_t k = 0; k < aArguments.size(); ++k) {
    const std::string &argument = aArguments[k];
    if (argument == "--points" && k + 1 < aArguments.size()) {
      if (!ParsePointCount(aArguments[++k], points)) {
        std::fprintf(stderr, "tlx demo: --points takes a number of points from 1 to %llu, not '%s'\n",
                     static_cast<unsigned long long>(kMaxDemoPoints), aArguments[k].c_str());
        std::fprintf(stderr, "usage: tlx demo [FOLDER] [--points N] [--quiet]\n");
        return kExitUsage;
      }
    } else if (argument == "--quiet") quiet = true;
    else if (argument.rfind("-", 0) != 0) folder = argument;
    else {
      std::fprintf(stderr, "usage: tlx demo [FOLDER] [--points N] [--quiet]\n");
      return kExitUsage;
    }
  }
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    std::fprintf(stderr, "tlx demo: cannot create the folder '%s': %s\n", folder.c_str(), error.message().c_str());
    return kExitFailure;
  }
  const std::string output = folder + "/demo.tlx";
  TDemoScene scene(points);
  std::printf("converting the %s to %s\n", scene.Describe().c_str(), output.c_str());
  TSignalCancel cancel;
  TConvertResult result;
  try {
    TSafeOutput safe(output, {});
    TConvertOptions options;
    options.OutputFile = safe.TempPath();
    TProgressPrinter printer(stdout, quiet);
    result = ConvertWithLibrary(scene, options, cancel.Flag(),
                                [&](const TPhaseProgress &aProgress) { printer.Update(aProgress); });
    printer.Finish();
    if (result.Finished) safe.Commit();
    else result.Error = safe.InUserTerms(result.Error);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "tlx demo: %s\n", error.what());
    return kExitFailure;
  }
  if (!result.Finished) {
    if (result.Cancelled) {
      std::fprintf(stderr, "tlx demo: cancelled; no output was left\n");
      return cancel.ExitStatus();
    }
    std::fprintf(stderr, "tlx demo: the conversion failed: %s\n", result.Error.c_str());
    return kExitFailure;
  }
  PrintTimes(result);
  std::printf("\n");
  if (PrintInfo(output, false) != kExitSuccess) return kExitFailure;
  std::printf("\n");
  if (!VerifyFile(output, false)) return kExitFailure;
  std::printf("\n");
  const std::string picture = folder + "/demo.png";
  return RunRender({output, "-o", picture, "--color", "rgb", "--boxes"});
}

} // namespace tlxtool
