// Streaming readers of point-cloud files: LAS, E57, PLY, PCD and text (XYZ, PTS, CSV).
//
// Points come out in batches as double X, Y, Z and float I, R, G, B, read through
// one bounded buffer whatever the size of the file.
//
// Colour convention: channels are delivered as floats from 0 to 255.
//   - 8-bit sources (PLY uchar, packed PCD rgb/rgba) as they are.
//   - 16-bit sources (LAS RGB, PLY ushort and other integer types wider than 8 bits)
//     are scaled by 255/65535, UNLESS every colour value in the file is at most
//     255: many LAS writers store 8-bit values in the 16-bit fields, and those are
//     delivered as they are.
//   - Float sources (PLY float/double): if every value is at most 1.0 they are
//     scaled by 255, otherwise delivered as they are.
//   - Text columns follow the same rules by value: all at most 1.0 -> x255,
//     all at most 255 -> as they are, anything above 255 -> x255/65535.
//   - E57 channels are mapped from each scan's colorLimits (else the field's
//     declared range) to 0..255.
//   - After scaling, values are clamped to 0..255.
// The scale depends on the whole file, so OpenPointReader settles it before the
// first point is handed out: when the encoding leaves it open it scans the
// colours once, stopping at the first value that decides it. Every pass therefore
// delivers the same, final values.
//
// Intensity is delivered as the source stores it (LAS 0..65535, PCD floats, ...),
// but E57's, which has no fixed range, is mapped from each scan's
// intensityLimits (else the field's declared range) to the LAS range 0..65535.
// The intensity field of LAS exists in every point format; a LAS file whose
// intensities are all 0 carries none, and reports HasIntensity false.
//
// Non-finite positions: a point with a NaN or infinite coordinate is never
// delivered (the converter needs a finite bounding box); it is counted in
// SkippedCount. This covers the NaN points of organised PCD clouds, NaN
// coordinates in PLY and text files alike, and E57 points marked invalid.
//
// Errors (a file that cannot be opened, an unsupported format such as LAZ,
// a malformed header, a truncated file) throw TInputError, whose message names
// the file and the cause.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "PointBounds.h"

namespace tlxtool {

struct TInputPoint {
  double X, Y, Z;
  float I, R, G, B;
};

struct TInputInfo {
  // Format and variant, e.g. "LAS 1.2 point format 3", "PLY binary_big_endian".
  std::string Format;
  bool HasIntensity = false;
  bool HasColor = false;
  // The point count the header declares (LAS, PLY, PCD, PTS); none for XYZ/CSV.
  // PCD counts include the NaN points that are skipped.
  std::optional<uint64_t> DeclaredCount;
  // How the colour channels were turned into 0..255, e.g. "16-bit, scaled by
  // 255/65535"; empty when the file has no colour.
  std::string ColorScaling;
  // What the reader noticed but could read past, e.g. a LAS body holding more
  // records than its header declares. Each is a sentence without the file name.
  // A reader may add some once a first pass has read every point with
  // ReadBounded (points beyond the box a LAS header declares).
  std::vector<std::string> Warnings;
  // Attributes the file carries that are not passed on (classification, GPS
  // time, normals, extra bytes, ...), by name.
  std::vector<std::string> DroppedAttributes;
  // The box the file's header declares its points to lie in (LAS, LAZ and
  // COPC), which needs no pass over the points; DeclaresBox false when the
  // format has none or the header leaves every bound 0.
  bool DeclaresBox = false;
  double DeclaredLow[3] = {0, 0, 0}, DeclaredHigh[3] = {0, 0, 0};
  // The parts of the file (E57 scans, e.g. "scan 'no-color'") that lack an
  // attribute other parts carry, which the file therefore does not deliver;
  // empty when every part has it or none does.
  std::vector<std::string> PartsWithoutIntensity, PartsWithoutColor;
  // How finely the file can state a coordinate, per axis: the LAS scale
  // factors, 1 for integer fields; 0 when the encoding does not fix a step
  // (text, double fields). Float32Positions: single-precision fields, whose
  // step grows with the coordinate.
  double Resolution[3] = {0, 0, 0};
  bool Float32Positions = false;
  // The coordinate system the file declares, in the file's own terms (a LAS
  // file's WKT or GeoTIFF keys); only compared between files. Empty when the
  // file declares none.
  std::string CoordinateSystem;
  // The format can mark points invalid (E57's invalid states); such points are
  // skipped and counted with the non-finite ones.
  bool MarksInvalidPoints = false;
};

class TInputError : public std::runtime_error {
public:
  explicit TInputError(const std::string &aMessage) : std::runtime_error(aMessage) {}
  TInputError(const std::string &aPath, const std::string &aCause)
      : std::runtime_error(aPath + ": " + aCause) {}
};

class TPointReader {
public:
  virtual ~TPointReader();
  virtual const TInputInfo &Info() const = 0;
  // Up to aMax (> 0) points into aOut; 0 once every point has been delivered.
  // Throws TInputError when the file is malformed or ends early.
  virtual std::size_t Read(TInputPoint *aOut, std::size_t aMax) = 0;
  // Read, adding the delivered points to aBounds.
  virtual std::size_t ReadBounded(TInputPoint *aOut, std::size_t aMax, TPointBounds &aBounds);
  // Back to the first point; the next pass delivers the same points again.
  virtual void Rewind() = 0;
  // Points skipped by rule (non-finite coordinates) in the current pass so far;
  // Rewind resets it.
  virtual uint64_t SkippedCount() const;
  // How far the current pass has come through the file, for progress: bytes
  // behind the next point of BytesTotal(); both 0 when unknown.
  virtual uint64_t BytesDone() const;
  virtual uint64_t BytesTotal() const;
};

class TWorkerPool;

// Opens aPath by its content (signatures) and, for text formats, its extension.
std::unique_ptr<TPointReader> OpenPointReader(const std::string &aPath);
// The same, decoding formats of fixed-size records (LAS) in large blocks on
// aPool, which must outlive the reader. The points and their order are those a
// reader without a pool delivers.
std::unique_ptr<TPointReader> OpenPointReader(const std::string &aPath, TWorkerPool *aPool);
// The same, decoding LAZ chunks on aLazWorkers (see LasRecords.h), which the
// readers of the other files of a cloud share; nullptr: workers of its own.
class TLazChunkWorkers;
std::unique_ptr<TPointReader> OpenPointReader(const std::string &aPath, TWorkerPool *aPool,
                                              const std::shared_ptr<TLazChunkWorkers> &aLazWorkers);

} // namespace tlxtool
