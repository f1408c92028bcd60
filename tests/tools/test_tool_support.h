// Helpers of the tests that run the tlx binary: a child process with captured
// output and bounded waits, fixture writers for every input format, the
// comparison of exported points with the input, and the tool's JSON reader.
#pragma once

#include "JsonReader.h"
#include "PointReader.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tooltest {

using tlxtool::TInputPoint;
using namespace std::chrono_literals;

// ------------------------------------------------------------------ processes

struct TToolResult {
  int ExitCode = -1;  // -1 when the tool did not exit normally
  int TermSignal = 0; // the signal that ended it, if any
  bool TimedOut = false;
  std::string Out, Err;
  long MaxRssKilobytes = 0;
  std::string Describe() const; // for failure messages
};

// Where the child's stdout and stderr go: pipes read into the result; one pipe
// for both, so Out holds them in the order they were written; a pipe whose
// reading end is closed at once (as when `| head` has exited); nowhere:
// stdin, stdout and stderr closed, as `<&- >&- 2>&-` leaves them; or pipes
// whose stderr is full until ReleaseErrors(), so that the child's first write
// to stderr (a progress line, after its output's temporary file exists) waits
// for the test: a state to act in that no timing decides.
enum class TToolOutput { Captured,
                         Merged,
                         ClosedPipe,
                         ClosedDescriptors,
                         HeldErrors };

// The tlx binary as a child process: stdin from /dev/null, stdout and stderr
// captured through pipes. Every wait has a deadline; a child still running
// when the object goes away is killed.
class TToolProcess {
public:
  // aIgnoredSignals start ignored, as `nohup` (SIGHUP) or a script's shell for
  // a background command (SIGINT, SIGQUIT) start it; every other signal has
  // its default disposition. aDescriptorLimit, when given, is the child's
  // limit of open descriptors (soft and hard), as `ulimit -n` sets it.
  explicit TToolProcess(const std::vector<std::string> &aArguments, TToolOutput aOutput = TToolOutput::Captured,
                        const std::vector<int> &aIgnoredSignals = {},
                        std::optional<unsigned> aDescriptorLimit = std::nullopt);
  ~TToolProcess();
  TToolProcess(const TToolProcess &) = delete;
  TToolProcess &operator=(const TToolProcess &) = delete;

  // Collects output until aSeen(stderr so far) holds, the child ends or the
  // timeout passes; true when aSeen held.
  bool WaitForError(const std::function<bool(const std::string &)> &aSeen, std::chrono::milliseconds aTimeout);
  // The same for stdout.
  bool WaitForOutput(const std::function<bool(const std::string &)> &aSeen, std::chrono::milliseconds aTimeout);
  void Signal(int aSignal) const;
  // TToolOutput::HeldErrors: lets the child's writes to stderr through.
  void ReleaseErrors();
  pid_t Pid() const { return FPid; }
  // Waits for the end; kills the child (and says so) when it outlives aTimeout.
  TToolResult Wait(std::chrono::milliseconds aTimeout);
  const std::string &ErrSoFar() const { return FResult.Err; }

private:
  bool WaitFor(const std::string &aStream, const std::function<bool(const std::string &)> &aSeen,
               std::chrono::milliseconds aTimeout);
  // Reads what is available within aSlice; false once both pipes are closed.
  bool Pump(std::chrono::milliseconds aSlice);
  bool Reap(bool aBlock);
  void FillHeldPipe(int aWriteEnd);

  pid_t FPid = -1;
  int FOut = -1, FErr = -1;
  bool FErrHeld = false;
  std::size_t FFillerLeft = 0; // bytes of the held pipe's filling still to be read and dropped
  bool FExited = false;
  TToolResult FResult;
};

// Runs tlx with aArguments to its end.
TToolResult RunTool(const std::vector<std::string> &aArguments, std::chrono::milliseconds aTimeout = 120s);
// The same with both streams in one pipe (Out), as `tlx ... 2>&1 | less` sees them.
TToolResult RunToolMerged(const std::vector<std::string> &aArguments, std::chrono::milliseconds aTimeout = 120s);

// The hidden temporary files a run of the tool keeps in aFolder (".tlx-...").
std::vector<std::string> TemporaryFilesIn(const std::string &aFolder);

// ------------------------------------------------------------------ fixtures

// Which attributes a fixture carries; the cloud type the tool should choose.
struct TAttributes {
  bool Intensity = false;
  bool Color = false;
  uint8_t CloudType() const { return static_cast<uint8_t>((Intensity ? 1 : 0) + (Color ? 2 : 0)); }
};

// Points as the readers deliver them (colour channels 0..255) with the
// attributes they carry.
struct TCloud {
  std::vector<TInputPoint> Points;
  TAttributes Attributes;
};

// LAS: integer records, scale and offset; the header bounds as given (they may
// lie) or the true ones.
struct TLasRecord {
  int32_t X, Y, Z;
  uint16_t Intensity, R, G, B;
};
struct TLasFile {
  unsigned Minor = 2;
  uint8_t Format = 3;
  double Scale[3] = {0.01, 0.01, 0.001};
  double Offset[3] = {600000, 4800000, 100};
  std::optional<std::array<double, 6>> HeaderBounds; // min x y z, max x y z
  std::vector<TLasRecord> Records;
};
std::vector<uint8_t> LasBytes(const TLasFile &aFile);
// The points a reader delivers from aFile (16-bit colour scaled unless every
// value is at most 255).
TCloud LasCloud(const TLasFile &aFile);
// aCount records spread over a box of about 100 x 80 x 30 units of the scale,
// with duplicates, intensity and colour (16-bit values above 255 when
// aSixteenBitColor, else 8-bit values in the 16-bit fields).
std::vector<TLasRecord> LasRecords(std::size_t aCount, uint32_t aSeed, bool aSixteenBitColor);
// The start of a LAZ file, for what only looks at a file's first bytes: aFile
// with the point format's mark of compressed records.
std::vector<uint8_t> LazLookingBytes(const TLasFile &aFile);
// aSize bytes that start as an E57 file does (its signature), for the same use.
std::vector<uint8_t> E57LookingBytes(std::size_t aSize);

struct TPlyLayout {
  std::string Encoding = "binary_little_endian"; // ascii, binary_little_endian, binary_big_endian
  std::string PositionType = "double";           // float or double
  std::string IntensityName = "intensity";
  std::string ColorType = "uchar"; // uchar, ushort, float (0..1)
  bool ExtraProperties = false;    // normals, a list, a face element
};
std::vector<uint8_t> PlyBytes(const TCloud &aCloud, const TPlyLayout &aLayout);

// PCD: float32 coordinates, float intensity, packed rgb; "ascii", "binary" or
// "binary_compressed".
std::vector<uint8_t> PcdBytes(const TCloud &aCloud, const std::string &aData);

enum class TTextLayout { Xyz,
                         CsvWithNames,
                         Pts };
std::string TextBytes(const TCloud &aCloud, TTextLayout aLayout);

// A cloud of aCount points around aCentre within aExtent, positions on a grid
// of aStep (so float32 and text carry them exactly when aStep is a power of 2),
// with duplicates, integral colour and intensity.
TCloud MakeCloud(std::size_t aCount, uint32_t aSeed, const double aCentre[3], double aExtent, double aStep,
                 TAttributes aAttributes);

void WriteBytes(const std::string &aPath, const std::vector<uint8_t> &aBytes);
void WriteText(const std::string &aPath, const std::string &aText);
std::vector<TInputPoint> ReadPoints(const std::string &aPath, tlxtool::TInputInfo *aInfo = nullptr);

// ------------------------------------------------------------------ comparing

struct TCorner {
  double X, Y, Z;
};

// The true minimum corner of the finite points.
TCorner MinCorner(const std::vector<TInputPoint> &aPoints);
TCorner MaxCorner(const std::vector<TInputPoint> &aPoints);

// The points the library keeps: finite and not at the host's origin. (A point
// at the minimum corner, which translation makes the origin, is kept.)
std::vector<TInputPoint> KeptByRule(const std::vector<TInputPoint> &aPoints);

enum class TExportKind { Ply,
                         Las,
                         Xyz };
const char *ExtensionOf(TExportKind aKind);

// Checks that the exported file holds the input points as a multiset: positions
// to float32 precision in the host's frame (the library stores float32 of
// host - minimum corner), attributes through the export's conventions.
void ExpectExportMatches(const std::string &aExported, TExportKind aKind, const std::vector<TInputPoint> &aInput,
                         TAttributes aAttributes);

// ------------------------------------------------------------------ JSON

// The tool's own reader of JSON (tlx info --json, the view's descriptions).
using tlxtool::ParseJson;
using tlxtool::TJson;

// ------------------------------------------------------------------ PNG

struct TPngSize {
  uint32_t Width = 0, Height = 0;
};
// The size in the IHDR chunk; nullopt (and a test failure) when the file does
// not start with the PNG signature and an IHDR chunk.
std::optional<TPngSize> PngSize(const std::string &aPath);

bool HasSuffix(const std::string &aText, const std::string &aSuffix);
bool Contains(const std::string &aText, const std::string &aPart);

} // namespace tooltest
