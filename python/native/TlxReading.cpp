// The tool's file checks bring the model's records, which come before the
// public header would define them.
#include "TlxInput.h"

#include "TlxReading.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ParallelDecode.h"
#include "PythonErrors.h"

#include "Varo_TlxConverter.h"

namespace py = pybind11;

namespace varotlx {

namespace {

PyObject *gReadError = nullptr;

[[noreturn]] void RaiseReadError(const std::string &aText) { RaisePython(gReadError, aText); }

py::tuple Triple(const TVertexPosD &aVector) { return py::make_tuple(aVector.X, aVector.Y, aVector.Z); }

// One open file. Reads run without the interpreter's lock, several at once
// (the library reads a handle with positioned reads); closing waits for them.
class TReader {
public:
  explicit TReader(const py::bytes &aPath) {
    const std::string path(aPath);
    {
      py::gil_scoped_release unlocked;
      FHandle = TlxReaderOpen(path.c_str());
    }
    if (FHandle == nullptr) RaiseOpenError(path);
    TlxReaderGetInfo(FHandle, &FInfo);
  }
  ~TReader() { TlxReaderClose(FHandle); }

  // The reader's reason, unless the file is plainly of another kind (a LAS
  // scan, a picture, an empty file): then that, as tlx info says it, rather
  // than the layout rule its first bytes happen to break.
  [[noreturn]] static void RaiseOpenError(const std::string &aPath) {
    const std::string reason = TlxReaderOpenError();
    const std::string kind = tlxtool::NotTlxKindOf(aPath);
    if (kind.empty()) RaiseReadError(reason);
    RaiseReadError("'" + aPath + "' is not a Tlx file: it is " + kind +
                   "; varo_tlx.convert_files(FILE, 'NAME.tlx') makes a Tlx file of a point cloud");
  }
  TReader(const TReader &) = delete;
  TReader &operator=(const TReader &) = delete;

  void Close() {
    py::gil_scoped_release unlocked;
    std::unique_lock<std::shared_mutex> exclusive(FUse);
    TlxReaderClose(FHandle);
    FHandle = nullptr;
  }
  bool Closed() const { return FHandle == nullptr; }

  py::dict Info() const {
    py::dict info;
    info["cloud_type"] = FInfo.CloudType;
    info["points"] = FInfo.PointCount;
    info["block_count"] = FInfo.BlockCount;
    info["version"] = FInfo.FileVersion;
    info["record_size"] = FInfo.RecordSize;
    info["translation"] = Triple(FInfo.Translation);
    info["min"] = Triple(FInfo.MinPoint);
    info["max"] = Triple(FInfo.MaxPoint);
    info["identifier"] = py::bytes(reinterpret_cast<const char *>(FInfo.Identifier), sizeof(FInfo.Identifier));
    return info;
  }

  // Every block's table-of-contents entry into aOut, whose records have the
  // layout of TTlxBlockInfo.
  void BlocksInto(py::array &aOut) {
    RequireBuffer(aOut, sizeof(TTlxBlockInfo), FInfo.BlockCount);
    auto *entries = static_cast<TTlxBlockInfo *>(aOut.mutable_data());
    std::shared_lock<std::shared_mutex> shared(FUse);
    RequireOpen();
    for (uint64_t block = 0; block < FInfo.BlockCount; ++block)
      if (TlxReaderGetBlock(FHandle, block, &entries[block]) != 0) RaiseReadError(TlxReaderError(FHandle));
  }

  // Records [aFirst, aFirst + aCount) of a block into aOut (stored frame, or
  // the host's); returns how many were read.
  int64_t ReadInto(uint64_t aBlock, uint64_t aFirst, uint64_t aCount, py::array &aOut, bool aHostFrame) {
    const std::size_t recordSize = aHostFrame ? HostRecordSize() : FInfo.RecordSize;
    RequireBuffer(aOut, recordSize, aCount);
    void *buffer = aOut.mutable_data();
    const uint64_t bytes = static_cast<uint64_t>(aOut.nbytes());
    int64_t read = -1;
    std::string failure;
    {
      py::gil_scoped_release unlocked;
      std::shared_lock<std::shared_mutex> shared(FUse);
      if (FHandle == nullptr)
        failure = "the Tlx file is closed";
      else
        read = ReadInParts(aBlock, aFirst, aCount, static_cast<unsigned char *>(buffer), bytes, recordSize,
                           aHostFrame, failure);
    }
    if (read < 0) RaiseReadError(failure);
    return read;
  }

private:
  // A large range is read in a few parts at once: the copies out of the page
  // cache, and the faults of fresh memory (a new numpy array), then share the
  // cores. The parts are positioned reads of the one handle.
  int64_t ReadInParts(uint64_t aBlock, uint64_t aFirst, uint64_t aCount, unsigned char *aBuffer, uint64_t aBytes,
                      std::size_t aRecordSize, bool aHostFrame, std::string &aFailure) {
    // Within the block, so that every part starts inside it; a start beyond its
    // end is left to the library to refuse.
    TTlxBlockInfo block{};
    if (TlxReaderGetBlock(FHandle, aBlock, &block) == 0 && aFirst <= block.PointCount)
      aCount = std::min(aCount, block.PointCount - aFirst);
    const std::size_t minRecords = std::max<std::size_t>(kMinPartBytes / aRecordSize, 1);
    tlxtool::TWorkerPool *pool = aCount * aRecordSize >= 2 * kMinPartBytes ? Pool() : nullptr;
    const unsigned parts = tlxtool::RangeParts(pool, aCount, minRecords);
    std::vector<int64_t> read(parts, 0);
    std::vector<std::string> failures(parts);
    tlxtool::ForEachRange(pool, aCount, minRecords, [&](unsigned aPart, std::size_t aBegin, std::size_t aEnd) {
      unsigned char *out = aBuffer + aBegin * aRecordSize;
      const uint64_t room = aBytes - aBegin * aRecordSize;
      read[aPart] = aHostFrame ? TlxReaderReadPointsD(FHandle, aBlock, aFirst + aBegin, aEnd - aBegin, out, room)
                               : TlxReaderReadRecords(FHandle, aBlock, aFirst + aBegin, aEnd - aBegin, out, room);
      if (read[aPart] < 0) failures[aPart] = TlxReaderError(FHandle); // the reason is kept per thread
    });
    int64_t total = 0;
    for (unsigned part = 0; part < parts; ++part) {
      if (read[part] < 0) {
        aFailure = failures[part];
        return -1;
      }
      total += read[part];
    }
    return total;
  }

  tlxtool::TWorkerPool *Pool() {
    std::call_once(FPoolMade, [this] { FPool = std::make_unique<tlxtool::TWorkerPool>(kReadThreads); });
    return FPool.get();
  }

  std::size_t HostRecordSize() const { return FInfo.RecordSize + 12; } // three float32 widened to double

  void RequireOpen() const {
    if (FHandle == nullptr) RaiseReadError("the Tlx file is closed");
  }

  // Nothing but a writable, contiguous one-dimensional array of records of the
  // right size, with room for aRecords of them, may receive a read.
  static void RequireBuffer(const py::array &aOut, std::size_t aRecordSize, uint64_t aRecords) {
    const bool contiguous = (aOut.flags() & py::array::c_style) != 0;
    if (aOut.ndim() != 1 || !contiguous || !aOut.writeable() || static_cast<std::size_t>(aOut.itemsize()) != aRecordSize)
      throw py::value_error("out must be a writable, contiguous one-dimensional array of " +
                            std::to_string(aRecordSize) + "-byte records");
    if (static_cast<uint64_t>(aOut.shape(0)) < aRecords)
      throw py::value_error("out holds " + std::to_string(aOut.shape(0)) + " records, fewer than the " +
                            std::to_string(aRecords) + " asked for");
  }

  static constexpr std::size_t kMinPartBytes = 1u << 20;
  static constexpr unsigned kReadThreads = 4;

  TTlxReader *FHandle = nullptr;
  TTlxFileInfo FInfo{};
  std::shared_mutex FUse;
  std::once_flag FPoolMade;
  std::unique_ptr<tlxtool::TWorkerPool> FPool;
};

} // namespace

void DefineTlxReading(py::module_ &aModule, PyObject *aError) {
  gReadError = aError;
  py::class_<TReader>(aModule, "Reader")
      .def(py::init<const py::bytes &>())
      .def("close", &TReader::Close)
      .def_property_readonly("closed", &TReader::Closed)
      .def("info", &TReader::Info)
      .def("blocks_into", &TReader::BlocksInto)
      .def("read_into", &TReader::ReadInto);
}

} // namespace varotlx
