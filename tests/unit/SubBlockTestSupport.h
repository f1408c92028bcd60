// Helpers of the container tests: records numbered by their X, the chunks of a
// buffer file as they lie on disk, and guards for the fault seam.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "FaultInjection.h"
#include "FileStream.h"
#include "RecordTraits.h"
#include "PointCloudTypeDefs.h"
#include "ShuffleRandom.h"
#include "TestSupport.h"

namespace tlxtest {

inline uint32_t FloatBits(float aValue) {
  uint32_t bits;
  std::memcpy(&bits, &aValue, sizeof(bits));
  return bits;
}

// Record k carries X = k (exact in float32 below 2^24), so a record's identity
// survives narrowing and shuffling.
inline TVertexPosS NumberedS(uint32_t aIndex) {
  return TVertexPosS::Create(static_cast<float>(aIndex), 0.5f, -0.5f);
}
inline TVertexPosD NumberedD(uint32_t aIndex) {
  return TVertexPosD::Create(static_cast<double>(aIndex), 0.5, -0.5);
}

// One chunk of a buffer file: its count and where its records start.
struct TChunkOnDisk {
  int32_t Count;
  std::size_t RecordOffset;
};

// Splits a buffer file into its chunks; fails the test when the chunks do not
// add up to the file exactly.
inline std::vector<TChunkOnDisk> ChunksOf(const std::vector<uint8_t> &aBytes, std::size_t aRecordSize) {
  std::vector<TChunkOnDisk> chunks;
  std::size_t offset = 0;
  while (offset < aBytes.size()) {
    int32_t count = 0;
    if (offset + sizeof(count) > aBytes.size()) {
      ADD_FAILURE() << "truncated chunk header at " << offset;
      break;
    }
    std::memcpy(&count, aBytes.data() + offset, sizeof(count));
    offset += sizeof(count);
    const std::size_t size = static_cast<std::size_t>(count) * aRecordSize;
    if (count <= 0 || offset + size > aBytes.size()) {
      ADD_FAILURE() << "chunk of " << count << " records at " << offset - sizeof(count)
                    << " does not fit a file of " << aBytes.size() << " bytes";
      break;
    }
    chunks.push_back({count, offset});
    offset += size;
  }
  return chunks;
}

inline std::vector<int32_t> ChunkCountsOf(const std::string &aPath, std::size_t aRecordSize) {
  std::vector<int32_t> counts;
  for (const TChunkOnDisk &chunk : ChunksOf(ReadWholeFile(aPath), aRecordSize)) counts.push_back(chunk.Count);
  return counts;
}

// Every record of a file of back-to-back records (a data block region).
template <typename T>
std::vector<T> RecordsAt(const std::vector<uint8_t> &aBytes, std::size_t aOffset,
                         std::size_t aCount) {
  std::vector<T> records(aCount);
  if (aOffset + aCount * sizeof(T) > aBytes.size()) {
    ADD_FAILURE() << aCount << " records at " << aOffset << " exceed " << aBytes.size() << " bytes";
    return {};
  }
  if (aCount > 0) std::memcpy(records.data(), aBytes.data() + aOffset, aCount * sizeof(T));
  return records;
}

// Every record of a buffer file, in file order, chunk boundaries removed.
template <typename T>
std::vector<T> RecordsOfBufferFile(const std::string &aPath) {
  const std::vector<uint8_t> bytes = ReadWholeFile(aPath);
  std::vector<T> records;
  for (const TChunkOnDisk &chunk : ChunksOf(bytes, sizeof(T))) {
    const std::vector<T> part = RecordsAt<T>(bytes, chunk.RecordOffset, static_cast<std::size_t>(chunk.Count));
    records.insert(records.end(), part.begin(), part.end());
  }
  return records;
}

template <typename TRecords>
std::vector<uint32_t> XsOf(const TRecords &aRecords) {
  std::vector<uint32_t> xs;
  xs.reserve(aRecords.size());
  for (const auto &record : aRecords) xs.push_back(static_cast<uint32_t>(record.X));
  return xs;
}

inline std::vector<uint32_t> Iota(uint32_t aFirst, uint32_t aCount) {
  std::vector<uint32_t> values(aCount);
  for (uint32_t k = 0; k < aCount; ++k) values[k] = aFirst + k;
  return values;
}

// Whether aValues is exactly aFirst, aFirst + 1, ... (aCount values); names the
// first difference instead of printing millions of values.
inline ::testing::AssertionResult IsRun(const std::vector<uint32_t> &aValues, uint32_t aFirst, std::size_t aCount) {
  if (aValues.size() != aCount)
    return ::testing::AssertionFailure() << aValues.size() << " values, expected " << aCount;
  for (std::size_t k = 0; k < aCount; ++k)
    if (aValues[k] != aFirst + k)
      return ::testing::AssertionFailure() << "value " << k << " is " << aValues[k] << ", expected " << aFirst + k;
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult SameSequence(const std::vector<uint32_t> &aActual,
                                               const std::vector<uint32_t> &aExpected) {
  if (aActual.size() != aExpected.size())
    return ::testing::AssertionFailure() << aActual.size() << " values, expected " << aExpected.size();
  for (std::size_t k = 0; k < aActual.size(); ++k)
    if (aActual[k] != aExpected[k])
      return ::testing::AssertionFailure() << "value " << k << " is " << aActual[k] << ", expected " << aExpected[k];
  return ::testing::AssertionSuccess();
}

// The order in which a data block stores its gathered points: front to back,
// position i exchanged with i + Random(n - i), one draw per point.
template <typename T>
std::vector<T> ReplayShuffle(std::vector<T> aRecords, tlx::TShuffleRandom &aRandom) {
  const std::size_t n = aRecords.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t j = i + aRandom.Next(static_cast<uint32_t>(n - i));
    std::swap(aRecords[i], aRecords[j]);
  }
  return aRecords;
}

// ------------------------------------------------------- the tests' references

// One point stored, as a run of one: what runs of any length must equal.
template <typename TBlock, typename T>
void AddDataItem(TBlock &aBlock, const T &aPoint) {
  aBlock.AddDataItems(&aPoint, 1);
}

// A block written at the stream's position with the library's random sequence,
// the stream moved behind it: one thread writing the blocks one after another.
template <typename TBlock>
void SaveToFinalFileStream(TBlock &aBlock, TTlxTocEntry &aEntry, tlx::TFileStream &aStream, bool aChunkMode) {
  TTlxTocEntry placed = aEntry;
  placed.SeekPos = aStream.Position();
  try {
    aBlock.SaveToFinalFileAt(placed, aStream, aChunkMode, tlx::LibraryShuffleRandom());
  } catch (...) {
    aEntry.PointCount = placed.PointCount;
    throw;
  }
  aEntry.PointCount = placed.PointCount;
  aStream.Seek(aStream.Position() + uint64_t{placed.PointCount} * TBlock::GetSizeOfT());
}

// The buffer file a first-level box writes for these runs of host points: each
// run in chunks of at most kChunkSize records, narrowed to single precision.
template <typename TD>
std::vector<uint8_t> IntakeBufferFileOf(const std::vector<std::vector<TD>> &aRuns) {
  using TS = typename tlx::TRecordTraits<TD>::TSingle;
  std::vector<uint8_t> bytes;
  for (const std::vector<TD> &run : aRuns)
    for (std::size_t done = 0; done < run.size(); done += tlx::kChunkSize) {
      const int32_t count = static_cast<int32_t>(std::min<std::size_t>(tlx::kChunkSize, run.size() - done));
      const auto *header = reinterpret_cast<const uint8_t *>(&count);
      bytes.insert(bytes.end(), header, header + sizeof(count));
      for (int32_t k = 0; k < count; ++k) {
        const TS record = TS::Create(run[done + static_cast<std::size_t>(k)]);
        const auto *data = reinterpret_cast<const uint8_t *>(&record);
        bytes.insert(bytes.end(), data, data + sizeof(record));
      }
    }
  return bytes;
}

// A first-level box filled with runs of numbered points, one spill per run.
template <typename TBlock>
void SpillNumbered(TBlock &aBlock, uint32_t aFirst, uint32_t aCount) {
  std::vector<TVertexPosD> points;
  for (uint32_t k = aFirst; k < aFirst + aCount; ++k) points.push_back(NumberedD(k));
  aBlock.AddDataItems(points.data(), points.size());
}

// Installs a fault plan for one scope, so a failing assertion cannot leave the
// seam armed for the next test.
class TFaultScope {
public:
  explicit TFaultScope(tlx::faults::TFaultPlan &aPlan) { tlx::faults::Install(&aPlan); }
  ~TFaultScope() { tlx::faults::Install(nullptr); }
  TFaultScope(const TFaultScope &) = delete;
  TFaultScope &operator=(const TFaultScope &) = delete;
};

class TCounterScope {
public:
  explicit TCounterScope(tlx::faults::TOperationCounts &aCounts) { tlx::faults::InstallCounter(&aCounts); }
  ~TCounterScope() { tlx::faults::InstallCounter(nullptr); }
  TCounterScope(const TCounterScope &) = delete;
  TCounterScope &operator=(const TCounterScope &) = delete;
};

inline uint64_t CountOf(const tlx::faults::TOperationCounts &aCounts, tlx::TFileOperation aOperation) {
  return aCounts.Counts[static_cast<int>(aOperation)].load();
}

} // namespace tlxtest
