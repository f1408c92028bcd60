// The command line of one tlx command, parsed by CLI11 with the tool's
// conventions: `-h`/`--help` print the command's help on stdout (exit 0); a usage
// error prints what is wrong, the synopsis and a pointer to the help on stderr
// (exit 2). Each command builds its own TCommandLine in its RunX function, so
// a new command is added the same way.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Commands.h"

namespace tlxtool {

class TCommandLine {
public:
  // aSynopsis without "tlx ", e.g. "convert INPUT -o OUTPUT.tlx [OPTIONS]"; aAbout
  // says in a sentence or two what the command does.
  TCommandLine(const std::string &aCommand, const std::string &aSynopsis, const std::string &aAbout);

  CLI::App &App() { return FApp; }

  // The input or output file as a required positional (an empty name refused).
  CLI::Option *AddPositional(const std::string &aName, std::string &aValue, const std::string &aHelp);

  // Parses aArguments. nullopt: run the command. Otherwise the command's exit
  // status: kExitSuccess after printing the help, kExitUsage after a usage error.
  std::optional<int> Parse(const TArguments &aArguments);

  // Prints a usage error found after parsing (e.g. two options that exclude each
  // other) like the parser's own; returns kExitUsage.
  int UsageError(const std::string &aMessage) const;

  std::string Help() const { return FApp.help(); }

private:
  std::string FCommand;
  std::string FSynopsis;
  CLI::App FApp;
};

// Validators whose messages name the option (CLI11 prefixes it) and the value.

// A whole decimal number from aLow to aHigh; aWhat names its unit ("" none).
// A transform (Option::transform): it drops leading zeros, which would make
// the number octal.
CLI::Validator WholeNumberIn(uint64_t aLow, uint64_t aHigh, const std::string &aWhat);
// A name of a file or folder (aWhat): anything but the empty string, which
// names nothing and would only fail later with a puzzling system message.
CLI::Validator NonEmptyName(const std::string &aWhat);
// One of aChoices, exactly.
CLI::Validator OneOf(const std::vector<std::string> &aChoices);
// A file name ending in one of aExtensions (without dots, compared without case).
CLI::Validator ExtensionIn(const std::vector<std::string> &aExtensions);

// What a failure that no file operation named says to the user: running out
// of memory (with aLessMemory, how to need less, when there is a way) or of
// threads in plain words, any other error by its own text; made Printable,
// since errors quote file names and file contents.
std::string FailureText(const std::exception &aError, const std::string &aLessMemory = "");

} // namespace tlxtool
