/*
 * Turns a command's arguments into values in its own variables, or into an exit status with the
 * help or error already printed. A command registers its options first and then calls Parse,
 * during which the validators run. A validator answers with an empty string to accept a value, or
 * with a message that CLI11 throws as a parse error and Parse passes to UsageError. FailureText
 * serves the later stage, wording exceptions thrown while the command runs.
 */
#include "CommandLine.h"
#include "FileNames.h"
#include "Utf8.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <regex>
#include <sstream>
#include <system_error>

namespace tlxtool {

namespace {

constexpr std::size_t kHelpWidth = 80;
// Names take 26 of the 80 columns, which leaves 54 for the wrapped explanations.
constexpr std::size_t kOptionColumn = 26;

// Greedy word wrap; explicit line breaks in aText are kept.
std::string Wrap(const std::string &aText, std::size_t aWidth) {
  // With a width of 10, "alpha beta gamma" becomes "alpha beta" and "gamma": 5 + 1 + 4 just fits,
  // 10 + 1 + 5 does not.
  std::string wrapped;
  std::istringstream lines(aText);
  std::string line;
  bool firstLine = true;
  while (std::getline(lines, line)) {
    // The break goes before a line rather than after it, so a final line break in the text is
    // dropped.
    if (!firstLine)
      wrapped += '\n';
    firstLine = false;
    // Reading by words collapses runs of spaces and loses any indentation.
    std::istringstream words(line);
    std::string word;
    std::size_t column = 0;
    while (words >> word) {
      // A word longer than the width stays whole on a line of its own, since nothing breaks before
      // the first word. Widths are counted in bytes, so non-ASCII text wraps earlier than it
      // looks.
      if (column > 0 && column + 1 + word.size() > aWidth) {
        wrapped += '\n';
        column = 0;
      } else if (column > 0) {
        wrapped += ' ';
        ++column;
      }
      wrapped += word;
      column += word.size();
    }
  }
  return wrapped;
}

// The help of a command: synopsis, what it does, then every argument and
// option with its explanation wrapped beside it.
class THelpFormatter final : public CLI::Formatter {
public:
  explicit THelpFormatter(std::string aSynopsis) : FSynopsis(std::move(aSynopsis)) {
    column_width(kOptionColumn);
    label("Positionals", "Arguments");
    label("REQUIRED", "(required)");
  }

  std::string make_usage(const CLI::App *, std::string) const override { return "usage: tlx " + FSynopsis + "\n"; }

  std::string make_option_desc(const CLI::Option *aOption) const override {
    return Wrap(aOption->get_description(), kHelpWidth - kOptionColumn);
  }

  std::string make_help(const CLI::App *aApp, std::string aName, CLI::AppFormatMode) const override {
    // The usage line brings its own line break, so the one added here makes a blank line.
    return make_usage(aApp, aName) + "\n" + Wrap(aApp->get_description(), kHelpWidth) + "\n" +
           make_positionals(aApp) + make_groups(aApp, CLI::AppFormatMode::Normal) + make_footer(aApp);
  }

private:
  std::string FSynopsis;
};

std::string Quoted(const std::string &aText) { return "'" + aText + "'"; }

// Three items read "rgb, height or block"; a single one stands without separator, and the prefix
// "." turns png into ".png".
std::string ListOf(const std::vector<std::string> &aItems, const std::string &aPrefix) {
  std::string text;
  for (std::size_t k = 0; k < aItems.size(); ++k) {
    if (k > 0)
      text += k + 1 == aItems.size() ? " or " : ", ";
    text += aPrefix + aItems[k];
  }
  return text;
}

// CLI11 says "--output: At Most 1 required but received 2" of an option given
// twice: said in the tool's words, with every name of the option ("-o/--output").
std::string RepeatedOptionText(const CLI::App &aApp, const std::string &aMessage) {
  static const std::regex kAtMostOne("^(.+): At Most 1 required but received ([0-9]+)$");
  std::smatch match;
  if (!std::regex_match(aMessage, match, kAtMostOne))
    return aMessage;
  // An option that can't be found by the name in the message keeps that name as it is.
  const CLI::Option *option = aApp.get_option_no_throw(match[1].str());
  std::string names = option != nullptr ? option->get_name(false, true) : match[1].str();
  // CLI11 joins the names with commas: "-o,--output" becomes "-o/--output".
  std::replace(names.begin(), names.end(), ',', '/');
  const std::string times = match[2] == "2" ? "twice" : match[2].str() + " times";
  return names + " is given " + times + "; it takes one value, so give it once";
}

} // namespace

TCommandLine::TCommandLine(const std::string &aCommand, const std::string &aSynopsis, const std::string &aAbout)
    : FCommand(aCommand), FSynopsis(aSynopsis), FApp(aAbout, "tlx " + aCommand) {
  FApp.formatter(std::make_shared<THelpFormatter>(aSynopsis));
  FApp.set_help_flag("-h,--help", "Print this help and exit.");
}

CLI::Option *TCommandLine::AddPositional(const std::string &aName, std::string &aValue, const std::string &aHelp) {
  // The empty type name keeps CLI11's type label out of the help. aValue is bound by reference and
  // must live until Parse has run.
  return FApp.add_option(aName, aValue, aHelp)->required()->type_name("")->check(NonEmptyName("file"));
}

std::optional<int> TCommandLine::Parse(const TArguments &aArguments) {
  // CLI11 takes a vector of arguments last first.
  std::vector<std::string> reversed(aArguments.rbegin(), aArguments.rend());
  try {
    // CLI11 reports a request for help as an exception too. It and ArgumentMismatch derive from
    // ParseError, so their handlers must stand before the general one, which would otherwise take
    // them.
    FApp.parse(reversed);
  } catch (const CLI::CallForHelp &) {
    std::fputs(Help().c_str(), stdout);
    return kExitSuccess;
  } catch (const CLI::ArgumentMismatch &error) {
    return UsageError(RepeatedOptionText(FApp, error.what()));
  } catch (const CLI::ParseError &error) {
    return UsageError(error.what());
  }
  return std::nullopt;
}

int TCommandLine::UsageError(const std::string &aMessage) const {
  // Flushing first keeps earlier output ahead of the error when both streams go to the same place.
  std::fflush(stdout);
  std::fprintf(stderr, "tlx %s: %s\nusage: tlx %s\nRun 'tlx %s --help' for every option.\n", FCommand.c_str(),
               Printable(aMessage).c_str(), FSynopsis.c_str(), FCommand.c_str());
  return kExitUsage;
}

CLI::Validator WholeNumberIn(uint64_t aLow, uint64_t aHigh, const std::string &aWhat) {
  return CLI::Validator(
      [aLow, aHigh, aWhat](std::string &aValue) -> std::string {
        // With "pixels" this reads "takes a whole number of pixels from 16 to 16384".
        const std::string expected = "takes a whole number " + (aWhat.empty() ? "" : "of " + aWhat + " ") + "from " +
                                     std::to_string(aLow) + " to " + std::to_string(aHigh);
        // Refusing the empty string here also protects the size() - 1 below from wrapping around.
        // Signs are refused as well, though stoull would accept "-5". After this test "000" is cut
        // to "0", its last digit being kept.
        if (aValue.empty() || !std::all_of(aValue.begin(), aValue.end(), [](char c) { return c >= '0' && c <= '9'; }))
          return Quoted(aValue) + " is not a whole number; it " + expected;
        // Leading zeros go: the number is converted next, and "0100" would be taken as octal 64.
        aValue.erase(0, std::min(aValue.find_first_not_of('0'), aValue.size() - 1));
        // Nineteen digits always fit in 64 bits; longer numbers are out of range anyway.
        const bool inRange = aValue.size() <= 19 && std::stoull(aValue) >= aLow && std::stoull(aValue) <= aHigh;
        // The value quoted has already lost its leading zeros: "0020000" is reported as '20000'.
        if (!inRange)
          return Quoted(aValue) + " is out of range; it " + expected;
        return "";
      },
      "");
}

CLI::Validator NonEmptyName(const std::string &aWhat) {
  return CLI::Validator(
      [aWhat](std::string &aValue) -> std::string {
        return aValue.empty() ? "the name is empty; give the name of a " + aWhat : "";
      },
      "");
}

// The list is captured by value, because the validator outlives the call that made it. Case
// matters: "RGB" does not match "rgb".
CLI::Validator OneOf(const std::vector<std::string> &aChoices) {
  return CLI::Validator(
      [aChoices](std::string &aValue) -> std::string {
        if (std::find(aChoices.begin(), aChoices.end(), aValue) != aChoices.end())
          return "";
        return Quoted(aValue) + " is not one of " + ListOf(aChoices, "");
      },
      "");
}

CLI::Validator ExtensionIn(const std::vector<std::string> &aExtensions) {
  return CLI::Validator(
      [aExtensions](std::string &aValue) -> std::string {
        // The comparison below is exact, so the list itself must be in lower case.
        const std::string extension = LowerExtension(aValue);
        if (std::find(aExtensions.begin(), aExtensions.end(), extension) != aExtensions.end())
          return "";
        return Quoted(aValue) + ": " + (extension.empty() ? "no extension; the extension chooses the format: " : "the extension ." + extension + " is not a format written here; use ") +
               ListOf(aExtensions, ".");
      },
      "");
}

namespace {

// The order runs from special to general, and an error of neither special kind keeps its own text.
// A system_error with another code, such as a missing file, therefore falls through to what().
std::string FailureWords(const std::exception &aError, const std::string &aLessMemory) {
  if (dynamic_cast<const std::bad_alloc *>(&aError) != nullptr)
    return "there is not enough memory" + (aLessMemory.empty() ? std::string() : "; " + aLessMemory);
  if (const auto *system = dynamic_cast<const std::system_error *>(&aError);
      system != nullptr && system->code() == std::errc::resource_unavailable_try_again)
    return std::string("a thread could not be started (") + aError.what() +
           "): too little memory, or too many processes running";
  return aError.what();
}

} // namespace

std::string FailureText(const std::exception &aError, const std::string &aLessMemory) {
  return Printable(FailureWords(aError, aLessMemory));
}

} // namespace tlxtool
