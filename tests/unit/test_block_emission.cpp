// SaveToFinalFileStream: every gathering source, whole-container and chunk mode,
// one shuffled write per block at the stream's position. The expected order is
// replayed from a copy of the library's generator taken just before each write.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "SubBlockPos.h"
#include "SubBlockTestSupport.h"
#include "TlxError.h"

namespace {

using namespace tlx;
using tlxtest::Iota;
using tlxtest::IsRun;
using tlxtest::NumberedD;
using tlxtest::NumberedS;
using tlxtest::ReplayShuffle;
using tlxtest::SameSequence;
using tlxtest::TTempDir;
using tlxtest::XsOf;

const TVertexPosD kStart{1.0, 2.0, 3.0};
// Fields of the packed records are compared by value (unary +): the gtest
// macros bind references, which must not point at unaligned members.

// An entry as the caller prepares it; PointCount holds a stale value on purpose.
TTlxTocEntry PreparedEntry() {
  TTlxTocEntry entry{};
  entry.SeekPos = 4328;
  entry.PointCount = 77;
  entry.StartPos = kStart;
  entry.DimX = 0.5f;
  entry.DimY = 0.25f;
  entry.DimZ = 0.125f;
  return entry;
}

class BlockEmission : public ::testing::Test {
protected:
  std::string Buffer(const std::string &aName) const { return FDir.File(aName); }

  std::unique_ptr<TclsSubBlockPosS> InMemoryChild(uint32_t aPoints) const {
    auto block = TclsSubBlockPosS::CreateForBuffers(kStart, 0.5, 0.25, 0.125, Buffer("child_0_1.tlxbuf"),
                                                    false, false, 0, 0);
    for (uint32_t k = 0; k < aPoints; ++k) tlxtest::AddDataItem(*block, NumberedS(k));
    return block;
  }

  // A write-phase container over a first-level file of batches of the given sizes.
  std::unique_ptr<TclsSubBlockPosS> TakenOverFirstLevel(const std::vector<uint32_t> &aBatches) const {
    const std::string file = Buffer("scan_1.tlxbuf");
    auto intake = TclsSubBlockPosD::Create(kStart, 1, 1, 1, file);
    uint32_t next = 0;
    for (uint32_t count : aBatches) {
      tlxtest::SpillNumbered(*intake, next, count);
      next += count;
    }
    intake->CloseBufferStream();
    auto taken = TclsSubBlockPosS::CreateForBuffers(kStart, 1, 1, 1, file, true, false,
                                                    intake->SelfCountedPointCount(), intake->DataBlockCount());
    intake->HandOverBufferFile();
    return taken;
  }

  // Writes one block and returns the X of each gathered point in the order in
  // which the block must store them, replayed on a copy of the generator.
  std::vector<uint32_t> Save(TclsSubBlockPosS &aBlock, TTlxTocEntry &aEntry, bool aChunkMode,
                             const std::vector<uint32_t> &aGathered) {
    TShuffleRandom replay = LibraryShuffleRandom();
    tlxtest::SaveToFinalFileStream(aBlock, aEntry, FOutput, aChunkMode);
    std::vector<uint32_t> expected = ReplayShuffle(aGathered, replay);
    EXPECT_EQ(LibraryShuffleRandom().State(), replay.State()) << "one draw per point";
    return expected;
  }

  std::vector<uint32_t> OutputXs(std::size_t aOffset, std::size_t aCount) {
    if (FOutput.IsOpen()) FOutput.Close();
    return XsOf(tlxtest::RecordsAt<TVertexPosS>(tlxtest::ReadWholeFile(FOutputPath), aOffset, aCount));
  }

  TTempDir FDir;
  std::string FOutputPath = FDir.File("out.tlx");
  TFileStream FOutput = TFileStream::CreateReplacing(FOutputPath, 0600);
};

// Only PointCount belongs to the writer; the caller's fields pass unchanged.
void ExpectCallerFieldsKept(const TTlxTocEntry &aEntry) {
  TTlxTocEntry expected = PreparedEntry();
  expected.PointCount = aEntry.PointCount;
  EXPECT_EQ(std::memcmp(&aEntry, &expected, sizeof(expected)), 0);
}

TEST_F(BlockEmission, WholeContainerFromItsChunkListInOneWrite) {
  auto block = InMemoryChild(10);
  TTlxTocEntry entry = PreparedEntry();
  tlx::faults::TOperationCounts counts;
  std::vector<uint32_t> expected;
  {
    tlxtest::TCounterScope scope(counts);
    expected = Save(*block, entry, false, Iota(0, 10));
  }
  EXPECT_EQ(tlxtest::CountOf(counts, TFileOperation::Write), 1u);
  EXPECT_EQ(+entry.PointCount, 10u);
  ExpectCallerFieldsKept(entry);
  EXPECT_EQ(FOutput.Position(), 10 * sizeof(TVertexPosS));
  EXPECT_TRUE(SameSequence(OutputXs(0, 10), expected));
  // Nothing stays in memory: staging array gone, chunk list empty without storage.
  EXPECT_TRUE(block->DataAsArray().empty());
  ASSERT_EQ(block->DataAsListInList().size(), 1u);
  EXPECT_EQ(block->DataAsListInList()[0].size(), 0u);
  EXPECT_EQ(block->DataAsListInList()[0].capacity(), 0u);
}

TEST_F(BlockEmission, WholeBufferingChildReopensItsFileFromTheStart) {
  const std::string file = Buffer("child_0_2.tlxbuf");
  auto block = TclsSubBlockPosS::CreateForBuffers(kStart, 1, 1, 1, file, false, true, 0, 0);
  for (uint32_t k = 0; k < 10; ++k) tlxtest::AddDataItem(*block, NumberedS(k));
  block->SaveToBufferFileStream(); // the flush after the division
  ASSERT_TRUE(block->BufferIsWriting());
  TTlxTocEntry entry = PreparedEntry();
  const std::vector<uint32_t> expected = Save(*block, entry, false, Iota(0, 10));
  EXPECT_EQ(+entry.PointCount, 10u);
  EXPECT_TRUE(SameSequence(OutputXs(0, 10), expected));
  EXPECT_FALSE(block->BufferIsWriting());
  EXPECT_TRUE(tlxtest::PathExists(file)) << "the file stays until the container is destroyed";
  block.reset();
  EXPECT_FALSE(tlxtest::PathExists(file));
}

TEST_F(BlockEmission, WholeTakenOverFileJoinsAllChunksInFileOrder) {
  auto block = TakenOverFirstLevel({3, 5, 2});
  ASSERT_EQ(block->DataBlockCount(), 3);
  TTlxTocEntry entry = PreparedEntry();
  tlx::faults::TOperationCounts counts;
  std::vector<uint32_t> expected;
  {
    tlxtest::TCounterScope scope(counts);
    expected = Save(*block, entry, false, Iota(0, 10));
  }
  EXPECT_EQ(tlxtest::CountOf(counts, TFileOperation::Write), 1u);
  EXPECT_EQ(+entry.PointCount, 10u);
  EXPECT_TRUE(SameSequence(OutputXs(0, 10), expected));
}

// Records stored by one file chunk after another, written by hand so that the
// file's chunks (1,000,000 each) do not line up with the blocks (1,250,000).
void WriteBufferFile(const std::string &aPath, const std::vector<uint32_t> &aChunks) {
  std::ofstream out(aPath, std::ios::binary | std::ios::trunc);
  uint32_t next = 0;
  for (uint32_t count : aChunks) {
    const int32_t header = static_cast<int32_t>(count);
    out.write(reinterpret_cast<const char *>(&header), sizeof(header));
    std::vector<TVertexPosS> records;
    records.reserve(count);
    for (uint32_t k = 0; k < count; ++k) records.push_back(NumberedS(next++));
    out.write(reinterpret_cast<const char *>(records.data()),
              static_cast<std::streamsize>(records.size() * sizeof(TVertexPosS)));
  }
  ASSERT_TRUE(out.good());
}

TEST_F(BlockEmission, ChunkModeReadsAcrossTheFileChunkBoundaries) {
  const std::string file = Buffer("flat_1.tlxbuf");
  WriteBufferFile(file, {1000000, 1000000, 1000000});
  auto block = TclsSubBlockPosS::CreateForBuffers(kStart, 1, 1, 0, file, true, false, 3000000, 3);
  const uint32_t blockSizes[] = {1250000, 1250000, 500000};
  std::vector<std::vector<uint32_t>> expected;
  tlx::faults::TOperationCounts counts;
  {
    tlxtest::TCounterScope scope(counts);
    uint32_t first = 0;
    for (uint32_t size : blockSizes) {
      TTlxTocEntry entry = PreparedEntry();
      expected.push_back(Save(*block, entry, true, Iota(first, size)));
      EXPECT_EQ(+entry.PointCount, size);
      first += size;
    }
  }
  EXPECT_EQ(tlxtest::CountOf(counts, TFileOperation::Write), 3u);
  std::size_t offset = 0;
  for (std::size_t k = 0; k < expected.size(); ++k) {
    SCOPED_TRACE("block " + std::to_string(k));
    EXPECT_TRUE(SameSequence(OutputXs(offset, blockSizes[k]), expected[k]));
    offset += blockSizes[k] * sizeof(TVertexPosS);
  }
  EXPECT_EQ(tlxtest::FileSizeOf(FOutputPath), offset);
}

// A box too small to divide whose child buffered to file: the stream still open
// for writing is reopened at the start and read across the chunks.
TEST_F(BlockEmission, ChunkModeOnABufferingChildReadsItsFileFromTheStart) {
  auto block = TclsSubBlockPosS::CreateForBuffers(kStart, 0.05, 1, 1, Buffer("child_0_3.tlxbuf"), false, true, 0, 0);
  uint32_t next = 0;
  for (uint32_t count : {3u, 5u, 2u}) {
    for (uint32_t k = 0; k < count; ++k) tlxtest::AddDataItem(*block, NumberedS(next++));
    block->SaveToBufferFileStream();
  }
  ASSERT_TRUE(block->BufferIsWriting());
  TTlxTocEntry entry = PreparedEntry();
  const std::vector<uint32_t> expected = Save(*block, entry, true, Iota(0, 10));
  EXPECT_EQ(+entry.PointCount, 10u);
  EXPECT_TRUE(SameSequence(OutputXs(0, 10), expected));
}

// A box too small to divide whose points stayed in memory: one chunk list per block.
TEST_F(BlockEmission, ChunkModeGivesUpOneChunkListPerBlock) {
  auto block = InMemoryChild(kChunkSize + 7);
  TTlxTocEntry entry = PreparedEntry();
  const std::vector<uint32_t> first = Save(*block, entry, true, Iota(0, kChunkSize));
  EXPECT_EQ(+entry.PointCount, kChunkSize);
  EXPECT_EQ(block->DataAsListInList().size(), 1u);
  const std::vector<uint32_t> second = Save(*block, entry, true, Iota(kChunkSize, 7));
  EXPECT_EQ(+entry.PointCount, 7u);
  EXPECT_EQ(block->DataAsListInList().size(), 0u);
  EXPECT_TRUE(SameSequence(OutputXs(0, kChunkSize), first));
  EXPECT_TRUE(SameSequence(OutputXs(kChunkSize * sizeof(TVertexPosS), 7), second));
}

TEST_F(BlockEmission, ConsecutiveBlocksAreAdjacent) {
  FOutput.Seek(4328);
  auto a = InMemoryChild(3);
  auto b = TakenOverFirstLevel({4});
  TTlxTocEntry entry = PreparedEntry();
  const std::vector<uint32_t> first = Save(*a, entry, false, Iota(0, 3));
  EXPECT_EQ(FOutput.Position(), 4328 + 3 * sizeof(TVertexPosS));
  const std::vector<uint32_t> second = Save(*b, entry, false, Iota(0, 4));
  EXPECT_EQ(FOutput.Position(), 4328 + 7 * sizeof(TVertexPosS));
  EXPECT_TRUE(SameSequence(OutputXs(4328, 3), first));
  EXPECT_TRUE(SameSequence(OutputXs(4328 + 3 * sizeof(TVertexPosS), 4), second));
  EXPECT_EQ(tlxtest::FileSizeOf(FOutputPath), 4328 + 7 * sizeof(TVertexPosS));
}

TEST_F(BlockEmission, EmptyContainerIsARangeErrorAndWritesNothing) {
  struct TCase {
    const char *Name;
    std::unique_ptr<TclsSubBlockPosS> Block;
  };
  std::vector<TCase> cases;
  cases.push_back({"never given a point", InMemoryChild(0)});
  cases.push_back({"already written", InMemoryChild(2)});
  TTlxTocEntry written = PreparedEntry();
  tlxtest::SaveToFinalFileStream(*cases.back().Block, written, FOutput, false);
  const uint64_t before = FOutput.Position();
  for (TCase &c : cases) {
    SCOPED_TRACE(c.Name);
    TTlxTocEntry entry = PreparedEntry();
    try {
      tlxtest::SaveToFinalFileStream(*c.Block, entry, FOutput, false);
      ADD_FAILURE() << "an empty block was written";
    } catch (const TTlxError &error) {
      EXPECT_EQ(std::string(error.what()).rfind("range error", 0), 0u) << error.what();
    }
    EXPECT_EQ(+entry.PointCount, 0u);
    EXPECT_EQ(FOutput.Position(), before);
  }
  EXPECT_EQ(tlxtest::FileSizeOf(FOutputPath), before);
}

// A short write of the block reaches the caller as an error naming the output.
TEST_F(BlockEmission, ShortWriteOfABlockNamesTheOutputFile) {
  auto block = InMemoryChild(4);
  TTlxTocEntry entry = PreparedEntry();
  tlx::faults::TFaultPlan plan;
  plan.Operation = TFileOperation::Write;
  plan.FailAt = 1;
  plan.ShortWrite = true;
  tlxtest::TFaultScope scope(plan);
  try {
    tlxtest::SaveToFinalFileStream(*block, entry, FOutput, false);
    ADD_FAILURE() << "a short write passed silently";
  } catch (const TTlxError &error) {
    EXPECT_NE(std::string(error.what()).find(FOutputPath), std::string::npos) << error.what();
  }
}

} // namespace
