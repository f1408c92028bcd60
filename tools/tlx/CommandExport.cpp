// tlx export: the points of a Tlx file back in the host's coordinates, as
// binary PLY, LAS 1.2 or text, with their attributes. The inverse of convert's
// conventions: colour channels are 0-255 floats in the file; LAS stores them
// as 16 bits (x 257), PLY as uchar; intensity is written as stored, except that
// LAS holds 16-bit integers: intensities that do not fit them are scaled into
// 0..65535, and the export says so.
//
// Every format writes the same points, by one rule (TPointRule): a stored
// point that is not finite, or so far outside the declared box that single
// precision cannot place it within the box's own size, is left out and counted.
// A first pass over the file applies the rule and finds what the headers need;
// the second writes.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Commands.h"
#include "FileNames.h"
#include "LasLayout.h"
#include "ParallelDecode.h"
#include "Progress.h"
#include "SafeOutput.h"
#include "SignalCancel.h"
#include "TextFields.h"
#include "TlxInput.h"
#include "Utf8.h"

namespace tlxtool {

namespace {

using THostPoint = TTlxFile::THostPoint;

class TWriteError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The output file, written in large pieces through one buffer that is filled
// in place, so that no point costs a call into the C library.
class TOutputFile {
public:
  // Writes aSafe's temporary file and tells it of every piece written, so
  // that its writeback starts early.
  TOutputFile(TSafeOutput &aSafe, const std::string &aShownName) : FSafe(aSafe), FShownName(aShownName) {
    FFile = std::fopen(aSafe.TempPath().c_str(), "wb");
    if (FFile == nullptr)
      throw TWriteError("cannot create '" + aShownName + "': " + std::strerror(errno));
    FBuffer.resize(kBufferSize);
  }
  ~TOutputFile() {
    if (FFile != nullptr)
      std::fclose(FFile);
  }
  TOutputFile(const TOutputFile &) = delete;
  TOutputFile &operator=(const TOutputFile &) = delete;

  // Room for aBytes at the end of the buffer; Advance(n) keeps n of them.
  char *Room(std::size_t aBytes) {
    if (FUsed + aBytes > FBuffer.size())
      Flush();
    if (aBytes > FBuffer.size())
      FBuffer.resize(aBytes);
    return FBuffer.data() + FUsed;
  }
  void Advance(std::size_t aBytes) { FUsed += aBytes; }
  void Write(const void *aData, std::size_t aSize) {
    if (aSize == 0)
      return; // a piece whose points were all left out has no memory yet
    std::memcpy(Room(aSize), aData, aSize);
    Advance(aSize);
  }
  // Writes aData at aOffset from the start, after what is buffered.
  void WriteAt(uint64_t aOffset, const void *aData, std::size_t aSize) {
    Flush();
    if (std::fseek(FFile, static_cast<long>(aOffset), SEEK_SET) != 0)
      Fail();
    Write(aData, aSize);
  }
  void Close() {
    Flush();
    const int closed = std::fclose(FFile);
    FFile = nullptr;
    if (closed != 0)
      Fail();
  }

private:
  static constexpr std::size_t kBufferSize = 1 << 20;
  void Flush() {
    if (FUsed == 0)
      return;
    if (std::fwrite(FBuffer.data(), 1, FUsed, FFile) != FUsed)
      Fail();
    FUsed = 0;
    FSafe.Written();
  }
  [[noreturn]] void Fail() const { throw TWriteError("writing '" + FShownName + "' failed: " + std::strerror(errno)); }

  TSafeOutput &FSafe;
  std::FILE *FFile = nullptr;
  std::string FShownName;
  std::vector<char> FBuffer;
  std::size_t FUsed = 0;
};

// Attributes are stored as the host gave them, which may be NaN or infinite:
// clamped first, so that rounding sees a number in range; NaN becomes 0.
uint8_t ToByte(float aValue) {
  return std::isnan(aValue) ? 0 : static_cast<uint8_t>(std::lround(std::clamp(aValue, 0.0f, 255.0f)));
}
uint16_t ToWord(double aValue) {
  return std::isnan(aValue) ? 0 : static_cast<uint16_t>(std::llround(std::clamp(aValue, 0.0, 65535.0)));
}

bool HasIntensity(uint8_t aCloudType) { return aCloudType == 1 || aCloudType == 3; }
bool HasColor(uint8_t aCloudType) { return aCloudType >= 2; }

double LargestExtent(const TVertexPosD &aExtent) { return std::max({aExtent.X, aExtent.Y, aExtent.Z}); }

// The finest step the stored float32 values can resolve anywhere in the cloud.
double StoredResolution(const TVertexPosD &aExtent) {
  return std::ldexp(1.0, std::ilogb(std::max(LargestExtent(aExtent), 1e-30)) - 23);
}

std::string PointName(std::size_t aBlock, std::size_t aIndex) {
  return "block " + std::to_string(aBlock) + ", point " + std::to_string(aIndex);
}

// ------------------------------------------------------ which points go out

// The one rule of every format. A point the host put outside its declared box
// is kept as long as single precision places it within the box's own size
// (at least 1 unit): its stored offset from the box's corner is below 2^23
// times that size. Beyond, it holds no position worth the name (a stored 3e38
// in a box of 20 m), and keeping it would make a LAS scale so coarse that every
// other point collapses onto the offset.
class TPointRule {
public:
  enum class TFate { Written,
                     NotFinite,
                     FarOut };

  explicit TPointRule(const TTlxFile &aFile)
      : FCorner{-aFile.Translation().X, -aFile.Translation().Y, -aFile.Translation().Z},
        FReach(std::ldexp(std::max(LargestExtent(aFile.Extent()), 1.0), 23)) {}

  TFate FateOf(const THostPoint &aPoint) const {
    const double position[3] = {aPoint.X, aPoint.Y, aPoint.Z};
    for (const double value : position)
      if (!std::isfinite(value))
        return TFate::NotFinite;
    return Distance(aPoint) > FReach ? TFate::FarOut : TFate::Written;
  }
  // How far the point lies from the box's corner on its farthest axis.
  double Distance(const THostPoint &aPoint) const {
    return std::max({std::fabs(aPoint.X - FCorner[0]), std::fabs(aPoint.Y - FCorner[1]), std::fabs(aPoint.Z - FCorner[2])});
  }
  const double *Corner() const { return FCorner; }

private:
  double FCorner[3]; // the declared box's lowest corner, in the host's frame: where stored 0 lies
  double FReach;
};

// What the first pass finds: which points are written, and what a header
// needs to know of them.
struct TSurvey {
  uint64_t Written = 0;
  uint64_t NotFinite = 0, FarOut = 0;
  std::string FirstNotFinite, FirstFarOut; // the first point left out for each cause, in words
  double LowIntensity = INFINITY, HighIntensity = -INFINITY;
  bool WholeIntensities = true;
  double Reach = 0; // the farthest a written coordinate lies from the box's corner

  void Add(const TPointRule &aRule, std::size_t aBlock, std::size_t aIndex, const THostPoint &aPoint) {
    switch (aRule.FateOf(aPoint)) {
    case TPointRule::TFate::NotFinite:
      if (NotFinite++ == 0)
        FirstNotFinite = PointName(aBlock, aIndex) + " is not finite";
      return;
    case TPointRule::TFate::FarOut:
      if (FarOut++ == 0) {
        char distance[32];
        std::snprintf(distance, sizeof(distance), "%.3g", aRule.Distance(aPoint));
        FirstFarOut = PointName(aBlock, aIndex) + " lies " + distance +
                      " from the declared box, too far for single precision to place it within the box's size";
      }
      return;
    case TPointRule::TFate::Written:
      break;
    }
    ++Written;
    Reach = std::max(Reach, aRule.Distance(aPoint));
    if (std::isfinite(aPoint.I)) { // NaN and infinities have no place in a range; they are clamped
      LowIntensity = std::min(LowIntensity, static_cast<double>(aPoint.I));
      HighIntensity = std::max(HighIntensity, static_cast<double>(aPoint.I));
      WholeIntensities = WholeIntensities && std::floor(aPoint.I) == aPoint.I;
    }
  }

  // "2 of 3000 points are left out: block 0, point 0 is not finite; ...", or "".
  std::string LeftOut() const {
    const uint64_t left = NotFinite + FarOut;
    if (left == 0)
      return "";
    const auto cause = [](uint64_t aCount, const std::string &aFirst) {
      return aCount == 0 ? std::string() : aFirst + (aCount > 1 ? " (and " + std::to_string(aCount - 1) + " more)" : "");
    };
    std::string text = std::to_string(left) + " of " + CountOf(left + Written, "point") +
                       (left == 1 ? " is" : " are") + " left out: " + cause(NotFinite, FirstNotFinite);
    if (NotFinite > 0 && FarOut > 0)
      text += "; ";
    return text + cause(FarOut, FirstFarOut);
  }
};

// The two passes over the file: every point in file order, with progress and
// a look at the cancellation flag between blocks.
class TPasses {
public:
  TPasses(const TTlxFile &aReader, TProgressPrinter &aPrinter, const std::atomic<bool> &aCancel)
      : FReader(aReader), FRule(aReader), FPrinter(aPrinter), FCancel(aCancel) {}

  const TPointRule &Rule() const { return FRule; }

  // Calls aVisit(block, points) for every block; false when cancelled.
  template <typename TVisit>
  bool RunBlocks(const char *aPhase, TVisit &&aVisit) const {
    const uint64_t total = FReader.PointCount();
    uint64_t done = 0;
    FPrinter.Update({aPhase, total == 0 ? 1.0 : 0.0, 0});
    for (std::size_t k = 0; k < FReader.Blocks().size(); ++k) {
      if (FCancel.load())
        break;
      const std::vector<THostPoint> points = FReader.ReadBlockInHostCoordinates(k);
      aVisit(k, points);
      done += points.size();
      FPrinter.Update({aPhase, static_cast<double>(done) / static_cast<double>(total), done});
    }
    FPrinter.Finish();
    return !FCancel.load();
  }

  // Calls aVisit(block, index, point) for every stored point; false when cancelled.
  template <typename TVisit>
  bool Run(const char *aPhase, TVisit &&aVisit) const {
    return RunBlocks(aPhase, [&](std::size_t aBlock, const std::vector<THostPoint> &aPoints) {
      for (std::size_t i = 0; i < aPoints.size(); ++i)
        aVisit(aBlock, i, aPoints[i]);
    });
  }

  // The same for the points the rule writes.
  template <typename TVisit>
  bool RunWritten(const char *aPhase, TVisit &&aVisit) const {
    return Run(aPhase, [&](std::size_t, std::size_t, const THostPoint &aPoint) {
      if (FRule.FateOf(aPoint) == TPointRule::TFate::Written)
        aVisit(aPoint);
    });
  }

private:
  const TTlxFile &FReader;
  TPointRule FRule;
  TProgressPrinter &FPrinter;
  const std::atomic<bool> &FCancel;
};

constexpr const char *kWritingPhase = "writing";

// --------------------------------------------------------------------- PLY

bool ExportPly(const TTlxFile &aReader, const TPasses &aPasses, const TSurvey &aSurvey, TOutputFile &aFile) {
  const uint8_t type = aReader.CloudType();
  std::string header = "ply\nformat binary_little_endian 1.0\ncomment written by tlx export\nelement vertex " +
                       std::to_string(aSurvey.Written) + "\nproperty double x\nproperty double y\nproperty double z\n";
  if (HasIntensity(type))
    header += "property float intensity\n";
  if (HasColor(type))
    header += "property uchar red\nproperty uchar green\nproperty uchar blue\n";
  header += "end_header\n";
  aFile.Write(header.data(), header.size());
  const std::size_t recordSize = 3 * sizeof(double) + (HasIntensity(type) ? sizeof(float) : 0) + (HasColor(type) ? 3 : 0);
  return aPasses.RunWritten(kWritingPhase, [&](const THostPoint &p) {
    char *record = aFile.Room(recordSize);
    const double position[3] = {p.X, p.Y, p.Z};
    std::memcpy(record, position, sizeof(position));
    std::size_t at = sizeof(position);
    if (HasIntensity(type)) {
      std::memcpy(record + at, &p.I, sizeof(float));
      at += sizeof(float);
    }
    if (HasColor(type)) {
      record[at] = static_cast<char>(ToByte(p.R));
      record[at + 1] = static_cast<char>(ToByte(p.G));
      record[at + 2] = static_cast<char>(ToByte(p.B));
    }
    aFile.Advance(recordSize);
  });
}

// --------------------------------------------------------------------- LAS 1.2

// The scale of a cloud with no extent to resolve (no points, or all at one
// position): millimetres, as common surveys use, rather than the finest
// power of ten a double holds.
constexpr double kScaleWithoutExtent = 0.001;

// A power-of-ten scale no coarser than the stored float32 resolution.
double LasScale(const TVertexPosD &aExtent, const TSurvey &aSurvey) {
  if (aSurvey.Written == 0 || !(LargestExtent(aExtent) > 0))
    return kScaleWithoutExtent;
  return std::pow(10.0, std::floor(std::log10(StoredResolution(aExtent))));
}

// How intensities become LAS's 16-bit integers: value x Factor + Offset, rounded.
struct TIntensityMapping {
  double Factor = 1.0, Offset = 0.0;
  std::string Note; // what was done, when it was not plain rounding
};

// Whole numbers from 0 to 65535 are kept; so are other values of that range
// when they span enough of it that rounding costs little. Values from 0 to 1
// are scaled by 65535, anything else mapped linearly from its range.
TIntensityMapping IntensityMappingFor(const TSurvey &aSurvey) {
  const double low = aSurvey.LowIntensity, high = aSurvey.HighIntensity;
  constexpr double kTop = 65535.0, kEnoughLevels = 255.0;
  if (!(low <= high) || (low >= 0 && high <= kTop && (aSurvey.WholeIntensities || high - low >= kEnoughLevels)))
    return {};
  char range[96];
  std::snprintf(range, sizeof(range), "intensities from %.9g to %.9g do not fit LAS's 16-bit integers: ", low, high);
  if (low >= 0 && high <= 1)
    return {kTop, 0.0, std::string(range) + "scaled by 65535"};
  const double factor = high > low ? kTop / (high - low) : 0.0;
  return {factor, -low * factor, std::string(range) + "mapped linearly onto 0 to 65535"};
}

// The header's bounds are those of the quantised positions, so that they hold
// every point as a reader decodes it.
struct TQuantisedBounds {
  int32_t Low[3] = {INT32_MAX, INT32_MAX, INT32_MAX};
  int32_t High[3] = {INT32_MIN, INT32_MIN, INT32_MIN};
  void Add(const TLasPoint0 &aPoint) {
    const int32_t values[3] = {aPoint.X, aPoint.Y, aPoint.Z};
    for (int axis = 0; axis < 3; ++axis) {
      Low[axis] = std::min(Low[axis], values[axis]);
      High[axis] = std::max(High[axis], values[axis]);
    }
  }
  void WriteInto(TLasHeader12 &aHeader) const {
    if (Low[0] > High[0])
      return; // no points: the offsets stand
    const auto at = [&](int aAxis, int32_t aValue) { return aValue * aHeader.Scale[aAxis] + aHeader.Offset[aAxis]; };
    aHeader.MinX = at(0, Low[0]), aHeader.MinY = at(1, Low[1]), aHeader.MinZ = at(2, Low[2]);
    aHeader.MaxX = at(0, High[0]), aHeader.MaxY = at(1, High[1]), aHeader.MaxZ = at(2, High[2]);
  }
};

// The largest record value a position may take; below INT32_MAX by a margin
// for the rounding of (value - offset) / scale. The scale is chosen so that
// every written point fits.
constexpr double kLargestRecordValue = 2.0e9;

int32_t Quantised(double aValue, double aOffset, double aScale) {
  return static_cast<int32_t>(std::clamp(std::round((aValue - aOffset) / aScale), -kLargestRecordValue, kLargestRecordValue));
}

// Points may lie outside the declared box, as far as the rule lets them: the
// scale is coarsened by powers of ten until the farthest fits LAS's integers.
void FitScaleToTheFarthestPoint(TLasHeader12 &aLas, double aReach) {
  const double finest = aLas.Scale[0];
  double scale = finest;
  while (aReach / scale > kLargestRecordValue)
    scale *= 10;
  if (scale == finest)
    return;
  aLas.Scale[0] = aLas.Scale[1] = aLas.Scale[2] = scale;
  std::printf("points lie up to %.9g from the declared box's corner: positions are written at a scale of %.9g "
              "instead of %.9g, to fit LAS's 32-bit integers\n",
              aReach, scale, finest);
}

TLasHeader12 LasHeaderFor(const TTlxFile &aReader, const TPointRule &aRule, const TSurvey &aSurvey) {
  const uint8_t type = aReader.CloudType();
  TLasHeader12 las = LasHeader12("tlx export", HasColor(type) ? 2 : 0,
                                 HasColor(type) ? sizeof(TLasPoint2) : sizeof(TLasPoint0),
                                 static_cast<uint32_t>(aSurvey.Written));
  const double scale = LasScale(aReader.Extent(), aSurvey);
  las.Scale[0] = las.Scale[1] = las.Scale[2] = scale;
  for (int axis = 0; axis < 3; ++axis)
    las.Offset[axis] = aRule.Corner()[axis];
  las.MinX = las.MaxX = las.Offset[0];
  las.MinY = las.MaxY = las.Offset[1];
  las.MinZ = las.MaxZ = las.Offset[2];
  return las;
}

bool ExportLas(const TTlxFile &aReader, const TPasses &aPasses, const TSurvey &aSurvey, TOutputFile &aFile,
               const std::string &aShownName) {
  if (aSurvey.Written > 0xFFFFFFFFull)
    throw TWriteError("'" + aShownName +
                      "' cannot be written: LAS 1.2 holds at most 4294967295 points; export to .ply or .xyz instead");
  const uint8_t type = aReader.CloudType();
  TLasHeader12 las = LasHeaderFor(aReader, aPasses.Rule(), aSurvey);
  FitScaleToTheFarthestPoint(las, aSurvey.Reach);
  const TIntensityMapping intensity = HasIntensity(type) ? IntensityMappingFor(aSurvey) : TIntensityMapping{};
  if (!intensity.Note.empty())
    std::printf("%s\n", intensity.Note.c_str());
  aFile.Write(&las, sizeof(las)); // rewritten with the bounds at the end
  // Copied out of the packed header, where the doubles need not be aligned.
  const double scale[3] = {las.Scale[0], las.Scale[1], las.Scale[2]};
  const double offset[3] = {las.Offset[0], las.Offset[1], las.Offset[2]};
  TQuantisedBounds bounds;
  const bool done = aPasses.RunWritten(kWritingPhase, [&](const THostPoint &p) {
    TLasPoint2 point{};
    point.Base.X = Quantised(p.X, offset[0], scale[0]);
    point.Base.Y = Quantised(p.Y, offset[1], scale[1]);
    point.Base.Z = Quantised(p.Z, offset[2], scale[2]);
    bounds.Add(point.Base);
    point.Base.ReturnFlags = 0x09; // return 1 of 1
    if (HasIntensity(type))
      point.Base.Intensity = ToWord(p.I * intensity.Factor + intensity.Offset);
    point.Red = ToWord(p.R * 257.0);
    point.Green = ToWord(p.G * 257.0);
    point.Blue = ToWord(p.B * 257.0);
    aFile.Write(&point, las.PointRecordLength);
  });
  if (!done)
    return false;
  bounds.WriteInto(las);
  aFile.WriteAt(0, &las, sizeof(las));
  return true;
}

// --------------------------------------------------------------------- text

// Room for the widest line: a coordinate as large as a double gets (309
// digits) with 12 decimals, three times, and four numbers of 9 significant
// digits.
constexpr std::size_t kLongestLine = 1200;

// aValue as printf's "%.*f" (fixed) or "%.9g" (general, 9) would write it,
// without the cost of a format string.
char *Number(char *aAt, char *aEnd, double aValue, std::chars_format aFormat, int aPrecision) {
  const std::to_chars_result written = std::to_chars(aAt, aEnd, aValue, aFormat, aPrecision);
  if (written.ec != std::errc())
    throw TWriteError("a point does not fit a line of text");
  return written.ptr;
}

// An attribute as "%.9g" writes it. Whole numbers of up to nine digits, as
// colours and most intensities are, are the digits of the integer.
char *Attribute(char *aAt, char *aEnd, float aValue) {
  constexpr float kNineDigits = 1e9f;
  if (std::fabs(aValue) < kNineDigits && std::trunc(aValue) == aValue && !std::signbit(aValue))
    return std::to_chars(aAt, aEnd, static_cast<uint32_t>(aValue)).ptr;
  return Number(aAt, aEnd, static_cast<double>(aValue), std::chars_format::general, 9);
}

// Lines of text, formatted in place into a buffer that keeps its memory from
// one block to the next.
class TTextPiece {
public:
  char *Room(std::size_t aBytes) {
    if (FUsed + aBytes > FBytes.size())
      FBytes.resize(std::max(FUsed + aBytes, 2 * FBytes.size()));
    return FBytes.data() + FUsed;
  }
  void Advance(std::size_t aBytes) { FUsed += aBytes; }
  void Clear() { FUsed = 0; }
  const char *Data() const { return FBytes.data(); }
  std::size_t Size() const { return FUsed; }

private:
  std::vector<char> FBytes;
  std::size_t FUsed = 0;
};

struct TTextLayout {
  uint8_t CloudType;
  int Decimals; // of the coordinates
};

// One point per line: x y z [intensity] [r g b].
void AppendLine(TTextPiece &aPiece, const THostPoint &aPoint, const TTextLayout &aLayout) {
  char *const start = aPiece.Room(kLongestLine), *const end = start + kLongestLine;
  char *at = start;
  for (const double coordinate : {aPoint.X, aPoint.Y, aPoint.Z}) {
    if (at != start)
      *at++ = ' ';
    at = Number(at, end, coordinate, std::chars_format::fixed, aLayout.Decimals);
  }
  const auto attribute = [&](float aValue) {
    *at++ = ' ';
    at = Attribute(at, end, aValue);
  };
  if (HasIntensity(aLayout.CloudType))
    attribute(aPoint.I);
  if (HasColor(aLayout.CloudType)) {
    attribute(aPoint.R);
    attribute(aPoint.G);
    attribute(aPoint.B);
  }
  *at++ = '\n';
  aPiece.Advance(static_cast<std::size_t>(at - start));
}

// Formatting numbers is the cost of a text export: each block's lines are
// made in ranges on the pool's threads, and written in the points' order.
constexpr std::size_t kPointsPerPiece = 16384;

bool ExportXyz(const TTlxFile &aReader, const TPasses &aPasses, TOutputFile &aFile, TWorkerPool &aPool) {
  const TTextLayout layout{
      aReader.CloudType(),
      std::clamp(1 - static_cast<int>(std::floor(std::log10(StoredResolution(aReader.Extent())))), 3, 12)};
  std::vector<TTextPiece> pieces(aPool.Threads());
  return aPasses.RunBlocks(kWritingPhase, [&](std::size_t, const std::vector<THostPoint> &aPoints) {
    const unsigned parts = ForEachRange(&aPool, aPoints.size(), kPointsPerPiece,
                                        [&](unsigned aPart, std::size_t aBegin, std::size_t aEnd) {
                                          TTextPiece &piece = pieces[aPart];
                                          piece.Clear();
                                          for (std::size_t k = aBegin; k < aEnd; ++k)
                                            if (aPasses.Rule().FateOf(aPoints[k]) == TPointRule::TFate::Written)
                                              AppendLine(piece, aPoints[k], layout);
                                        });
    for (unsigned part = 0; part < parts; ++part)
      aFile.Write(pieces[part].Data(), pieces[part].Size());
  });
}

// -------------------------------------------------------------------- command

struct TExportOptions {
  std::string Input, Output;
  bool Quiet = false;
};

TOutputKind KindOf(const std::string &aExtension) {
  if (aExtension == "ply")
    return TOutputKind::Ply;
  if (aExtension == "las")
    return TOutputKind::Las;
  return TOutputKind::Text;
}

void SayLeftOut(const TSurvey &aSurvey) {
  const std::string leftOut = aSurvey.LeftOut();
  if (leftOut.empty())
    return;
  std::fflush(stdout);
  std::fprintf(stderr, "tlx export: warning: %s\n", leftOut.c_str());
}

int Export(const TExportOptions &aOptions) {
  const TTlxFile reader = OpenTlxInput(aOptions.Input);
  const TOutputKind kind = KindOf(LowerExtension(aOptions.Output));
  TSignalCancel cancel; // before the temporary output exists, so that no signal strands it
  TSafeOutput safe({"tlx export", aOptions.Output, kind, {aOptions.Input}, ""});
  TProgressPrinter printer(stderr, aOptions.Quiet);
  TWorkerPool pool(TWorkerPool::DefaultThreads());
  const TPasses passes(reader, printer, cancel.Flag());
  TSurvey survey;
  bool done = passes.Run("reading", [&](std::size_t aBlock, std::size_t aIndex, const THostPoint &aPoint) {
    survey.Add(passes.Rule(), aBlock, aIndex, aPoint);
  });
  if (done) {
    SayLeftOut(survey);
    TOutputFile file(safe, aOptions.Output);
    if (kind == TOutputKind::Ply)
      done = ExportPly(reader, passes, survey, file);
    else if (kind == TOutputKind::Las)
      done = ExportLas(reader, passes, survey, file, aOptions.Output);
    else
      done = ExportXyz(reader, passes, file, pool);
    if (done)
      file.Close();
  }
  if (!done || !safe.CommitUnlessCancelled(cancel.Flag())) {
    std::fprintf(stderr, "tlx export: cancelled; no output was written\n");
    return cancel.ExitStatus();
  }
  const uint64_t leftOut = survey.NotFinite + survey.FarOut;
  std::printf("wrote %s to %s%s\n", CountOf(survey.Written, "point").c_str(), Printable(aOptions.Output).c_str(),
              leftOut == 0 ? "" : (" (" + std::to_string(leftOut) + " left out)").c_str());
  return kExitSuccess;
}

} // namespace

int RunExport(const TArguments &aArguments) {
  TExportOptions options;
  TCommandLine line("export", "export FILE -o OUT.{ply,las,xyz} [--quiet]",
                    "Writes the points of a Tlx file back in the host's coordinates, with their attributes. The "
                    "output's extension chooses the format. A stored point that is not finite, or that lies so far "
                    "outside the declared box that single precision cannot place it within the box's size, is left "
                    "out, and the export says how many and which.");
  line.AddPositional("FILE", options.Input, "The Tlx file to read.");
  line.App()
      .add_option("-o,--output", options.Output,
                  "The file to write: .ply binary PLY (double x y z, float intensity, uchar colour); .las LAS 1.2 "
                  "(point format 0, or 2 with colour; colour x 257; intensity rounded into 0 to 65535, or "
                  "scaled into it when the stored values do not fit); .xyz text, one point per line (x y z "
                  "[intensity] [r g b]).")
      ->required()
      ->type_name("OUT")
      ->check(NonEmptyName("file"))
      ->check(ExtensionIn({"ply", "las", "xyz"}));
  line.App().add_flag("--quiet", options.Quiet, "No progress lines; the summary and warnings are still printed.");
  if (const std::optional<int> status = line.Parse(aArguments))
    return *status;
  try {
    return Export(options);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "tlx export: %s\n", FailureText(error).c_str());
    return kExitFailure;
  }
}

} // namespace tlxtool
