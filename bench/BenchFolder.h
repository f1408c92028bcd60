// The folder a benchmark writes its generated input into: the one given, made
// when missing, or a fresh one under TMPDIR (or /tmp) that the caller removes.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace tlxbench {

// "" (after saying why on stderr) when no folder can be made.
inline std::string BenchFolder(const std::string &aGiven, const char *aPrefix) {
  if (!aGiven.empty()) {
    std::error_code created;
    std::filesystem::create_directories(aGiven, created);
    return aGiven;
  }
  const char *base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + aPrefix + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "mkdtemp failed: %s\n", std::strerror(errno));
    return "";
  }
  return pattern;
}

} // namespace tlxbench
