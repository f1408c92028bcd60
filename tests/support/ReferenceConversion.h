// A plain conversion on one thread, written from the documented protocol and
// file format rather than from the library: what a host of a TTestHost job must
// see (every callback with its value, in order) and the Tlx file it must get,
// byte for byte. The library works its jobs on many threads; this is the
// yardstick its output is held to. The departures the library documents from
// the plain algorithm are made here as well, each where it applies:
// - a host point that the translation moves onto the origin is kept (only the
//   host's own (0, 0, 0) is dropped), and points not finite in single
//   precision are dropped;
// - a batch refused at code 3 in single-point mode gives up its own indexes;
// - a host that returns no point for an index ends the job with code 10;
// - a job that keeps no point writes its table of contents at 4451;
// - a refused initialisation sends code 10 on the caller's thread;
// - a host callback that throws ends the job with code 10.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TestHost.h"

namespace tlxtest {

struct TExpectedJob {
  std::vector<TCallbackEvent> Events; // no thread: all on the conversion thread
  bool OnCallersThread = false;       // the one code 10 of a refused initialisation
  bool HasFile = false;
  std::vector<uint8_t> File; // the identifier (bytes 4 to 19) zero
};

// The communication callback that throws: the aOccurrence-th (from 0) code aCode.
struct THostThrowsAt {
  uint8_t Code;
  uint64_t Occurrence;
};

// Carries the block shuffle's random state from job to job, as one loaded
// library does; it starts as a freshly loaded library's.
class TReferenceConverter {
public:
  // The job aHost describes: its cloud type, mode, points, announced total,
  // box, batch sizes and scripted answers.
  TExpectedJob Convert(const TTestHost &aHost, std::optional<THostThrowsAt> aThrowsAt = std::nullopt);
  // An initialisation that was refused.
  TExpectedJob Refused() const;

private:
  uint32_t FRandomState = 0;
};

// What aHost saw and left that differs from aExpected ("" when nothing): the
// first differing callback, the threads, the file's first differing byte.
std::string DifferencesFromExpected(const TTestHost &aHost, const TExpectedJob &aExpected);

} // namespace tlxtest
