// What the benchmarks share: the generated LAS survey and running a child
// process with its peak memory.
#pragma once

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "LasLayout.h"

extern char **environ;

namespace tlxbench {

using tlxtool::TLasHeader12;
using tlxtool::TLasPoint3;

// An airborne-survey-like strip: gently rolling ground over 2 x 1 km at
// centimetre resolution, with a denser town block, so that several boxes have
// to be divided.
inline bool WriteSurvey(const std::string &aPath, uint64_t aPoints) {
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(std::fopen(aPath.c_str(), "wb"), &std::fclose);
  if (!file) return false;
  TLasHeader12 header =
      tlxtool::LasHeader12("bench_tool_memory", 3, sizeof(TLasPoint3), static_cast<uint32_t>(aPoints));
  header.Scale[0] = header.Scale[1] = header.Scale[2] = 0.01;
  header.Offset[0] = 500000, header.Offset[1] = 5400000, header.Offset[2] = 0;
  // Bounds as careless writers leave them: the tool measures its own.
  if (std::fwrite(&header, sizeof(header), 1, file.get()) != 1) return false;

  std::mt19937_64 random(2024);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<TLasPoint3> chunk;
  chunk.reserve(1 << 16);
  for (uint64_t k = 0; k < aPoints; ++k) {
    const bool town = k % 4 == 0;
    const double x = town ? 1200 + 150 * unit(random) : 2000 * unit(random);
    const double y = town ? 300 + 150 * unit(random) : 1000 * unit(random);
    const double ground = 80 + 6 * std::sin(x / 170) + 4 * std::cos(y / 90);
    const double z = ground + (town ? 25 * unit(random) : 0.3 * unit(random));
    TLasPoint3 point{};
    point.Base.X = static_cast<int32_t>(std::lround(x / 0.01));
    point.Base.Y = static_cast<int32_t>(std::lround(y / 0.01));
    point.Base.Z = static_cast<int32_t>(std::lround(z / 0.01));
    point.Base.Intensity = static_cast<uint16_t>(random() % 4096);
    point.Base.ReturnFlags = 0x09;
    point.Base.Classification = town ? 6 : 2;
    point.Red = static_cast<uint16_t>(town ? 40000 : 20000 + random() % 8000);
    point.Green = static_cast<uint16_t>(town ? 38000 : 30000 + random() % 8000);
    point.Blue = static_cast<uint16_t>(town ? 36000 : 15000 + random() % 8000);
    chunk.push_back(point);
    if (chunk.size() == chunk.capacity() || k + 1 == aPoints) {
      if (std::fwrite(chunk.data(), sizeof(TLasPoint3), chunk.size(), file.get()) != chunk.size()) return false;
      chunk.clear();
    }
  }
  return std::fclose(file.release()) == 0;
}

// The options of a benchmark on the generated survey: --points N (at most
// what a LAS 1.2 count holds), --folder DIR, --keep.
struct TSurveyOptions {
  uint64_t Points = 20000000;
  std::string Folder;
  bool Keep = false;
};

// Takes argv[aAt] (and its value, moving aAt past it) when it is one of those
// options. Returns 1 when taken, 0 when it is another option, -1 for a bad value.
inline int TakeSurveyOption(int argc, char **argv, int &aAt, TSurveyOptions &aOptions) {
  const std::string argument = argv[aAt];
  if (argument == "--points" && aAt + 1 < argc) {
    char *end = nullptr;
    aOptions.Points = std::strtoull(argv[++aAt], &end, 10);
    return *end == '\0' && aOptions.Points > 0 && aOptions.Points <= 0xFFFFFFFFull ? 1 : -1;
  }
  if (argument == "--folder" && aAt + 1 < argc) {
    aOptions.Folder = argv[++aAt];
    return 1;
  }
  if (argument == "--keep") {
    aOptions.Keep = true;
    return 1;
  }
  return 0;
}

struct TChildOutcome {
  int Status = -1;
  long MaxRssKilobytes = 0;
  double Seconds = 0;
};

// Runs aProgram with aArguments as a child process and waits for it; the
// child's peak resident set size comes from wait4. aSilent sends the child's
// standard output to /dev/null (a chatty peer must not break the table).
inline TChildOutcome RunProgram(const std::string &aProgram, const std::vector<std::string> &aArguments,
                                char **aEnvironment = environ, bool aSilent = false) {
  std::vector<std::string> words = {aProgram};
  words.insert(words.end(), aArguments.begin(), aArguments.end());
  std::vector<char *> argv;
  for (std::string &word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  TChildOutcome outcome;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return outcome;
  if (aSilent && ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return outcome;
  }
  const int spawned = ::posix_spawn(&pid, aProgram.c_str(), &actions, nullptr, argv.data(), aEnvironment);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", aProgram.c_str(), std::strerror(spawned));
    return outcome;
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  outcome.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  outcome.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.MaxRssKilobytes = usage.ru_maxrss;
  return outcome;
}

// This process's environment with some variables set to other values, for a child.
class TEnvironment {
public:
  explicit TEnvironment(const std::vector<std::pair<std::string, std::string>> &aSet) {
    for (const auto &[name, value] : aSet) FVariables.push_back(name + "=" + value);
    for (char **variable = environ; *variable != nullptr; ++variable) {
      bool replaced = false;
      for (const auto &[name, value] : aSet)
        replaced = replaced || std::strncmp(*variable, (name + "=").c_str(), name.size() + 1) == 0;
      if (!replaced) FVariables.push_back(*variable);
    }
    for (std::string &variable : FVariables) FPointers.push_back(variable.data());
    FPointers.push_back(nullptr);
  }
  char **Get() { return FPointers.data(); }

private:
  std::vector<std::string> FVariables;
  std::vector<char *> FPointers;
};

// The phases of `tlx convert` from the line it appends to the file that
// VARO_TLX_TOOL_REPORT names; Found is false when there is none (an older build).
struct TToolPhases {
  bool Found = false;
  double FirstPass = 0, Intake = 0, Write = 0, Durable = 0;
};

inline TToolPhases ReadToolPhases(const std::string &aPath) {
  TToolPhases phases;
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(std::fopen(aPath.c_str(), "r"), &std::fclose);
  if (file)
    phases.Found = std::fscanf(file.get(), "first_pass=%lf intake=%lf write=%lf durable=%lf", &phases.FirstPass,
                               &phases.Intake, &phases.Write, &phases.Durable) == 4;
  return phases;
}

} // namespace tlxbench
