/*
 * Works out, on one thread, the callbacks and file bytes a conversion must produce, and reports
 * where a real job's record departs from them. Each job puts the codes to the same scripted
 * answers as the real host, sorts the points it receives into eight first-level boxes, and walks
 * these in order, dividing a box that holds too many points. Blocks are appended to one byte
 * buffer while their contents entries are collected; the table and its locator are written last.
 * The shuffle state lives in the converter and passes from job to job, so jobs must be replayed in
 * the order the library ran them.
 */
#include "ReferenceConversion.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>

namespace tlxtest {

namespace {

constexpr uint64_t kMostPointsPerBlock = 1250000; // also the single-point batch
// A box with a side below this is not divided further, however many points it holds; Handle cuts
// it into several blocks. Without the limit, points that coincide would divide forever.
constexpr double kSmallestDividedSide = 0.1;
constexpr uint64_t kFirstBlockAt = 4328;
constexpr uint64_t kGapBeforeToc = 123;
constexpr std::size_t kIdentifierFirst = 4, kIdentifierEnd = 20;

// ------------------------------------------------------------ the file's bytes

class TBytes {
public:
  std::vector<uint8_t> Data;

  // The argument's type decides how many bytes are written, so callers spell it out: 0.0 puts
  // eight bytes, 0.0f four.
  template <typename T>
  void Put(T aValue) {
    uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &aValue, sizeof(T)); // little-endian, as the machine
    Data.insert(Data.end(), bytes, bytes + sizeof(T));
  }
  void PutZeros(std::size_t aCount) { Data.insert(Data.end(), aCount, 0); }
  // Overwrites bytes already present and does not grow Data; the offset plus the size of T must
  // lie within it.
  template <typename T>
  void PutAt(std::size_t aOffset, T aValue) { std::memcpy(Data.data() + aOffset, &aValue, sizeof(T)); }
};

// Goes field by field, so padding cannot enter: 12 bytes for cloud type 0, 16 for 1, 24 for 2 and
// 28 for 3.
void PutStoredRecord(TBytes &aBytes, uint8_t aCloudType, const TStoredPoint &aPoint) {
  aBytes.Put(aPoint.X), aBytes.Put(aPoint.Y), aBytes.Put(aPoint.Z);
  if (aCloudType == 1 || aCloudType == 3) aBytes.Put(aPoint.I);
  if (aCloudType == 2 || aCloudType == 3) aBytes.Put(aPoint.R), aBytes.Put(aPoint.G), aBytes.Put(aPoint.B);
}

struct TTocRecord {
  uint64_t SeekPos;
  uint32_t PointCount;
  double Start[3];
  float Dim[3];
};

void PutDummyTime(TBytes &aBytes) {
  for (int32_t field : {1900, 1, 1, 8, 0}) aBytes.Put(field);
  aBytes.Put(0.0f);
}

// Version, identifier, header and locator, the bytes 0 to 4204.
void PutFileStart(TBytes &aBytes, uint8_t aCloudType, uint64_t aPointCount, const double aMaxVaro[3],
                  const double aTranslation[3]) {
  // The fields before the locator take 4 + 16 + 8 + 1 + 72 + 4 + 4000 + 48 + 40 = 4193 bytes, the
  // offset at which FinishFile later patches it. A field added or widened here moves that offset
  // and the ones in Region.
  aBytes.Put(uint32_t{10});
  aBytes.PutZeros(kIdentifierEnd - kIdentifierFirst);
  aBytes.Put(aPointCount);
  aBytes.Put(aCloudType);
  for (int axis = 0; axis < 3; ++axis) aBytes.Put(0.0);
  for (int axis = 0; axis < 3; ++axis) aBytes.Put(aMaxVaro[axis]);
  for (int axis = 0; axis < 3; ++axis) aBytes.Put(aTranslation[axis]);
  aBytes.Put(int32_t{0});
  aBytes.PutZeros(4 * 1000); // four empty texts of 500 UTF-16 units
  PutDummyTime(aBytes);
  PutDummyTime(aBytes);
  aBytes.PutZeros(5 * 8);
  aBytes.Put(uint64_t{0}); // the locator, written when the file is finished
  aBytes.Put(uint32_t{0});
}

// ------------------------------------------------------------------ the boxes

struct TBox {
  double Start[3];
  double Dim[3];
  std::vector<TStoredPoint> Points;
};

// A coordinate on the border counts as high. The border is a float widened to double, so its
// rounding matters: for a border of 0.1f, about 0.1000000015, the double 0.1 is low.
bool IsHigh(double aCoordinate, float aBorder) { return !(static_cast<double>(aBorder) > aCoordinate); }

// High in X adds 1, in Z 2, in Y 4: a point high in X and Y gets 1 + 1 + 4 = 6. Callers subtract 1
// to index Octants, whose box 5 is the one with X and Y high.
int SortIndex(double aX, double aY, double aZ, const float aBorder[3]) {
  return 1 + IsHigh(aX, aBorder[0]) + 2 * IsHigh(aZ, aBorder[2]) + 4 * IsHigh(aY, aBorder[1]);
}

// The eight octants of aBox, X varying fastest, then Z, then Y.
std::vector<TBox> Octants(const double aStart[3], const double aHalf[3]) {
  std::vector<TBox> octants(8);
  for (int k = 0; k < 8; ++k) {
    TBox &box = octants[k];
    const int high[3] = {k & 1, (k >> 2) & 1, (k >> 1) & 1};
    for (int axis = 0; axis < 3; ++axis) {
      box.Start[axis] = high[axis] ? aStart[axis] + aHalf[axis] : aStart[axis];
      box.Dim[axis] = aHalf[axis];
    }
  }
  return octants;
}

// ------------------------------------------------------------------- the job

class TReferenceJob {
public:
  TReferenceJob(const TTestHost &aHost, std::optional<THostThrowsAt> aThrowsAt, uint32_t &aRandomState)
      : FHost(aHost), FThrowsAt(aThrowsAt), FRandomState(aRandomState) {
    const TVertexPosD &minimum = aHost.MinCorner, &maximum = aHost.MaxCorner;
    const double minimumXyz[3] = {minimum.X, minimum.Y, minimum.Z};
    const double maximumXyz[3] = {maximum.X, maximum.Y, maximum.Z};
    for (int axis = 0; axis < 3; ++axis) {
      // A minimum of 0 becomes -0.0 here, and that sign reaches the header bytes that are
      // compared.
      FTranslation[axis] = minimumXyz[axis] * -1.0;
      FMaxVaro[axis] = maximumXyz[axis] + FTranslation[axis];
      FHalf[axis] = (FMaxVaro[axis] - 0.0) / 2.0;
      FCentre[axis] = static_cast<float>(0.0 + FHalf[axis]);
    }
    const double origin[3] = {0.0, 0.0, 0.0};
    FFirstLevel = Octants(origin, FHalf);
  }

  // A throw from Ask unwinds the conversion from whatever depth and leaves the events recorded so
  // far; the cancelling code then follows them and no file is handed out.
  TExpectedJob Run() {
    try {
      return Convert();
    } catch (const THostThrew &) {
      return Ended(TLX_CODE_CANCELLED);
    }
  }

private:
  enum class TIntake { Done,
                       Cancelled,
                       Failed };
  struct THostThrew {};

  TExpectedJob Convert() {
    Ask(TLX_CODE_JOB_STARTED, 0.0f);
    const TIntake intake = TakeIn();
    if (intake != TIntake::Done) return Ended(TLX_CODE_CANCELLED);
    Ask(TLX_CODE_INTAKE_FINISHED, 1.0f);
    Ask(TLX_CODE_WRITE_STARTED, 0.0f);
    PutFileStart(FFile, FHost.CloudType, FReceived, FMaxVaro, FTranslation);
    FFile.PutZeros(kFirstBlockAt - FFile.Data.size());
    for (TBox &box : FFirstLevel)
      if (!Handle(box)) return Ended(TLX_CODE_CANCELLED);
    Ask(TLX_CODE_WRITE_FINISHED, 1.0f);
    FinishFile();
    Ended(TLX_CODE_FINISHED);
    FResult.HasFile = true;
    FResult.File = std::move(FFile.Data);
    return std::move(FResult);
  }

  // The event is recorded before the throw, because the host sees the callback it throws from.
  // Occurrences count from 0 for each code, as in TTestHost::Communicate, so both sides pick the
  // same scripted answer.
  uint8_t Ask(uint8_t aCode, float aValue) {
    FResult.Events.push_back({TCallbackEvent::TKind::Communication, aCode, aValue, 0, {}});
    const uint64_t occurrence = FOccurrences[aCode]++;
    if (FThrowsAt && FThrowsAt->Code == aCode && FThrowsAt->Occurrence == occurrence) throw THostThrew{};
    return FHost.ScriptedAnswer(aCode, occurrence);
  }

  TExpectedJob Ended(uint8_t aFinalCode) {
    Ask(aFinalCode, 0.0f);
    return FResult;
  }

  // Divides in double and narrows once; the result is compared bit for bit, so another order of
  // rounding would show. aWhole is not 0: intake reports only while announced points are
  // outstanding, and a block holds at least one received point.
  float Fraction(uint64_t aPart, uint64_t aWhole) const {
    return static_cast<float>(static_cast<double>(aPart) / static_cast<double>(aWhole));
  }

  // ------------------------------------------------------------------ intake

  TIntake TakeIn() {
    Ask(TLX_CODE_INTAKE_STARTED, 0.0f);
    const uint64_t announced = FHost.Announced();
    uint64_t processed = 0, currentIndex = 0, nextPoint = 0, batchNumber = 0;
    while (processed < announced) {
      // A host with no batch ready is asked whether it cancels; if it does not, the same question
      // comes round again.
      if (Ask(TLX_CODE_ASK_NEXT_BATCH, 0.0f) == 0) {
        if (Ask(TLX_CODE_ASK_CANCEL, 0.0f) == 1) return TIntake::Cancelled; // only the byte 1 here
        continue;
      }
      if (IsArrayMode(FHost.Mode)) {
        FResult.Events.push_back({TCallbackEvent::TKind::ArrayRequest, 0, 0.0f, batchNumber, {}});
        const uint64_t left = FHost.Points.size() - nextPoint;
        const uint64_t asked = batchNumber < FHost.BatchSizes.size() ? FHost.BatchSizes[batchNumber] : left;
        const uint64_t count = asked < left ? asked : left;
        const uint64_t first = nextPoint;
        // A refused array batch still counts as processed and its points are gone; the answer
        // decides only whether they are received.
        nextPoint += count, ++batchNumber, processed += count;
        if (Ask(TLX_CODE_INTAKE_PROGRESS, Fraction(processed, announced)) != 0)
          for (uint64_t k = first; k < first + count; ++k) Receive(FHost.Points[k]);
        continue;
      }
      const uint64_t remaining = announced - processed;
      const uint64_t batch = remaining < kMostPointsPerBlock ? remaining : kMostPointsPerBlock;
      const uint64_t first = currentIndex;
      processed += batch;
      currentIndex = first + batch; // a refused batch gives up its own indexes
      if (Ask(TLX_CODE_INTAKE_PROGRESS, Fraction(processed, announced)) == 0) continue;
      for (uint64_t index = first; index < first + batch; ++index) {
        FResult.Events.push_back({TCallbackEvent::TKind::PointRequest, 0, 0.0f, index, {}});
        if (index >= FHost.Points.size()) return TIntake::Failed; // the host returned no point
        Receive(FHost.Points[index]);
      }
    }
    return TIntake::Done;
  }

  void Receive(const TCloudPoint &aPoint) {
    const TVertexPosD translation{FTranslation[0], FTranslation[1], FTranslation[2]};
    if (IsDroppedAtIntake(aPoint, translation)) return;
    // First-level sorting uses the double sums, while Divide later sorts the stored floats.
    // Swapping one for the other could put a point near a border into another box.
    const double x = aPoint.X + FTranslation[0], y = aPoint.Y + FTranslation[1], z = aPoint.Z + FTranslation[2];
    FFirstLevel[SortIndex(x, y, z, FCentre) - 1].Points.push_back(ExpectedStoredPoint(FHost.CloudType, aPoint, translation));
    ++FReceived;
  }

  // ------------------------------------------------------------- write phase

  // False when the host cancels at the code 9 before this box or one inside it.
  bool Handle(TBox &aBox) {
    if (Ask(TLX_CODE_ASK_CANCEL, 0.0f) != 0) return false;
    const std::size_t count = aBox.Points.size();
    // Exactly 1250000 points still fit one block; one more divides the box, or splits it into
    // blocks that share its extents when it is too narrow.
    if (count > kMostPointsPerBlock) {
      if (aBox.Dim[0] < kSmallestDividedSide || aBox.Dim[1] < kSmallestDividedSide ||
          aBox.Dim[2] < kSmallestDividedSide) {
        for (std::size_t first = 0; first < count; first += kMostPointsPerBlock)
          WriteBlock(aBox, first, first + kMostPointsPerBlock < count ? first + kMostPointsPerBlock : count);
        return true;
      }
      return Divide(aBox);
    }
    if (count > 0) WriteBlock(aBox, 0, count);
    return true;
  }

  bool Divide(TBox &aBox) {
    const double half[3] = {aBox.Dim[0] / 2.0, aBox.Dim[1] / 2.0, aBox.Dim[2] / 2.0};
    const float border[3] = {static_cast<float>(aBox.Start[0] + half[0]), static_cast<float>(aBox.Start[1] + half[1]),
                             static_cast<float>(aBox.Start[2] + half[2])};
    std::vector<TBox> children = Octants(aBox.Start, half);
    for (const TStoredPoint &point : aBox.Points) children[SortIndex(point.X, point.Y, point.Z, border) - 1].Points.push_back(point);
    // Frees the parent's points before the children are handled, so that the levels above do not
    // each keep another copy; clear() would keep the memory.
    std::vector<TStoredPoint>().swap(aBox.Points);
    for (TBox &child : children)
      if (!Handle(child)) return false;
    return true;
  }

  // Returns 0 to aRange - 1 by scaling the 32-bit state. From state 0 the first call sets 1 and
  // returns 0 for range 100; the second sets 134775814 and returns 3. The unsigned wrap is part of
  // the sequence.
  uint32_t Random(uint32_t aRange) {
    FRandomState = FRandomState * 134775813u + 1u;
    return static_cast<uint32_t>((static_cast<uint64_t>(FRandomState) * aRange) >> 32);
  }

  void WriteBlock(const TBox &aBox, std::size_t aFirst, std::size_t aEnd) {
    std::vector<TStoredPoint> block(aBox.Points.begin() + aFirst, aBox.Points.begin() + aEnd);
    const std::size_t count = block.size();
    // Swaps each position with one at or after it. The last position draws with range 1 and stays
    // put, but the draw still advances the state: n points take n draws, and skipping one would
    // change later blocks.
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t j = i + Random(static_cast<uint32_t>(count - i));
      const TStoredPoint saved = block[j];
      block[j] = block[i];
      block[i] = saved;
    }
    // The block starts where the file now ends, so the entry is made before the records are
    // appended.
    TTocRecord entry{FFile.Data.size(), static_cast<uint32_t>(count), {}, {}};
    for (int axis = 0; axis < 3; ++axis)
      entry.Start[axis] = aBox.Start[axis], entry.Dim[axis] = static_cast<float>(aBox.Dim[axis]);
    for (const TStoredPoint &point : block) PutStoredRecord(FFile, FHost.CloudType, point);
    FToc.push_back(entry);
    FWritten += count;
    Ask(TLX_CODE_BLOCK_WRITTEN, Fraction(FWritten, FReceived));
  }

  void FinishFile() {
    FFile.PutZeros(kGapBeforeToc);
    const uint64_t tocPosition = FFile.Data.size();
    for (const TTocRecord &entry : FToc) {
      FFile.Put(entry.SeekPos);
      FFile.Put(entry.PointCount);
      for (double start : entry.Start) FFile.Put(start);
      // Twelve zero bytes separate start and extents; an entry is 8 + 4 + 24 + 12 + 12 = 60 bytes,
      // the divisor in Region.
      FFile.PutZeros(3 * 4);
      for (float dim : entry.Dim) FFile.Put(dim);
    }
    FFile.PutAt(4193, tocPosition);
    FFile.PutAt(4201, static_cast<uint32_t>(FToc.size()));
  }

  const TTestHost &FHost;
  const std::optional<THostThrowsAt> FThrowsAt;
  uint32_t &FRandomState;
  TExpectedJob FResult;
  uint64_t FOccurrences[256] = {};
  double FTranslation[3], FMaxVaro[3], FHalf[3];
  float FCentre[3];
  std::vector<TBox> FFirstLevel;
  uint64_t FReceived = 0, FWritten = 0;
  TBytes FFile;
  std::vector<TTocRecord> FToc;
};

// ---------------------------------------------------------------- comparing

std::string EventText(const TCallbackEvent &aEvent) {
  char text[80];
  switch (aEvent.Kind) {
  case TCallbackEvent::TKind::Communication: {
    uint32_t bits;
    std::memcpy(&bits, &aEvent.Progress, sizeof bits);
    std::snprintf(text, sizeof text, "code %d value %.9g (%08x)", aEvent.Code, static_cast<double>(aEvent.Progress), bits);
    break;
  }
  case TCallbackEvent::TKind::ArrayRequest:
    std::snprintf(text, sizeof text, "array batch %llu", static_cast<unsigned long long>(aEvent.Index));
    break;
  case TCallbackEvent::TKind::PointRequest:
    std::snprintf(text, sizeof text, "point %llu", static_cast<unsigned long long>(aEvent.Index));
    break;
  }
  return text;
}

// Progress is compared by its bits, so 0.0 and -0.0 differ. Threads are left to ThreadDifferences.
bool SameEvent(const TCallbackEvent &aFirst, const TCallbackEvent &aSecond) {
  return aFirst.Kind == aSecond.Kind && aFirst.Code == aSecond.Code && aFirst.Index == aSecond.Index &&
         std::memcmp(&aFirst.Progress, &aSecond.Progress, sizeof(float)) == 0;
}

// The first difference is where the common start ends; if one list is merely shorter, its side
// reads "none". Up to four callbacks before it are shown.
std::string EventDifferences(const std::vector<TCallbackEvent> &aSeen, const std::vector<TCallbackEvent> &aExpected) {
  std::size_t k = 0;
  while (k < aSeen.size() && k < aExpected.size() && SameEvent(aSeen[k], aExpected[k])) ++k;
  if (k == aSeen.size() && k == aExpected.size()) return "";
  std::ostringstream text;
  text << "callback " << k << " of " << aSeen.size() << " (" << aExpected.size() << " expected): ";
  text << (k < aSeen.size() ? EventText(aSeen[k]) : "none") << " instead of "
       << (k < aExpected.size() ? EventText(aExpected[k]) : "none");
  text << "; before it:";
  for (std::size_t before = k > 4 ? k - 4 : 0; before < k; ++before) text << " [" << EventText(aSeen[before]) << "]";
  return text.str();
}

std::string ThreadDifferences(const TTestHost &aHost, const TExpectedJob &aExpected) {
  std::set<std::thread::id> threads;
  for (const TCallbackEvent &event : aHost.Events()) threads.insert(event.Thread);
  if (threads.size() > 1) return "the callbacks came on " + std::to_string(threads.size()) + " threads";
  if (threads.empty()) return "";
  const bool onCaller = *threads.begin() == aHost.CallerThread();
  if (onCaller == aExpected.OnCallersThread) return "";
  return onCaller ? "the callbacks came on the caller's thread" : "the callbacks did not come on the caller's thread";
}

// Where offset aOffset lies in a file whose table of contents starts at aToc.
std::string Region(std::size_t aOffset, uint64_t aToc) {
  if (aOffset < 20) return "file start";
  if (aOffset < 4193) return "header, offset " + std::to_string(aOffset - 20);
  if (aOffset < 4205) return "locator";
  if (aOffset < kFirstBlockAt) return "reserved bytes after the file start";
  // For example, offset aToc + 125 lies in entry 125 / 60 = 2, counted from 0.
  if (aToc != 0 && aOffset >= aToc) return "table of contents entry " + std::to_string((aOffset - aToc) / 60);
  return "data blocks";
}

std::string FileDifferences(const TTestHost &aHost, const TExpectedJob &aExpected) {
  const bool exists = PathExists(aHost.OutputFile);
  if (!aExpected.HasFile) return exists ? "an output file exists" : "";
  if (!exists) return "no output file";
  std::vector<uint8_t> file = ReadWholeFile(aHost.OutputFile);
  // The expected file holds zeros for the identifier, so the bytes read are blanked before
  // comparing.
  for (std::size_t k = kIdentifierFirst; k < kIdentifierEnd && k < file.size(); ++k) file[k] = 0;
  const std::vector<uint8_t> &expected = aExpected.File;
  std::size_t k = 0;
  while (k < file.size() && k < expected.size() && file[k] == expected[k]) ++k;
  if (k == file.size() && k == expected.size()) return "";
  uint64_t toc = 0;
  // An expected file reaches at least kFirstBlockAt, so the locator can be read without a length
  // check.
  std::memcpy(&toc, expected.data() + 4193, sizeof toc);
  return "the file has " + std::to_string(file.size()) + " bytes (" + std::to_string(expected.size()) +
         " expected) and differs first at byte " + std::to_string(k) + " (" + Region(k, toc) + ")";
}

} // namespace

TExpectedJob TReferenceConverter::Convert(const TTestHost &aHost, std::optional<THostThrowsAt> aThrowsAt) {
  return TReferenceJob(aHost, aThrowsAt, FRandomState).Run();
}

TExpectedJob TReferenceConverter::Refused() const {
  TExpectedJob job;
  job.Events.push_back({TCallbackEvent::TKind::Communication, TLX_CODE_CANCELLED, 0.0f, 0, {}});
  job.OnCallersThread = true;
  return job;
}

std::string DifferencesFromExpected(const TTestHost &aHost, const TExpectedJob &aExpected) {
  std::string differences;
  for (const std::string &part : {EventDifferences(aHost.Events(), aExpected.Events), ThreadDifferences(aHost, aExpected),
                                  FileDifferences(aHost, aExpected)})
    if (!part.empty()) differences += (differences.empty() ? "" : "; ") + part;
  if (!aHost.BufferFilesNow().empty()) differences += (differences.empty() ? "" : "; ") + std::string("buffer files left");
  return differences;
}

} // namespace tlxtest
