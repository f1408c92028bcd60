// The subcommands of tlx. Each takes its own arguments (without the command
// name), parses them with a TCommandLine of its own (CommandLine.h: help and
// usage errors alike for every command), and returns the process exit status:
// 0 success or help, 1 failure, 2 usage. A new command is a RunX here and a
// line in Main.cpp's table.
#pragma once

#include <string>
#include <vector>

namespace tlxtool {

using TArguments = std::vector<std::string>;

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

int RunConvert(const TArguments &aArguments);
int RunInfo(const TArguments &aArguments);
int RunVerify(const TArguments &aArguments);
int RunDemo(const TArguments &aArguments);
int RunRender(const TArguments &aArguments);
int RunExport(const TArguments &aArguments);
int RunView(const TArguments &aArguments);

// Shared by commands: prints the summary of a Tlx file (text or JSON).
int PrintInfo(const std::string &aPath, bool aJson);
// Checks a Tlx file; prints the first violation. Returns true when it is sound.
bool VerifyFile(const std::string &aPath, bool aQuiet);

} // namespace tlxtool
