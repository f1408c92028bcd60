// The laz-perf WebAssembly build (npm, version 0.0.7) as an independent LAZ
// decoder: installed on first use into a scratch folder of the build tree,
// run through node. A test oracle only; absent when node, npm or the registry is.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace laztest {

inline std::string Quoted(const std::string &aText) {
  std::string quoted = "'";
  for (char c : aText)
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

inline bool RunQuietly(const std::string &aCommand) { return std::system((aCommand + " >/dev/null 2>&1").c_str()) == 0; }

// The folder holding node_modules/laz-perf, installing it when needed; empty
// when it cannot be had.
inline std::string LazPerfFolder(const std::string &aFolder) {
  const std::string marker = aFolder + "/node_modules/laz-perf/package.json";
  if (std::ifstream(marker).good())
    return aFolder;
  if (!RunQuietly("command -v node") || !RunQuietly("command -v npm"))
    return "";
  RunQuietly("mkdir -p " + Quoted(aFolder));
  // Tests run side by side: the first installs under the lock, the others wait
  // for it and find the package there.
  RunQuietly("flock " + Quoted(aFolder + "/.install.lock") + " sh -c " +
             Quoted("test -f " + Quoted(marker) + " || timeout 180 npm install --prefix " + Quoted(aFolder) +
                    " --no-save --no-audit --no-fund --loglevel=error laz-perf@0.0.7"));
  return std::ifstream(marker).good() ? aFolder : "";
}

// Every record of aLaz as laz-perf decodes it; nullopt when it refuses the file.
inline std::optional<std::vector<uint8_t>> LazPerfRecords(const std::string &aFolder, const std::string &aScript,
                                                          const std::string &aLaz, const std::string &aOutput) {
  if (!RunQuietly("node " + Quoted(aScript) + " " + Quoted(aFolder) + " " + Quoted(aLaz) + " " + Quoted(aOutput)))
    return std::nullopt;
  std::ifstream in(aOutput, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace laztest
