// The module's conversions, as they run on its worker thread: rows of arrays
// through the module's own array host, point files through the tool's host
// and readers. Both write through the tool's safe output: under a temporary
// name in the output's folder, renamed over the output once complete and on
// disk, and removed when the job fails or is cancelled.
#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "ArrayJob.h"

namespace varotlx {

// A conversion that failed; the text says why (the library's, a reader's or
// the output's reason).
class TConversionError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The outcome of a conversion that was not refused: finished, or cancelled
// (aCancel was set, or a progress callback asked for it) with nothing written.
struct TConversionOutcome {
  bool Cancelled = false;
  uint8_t CloudType = 0;
  uint64_t Stored = 0;    // points in the file
  uint64_t Delivered = 0; // points handed to the library
  uint64_t Blocks = 0;
  double Seconds = 0;        // the whole call, the commit of the output included
  double DurableSeconds = 0; // of which making the output durable and renaming it
  // Point files only.
  uint64_t Skipped = 0; // non-finite or marked invalid, left out by the readers
  std::vector<std::string> Warnings;
  std::string Format;
  std::string ColourScaling;
};

// Where rows come from: the next rows to hand over, false at the end.
class TRowFeed {
public:
  virtual ~TRowFeed() = default;
  virtual bool Next(TPointRows &aRows) = 0;
  // Called once the rows of the last Next are no longer needed.
  virtual void Release() {}
};

struct TRowsSetup {
  std::string Output;
  std::string TempFolder;
  uint8_t CloudType = 0;
  uint64_t Total = 0;
  TVertexPosD Min{0, 0, 0}, Max{0, 0, 0};
  std::size_t Batch = 1000000;
};

TConversionOutcome ConvertRows(const TRowsSetup &aSetup, TRowFeed &aFeed, tlxtool::TWorkerPool *aPool,
                               const std::atomic<bool> &aCancel, const TProgressSink &aProgress,
                               const std::function<void(TArrayJob *)> &aJobRunning);

struct TFilesSetup {
  std::vector<std::string> Inputs; // files and folders, as `tlx convert` takes them
  std::string Output;
  std::string TempFolder;
  int CloudType = -1; // -1: from the files' attributes
  std::size_t Batch = 500000;
  bool SinglePoints = false;
};

TConversionOutcome ConvertFiles(const TFilesSetup &aSetup, const std::atomic<bool> &aCancel,
                                const TProgressSink &aProgress);

// The box a point file declares in its header, or else the bounds of its finite
// points, read once: (low, high), both infinite the wrong way round when it
// holds no finite point.
struct TFileBox {
  bool Declared = false;
  double Low[3], High[3];
};
TFileBox BoxOfFile(const std::string &aPath);

// The files that files and folders name, as `tlx convert` expands them.
std::vector<std::string> ExpandInputs(const std::vector<std::string> &aInputs);

} // namespace varotlx
