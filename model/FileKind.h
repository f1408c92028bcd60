// What stands at a path, and opening a file for reading only when it is a
// regular file. A FIFO or a device opened for reading can block for ever or
// change state, and a point file is read twice; so neither the library's file
// layer nor the tools open anything but regular files.
#pragma once

#include <string>
#include <sys/types.h>

namespace tlx {

// "a directory", "a FIFO", "a socket", "a character device", "a block device",
// "a symbolic link", "a regular file" or "a file of unknown kind".
const char *FileKindName(mode_t aMode);

// What stands at aPath (links not followed) when it is neither a regular file
// nor a symbolic link, in words; "" when it is one of those or nothing is there.
std::string SpecialFileAt(const std::string &aPath);

struct TOpenedFile {
  int Fd = -1;         // open read-only, blocking, close-on-exec; -1 on failure
  std::string Failure; // why it was refused: "cannot open: <reason>", "it is a FIFO, not a regular file"
};

// Opens aPath (following links) for reading when it is a regular file. The kind
// is examined before the open, which cannot block, and once more on the opened
// descriptor, so a file swapped in between is refused too.
TOpenedFile OpenRegularFileForReading(const std::string &aPath);

} // namespace tlx
