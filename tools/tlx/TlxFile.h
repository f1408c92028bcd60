// A Tlx file read through the library's public reader (TlxReaderOpen and the
// functions after it), as any host reads one: the tool's commands hold this
// handle and never parse the file themselves.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "PointCloudTypeDefs.h"

namespace tlxtool {

// The reader's refusal or failure, with its text.
class TTlxFileError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class TTlxFile {
public:
  // A stored point moved back into the host's frame, in the record with every
  // attribute; those the cloud type does not carry are 0.
  using THostPoint = TVertexPosIntColD;
  using TBlockVisitor =
      std::function<void(std::size_t aBlock, const TTlxBlockInfo &aBlockInfo, const std::vector<uint8_t> &aRecords)>;

  // Throws TTlxFileError with the reader's text, which names the file.
  static TTlxFile Open(const std::string &aPath);

  TTlxFile(TTlxFile &&aOther) noexcept;
  TTlxFile &operator=(TTlxFile &&aOther) noexcept;
  TTlxFile(const TTlxFile &) = delete;
  TTlxFile &operator=(const TTlxFile &) = delete;
  ~TTlxFile();

  const std::string &Path() const { return FPath; }
  // What the layout makes it: the table of contents ends the file.
  uint64_t FileSize() const;
  const TTlxFileInfo &Info() const { return FInfo; }
  uint32_t FileVersion() const { return FInfo.FileVersion; }
  std::array<uint8_t, 16> Identifier() const;
  uint8_t CloudType() const { return FInfo.CloudType; }
  uint32_t RecordSize() const { return FInfo.RecordSize; }
  uint64_t PointCount() const { return FInfo.PointCount; }
  TVertexPosD Translation() const { return FInfo.Translation; }
  // The declared box's extent: its maximum corner in the stored frame.
  const TVertexPosD &Extent() const { return FExtent; }
  const std::vector<TTlxBlockInfo> &Blocks() const { return FBlocks; }

  // Records [aFirst, aFirst + aCount) of block aBlock, as stored, into aTarget.
  void ReadRecords(std::size_t aBlock, uint64_t aFirst, uint64_t aCount, void *aTarget) const;
  std::vector<uint8_t> ReadBlockBytes(std::size_t aBlock) const;
  std::vector<THostPoint> ReadBlockInHostCoordinates(std::size_t aBlock) const;
  // Every block in file order, through one buffer.
  void VisitBlocks(const TBlockVisitor &aVisitor) const;
  // The first rule of the writer's that the file breaks, or "".
  std::string FirstConventionBreach() const;

private:
  TTlxFile() = default;
  [[noreturn]] void Fail() const;

  TTlxReader *FReader = nullptr;
  std::string FPath;
  TTlxFileInfo FInfo{};
  TVertexPosD FExtent{};
  std::vector<TTlxBlockInfo> FBlocks;
};

} // namespace tlxtool
