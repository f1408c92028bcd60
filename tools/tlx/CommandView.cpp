// tlx view: serves Tlx files and the viewer page on 127.0.0.1 until Ctrl-C,
// and opens the user's browser on it when there is one.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <spawn.h>
#include <sys/stat.h>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "CommandLine.h"
#include "Commands.h"
#include "SignalCancel.h"
#include "TileCatalog.h"
#include "ViewServer.h"
#include "Utf8.h"

extern char **environ;

namespace tlxtool {

namespace {

// These bounds serve both the range check of --budget and its help text, so the two cannot drift
// apart.
constexpr uint64_t kMinBudget = 10000, kMaxBudget = 200000000;

// The parser fills every field but Files, which RunView derives from Names once the catalogs are
// expanded.
struct TViewOptions {
  std::vector<std::string> Names; // as given: files and catalogs
  std::vector<TViewSource> Files;
  int Port = 0;
  bool NoBrowser = false;
  uint64_t Budget = TViewSettings{}.Budget;
};

// The server takes the list of files to show as it is given; the same file
// twice (also through a link) would be drawn over itself, which is said here
// ("" when the list is sound).
std::string RepeatedFile(const std::vector<TViewSource> &aFiles) {
  // Device and inode together identify a file whatever path leads to it; stat follows symbolic
  // links, so a link and its target get the same key.
  std::map<std::pair<dev_t, ino_t>, std::string> seen;
  for (const TViewSource &file : aFiles) {
    const std::string &path = file.Path;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
      continue; // the server names what is wrong with it
    // insert leaves an existing entry alone, so on a repeat the iterator points at the path given
    // first. With a.tlx and then a link b.tlx to it, the message names b.tlx as the repeat and
    // a.tlx as the other name.
    const auto [where, added] = seen.insert({{status.st_dev, status.st_ino}, path});
    if (!added)
      return "'" + Printable(path) + "' is given twice (also as '" + Printable(where->second) + "'); each file is shown once";
  }
  return "";
}

// The built page: beside the binary in a build tree, under share/tlx/web once
// installed.
std::string FindWebFolder() {
  std::error_code error;
  // The link gives the binary's own path, so the search does not depend on the working directory.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error)
    return "";
  // For a binary at /usr/bin/tlx this tries /usr/bin/web, then /usr/bin/../share/tlx/web. A folder
  // counts only if it holds index.html; an empty result makes Serve warn that only the API is
  // available.
  for (const std::filesystem::path &candidate : {self.parent_path() / "web", self.parent_path() / ".." / "share" / "tlx" / "web"})
    if (std::filesystem::is_regular_file(candidate / "index.html", error))
      return candidate.string();
  return "";
}

// xdg-open, when there is a display to open on; a browser that cannot be
// started never fails the command.
void OpenBrowser(const std::string &aAddress) {
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr)
    return;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0)
    return;
  // The child would otherwise inherit both streams and mix its messages with the address and the
  // command's own lines.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // argv needs writable, null-terminated strings, which a literal is not; these locals outlive the
  // spawn call.
  std::string program = "xdg-open", address = aAddress;
  char *argv[] = {program.data(), address.data(), nullptr};
  pid_t child = -1;
  // The result is the error number itself, not -1 with errno, so anything but 0 is a failure.
  const int failed = posix_spawnp(&child, "xdg-open", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    std::fprintf(stderr, "tlx view: no browser could be opened; open the address above yourself\n");
    return;
  }
  // Reaps the child so that it does not stay a zombie while the server runs. The thread is
  // detached because xdg-open may run for long, and it copies the process id because this function
  // returns at once.
  std::thread([child] { waitpid(child, nullptr, 0); }).detach();
}

// Serves until the flag is set. The signal handler may only set a flag; a
// watcher thread turns it into Stop().
bool ServeUntilCancelled(TViewServer &aServer, const std::atomic<bool> &aCancel) {
  std::mutex mutex;
  std::condition_variable finished;
  bool served = false;
  // Looks at the flag about every 100 ms, since a signal handler may not notify a condition
  // variable. While the flag is set and Serve has not returned, Stop is called again on each
  // round. The wait releases the mutex, which lets the serving thread set served.
  std::thread watcher([&] {
    std::unique_lock lock(mutex);
    while (!served) {
      if (aCancel.load())
        aServer.Stop();
      finished.wait_for(lock, std::chrono::milliseconds(100));
    }
  });
  const bool ran = aServer.Serve();
  {
    // Setting served under the mutex keeps the notification from falling between the watcher's
    // test and its wait, which would cost a further 100 ms.
    std::lock_guard lock(mutex);
    served = true;
  }
  finished.notify_all();
  // The watcher uses this function's locals and the server by reference, so it must end before the
  // return.
  watcher.join();
  return ran;
}

// Needs at least one file, as it reads the first and the last. Longer lists are shortened to their
// count and these two names.
std::string ServedNames(const std::vector<TViewSource> &aFiles) {
  if (aFiles.size() == 1)
    return Printable(aFiles.front().Path);
  return std::to_string(aFiles.size()) + " files (" + Printable(aFiles.front().Path) + " ... " +
         Printable(aFiles.back().Path) + ")";
}

int Serve(const TViewOptions &aOptions) {
  TViewSettings settings;
  settings.Budget = aOptions.Budget;
  settings.WebFolder = FindWebFolder();
  settings.ReportFailure = [](const std::string &aLine) { std::fprintf(stderr, "tlx view: request failed: %s\n", aLine.c_str()); };
  settings.ReportDamage = [](const std::string &aLine) { std::fprintf(stderr, "tlx view: %s\n", aLine.c_str()); };
  // Declared outside the try block, so it outlives the server and the watcher that reads its flag.
  TSignalCancel cancel;
  try {
    TViewServer server(aOptions.Files, settings);
    server.Bind(aOptions.Port);
    // Printed after Bind, because with port 0 the port is not settled before. The address is the
    // only line on stdout, and the flush hands it at once to a program reading through a pipe,
    // where stdout is buffered.
    std::printf("%s\n", server.Address().c_str());
    std::fflush(stdout);
    if (settings.WebFolder.empty())
      std::fprintf(stderr, "tlx view: the viewer page was not built (node and npm were missing); only the API is served\n");
    std::fprintf(stderr, "tlx view: serving %s; press Ctrl-C to stop\n", ServedNames(aOptions.Files).c_str());
    if (!aOptions.NoBrowser)
      OpenBrowser(server.Address());

    const bool ran = ServeUntilCancelled(server, cancel.Flag());
    // Tested before the result of Serve, so a stop by signal gives the signal's exit status
    // whatever Serve returned.
    if (cancel.Flag().load()) {
      std::fprintf(stderr, "tlx view: stopped (%llu failed requests)\n", static_cast<unsigned long long>(server.FailedRequests()));
      return cancel.ExitStatus();
    }
    if (!ran)
      std::fprintf(stderr, "tlx view: the server stopped unexpectedly\n");
    return ran ? kExitSuccess : kExitFailure;
  } catch (const std::exception &error) {
    std::fprintf(stderr, "tlx view: %s\n", FailureText(error).c_str());
    return kExitFailure;
  }
}

} // namespace

// Works in order: parse, expand catalogs into files, refuse repeats, serve. Each step before the
// last can end the command with its own exit status.
int RunView(const TArguments &aArguments) {
  TViewOptions options;
  TCommandLine line("view", "view FILE... [--port N] [--no-browser] [--budget POINTS]",
                    "Serves Tlx files and a 3D viewer page on 127.0.0.1 until Ctrl-C, and opens the browser on "
                    "it when there is a display. Several files are shown in one scene at their true places. The "
                    "page loads a prefix of every block in view, a uniform sample of its box, and more of the "
                    "blocks that are larger on screen.");
  CLI::App &app = line.App();
  app.add_option("FILE", options.Names,
                 "The Tlx files to look at, one or more. A catalog of tiles (DIR/catalog.json, written by "
                 "python3 -m varo_tlx tiles) stands for every file it lists; a tile is opened when the page "
                 "first shows it.")
      ->required()
      ->type_name("")
      ->check(NonEmptyName("file"));
  app.add_option("--port", options.Port, "The port on 127.0.0.1, from 0 to 65535 (default 0: a free one).")
      ->type_name("N")
      ->transform(WholeNumberIn(0, 65535, ""));
  app.add_flag("--no-browser", options.NoBrowser, "Only print the address; do not open a browser.");
  app.add_option("--budget", options.Budget,
                 "The most points the page draws at once (shared by all files; the page's slider changes it), from " + std::to_string(kMinBudget) + " to " +
                     std::to_string(kMaxBudget) + " (default " + std::to_string(TViewSettings{}.Budget) + ").")
      ->type_name("POINTS")
      ->transform(WholeNumberIn(kMinBudget, kMaxBudget, "points"));
  if (const std::optional<int> status = line.Parse(aArguments))
    return *status;
  // Expanding the names can throw; that is an ordinary failure with status 1, not a usage error.
  try {
    options.Files = FilesAndCatalogs(options.Names);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "tlx view: %s\n", error.what());
    return kExitFailure;
  }
  // Runs on the expanded list, so a file given by name and listed again in a catalog is found too.
  if (const std::string repeated = RepeatedFile(options.Files); !repeated.empty())
    return line.UsageError(repeated);
  return Serve(options);
}

} // namespace tlxtool
