#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Commands.h"
#include "SafeOutput.h"
#include "ConverterHost.h"
#include "DemoScene.h"
#include "Progress.h"
#include "SignalCancel.h"
#include "Utf8.h"

namespace tlxtool {

namespace {

constexpr uint64_t kMaxDemoPoints = 1000000000ull;

void PrintTimes(const TConvertResult &aResult) {
  // The total is the sum of the three phases, not wall-clock time: phases of 1.2, 0.5 and 0.3 s
  // print as 2.00 s.
  const double total = aResult.Seconds[0] + aResult.Seconds[1] + aResult.Seconds[2];
  std::printf("converted %llu points into %llu blocks in %.2f s (reading %.2f s, intake %.2f s, writing %.2f s)\n",
              static_cast<unsigned long long>(aResult.PointsRead), static_cast<unsigned long long>(aResult.Blocks),
              total, aResult.Seconds[0], aResult.Seconds[1], aResult.Seconds[2]);
}

// The folders the demo creates for its output, removed again (when still
// empty) unless the conversion left its file in them: a failed or cancelled
// demo leaves no trace.
class TCreatedFolders {
public:
  // Creates aFolder and its missing parents; throws std::filesystem::filesystem_error.
  explicit TCreatedFolders(const std::filesystem::path &aFolder) {
    for (std::filesystem::path at = aFolder; !at.empty() && !std::filesystem::exists(at); at = at.parent_path()) {
      FCreated.push_back(at);
      if (at == at.parent_path())
        break;
    }
    std::filesystem::create_directories(aFolder);
  }
  ~TCreatedFolders() {
    std::error_code ignored;
    if (!FKept)
      for (const std::filesystem::path &folder : FCreated)
        std::filesystem::remove(folder, ignored); // only if empty
  }
  TCreatedFolders(const TCreatedFolders &) = delete;
  TCreatedFolders &operator=(const TCreatedFolders &) = delete;
  void Keep() { FKept = true; }

private:
  std::vector<std::filesystem::path> FCreated; // deepest first
  bool FKept = false;
};

} // namespace

int RunDemo(const TArguments &aArguments) {
  std::string folder = "demo-output";
  uint64_t points = TDemoScene::kDefaultPointCount;
  bool quiet = false;
  TCommandLine line("demo", "demo [FOLDER] [OPTIONS]",
                    "Converts the built-in scene (a terrain with buildings and trees, with intensity and colour), "
                    "then prints its info, verifies it and renders it: FOLDER/demo.tlx and FOLDER/demo.png.");
  CLI::App &app = line.App();
  app.add_option("FOLDER", folder, "The folder to write into, created when missing (default demo-output).")
      ->type_name("")
      ->check(NonEmptyName("folder"));
  app.add_option("--points", points,
                 "How many points the scene has, from 1 to " + std::to_string(kMaxDemoPoints) + " (default " +
                     std::to_string(TDemoScene::kDefaultPointCount) + ").")
      ->type_name("N")
      ->transform(WholeNumberIn(1, kMaxDemoPoints, "points"));
  app.add_flag("--quiet", quiet, "No progress lines; the summary, info and verification are still printed.");
  if (const std::optional<int> status = line.Parse(aArguments))
    return *status;
  // Held for the whole demo: a signal at any step ends it by that signal,
  // after the step has removed what it had begun.
  TSignalCancel cancel;
  const std::string output = folder + "/demo.tlx", picture = folder + "/demo.png";
  // Both outputs are checked before anything is made: a picture that could not
  // be written must not cost a conversion first.
  if (const std::string refusal = CheckOutputPath(picture, TOutputKind::Png, {}); !refusal.empty()) {
    std::fprintf(stderr, "tlx demo: %s\n", Printable(refusal).c_str());
    return kExitFailure;
  }
  std::unique_ptr<TCreatedFolders> created;
  try {
    created = std::make_unique<TCreatedFolders>(folder);
  } catch (const std::filesystem::filesystem_error &error) {
    std::fprintf(stderr, "tlx demo: cannot create the folder '%s': %s\n", Printable(folder).c_str(),
                 error.code().message().c_str());
    return kExitFailure;
  }
  TDemoScene scene(points);
  std::printf("converting the %s to %s\n", scene.Describe().c_str(), Printable(output).c_str());
  TConvertResult result;
  try {
    TSafeOutput safe({"tlx demo", output, TOutputKind::Tlx, {}, ""});
    TConvertOptions options;
    options.OutputFile = safe.TempPath();
    TProgressPrinter printer(stdout, quiet);
    result = ConvertWithLibrary(scene, options, cancel.Flag(),
                                [&](const TPhaseProgress &aProgress) { printer.Update(aProgress); });
    printer.Finish();
    if (result.Finished && safe.CommitUnlessCancelled(cancel.Flag()))
      created->Keep();
    else if (result.Finished)
      result.Cancelled = true;
    else
      result.Error = safe.InUserTerms(result.Error);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "tlx demo: %s\n", FailureText(error, "fewer --points need less").c_str());
    return kExitFailure;
  }
  if (result.Cancelled) {
    std::fprintf(stderr, "tlx demo: cancelled; no output was left\n");
    return cancel.ExitStatus();
  }
  if (!result.Finished) {
    std::fprintf(stderr, "tlx demo: the conversion failed: %s\n", Printable(result.Error).c_str());
    return kExitFailure;
  }
  // Later steps only read demo.tlx, or write the picture through the same
  // safe path; between them a signal ends the demo.
  const auto interrupted = [&] {
    if (!cancel.Flag().load())
      return false;
    std::fprintf(stderr, "tlx demo: interrupted after the conversion; %s is complete\n", Printable(output).c_str());
    return true;
  };
  if (interrupted())
    return cancel.ExitStatus();
  PrintTimes(result);
  std::printf("\n");
  if (PrintInfo(output, false) != kExitSuccess)
    return kExitFailure;
  if (interrupted())
    return cancel.ExitStatus();
  std::printf("\n");
  if (!VerifyFile(output, false))
    return kExitFailure;
  if (interrupted())
    return cancel.ExitStatus();
  std::printf("\n");
  TArguments render = {output, "-o", picture, "--color", "rgb", "--boxes"};
  if (quiet)
    render.push_back("--quiet");
  const int rendered = RunRender(render);
  if (cancel.Flag().load())
    return cancel.ExitStatus();
  return rendered;
}

} // namespace tlxtool
