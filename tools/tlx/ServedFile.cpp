#include "ServedFile.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "FileKind.h"
#include "TlxInput.h"

namespace tlxtool {

namespace {

// The file as it was when it was opened, read through the library's reader.
// A descriptor of our own tells whether it changed on disk since: the size and
// modification time the facts were made from.
class TDescriptorFile final : public TServedFile {
public:
  // Only a regular file is opened: a FIFO would block the open until a writer came.
  explicit TDescriptorFile(const std::string &aPath) {
    const tlx::TOpenedFile opened = tlx::OpenRegularFileForReading(aPath);
    if (opened.Fd < 0)
      throw std::runtime_error("'" + aPath + "': " + opened.Failure);
    FFd = opened.Fd;
    if (::fstat(FFd, &FOpened) != 0) {
      const int error = errno;
      ::close(FFd);
      throw std::runtime_error("cannot inspect '" + aPath + "': " + std::strerror(error));
    }
    try {
      // The reader opens the very inode this descriptor holds, so a file renamed
      // over the path in between cannot slip in.
      FReader = std::make_unique<TTlxFile>(OpenTlxInput("/proc/self/fd/" + std::to_string(FFd), aPath));
      if (FReader->FileSize() != static_cast<uint64_t>(FOpened.st_size))
        throw std::runtime_error("the file changed while it was being opened");
      Describe(*FReader, aPath);
    } catch (...) {
      ::close(FFd);
      throw;
    }
  }
  ~TDescriptorFile() override { ::close(FFd); }
  TDescriptorFile(const TDescriptorFile &) = delete;
  TDescriptorFile &operator=(const TDescriptorFile &) = delete;

  std::string ReadRecords(std::size_t aBlock, uint64_t aFrom, uint64_t aTo, char *aTarget) const override {
    struct stat now {};
    if (::fstat(FFd, &now) != 0)
      return std::string("cannot inspect the file: ") + std::strerror(errno);
    if (now.st_size != FOpened.st_size || now.st_mtim.tv_sec != FOpened.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != FOpened.st_mtim.tv_nsec)
      return "the file changed on disk after tlx view opened it; start tlx view again";
    try {
      FReader->ReadRecords(aBlock, aFrom, aTo - aFrom, aTarget);
    } catch (const std::exception &error) {
      return std::string("reading the file failed: ") + error.what();
    }
    return "";
  }

private:
  // The reader refuses a file whose box or translation is not finite; the page
  // also places every block by its box.
  void Describe(const TTlxFile &aFile, const std::string &aPath) {
    const TVertexPosD t = aFile.Translation(), e = aFile.Extent();
    FFacts.Name = std::filesystem::path(aPath).filename().string();
    FFacts.Size = aFile.FileSize();
    FFacts.Version = aFile.FileVersion();
    FFacts.Identifier = GuidText(aFile.Identifier());
    FFacts.CloudType = aFile.CloudType();
    FFacts.RecordSize = aFile.RecordSize();
    FFacts.Points = aFile.PointCount();
    FFacts.BlockCount = aFile.Blocks().size();
    FFacts.Opened = true;
    const TTlxFileInfo &info = aFile.Info();
    const double low[3] = {info.MinPoint.X, info.MinPoint.Y, info.MinPoint.Z};
    const double high[3] = {info.MaxPoint.X, info.MaxPoint.Y, info.MaxPoint.Z};
    std::copy(low, low + 3, FFacts.Min);
    std::copy(high, high + 3, FFacts.Max);
    const double origin[3] = {-t.X, -t.Y, -t.Z}, extent[3] = {e.X, e.Y, e.Z};
    std::copy(origin, origin + 3, FFacts.Origin);
    std::copy(extent, extent + 3, FFacts.Extent);
    const auto &blocks = aFile.Blocks();
    for (std::size_t k = 0; k < blocks.size(); ++k) {
      TServedBlock block{static_cast<uint32_t>(blocks[k].PointCount), StoredBoxOf(blocks[k]), DepthOf(blocks[k], e)};
      for (int axis = 0; axis < 3; ++axis)
        if (!std::isfinite(block.Box.Start[axis]) || !std::isfinite(block.Box.Dim[axis]))
          throw std::runtime_error("Tlx file '" + aPath + "': the box of block " + std::to_string(k) +
                                   " is not finite, so the page cannot place it");
      FFacts.Blocks.push_back(block);
    }
  }

  int FFd = -1;
  struct stat FOpened {};
  std::unique_ptr<TTlxFile> FReader;
};

} // namespace

std::unique_ptr<TServedFile> TServedFile::Open(const std::string &aPath) {
  return std::make_unique<TDescriptorFile>(aPath);
}

std::string TServedFile::FirstFault(std::size_t aBlock, uint64_t aFrom, const char *aRecords, std::size_t aCount) const {
  const TStoredBox &box = FFacts.Blocks[aBlock].Box;
  for (std::size_t k = 0; k < aCount; ++k) {
    float position[3];
    std::memcpy(position, aRecords + k * FFacts.RecordSize, sizeof(position));
    std::string fault = StoredPointFault(position, box, FFacts.Extent, aBlock, aFrom + k);
    if (!fault.empty())
      return fault;
  }
  return "";
}

} // namespace tlxtool
