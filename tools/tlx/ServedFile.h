// One Tlx file as `tlx view` serves it: what the page is told about it and its
// blocks' records, read from the very file that was opened. The only place the
// view server touches the file reader, so that the reader behind it can change.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TlxFacts.h"

namespace tlxtool {

struct TServedBlock {
  uint32_t Points = 0;
  TStoredBox Box{}; // in the stored frame, the frame its records are in
  int Depth = 1;
};

struct TServedFacts {
  std::string Name;  // the file name without its folder
  uint64_t Size = 0; // bytes
  uint32_t Version = 0;
  std::string Identifier;
  uint8_t CloudType = 0;
  uint32_t RecordSize = 0;
  uint64_t Points = 0;
  uint64_t BlockCount = 0;
  double Min[3] = {}, Max[3] = {}; // the box the file declares, in the host's frame
  double Origin[3] = {}; // where the stored frame's (0, 0, 0) lies in the host's frame
  double Extent[3] = {}; // the cloud's box in the stored frame is [0, Extent]
  std::vector<TServedBlock> Blocks; // empty until the file is opened (a tile of a catalog)
  bool Opened = false;               // the facts are the file's own, with its blocks
};

class TServedFile {
public:
  // Opens and checks the file (damaged, unfinished, another kind, boxes that are
  // not finite numbers); throws std::runtime_error with the reason.
  static std::unique_ptr<TServedFile> Open(const std::string &aPath);
  virtual ~TServedFile() = default;

  const TServedFacts &Facts() const { return FFacts; }
  // Records [aFrom, aTo) of block aBlock exactly as stored into aTarget (sized by
  // the caller). "" on success, otherwise why they could not be read (the file
  // changed on disk, was truncated, a read failed).
  virtual std::string ReadRecords(std::size_t aBlock, uint64_t aFrom, uint64_t aTo, char *aTarget) const = 0;
  // The first record of [aFrom, aFrom + count) held in aRecords that breaks the
  // rule of every block, as text (see StoredPointFault); "" when none does.
  std::string FirstFault(std::size_t aBlock, uint64_t aFrom, const char *aRecords, std::size_t aCount) const;

protected:
  TServedFacts FFacts;
};

} // namespace tlxtool
