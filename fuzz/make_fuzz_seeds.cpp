// Writes the seed corpus of every fuzz target into <folder>/<target>/, each seed
// first run through its target so that a seed the reader refuses (a corpus that
// would start nowhere) fails here.
//   make_fuzz_seeds <folder>
#include "FuzzSeeds.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <sys/stat.h>

namespace {

bool MakeFolder(const std::string &aPath) {
  // A folder that already exists counts as success, so the tool can run again into the same
  // corpus. mkdir creates one level only, so the parent must exist.
  if (::mkdir(aPath.c_str(), 0755) == 0 || errno == EEXIST)
    return true;
  std::fprintf(stderr, "cannot create %s: %s\n", aPath.c_str(), std::strerror(errno));
  return false;
}

bool WriteSeed(const std::string &aPath, const std::vector<uint8_t> &aBytes) {
  std::FILE *file = std::fopen(aPath.c_str(), "wb");
  if (file == nullptr) {
    std::fprintf(stderr, "cannot create %s: %s\n", aPath.c_str(), std::strerror(errno));
    return false;
  }
  const bool written = std::fwrite(aBytes.data(), 1, aBytes.size(), file) == aBytes.size();
  // fclose flushes buffered bytes, so a full disk may show up only here. It runs even after a
  // short write, which releases the handle.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed)
    std::fprintf(stderr, "cannot write %s\n", aPath.c_str());
  return written && closed;
}

// The seed is accepted with every point it holds.
bool CheckSeed(const tlxfuzz::TFuzzTarget &aTarget, const tlxfuzz::TSeed &aSeed) {
  const tlxfuzz::TFuzzOutcome outcome = aTarget.Entry(aSeed.Bytes.data(), aSeed.Bytes.size());
  // Acceptance alone is not enough: a seed of 10 points of which the reader skips one is accepted
  // with 9 and fails here.
  if (outcome.Accepted && outcome.Points == aSeed.Points)
    return true;
  std::fprintf(stderr, "%s: seed %s gave %llu of %llu points%s%s\n", aTarget.Name, aSeed.Name.c_str(),
               static_cast<unsigned long long>(outcome.Points), static_cast<unsigned long long>(aSeed.Points),
               outcome.Error.empty() ? "" : ": ", outcome.Error.c_str());
  return false;
}

} // namespace

int main(int aArgc, char **aArgv) {
  if (aArgc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", aArgv[0]);
    return 2;
  }
  const std::string root = aArgv[1];
  bool ok = MakeFolder(root);
  try {
    for (const tlxfuzz::TFuzzTarget &target : tlxfuzz::kFuzzTargets) {
      const std::string folder = root + "/" + target.Name;
      if (!MakeFolder(folder))
        return 1;
      std::size_t count = 0;
      for (const tlxfuzz::TSeed &seed : tlxfuzz::SeedsOf(target.Name)) {
        // CheckSeed comes first so that a refused seed is never written. ok stands last because an
        // earlier failure would otherwise short-circuit the remaining seeds.
        ok = CheckSeed(target, seed) && WriteSeed(folder + "/" + seed.Name, seed.Bytes) && ok;
        ++count;
      }
      std::printf("%s: %zu seeds\n", target.Name, count);
    }
  } catch (const std::exception &error) {
    // Rejections come back in the outcome; what lands here was thrown, such as a TFuzzFinding, and
    // ends the run at the first one.
    std::fprintf(stderr, "a seed broke its target: %s\n", error.what());
    return 1;
  }
  return ok ? 0 : 1;
}
