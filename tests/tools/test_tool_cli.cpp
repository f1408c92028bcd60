// The command line of every tlx command: help in three spellings, every option
// explained, value errors that name the option and the value, exit statuses.
#include "test_tool_support.h"

#include "CommandLine.h"

#include <new>
#include <stdexcept>
#include <system_error>

#include <string>
#include <vector>

namespace tooltest {
namespace {

using tlxtest::TTempDir;

// Ties a command to the words its help must hold. The help tests and the overview test all walk
// this list, so a new command or option is covered by them once it is entered here.
struct TCommandOptions {
  const char *Command;
  std::vector<std::string> Options; // every option and argument its help must explain
};

// An option with two names is entered exactly as the help prints it, "-o,--output", because the
// tests search for the entry as one piece of text.
const std::vector<TCommandOptions> kCommandOptions = {
    {"convert", {"INPUT", "-o,--output", "--temp", "--type", "--mode", "--batch", "--quiet"}},
    {"info", {"FILE", "--json"}},
    {"verify", {"FILE"}},
    {"export", {"FILE", "-o,--output", ".ply", ".las", ".xyz", "--quiet"}},
    {"render", {"FILE", "-o,--output", "--color", "--boxes", "--width", "--quiet"}},
    {"demo", {"FOLDER", "--points", "--quiet"}},
    {"view", {"FILE", "--port", "--no-browser", "--budget"}},
};

// Joins the arguments into the command as it would be typed, for failure traces only. Nothing is
// quoted, so an empty argument shows as two blanks in a row.
std::string Line(const std::vector<std::string> &aArguments) {
  std::string line = "tlx";
  for (const std::string &argument : aArguments) line += " " + argument;
  return line;
}

// The help of an option is the text after its name, up to the next option.
std::string HelpOf(const std::string &aHelp, const std::string &aOption) {
  // The two blanks in front match the indentation of an option's entry, so a mention in running
  // text after a single blank is passed over.
  const std::size_t at = aHelp.find("  " + aOption);
  // An empty result makes the length check of the caller fail, so an option missing from the help
  // does not go unnoticed.
  if (at == std::string::npos) return "";
  // The next entry starts on a new line with two blanks and a dash. Continuation lines indented
  // further do not match, so an explanation of several lines is kept whole; the last option's text
  // runs to the end of the help.
  const std::size_t next = aHelp.find("\n  -", at + 1);
  return aHelp.substr(at, next == std::string::npos ? std::string::npos : next - at);
}

TEST(ToolCommandLine, EveryCommandPrintsItsOwnHelpInEverySpelling) {
  for (const TCommandOptions &command : kCommandOptions) {
    // The first spelling serves as the reference for the other three. In the last one some-file
    // does not exist, and asking for help must still succeed.
    const std::vector<std::vector<std::string>> spellings = {
        {command.Command, "--help"}, {command.Command, "-h"}, {"help", command.Command},
        // Help wins over whatever else is on the line.
        {command.Command, "some-file", "--help"}};
    std::string first;
    for (const std::vector<std::string> &arguments : spellings) {
      SCOPED_TRACE(Line(arguments));
      const TToolResult result = RunTool(arguments, 30s);
      EXPECT_EQ(result.ExitCode, 0) << result.Describe();
      EXPECT_EQ(result.Err, "");
      // The usage line must come first and name this command, which tells its help from the
      // overview that a bare "tlx --help" prints.
      EXPECT_EQ(result.Out.rfind(std::string("usage: tlx ") + command.Command, 0), 0u) << result.Out;
      // Filled by the first run alone; that run is then compared with itself, the later ones with
      // it.
      if (first.empty()) first = result.Out;
      EXPECT_EQ(result.Out, first) << "every spelling prints the same help";
    }
    // The spellings have been compared by now, so looking for the options in one of the texts is
    // enough.
    for (const std::string &option : command.Options) {
      SCOPED_TRACE(std::string(command.Command) + " " + option);
      EXPECT_TRUE(Contains(first, option)) << first;
    }
  }
}

TEST(ToolCommandLine, EveryOptionHasAnExplanation) {
  for (const TCommandOptions &command : kCommandOptions) {
    const std::string help = RunTool({command.Command, "--help"}, 30s).Out;
    for (const std::string &option : command.Options) {
      if (option.front() != '-') continue; // arguments and extensions are explained in prose
      SCOPED_TRACE(std::string(command.Command) + " " + option);
      // The returned text begins with two blanks and the option's name, which is why the length
      // check below adds the name's size to its minimum.
      const std::string text = HelpOf(help, option);
      // The name, then at least a sentence.
      EXPECT_GT(text.size(), option.size() + 20) << help;
      // A full stop is taken as the sign of a sentence; a bare list of values without one would
      // fail.
      EXPECT_TRUE(Contains(text, ".")) << text;
    }
  }
}

TEST(ToolCommandLine, HelpLinesFitEightyColumns) {
  for (const TCommandOptions &command : kCommandOptions) {
    const std::string help = RunTool({command.Command, "--help"}, 30s).Out;
    std::size_t start = 0;
    while (start < help.size()) {
      // Without a line feed after the last line find returns npos, which the minimum turns into
      // the end of the text.
      const std::size_t end = std::min(help.find('\n', start), help.size());
      // The length leaves out the line feed and counts bytes, so a character of several bytes in
      // UTF-8 counts more than once.
      EXPECT_LE(end - start, 80u) << command.Command << ": " << help.substr(start, end - start);
      // Steps over the line feed. After the last line start is at or past the size, which ends the
      // loop.
      start = end + 1;
    }
  }
}

// The overview in every spelling, help about help itself included.
TEST(ToolCommandLine, HelpOfNoOrAnUnknownCommand) {
  const std::vector<std::vector<std::string>> spellings = {{"help"}, {"--help"}, {"-h"}, {"help", "help"}, {"help", "--help"}, {"help", "-h"}};
  for (const std::vector<std::string> &arguments : spellings) {
    SCOPED_TRACE(Line(arguments));
    const TToolResult overview = RunTool(arguments, 30s);
    EXPECT_EQ(overview.ExitCode, 0) << overview.Describe();
    EXPECT_EQ(overview.Err, "");
    // The literal word COMMAND sets the overview apart from the help of a single command, which
    // has the command's name in that place.
    EXPECT_EQ(overview.Out.rfind("usage: tlx COMMAND", 0), 0u) << overview.Out;
    for (const TCommandOptions &command : kCommandOptions)
      EXPECT_TRUE(Contains(overview.Out, std::string("tlx ") + command.Command)) << overview.Out;
  }
  const TToolResult unknown = RunTool({"help", "transmogrify"}, 30s);
  // Status 2 stands for a command line that cannot be used, as in the tests of bad values; help
  // that was found exits with 0.
  EXPECT_EQ(unknown.ExitCode, 2) << unknown.Describe();
  EXPECT_TRUE(Contains(unknown.Err, "unknown command 'transmogrify'")) << unknown.Err;
}

TEST(ToolCommandLine, BadValuesNameTheOptionAndTheValue) {
  TTempDir dir;
  // Neither file is ever created. Each case must therefore fail on its command line, before a
  // missing input could be reported instead.
  const std::string tlx = dir.File("in.tlx"), input = dir.File("in.xyz");
  struct TCase {
    std::vector<std::string> Arguments;
    std::vector<std::string> Said; // in the message, besides "usage: tlx"
  };
  // Where a range is tested, the value lies outside it: 16385 is one above the largest width, 0 is
  // below the smallest batch, and 70000 exceeds the last port, 65535. Values that are no whole
  // number at all, such as 12k, must get a different message from those out of range. The cases
  // with a wrong extension expect the message to list the ones the command takes.
  const std::vector<TCase> cases = {
      {{"render", tlx, "-o", dir.File("v.png"), "--width", "0"}, {"--width", "'0'", "16 to 16384"}},
      {{"render", tlx, "-o", dir.File("v.png"), "--width", "16385"}, {"--width", "'16385'", "out of range"}},
      {{"render", tlx, "-o", dir.File("v.png"), "--width", "wide"}, {"--width", "'wide'", "whole number"}},
      {{"render", tlx, "-o", dir.File("v.png"), "--width", "-5"}, {"--width"}},
      {{"render", tlx, "-o", dir.File("v.png"), "--color", "foo"}, {"--color", "'foo'", "rgb, intensity, height or block"}},
      {{"convert", input, "-o", tlx, "--type", "4"}, {"--type", "'4'", "auto, 0, 1, 2 or 3"}},
      {{"convert", input, "-o", tlx, "--mode", "stream"}, {"--mode", "'stream'", "array or point"}},
      {{"convert", input, "-o", tlx, "--batch", "0"}, {"--batch", "'0'", "1 to 100000000"}},
      {{"convert", input, "-o", tlx, "--batch", "12k"}, {"--batch", "'12k'", "whole number"}},
      {{"convert", input, "-o", tlx, "--batch", "99999999999999999999999"}, {"--batch", "out of range"}},
      {{"demo", dir.File("d"), "--points", "0"}, {"--points", "'0'", "1 to 1000000000"}},
      {{"demo", dir.File("d"), "--points", "many"}, {"--points", "'many'"}},
      {{"export", tlx, "-o", dir.File("x.txt")}, {"--output", "x.txt", "extension .txt", ".ply, .las or .xyz"}},
      {{"export", tlx, "-o", dir.File("noextension")}, {"--output", "noextension", "no extension"}},
      // A picture is not written under a point cloud's name.
      {{"render", tlx, "-o", dir.File("v.las")}, {"--output", "v.las", "extension .las", ".png"}},
      {{"render", tlx, "-o", dir.File("picture")}, {"--output", "picture", "no extension", ".png"}},
      {{"convert", input}, {"--output is required"}},
      {{"convert", "-o", tlx}, {"INPUT is required"}},
      {{"convert", input, "-o"}, {"--output"}},
      // An option given twice was "At Most 1 required but received 2".
      {{"convert", input, "-o", tlx, "-o", dir.File("b.tlx")}, {"convert: -o/--output is given twice; it takes one value"}},
      {{"convert", input, "--output", tlx, "--batch", "3", "--batch", "4", "--batch", "5"}, {"--batch is given 3 times"}},
      {{"render", tlx, "-o", dir.File("v.png"), "--width", "20", "--width", "30"}, {"--width is given twice"}},
      {{"convert", input, "-o", tlx, "--colour"}, {"--colour"}},
      {{"verify", tlx, tlx}, {"not expected", tlx}},
      {{"view", tlx, "--port", "70000"}, {"--port", "'70000'", "0 to 65535"}},
      {{"view", tlx, "--port", "x"}, {"--port", "'x'", "whole number"}},
      {{"view", tlx, "--budget", "5"}, {"--budget", "'5'", "10000 to 200000000"}},
      {{"view", tlx, "--what"}, {"--what"}},
      {{"view"}, {"FILE is required"}},
      {{"info", tlx, "--xml"}, {"--xml"}},
      // An empty name names nothing: said as such, before any file is looked at.
      {{"convert", "", "-o", tlx}, {"INPUT", "the name is empty"}},
      {{"convert", input, "", "-o", tlx}, {"INPUT", "the name is empty"}},
      {{"convert", input, "-o", ""}, {"--output", "the name is empty"}},
      {{"convert", input, "-o", tlx, "--temp", ""}, {"--temp", "the name is empty; give the name of a folder"}},
      {{"info", ""}, {"FILE", "the name is empty"}},
      {{"verify", ""}, {"FILE", "the name is empty"}},
      {{"export", "", "-o", dir.File("x.xyz")}, {"FILE", "the name is empty"}},
      {{"export", tlx, "-o", ""}, {"--output", "the name is empty"}},
      {{"render", "", "-o", dir.File("v.png")}, {"FILE", "the name is empty"}},
      {{"render", tlx, "-o", ""}, {"--output", "the name is empty"}},
      {{"demo", ""}, {"FOLDER", "the name is empty"}},
      {{"view", ""}, {"FILE", "the name is empty"}},
  };
  for (const TCase &test : cases) {
    SCOPED_TRACE(Line(test.Arguments));
    const TToolResult result = RunTool(test.Arguments, 30s);
    EXPECT_EQ(result.ExitCode, 2) << result.Describe();
    EXPECT_EQ(result.Out, "");
    // Every case starts with a command's name, which the message must repeat in its prefix, its
    // usage line and its pointer to the help.
    const std::string command = test.Arguments.front();
    EXPECT_EQ(result.Err.rfind("tlx " + command + ": ", 0), 0u) << result.Err;
    EXPECT_TRUE(Contains(result.Err, "usage: tlx " + command)) << result.Err;
    EXPECT_TRUE(Contains(result.Err, "tlx " + command + " --help")) << result.Err;
    for (const std::string &said : test.Said) EXPECT_TRUE(Contains(result.Err, said)) << result.Err;
  }
  // No refused command may leave anything behind, neither an output nor a temporary file nor the
  // demo's folder.
  EXPECT_TRUE(dir.List().empty());
}

// Checks values at the lower limits, 1 for --batch and 16 for --width, along with spellings that
// are easily refused by mistake. The commands build on each other: the converted file is the input
// of the renders and of the export.
TEST(ToolCommandLine, GoodValuesAtTheLimitsAreTaken) {
  TTempDir dir;
  const std::string input = dir.File("in.xyz"), tlx = dir.File("in.tlx");
  const double centre[3] = {1, 2, 3};
  WriteText(input, TextBytes(MakeCloud(40, 5, centre, 4, 1.0 / 16, {}), TTextLayout::Xyz));
  // The output is given with an equals sign here, where the other tests use a separate argument.
  const TToolResult converted = RunTool({"convert", input, "--output=" + tlx, "--batch", "1", "--type", "0", "--quiet"});
  // A fatal check, as without in.tlx every later command would fail for a reason of its own.
  ASSERT_EQ(converted.ExitCode, 0) << converted.Describe();
  // A leading zero is a decimal's, not an octal number's: 0100 is 100.
  for (const char *width : {"16", "1000", "0100"}) {
    const TToolResult rendered = RunTool({"render", tlx, "-o", dir.File("v.png"), "--width", width, "--color", "block"});
    EXPECT_EQ(rendered.ExitCode, 0) << rendered.Describe();
    // Each width writes to the same v.png, so the size is read back before the next render
    // replaces it.
    const std::optional<TPngSize> size = PngSize(dir.File("v.png"));
    // Must stop the test, because the next line dereferences the optional.
    ASSERT_TRUE(size.has_value());
    // std::stoul reads base 10 by default, so "0100" gives 100 here; a tool that took it as octal
    // would draw a picture 64 wide.
    EXPECT_EQ(size->Width, static_cast<uint32_t>(std::stoul(width)));
  }
  // The extension is compared without case.
  const TToolResult exported = RunTool({"export", tlx, "-o", dir.File("back.XYZ")});
  EXPECT_EQ(exported.ExitCode, 0) << exported.Describe();
}

// Running out of memory or of threads is said in words, with what needs less
// where the command has a way; any other error keeps its own text.
TEST(ToolFailureText, MemoryAndThreadsInPlainWords) {
  // The advice is joined to the message with a semicolon and ends it.
  EXPECT_EQ(tlxtool::FailureText(std::bad_alloc(), "a smaller --width needs less"),
            "there is not enough memory; a smaller --width needs less");
  // Without advice the message stops after its first part, with no separator left hanging.
  EXPECT_EQ(tlxtool::FailureText(std::bad_alloc()), "there is not enough memory");
  // This is the error code std::thread reports when the system refuses to start another thread.
  const std::system_error noThread(std::make_error_code(std::errc::resource_unavailable_try_again));
  const std::string threads = tlxtool::FailureText(noThread);
  // The check stops at the bracket, since the system's own wording that may follow differs between
  // platforms.
  EXPECT_EQ(threads.rfind("a thread could not be started (", 0), 0u) << threads;
  EXPECT_TRUE(Contains(threads, "too little memory, or too many processes running")) << threads;
  // An error of another kind comes back word for word, so a reader's message keeps the file name
  // it starts with.
  EXPECT_EQ(tlxtool::FailureText(std::runtime_error("'x.las': truncated")), "'x.las': truncated");
}

} // namespace
} // namespace tooltest
