// What every fuzz target does with one input, shared with the regression test so
// that a kept crash input runs through exactly the code that found it.
//
// A reader may reject an input only with its own error type (TInputError,
// TTlxReadError). Anything else that escapes, a crash, a sanitizer report or a
// broken promise of the reader's interface is a finding; broken promises are
// thrown as TFuzzFinding, which libFuzzer reports as a crash and a test as a
// failure.
#pragma once

#include "FuzzInputFile.h"
#include "JsonReader.h"
#include "PointReader.h"
#include "TileCatalog.h"
#include "TlxFileReader.h"
#include "Utf8.h"
#include "Varo_TlxConverter.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tlxfuzz {

class TFuzzFinding : public std::logic_error {
public:
  using std::logic_error::logic_error;
};

inline void Require(bool aCondition, const std::string &aBrokenPromise) {
  if (!aCondition)
    throw TFuzzFinding(aBrokenPromise);
}

// What one input came to: whether the reader took it and delivered every point
// without an error, and how many points it delivered.
struct TFuzzOutcome {
  bool Accepted = false;
  uint64_t Points = 0;
  std::string Error; // the reader's rejection, empty when accepted
};

// ------------------------------------------------------------------ point files

namespace detail {

// FNV-1a: two passes must deliver the same bytes, and keeping only a digest
// bounds the memory of a pass whatever the input expands to.
inline void Mix(uint64_t &aDigest, const void *aBytes, std::size_t aSize) {
  const auto *bytes = static_cast<const uint8_t *>(aBytes);
  for (std::size_t i = 0; i < aSize; ++i)
    aDigest = (aDigest ^ bytes[i]) * 1099511628211ull;
}

struct TPass {
  uint64_t Points = 0;
  uint64_t Skipped = 0;
  uint64_t Digest = 14695981039346656037ull;
  std::string Error;
  bool operator==(const TPass &) const = default;
};

inline std::string Describe(const TPass &aPass) {
  return std::to_string(aPass.Points) + " points, " + std::to_string(aPass.Skipped) + " skipped, digest " +
         std::to_string(aPass.Digest) + (aPass.Error.empty() ? "" : ", error '" + aPass.Error + "'");
}

inline bool IsChannel(float aValue) { return aValue >= 0.0f && aValue <= 255.0f; }

inline void CheckPoint(const tlxtool::TInputInfo &aInfo, const tlxtool::TInputPoint &aPoint) {
  Require(std::isfinite(aPoint.X) && std::isfinite(aPoint.Y) && std::isfinite(aPoint.Z),
          "a point with a non-finite coordinate was delivered");
  Require(IsChannel(aPoint.R) && IsChannel(aPoint.G) && IsChannel(aPoint.B), "a colour channel outside 0..255");
  Require(aInfo.HasColor || (aPoint.R == 0 && aPoint.G == 0 && aPoint.B == 0),
          "colour delivered by a reader that reports none");
  Require(aInfo.HasIntensity || aPoint.I == 0, "intensity delivered by a reader that reports none");
}

inline bool InBounds(const tlxtool::TPointBounds &aBounds, const tlxtool::TInputPoint &aPoint) {
  const double position[3] = {aPoint.X, aPoint.Y, aPoint.Z};
  for (int axis = 0; axis < 3; ++axis)
    if (!(position[axis] >= aBounds.Low[axis] && position[axis] <= aBounds.High[axis]))
      return false;
  return true;
}

// A guard point behind the batch shows a reader that writes past aMax. A
// bounded pass (as the tool's first pass reads) must bound what it delivers.
inline TPass ReadPass(tlxtool::TPointReader &aReader, std::size_t aBatch, bool aBounded) {
  constexpr uint8_t kGuardByte = 0xA5;
  TPass pass;
  std::vector<tlxtool::TInputPoint> batch(aBatch + 1);
  tlxtool::TPointBounds bounds;
  try {
    for (;;) {
      std::memset(static_cast<void *>(&batch[aBatch]), kGuardByte, sizeof(tlxtool::TInputPoint));
      const std::size_t got =
          aBounded ? aReader.ReadBounded(batch.data(), aBatch, bounds) : aReader.Read(batch.data(), aBatch);
      if (aBounded) {
        Require(bounds.Count == pass.Points + got, "ReadBounded counted other points than it delivered");
        for (std::size_t i = 0; i < got; ++i)
          Require(InBounds(bounds, batch[i]), "ReadBounded delivered a point outside its bounds");
      }
      const auto *guard = reinterpret_cast<const uint8_t *>(&batch[aBatch]);
      for (std::size_t i = 0; i < sizeof(tlxtool::TInputPoint); ++i)
        Require(guard[i] == kGuardByte, "Read wrote past the points it was asked for");
      Require(got <= aBatch, "Read delivered more points than it was asked for");
      if (got == 0)
        break;
      for (std::size_t i = 0; i < got; ++i) {
        CheckPoint(aReader.Info(), batch[i]);
        Mix(pass.Digest, &batch[i], sizeof(tlxtool::TInputPoint));
      }
      pass.Points += got;
    }
    Require(aReader.Read(batch.data(), aBatch) == 0, "Read delivered points after it had reported the end");
  } catch (const tlxtool::TInputError &error) {
    pass.Error = error.what();
  }
  pass.Skipped = aReader.SkippedCount();
  return pass;
}

inline bool SameInfo(const tlxtool::TInputInfo &aLeft, const tlxtool::TInputInfo &aRight) {
  return aLeft.Format == aRight.Format && aLeft.HasIntensity == aRight.HasIntensity &&
         aLeft.HasColor == aRight.HasColor && aLeft.DeclaredCount == aRight.DeclaredCount &&
         aLeft.ColorScaling == aRight.ColorScaling;
}

// LAS, PLY, PCD and E57 deliver or skip exactly the points their header declares;
// a PTS file may hold more scans than its first count line announces.
inline bool DeclaresEveryPoint(const tlxtool::TInputInfo &aInfo) {
  const std::string_view format = aInfo.Format;
  return format.starts_with("LAS") || format.starts_with("LAZ") || format.starts_with("PLY") ||
         format.starts_with("PCD") || format.starts_with("E57");
}

} // namespace detail

// Reads every point as the tool's first pass does (bounded), rewinds and reads
// them again, in batches of aBatch points.
inline TFuzzOutcome CheckReader(tlxtool::TPointReader &aReader, std::size_t aBatch) {
  const tlxtool::TInputInfo info = aReader.Info();
  const detail::TPass first = detail::ReadPass(aReader, aBatch, true);
  aReader.Rewind();
  Require(aReader.SkippedCount() == 0, "Rewind did not reset SkippedCount");
  const detail::TPass second = detail::ReadPass(aReader, aBatch, false);
  Require(detail::SameInfo(info, aReader.Info()), "Info changed while the file was read");
  Require(first == second, "the pass after Rewind differs from the first: " + detail::Describe(first) + " against " +
                               detail::Describe(second));
  if (first.Error.empty() && info.DeclaredCount && detail::DeclaresEveryPoint(info))
    Require(first.Points + first.Skipped == *info.DeclaredCount,
            "a pass ended without error after " + detail::Describe(first) + " of " +
                std::to_string(*info.DeclaredCount) + " declared points");
  return {first.Error.empty(), first.Points, first.Error};
}

inline TFuzzOutcome CheckPointFile(const std::string &aPath, std::size_t aBatch) {
  std::unique_ptr<tlxtool::TPointReader> reader;
  try {
    reader = tlxtool::OpenPointReader(aPath);
  } catch (const tlxtool::TInputError &error) {
    return {false, 0, error.what()};
  }
  Require(reader != nullptr, "OpenPointReader returned no reader");
  return CheckReader(*reader, aBatch);
}

// The bytes as a file of aExtension (with its dot). Batches of 1 to 97 points,
// chosen by the input's size, so that batch boundaries fall everywhere.
inline TFuzzOutcome FuzzPointBytes(const uint8_t *aData, std::size_t aSize, const std::string &aExtension) {
  const TFuzzInputFile input(aData, aSize, aExtension);
  if (!input.Ok())
    throw std::runtime_error("cannot write the input to a temporary file (TMPDIR)");
  return CheckPointFile(input.Path(), 1 + aSize % 97);
}

inline TFuzzOutcome FuzzLas(const uint8_t *aData, std::size_t aSize) { return FuzzPointBytes(aData, aSize, ".las"); }
inline TFuzzOutcome FuzzLaz(const uint8_t *aData, std::size_t aSize) { return FuzzPointBytes(aData, aSize, ".laz"); }
inline TFuzzOutcome FuzzPly(const uint8_t *aData, std::size_t aSize) { return FuzzPointBytes(aData, aSize, ".ply"); }
inline TFuzzOutcome FuzzPcd(const uint8_t *aData, std::size_t aSize) { return FuzzPointBytes(aData, aSize, ".pcd"); }
inline TFuzzOutcome FuzzE57(const uint8_t *aData, std::size_t aSize) { return FuzzPointBytes(aData, aSize, ".e57"); }

// The text formats differ by extension only, so the first byte chooses one and
// the rest is the file.
constexpr const char *kTextExtensions[] = {".xyz", ".pts", ".csv"};

inline TFuzzOutcome FuzzText(const uint8_t *aData, std::size_t aSize) {
  if (aSize == 0)
    return {};
  return FuzzPointBytes(aData + 1, aSize - 1, kTextExtensions[aData[0] % 3]);
}

// ------------------------------------------------------------------ Tlx files

namespace detail {

// One block through both reads of the public reader: the records, a prefix of
// them, and the same records in the host's frame.
inline uint64_t CheckTlxBlock(const TTlxReader *aReader, const TTlxFileInfo &aInfo, uint64_t aBlock,
                              std::vector<uint8_t> &aRecords, std::vector<uint8_t> &aPoints) {
  TTlxBlockInfo block{};
  Require(TlxReaderGetBlock(aReader, aBlock, &block) == 0, "an opened file refused block " + std::to_string(aBlock));
  const uint64_t count = block.PointCount, hostSize = 24 + (aInfo.RecordSize - 12);
  aRecords.resize(count * aInfo.RecordSize);
  aPoints.resize(count * hostSize);
  Require(TlxReaderReadRecords(aReader, aBlock, 0, UINT64_MAX, aRecords.data(), aRecords.size()) ==
              static_cast<int64_t>(count),
          "block " + std::to_string(aBlock) + " did not deliver its records: " + TlxReaderError(aReader));
  Require(TlxReaderReadPointsD(aReader, aBlock, 0, count, aPoints.data(), aPoints.size()) ==
              static_cast<int64_t>(count),
          "block " + std::to_string(aBlock) + " did not deliver its points: " + TlxReaderError(aReader));
  const double translation[3] = {aInfo.Translation.X, aInfo.Translation.Y, aInfo.Translation.Z};
  for (uint64_t k = 0; k < count; ++k) {
    const uint8_t *stored = aRecords.data() + k * aInfo.RecordSize;
    const uint8_t *host = aPoints.data() + k * hostSize;
    for (int axis = 0; axis < 3; ++axis) {
      float value;
      double restored;
      std::memcpy(&value, stored + 4 * axis, sizeof(value));
      std::memcpy(&restored, host + 8 * axis, sizeof(restored));
      const double expected = static_cast<double>(value) - translation[axis];
      Require(std::memcmp(&restored, &expected, sizeof(double)) == 0, "a point restored wrongly to the host's frame");
    }
    Require(std::memcmp(host + 24, stored + 12, aInfo.RecordSize - 12) == 0, "attributes changed on the way");
  }
  if (count > 1) { // a prefix is the start of the block, and a read past the end is refused
    std::vector<uint8_t> prefix((count / 2) * aInfo.RecordSize);
    Require(TlxReaderReadRecords(aReader, aBlock, 0, count / 2, prefix.data(), prefix.size()) ==
                    static_cast<int64_t>(count / 2) &&
                std::memcmp(prefix.data(), aRecords.data(), prefix.size()) == 0,
            "a prefix differs from the start of the block");
  }
  Require(TlxReaderReadRecords(aReader, aBlock, count + 1, 1, aRecords.data(), aRecords.size()) == -1,
          "a read past the end of a block was not refused");
  return count;
}

} // namespace detail

// Through the public reader, as a host reads: a refused file must say why; an
// accepted one must deliver every block it promises.
inline TFuzzOutcome CheckTlxFile(const std::string &aPath) {
  TFuzzOutcome outcome;
  TTlxReader *reader = TlxReaderOpen(aPath.c_str());
  if (reader == nullptr) {
    outcome.Error = TlxReaderOpenError();
    Require(!outcome.Error.empty(), "a refused file came without a reason");
  } else {
    try {
      TTlxFileInfo info{};
      Require(TlxReaderGetInfo(reader, &info) == 0, "an opened file gave no information");
      Require(info.CloudType <= 3 && info.RecordSize == tlx::PointRecordSize(info.CloudType),
              "the record size does not follow the cloud type");
      std::vector<uint8_t> records, points;
      for (uint64_t k = 0; k < info.BlockCount; ++k)
        outcome.Points += detail::CheckTlxBlock(reader, info, k, records, points);
      Require(outcome.Points == info.PointCount, "the blocks do not add up to the file's point count");
      TTlxBlockInfo beyond{};
      Require(TlxReaderGetBlock(reader, info.BlockCount, &beyond) == -1, "a block past the last was given");
      outcome.Accepted = true;
    } catch (...) {
      TlxReaderClose(reader);
      throw;
    }
    TlxReaderClose(reader);
  }
  // The writer's conventions, which must not throw whatever the file holds.
  (void)tlx::VerifyTlxFile(aPath);
  return outcome;
}

inline TFuzzOutcome FuzzTlx(const uint8_t *aData, std::size_t aSize) {
  const TFuzzInputFile input(aData, aSize, ".tlx");
  if (!input.Ok())
    throw std::runtime_error("cannot write the input to a temporary file (TMPDIR)");
  return CheckTlxFile(input.Path());
}

// ------------------------------------------------------------------ catalogs of tiles

namespace detail {

// A document the JSON reader returns holds only UTF-8 and nests no deeper
// than its bound (the top value at depth 0).
inline void CheckJsonTree(const tlxtool::TJson &aValue, int aDepth) {
  Require(aDepth <= tlxtool::kMaxJsonDepth, "a document nested deeper than the bound was returned");
  Require(tlxtool::IsValidUtf8(aValue.Text), "a string that is not UTF-8 was returned");
  Require(aValue.Kind == tlxtool::TJson::TKind::Number || aValue.Number == 0, "a value that is no number has one");
  for (const tlxtool::TJson &item : aValue.Items)
    CheckJsonTree(item, aDepth + 1);
  for (const auto &[key, member] : aValue.Members) {
    Require(tlxtool::IsValidUtf8(key), "a member name that is not UTF-8 was returned");
    CheckJsonTree(member, aDepth + 1);
  }
}

// What the viewer relies on of every tile a catalog gives.
inline void CheckTile(const tlxtool::TCatalogTile &aTile, const std::string &aFolder) {
  Require(aTile.Path.size() > aFolder.size() + 4 && aTile.Path.compare(0, aFolder.size(), aFolder) == 0,
          "a tile lies outside the catalog's folder");
  const std::string name = aTile.Path.substr(aFolder.size());
  Require(name.find('/') == std::string::npos && name.front() != '.' && name.compare(name.size() - 4, 4, ".tlx") == 0,
          "a tile is not a plain .tlx name beside the catalog: " + name);
  Require(!aTile.Name.empty() && tlxtool::IsValidUtf8(aTile.Name), "a tile's name is empty or not UTF-8");
  for (int axis = 0; axis < 3; ++axis)
    Require(std::isfinite(aTile.Min[axis]) && std::isfinite(aTile.Max[axis]) && aTile.Min[axis] <= aTile.Max[axis],
            "a tile's box is not finite or inside out");
  constexpr uint64_t kLargestExact = uint64_t{1} << 53;
  Require(aTile.Points <= kLargestExact && aTile.Blocks <= kLargestExact && aTile.Bytes <= kLargestExact,
          "a count beyond what a JSON number holds exactly");
  Require(aTile.CloudType <= 3 && aTile.Identifier.size() == 36, "a tile's cloud type or identifier is out of form");
}

} // namespace detail

// The tool's JSON reader on any text, then the catalog reader on it as a file:
// either refuses only with std::runtime_error (the catalog's naming it); an
// accepted catalog gives tiles the viewer can place and find.
inline TFuzzOutcome FuzzCatalog(const uint8_t *aData, std::size_t aSize) {
  try {
    detail::CheckJsonTree(tlxtool::ParseJson(std::string(reinterpret_cast<const char *>(aData), aSize)), 0);
  } catch (const std::runtime_error &) {
    // refused: the catalog reader must refuse it too, which the rest checks
  }
  const TFuzzInputFile input(aData, aSize, ".json");
  if (!input.Ok())
    throw std::runtime_error("cannot write the input to a temporary file (TMPDIR)");
  const std::string folder = input.Path().substr(0, input.Path().find_last_of('/') + 1);
  TFuzzOutcome outcome;
  try {
    const std::vector<tlxtool::TCatalogTile> tiles = tlxtool::CatalogTiles(input.Path());
    Require(!tiles.empty(), "a catalog of no tile was accepted");
    for (const tlxtool::TCatalogTile &tile : tiles)
      detail::CheckTile(tile, folder);
    outcome.Accepted = true;
    outcome.Points = tiles.size();
  } catch (const std::runtime_error &refusal) {
    outcome.Error = refusal.what();
    Require(outcome.Error.rfind("the catalog '" + input.Path() + "' ", 0) == 0,
            "a refusal does not name the catalog: " + outcome.Error);
  }
  return outcome;
}

// ------------------------------------------------------------------ the targets

using TFuzzEntry = TFuzzOutcome (*)(const uint8_t *, std::size_t);

struct TFuzzTarget {
  const char *Name; // of the executable and of its folder of regression inputs
  TFuzzEntry Entry;
};

constexpr TFuzzTarget kFuzzTargets[] = {
    {"fuzz_tlx_reader", FuzzTlx},
    {"fuzz_las", FuzzLas},
    {"fuzz_laz", FuzzLaz},
    {"fuzz_ply", FuzzPly},
    {"fuzz_pcd", FuzzPcd},
    {"fuzz_text", FuzzText},
    {"fuzz_e57", FuzzE57},
    {"fuzz_catalog", FuzzCatalog},
};

} // namespace tlxfuzz
