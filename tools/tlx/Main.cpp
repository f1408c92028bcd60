// tlx: convert point clouds to Tlx files and look at the result.
#include <cstdio>
#include <string>

#include "Commands.h"
#include "SafeOutput.h"
#include "SignalCancel.h"
#include "Utf8.h"
#include "Varo_TlxConverter.h"

namespace {

// A command: its name, its entry point (which parses its own arguments and
// prints its own help) and one line for the overview.
struct TCommand {
  const char *Name;
  int (*Run)(const tlxtool::TArguments &);
  const char *Summary;
};

// Lookup, usage text and help all read this table, so a new command needs just one row here. Rows
// are printed in this order. "help" has no row because RunCommandLine handles it before the
// lookup.
const TCommand kCommands[] = {
    {"convert", tlxtool::RunConvert, "convert point-cloud files (LAS, LAZ, E57, PLY, PCD, text) into one Tlx file"},
    {"info", tlxtool::RunInfo, "header, box, blocks and depths of a Tlx file (text or JSON)"},
    {"verify", tlxtool::RunVerify, "check every invariant of a Tlx file and every point's box"},
    {"export", tlxtool::RunExport, "the points of a Tlx file as PLY, LAS or text, in the host's coordinates"},
    {"render", tlxtool::RunRender, "a top-down PNG picture of a Tlx file"},
    {"demo", tlxtool::RunDemo, "convert the built-in scene, then inspect, verify and render it"},
    {"view", tlxtool::RunView, "look at a Tlx file in the browser, streaming block prefixes"},
};

// Matches the whole name, case included. The result points into the static table, or is null for
// an unknown name.
const TCommand *FindCommand(const std::string &aName) {
  for (const TCommand &command : kCommands)
    if (aName == command.Name)
      return &command;
  return nullptr;
}

// Callers pass stdout when the user asked for the text and stderr when it accompanies a usage
// error, so that error text stays out of piped output.
void PrintUsage(std::FILE *aOut) {
  std::fprintf(aOut, "usage: tlx COMMAND [ARGUMENTS]\n       tlx help COMMAND | tlx COMMAND --help\n\ncommands:\n");
  for (const TCommand &command : kCommands)
    std::fprintf(aOut, "  tlx %-8s %s\n", command.Name, command.Summary);
  std::fprintf(aOut, "\noptions:\n  -h, --help  print this overview\n  --version   print the version\n"
                     "\nexit status: 0 success, 1 failure, 2 usage error, 128+N ended by signal N\n");
}

int UnknownCommand(const std::string &aName) {
  std::fprintf(stderr, "tlx: unknown command '%s'\n\n", tlxtool::Printable(aName).c_str());
  PrintUsage(stderr);
  return tlxtool::kExitUsage;
}

bool AsksForTheOverview(const std::string &aName) { return aName == "--help" || aName == "-h" || aName == "help"; }

// `tlx help` prints the overview, `tlx help COMMAND` that command's help; help
// about help itself (`tlx help help`, `tlx help --help`) is the overview.
int RunHelp(const tlxtool::TArguments &aArguments) {
  if (aArguments.empty() || (aArguments.size() == 1 && AsksForTheOverview(aArguments[0]))) {
    PrintUsage(stdout);
    return tlxtool::kExitSuccess;
  }
  // An unknown first name is reported before surplus arguments: "help foo info" complains about
  // foo, "help info view" about more than one command.
  const TCommand *command = FindCommand(aArguments[0]);
  if (aArguments.size() > 1 || command == nullptr) {
    if (command == nullptr)
      return UnknownCommand(aArguments[0]);
    std::fprintf(stderr, "tlx help: one command at a time\nusage: tlx help COMMAND\n");
    return tlxtool::kExitUsage;
  }
  // The command prints its own help, and its return value becomes the exit status.
  return command->Run({"--help"});
}

int RunCommandLine(int argc, char **argv) {
  if (argc < 2) {
    PrintUsage(stderr);
    return tlxtool::kExitUsage;
  }
  const std::string name = argv[1];
  // With argc at 2 both ends of the range coincide and the list is empty; the test above keeps
  // argc from being smaller.
  const tlxtool::TArguments rest(argv + 2, argv + argc);
  // Must come before the next test, which also accepts "help" and would ignore the arguments after
  // it.
  if (name == "help")
    return RunHelp(rest);
  if (AsksForTheOverview(name)) {
    PrintUsage(stdout);
    return tlxtool::kExitSuccess;
  }
  if (name == "--version") {
    const unsigned version = GetTlxConverterVersionNumber();
    // Two decimal digits each for minor and patch: 10203 prints as 1.2.3.
    std::printf("tlx with Varo_TlxConverter %u.%u.%u\n", version / 10000, version / 100 % 100, version % 100);
    return tlxtool::kExitSuccess;
  }
  if (const TCommand *command = FindCommand(name))
    return command->Run(rest);
  return UnknownCommand(name);
}

} // namespace

// Both preparations come before any command runs, since a command may open files or write output.
// The command's exit status passes through FinishStandardOutput, which decides what the process
// returns.
int main(int argc, char **argv) {
  tlxtool::ReserveStandardDescriptors();
  tlxtool::IgnoreWriteFailureSignals();
  return tlxtool::FinishStandardOutput(RunCommandLine(argc, argv));
}
