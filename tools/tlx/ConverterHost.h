// Runs one conversion through the library's public interface: counts and bounds
// the source, feeds it in batches (array or single-point mode), shows progress
// and waits for the outcome. Cancellation (Ctrl-C) goes through the library's
// own code-9 question, so the library removes its files itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "PointSource.h"
#include "ReadAhead.h"

namespace tlxtool {

class TWorkerPool;

enum class TPullMode { Array,
                       SinglePoints };

// The true bounds of the finite points, found by the first pass.
struct TBox {
  double Min[3] = {0, 0, 0};
  double Max[3] = {0, 0, 0};
};

struct TConvertOptions {
  std::string OutputFile;
  std::string TempFolder; // "" = the output file's folder
  int CloudType = -1;     // -1 = chosen from the source's attributes
  TPullMode Mode = TPullMode::Array;
  std::size_t BatchSize = 500000;
  TWorkerPool *Pool = nullptr; // threads for bounding and encoding; nullptr: none
  // Called once the first pass has found the box, before the library starts.
  std::function<void(const TBox &)> BeforeConverting;
  // Called on the library's thread each time it has written more of the
  // output (a block); must return at once.
  std::function<void()> OutputWritten;
};

struct TPhaseProgress {
  const char *Phase; // "reading", "intake", "writing blocks"
  double Fraction;   // 0..1
  uint64_t Points;   // points handled in this phase so far
  // The reading pass through a file: bytes read of its size (0 of 0 otherwise).
  uint64_t Bytes = 0, TotalBytes = 0;
};

struct TConvertResult {
  bool Finished = false;  // code 8
  bool Cancelled = false; // code 10 after a cancellation we asked for
  std::string Error;      // the library's error text, or the tool's
  uint64_t PointsRead = 0;
  // Handed to the library but dropped by it, by cause: at exactly (0, 0, 0) of
  // the host's frame, or beyond single precision once moved to the box's corner.
  uint64_t DroppedAtOrigin = 0;
  uint64_t DroppedOverflow = 0;
  uint64_t Blocks = 0;
  double Seconds[3] = {0, 0, 0}; // reading, intake, writing
};

using TProgressHandler = std::function<void(const TPhaseProgress &)>;

// The size of the host record of a cloud type (double position, float attributes).
std::size_t HostRecordSize(uint8_t aCloudType);
// Writes points as the records of a cloud type, as the library takes them.
TReadAhead::TEncoder RecordEncoder(uint8_t aCloudType);

// When VARO_TLX_TOOL_REPORT names a file, appends the conversion's phases to
// it as one line, for the benchmarks: "first_pass=0.045 intake=0.141
// write=0.162 durable=0.012" (seconds; durable: making the output durable and
// renaming it).
void AppendPhaseReport(const TConvertResult &aResult, double aDurableSeconds);

// Run the conversion; aCancel may be set from a signal handler.
TConvertResult ConvertWithLibrary(TPointSource &aSource, const TConvertOptions &aOptions,
                                  const std::atomic<bool> &aCancel, const TProgressHandler &aProgress);

} // namespace tlxtool
