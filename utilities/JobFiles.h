// The names of the files a job creates when it is prepared, and the check that
// they can be created: the output file, and in the temporary folder the stem
// B.tlxbuf (cleared at the end of the job) and the buffer files B_1.tlxbuf to
// B_8.tlxbuf of the first-level grid, B being the output file's base name.
#pragma once

#include <optional>
#include <string>

namespace tlx {

constexpr int kFirstLevelBoxes = 8;

// aTempPath/B.tlxbuf.
std::string TempFileStem(const std::string &aTempPath, const std::string &aOutputFile);
// The buffer file of first-level box aOctant (1 to 8) beside aStem: B_k.tlxbuf.
std::string FirstLevelBufferFile(const std::string &aStem, int aOctant);

// Why the job's files cannot be made, or nullopt. A job replaces regular files
// (and symbolic links, which it removes, never follows) only: a directory, a
// device, a FIFO or a socket at one of its names is never deleted. A name
// longer than its file system allows is refused with the name that is too long.
std::optional<std::string> CheckJobFileNames(const std::string &aOutputFile, const std::string &aTempPath);

} // namespace tlx
