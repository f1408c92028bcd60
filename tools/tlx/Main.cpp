// tlx: convert point clouds to Tlx files and look at the result.
#include <cstdio>
#include <cstring>
#include <string>

#include "Commands.h"
#include "Varo_TlxConverter.h"

namespace {

struct TCommand {
  const char *Name;
  int (*Run)(const tlxtool::TArguments &);
  const char *Usage;
};

const TCommand kCommands[] = {
    {"convert", tlxtool::RunConvert,
     "convert INPUT -o OUT.tlx [--temp DIR] [--type auto|0|1|2|3] [--mode array|point] [--batch N] [--quiet]"},
    {"demo", tlxtool::RunDemo, "demo [FOLDER] [--points N]   convert the built-in scene, inspect and verify it"},
    {"info", tlxtool::RunInfo, "info FILE [--json]           header, box, blocks and depths of a Tlx file"},
    {"render", tlxtool::RunRender, "render FILE -o VIEW.png [--color rgb|intensity|height|block] [--boxes]"},
    {"export", tlxtool::RunExport, "export FILE -o OUT.{ply,las,xyz}   the points back in the host's coordinates"},
    {"verify", tlxtool::RunVerify, "verify FILE                  check every invariant and every point's box"},
    {"view", tlxtool::RunView, "view FILE [--port N] [--no-browser] [--budget POINTS]   look at it in the browser"},
};

void PrintUsage(std::FILE *aOut) {
  std::fprintf(aOut, "usage: tlx COMMAND [ARGUMENTS]\n\ncommands:\n");
  for (const TCommand &command : kCommands) std::fprintf(aOut, "  tlx %s\n", command.Usage);
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    PrintUsage(stderr);
    return tlxtool::kExitUsage;
  }
  const std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    PrintUsage(stdout);
    return tlxtool::kExitSuccess;
  }
  if (name == "--version") {
    const unsigned version = GetTlxConverterVersionNumber();
    std::printf("tlx with Varo_TlxConverter %u.%u.%u\n", version / 10000, version / 100 % 100, version % 100);
    return tlxtool::kExitSuccess;
  }
  for (const TCommand &command : kCommands)
    if (name == command.Name) return command.Run(tlxtool::TArguments(argv + 2, argv + argc));
  std::fprintf(stderr, "tlx: unknown command '%s'\n\n", name.c_str());
  PrintUsage(stderr);
  return tlxtool::kExitUsage;
}
