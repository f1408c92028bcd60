// Where the LAS reader's point records come from: the file itself, or the LAZ
// decompressor, which hands out the same records byte for byte.
#pragma once

#include "InputFile.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tlxtool {

class TLasRecordSource {
public:
  virtual ~TLasRecordSource();
  // Up to aMax (> 0) next records, contiguous and valid until the next call;
  // 0 once every record has been handed out. Throws TInputError.
  virtual std::size_t Next(const uint8_t *&aRecords, std::size_t aMax) = 0;
  // Back to the first record.
  virtual void Rewind() = 0;
  // What the tool shows of the compression, e.g. "compressor 2, 40 chunks"; ""
  // for plain records.
  virtual std::string Describe() const { return ""; }
  // What the source noticed on opening but reads past, each a sentence.
  virtual std::vector<std::string> Warnings() const { return {}; }
};

// Where the records of one chunk must lie (a COPC node's box), in the records'
// integers; a chunk of the table at another offset or of other counts is not
// checked against it.
struct TLazChunkBox {
  uint64_t Offset = 0, Bytes = 0, Points = 0; // of the chunk, as the hierarchy gives them
  int64_t Low[3] = {}, High[3] = {};          // the box widened by the slack of rounding
  std::string Name;                           // "COPC node 3-1-0-2"
  std::string Extent;                         // "X 635619.85 .. 636199.3, Y ..., Z ..."
};

struct TLazLayout {
  uint64_t PointDataOffset = 0;
  uint64_t PointDataEnd = 0; // the file's size, or where the extended VLRs start
  uint64_t PointCount = 0;
  uint16_t RecordLength = 0;
  uint8_t PointFormat = 0; // without laszip's marks
  std::span<const uint8_t> LaszipRecord;
  std::vector<TLazChunkBox> ChunkBoxes;        // by offset; empty when the file gives none
  double Scale[3] = {1, 1, 1}, Offset[3] = {}; // the header's, for naming a point's position
};

// The decompressor of aFile's points, which it reads through aFile (the
// caller keeps the file open as long as the source). aThreads 0: one per
// core. Throws TInputError when the layout or the chunk table is unusable.
std::unique_ptr<TLasRecordSource> OpenLazRecords(TInputFile &aFile, const TLazLayout &aLayout, unsigned aThreads = 0);

// Chunk-decoding workers that the files of one cloud share, so that every
// core decodes whichever file's chunks are due, in the order the files
// submit them. aThreads 0: one per core; the threads start with the first chunk.
class TLazChunkWorkers;
std::shared_ptr<TLazChunkWorkers> MakeLazChunkWorkers(unsigned aThreads = 0);
// A reader that goes back to its start keeps the chunk it was in, decoded,
// for its next pass or for the same file opened again on these workers (the
// scan that settles a file's scales stops in its first chunk): at most
// aBytes of them (256 MiB until told).
void LimitKeptChunks(TLazChunkWorkers &aWorkers, uint64_t aBytes);
// The chunks these workers have decoded so far, of every file.
uint64_t ChunksDecodedBy(const TLazChunkWorkers &aWorkers);
// The same decompressor on aShared's workers (its own workers, aThreads of
// them, when aShared is nullptr or its models would take too much memory for
// these records).
std::unique_ptr<TLasRecordSource> OpenLazRecords(TInputFile &aFile, const TLazLayout &aLayout,
                                                 std::shared_ptr<TLazChunkWorkers> aShared, unsigned aThreads);

// The point records of a LAS or LAZ file as an uncompressed file stores them;
// for the tests and benchmarks of the decompressor.
class TLasRecordFile {
public:
  explicit TLasRecordFile(const std::string &aPath, unsigned aThreads = 0);
  ~TLasRecordFile();

  TLasRecordSource &Records() { return *FRecords; }
  uint16_t RecordLength() const { return FRecordLength; }
  uint64_t PointCount() const { return FPointCount; }
  uint8_t PointFormat() const { return FPointFormat; }
  bool Compressed() const { return FCompressed; }

private:
  TInputFile FFile;
  uint16_t FRecordLength = 0;
  uint64_t FPointCount = 0;
  uint8_t FPointFormat = 0;
  bool FCompressed = false;
  std::unique_ptr<TLasRecordSource> FRecords; // reads through FFile
};

} // namespace tlxtool
