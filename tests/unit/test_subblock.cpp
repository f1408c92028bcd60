// The sub-block containers: the buffer-file format and its spill and reload,
// the start container's translation and filter, the staging-array accessors and
// who deletes which buffer file.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "SubBlockPos.h"
#include "SubBlockPosIntCol.h"
#include "SubBlockTestSupport.h"
#include "TlxError.h"

namespace {

using namespace tlx;
using tlxtest::ChunkCountsOf;
using tlxtest::FileSizeOf;
using tlxtest::IsRun;
using tlxtest::NumberedD;
using tlxtest::NumberedS;
using tlxtest::PathExists;
using tlxtest::ReadWholeFile;
using tlxtest::TTempDir;
using tlxtest::XsOf;

const TVertexPosD kOrigin{0.0, 0.0, 0.0};
constexpr uint64_t kAnnounced = 1000;
// Fields of the packed records are compared by value (unary +): the gtest
// macros bind references, which must not point at unaligned members.

// A child of a division that the buffering rule sent to a file.
std::unique_ptr<TclsSubBlockPosS> MakeBufferingChild(const std::string &aFile) {
  // The two flags are read-from-file and buffer-to-file, and the two numbers after them are the
  // points and chunks already in the file. Setting buffer-to-file makes the factory create the
  // file at once; both counts are 0 because the child starts empty.
  return TclsSubBlockPosS::CreateForBuffers(kOrigin, 1, 1, 1, aFile, false, true, 0, 0);
}
// A child that keeps its points in memory.
std::unique_ptr<TclsSubBlockPosS> MakeInMemoryChild(const std::string &aFile) {
  // With both flags off no stream is opened, so aFile is just a path here: adding points and
  // reading them back must leave it nonexistent.
  return TclsSubBlockPosS::CreateForBuffers(kOrigin, 1, 1, 1, aFile, false, false, 0, 0);
}
template <typename T>
std::unique_ptr<TclsIntakeBlock<T>> MakeFirstLevel(const std::string &aFile) {
  return TclsIntakeBlock<T>::Create(kOrigin, 1, 1, 1, aFile);
}

// Adds the half-open range [aFirst, aFirst + aCount). NumberedS(k) carries k in X, so a run of X
// values later shows whether a point was lost, doubled or moved. Calls that should form one run
// must each start where the previous one ended.
void AddNumbered(TclsSubBlockPosS &aBlock, uint32_t aFirst, uint32_t aCount) {
  for (uint32_t k = aFirst; k < aFirst + aCount; ++k) tlxtest::AddDataItem(aBlock, NumberedS(k));
}

// Reads aChunks chunks through ReadPointsFromBuffer; returns the X of every point
// and the size of each chunk delivered.
template <typename T>
std::vector<uint32_t> ReadAllChunks(TclsSubBlock<T> &aBlock, int32_t aChunks, std::vector<int32_t> &aSizes) {
  // A read replaces the staging array instead of extending it, so the size and the X values have
  // to be collected before the next read. aSizes is appended to and not cleared; callers pass it
  // empty.
  std::vector<uint32_t> xs;
  for (int32_t chunk = 0; chunk < aChunks; ++chunk) {
    aBlock.ReadPointsFromBuffer();
    aSizes.push_back(aBlock.GetDataAsArrayCount());
    const std::vector<uint32_t> part = XsOf(aBlock.DataAsArray());
    xs.insert(xs.end(), part.begin(), part.end());
  }
  return xs;
}

void AppendInt32(std::vector<uint8_t> &aBytes, int32_t aValue) {
  // Copies the value's bytes in the order the host keeps them. The literal bytes in the first
  // format test pin that order as least significant byte first, so the expectations built here
  // match the file on a little-endian host.
  const auto *p = reinterpret_cast<const uint8_t *>(&aValue);
  aBytes.insert(aBytes.end(), p, p + sizeof(aValue));
}
void AppendFloat(std::vector<uint8_t> &aBytes, float aValue) {
  const auto *p = reinterpret_cast<const uint8_t *>(&aValue);
  aBytes.insert(aBytes.end(), p, p + sizeof(aValue));
}

// Returns void because a gtest ASSERT can stand only in a function that does. A failure leaves
// this helper but not the calling test, which runs on.
void WriteFile(const std::string &aPath, const std::vector<uint8_t> &aBytes) {
  std::ofstream out(aPath, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(aBytes.data()), static_cast<std::streamsize>(aBytes.size()));
  ASSERT_TRUE(out.good()) << aPath;
}

// lstat looks at the path itself, so a link would report its own mode and not its target's. The
// mask strips the file type: a regular file's 0100600 becomes 0600. If lstat fails the expectation
// is recorded, and the zeroed struct yields 0.
mode_t PermissionsOf(const std::string &aPath) {
  struct stat info {};
  EXPECT_EQ(::lstat(aPath.c_str(), &info), 0) << aPath;
  return info.st_mode & 07777;
}

// stat would follow a link and report a regular file for its target. lstat answers false for the
// link itself, which is what lets the planted-link test tell a replaced link from a followed one.
bool IsRegularFile(const std::string &aPath) {
  struct stat info {};
  return ::lstat(aPath.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// ------------------------------------------------------------ buffer-file format

TEST(BufferFileFormat, TwoSinglePrecisionPointsMakeTheDocumentedChunk) {
  TTempDir dir;
  const std::string file = dir.File("scan_0_1.tlxbuf");
  auto block = MakeBufferingChild(file);
  tlxtest::AddDataItem(*block, TVertexPosS::Create(1.5f, 2.0f, 3.0f));
  tlxtest::AddDataItem(*block, TVertexPosS::Create(4.0f, 5.0f, 6.0f));
  block->SaveToBufferFileStream();

  // A chunk is an int32 point count followed by the packed records, with no padding and no
  // trailer: 4 + 2 x 12 = 28 bytes. The count 2 is 02 00 00 00, and 1.5f, whose bits are
  // 0x3FC00000, appears as 00 00 C0 3F.
  const std::vector<uint8_t> expected = {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x3F, 0x00, 0x00,
                                         0x00, 0x40, 0x00, 0x00, 0x40, 0x40, 0x00, 0x00, 0x80, 0x40,
                                         0x00, 0x00, 0xA0, 0x40, 0x00, 0x00, 0xC0, 0x40};
  EXPECT_EQ(ReadWholeFile(file), expected);
  // A spill hands the storage back; S containers do not count chunks.
  EXPECT_TRUE(block->DataAsArray().empty());
  // The chunk list itself stays in place after the spill, empty and with no capacity, while the
  // point total still includes what has gone to the file.
  ASSERT_EQ(block->DataAsListInList().size(), 1u);
  EXPECT_EQ(block->DataAsListInList().back().size(), 0u);
  EXPECT_EQ(block->DataAsListInList().back().capacity(), 0u);
  EXPECT_EQ(block->DataBlockCount(), 0);
  EXPECT_EQ(block->TotalPointCount(), 2u);
}

// Intensity and colour pass unchanged; the position is narrowed to the nearest float32.
TVertexPosIntColD IntColPoint(int aIndex) {
  // 0.1 and -0.3 have no exact binary form, so the double and its float32 differ and a wrong
  // narrowing would show in the bytes. The intensity and colour values are exact in float32.
  return TVertexPosIntColD::Create(0.1 + aIndex, 0.2 * aIndex, -0.3, 0.25f * static_cast<float>(aIndex),
                                   10.0f + static_cast<float>(aIndex), 20.0f, 30.5f);
}

TEST(BufferFileFormat, FirstLevelContainerWritesOneNarrowedChunkPerSpill) {
  TTempDir dir;
  const std::string file = dir.File("scan_3.tlxbuf");
  auto block = MakeFirstLevel<TVertexPosIntColD>(file);
  std::vector<uint8_t> expected;
  // The second batch starts at index 3, where the first ends, so the file should hold points 0 to
  // 2 and then 3 to 7. Different batch sizes make a swapped or merged chunk visible.
  const int batches[2][2] = {{0, 3}, {3, 5}}; // first index, count
  for (const auto &batch : batches) {
    AppendInt32(expected, batch[1]);
    std::vector<TVertexPosIntColD> points;
    for (int k = batch[0]; k < batch[0] + batch[1]; ++k) {
      const TVertexPosIntColD point = IntColPoint(k);
      points.push_back(point);
      // The braces copy the packed members into a temporary list of doubles, so the loop does not
      // bind a reference to an unaligned member. Fields are appended in record order: X, Y, Z, I,
      // then R, G, B, seven float32 values or 28 bytes per point.
      for (double position : {point.X, point.Y, point.Z}) AppendFloat(expected, static_cast<float>(position));
      for (float value : {point.I, point.R, point.G, point.B}) AppendFloat(expected, value);
    }
    // One call makes one chunk, which is why the expected bytes get one count per batch. Splitting
    // a batch over two calls would add a second header and change the file.
    block->AddDataItems(points.data(), points.size());
  }

  const std::vector<uint8_t> bytes = ReadWholeFile(file);
  ASSERT_EQ(bytes.size(), 232u); // (4 + 3 x 28) + (4 + 5 x 28)
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(block->DataBlockCount(), 2);
  EXPECT_EQ(block->SelfCountedPointCount(), 8u);
  uint32_t firstX = 0;
  // Skips the 4-byte count to reach the X of the first point. memcpy is used because the byte
  // buffer holds no uint32_t object to read through a cast pointer.
  std::memcpy(&firstX, bytes.data() + 4, sizeof(firstX));
  EXPECT_EQ(firstX, 0x3DCCCCCDu); // 0.1 as the nearest float32
}

TEST(BufferFileFormat, BufferingChildSpillsFullChunksOnlyWhenTheNextPointArrives) {
  TTempDir dir;
  const std::string file = dir.File("scan_1_0_4.tlxbuf");
  auto block = MakeBufferingChild(file);
  // Fills the list to exactly kChunkSize points and no further. Point number kChunkSize then
  // forces the spill and becomes the sole entry of the emptied list, so the file holds 4 + 1250000
  // x 12 = 15000004 bytes.
  AddNumbered(*block, 0, kChunkSize);
  EXPECT_EQ(FileSizeOf(file), 0u) << "a full chunk list spills only when one more point arrives";
  AddNumbered(*block, kChunkSize, 1);
  EXPECT_EQ(FileSizeOf(file), 4u + uint64_t{kChunkSize} * sizeof(TVertexPosS));
  ASSERT_EQ(block->DataAsListInList().size(), 1u) << "a buffering container keeps one chunk list";
  EXPECT_EQ(block->DataAsListInList().back().size(), 1u);
  EXPECT_EQ(block->TotalPointCount(), uint64_t{kChunkSize} + 1);

  constexpr uint32_t kTotal = 2600000;
  // Continues the numbering with 1349999 more points. The first 1249999 fill the list that already
  // holds one, the next one triggers the second spill, and 100000 points are left in memory at the
  // end.
  AddNumbered(*block, kChunkSize + 1, kTotal - kChunkSize - 1);
  // The remainder is below the chunk limit, so it reaches the file only through this explicit
  // call. Without it the third chunk would be missing.
  block->SaveToBufferFileStream(); // the flush after the parent's points
  EXPECT_EQ(ChunkCountsOf(file, sizeof(TVertexPosS)), (std::vector<int32_t>{1250000, 1250000, 100000}));

  // The divider sets the chunk count; reading starts over at the file's start.
  block->SetDataBlockCount(3);
  std::vector<int32_t> sizes;
  const std::vector<uint32_t> xs = ReadAllChunks(*block, 3, sizes);
  EXPECT_EQ(sizes, (std::vector<int32_t>{1250000, 1250000, 100000}));
  EXPECT_TRUE(IsRun(xs, 0, kTotal));
}

TEST(BufferFileFormat, JustFlushedChildReadsItsChunksFromTheStart) {
  TTempDir dir;
  const std::string file = dir.File("scan_1_0_2.tlxbuf");
  auto block = MakeBufferingChild(file);
  uint32_t next = 0;
  // An explicit flush closes a chunk however small it is, so the file gets chunks of 3, 5 and 2
  // points starting at numbers 0, 3 and 8. Reading must keep these boundaries and not join the
  // chunks up to kChunkSize.
  for (uint32_t count : {3u, 5u, 2u}) {
    AddNumbered(*block, next, count);
    next += count;
    block->SaveToBufferFileStream();
  }
  // An S container leaves its chunk count at 0 while spilling, so the count is supplied from
  // outside before reading. The last operation on the stream was a write at the end, yet the first
  // read has to deliver point 0.
  block->SetDataBlockCount(3);
  std::vector<int32_t> sizes;
  const std::vector<uint32_t> xs = ReadAllChunks(*block, 3, sizes);
  EXPECT_EQ(sizes, (std::vector<int32_t>{3, 5, 2}));
  EXPECT_TRUE(IsRun(xs, 0, 10));
}

TEST(BufferFileFormat, InMemoryChildHandsOverOneChunkListPerRead) {
  TTempDir dir;
  const std::string file = dir.File("scan_0_0_7.tlxbuf");
  auto block = MakeInMemoryChild(file);
  EXPECT_FALSE(PathExists(file)) << "a child that keeps its points creates no file";
  AddNumbered(*block, 0, kChunkSize + 7);
  ASSERT_EQ(block->DataAsListInList().size(), 2u);
  EXPECT_EQ(block->DataAsListInList()[0].size(), kChunkSize);
  EXPECT_EQ(block->DataAsListInList()[1].size(), 7u);

  // For a child in memory a read moves the front chunk list into the staging array and removes it
  // from the lists: 2 lists become 1, then 0. The second read therefore delivers the 7 points that
  // overflowed the first list.
  block->ReadPointsFromBuffer();
  EXPECT_TRUE(IsRun(XsOf(block->DataAsArray()), 0, kChunkSize));
  EXPECT_EQ(block->DataAsListInList().size(), 1u);
  block->ReadPointsFromBuffer();
  EXPECT_TRUE(IsRun(XsOf(block->DataAsArray()), kChunkSize, 7));
  EXPECT_EQ(block->DataAsListInList().size(), 0u);
  EXPECT_FALSE(PathExists(file));
}

// First-level containers spill every batch; the write-phase container that takes
// the file over reads the chunks back in file order, already narrowed.
TEST(BufferFileFormat, TakenOverFileIsReadBackChunkByChunkInFileOrder) {
  TTempDir dir;
  const std::string file = dir.File("scan_5.tlxbuf");
  auto intake = MakeFirstLevel<TVertexPosD>(file);
  uint32_t next = 0;
  for (uint32_t count : {3u, 5u, 2u}) {
    tlxtest::SpillNumbered(*intake, next, count);
    next += count;
  }
  ASSERT_EQ(intake->DataBlockCount(), 3);
  intake->CloseBufferStream();
  // The new container gets its position and counts from the intake container, so it has to be
  // built before that one is destroyed. A chunk count above 0 makes it open the existing file for
  // reading; closing the intake's stream first means that what was written is in the file.
  auto taken = TclsSubBlockPosS::CreateForBuffers(intake->StartPos(), 1, 1, 1, file, true, false,
                                                  intake->SelfCountedPointCount(), intake->DataBlockCount());
  ASSERT_TRUE(taken->HasBufferStream());
  EXPECT_EQ(taken->TotalPointCount(), 10u);
  // Must come before the reset: the destructor deletes a buffer file the container still owns, and
  // the reads below need it.
  intake->HandOverBufferFile();
  intake.reset();

  std::vector<int32_t> sizes;
  const std::vector<uint32_t> xs = ReadAllChunks(*taken, taken->DataBlockCount(), sizes);
  EXPECT_EQ(sizes, (std::vector<int32_t>{3, 5, 2}));
  EXPECT_TRUE(IsRun(xs, 0, 10));
  // The staging array still holds the last chunk, points 8 and 9, so item 1 is point 9. Checking Y
  // shows that more of the record than its X came back.
  EXPECT_EQ(+taken->GetDataAsArrayItem(1).Y, 0.5f);
}

// The two kinds of container that create a buffer file.
using TMaker = std::function<std::shared_ptr<void>(const std::string &)>;
// shared_ptr<void> remembers the deleter of the type it was built from, so containers of different
// record types fit one table and still run their own destructors. The destruction test picks
// entries by index, so their order matters.
const std::pair<const char *, TMaker> kFileCreators[] = {
    {"first level", [](const std::string &f) { return std::shared_ptr<void>(MakeFirstLevel<TVertexPosIntColD>(f)); }},
    {"buffering child", [](const std::string &f) { return std::shared_ptr<void>(MakeBufferingChild(f)); }},
};

TEST(BufferFileFormat, FilesAreCreatedPrivateAndEmptyReplacingAnOlderFile) {
  TTempDir dir;
  const std::string file = dir.File("scan_2.tlxbuf");
  for (const auto &[name, make] : kFileCreators) {
    SCOPED_TRACE(name);
    // The old content and the mode 0644 are both set on purpose. Opening an existing file with
    // truncation would empty it but leave 0644 in place, since the mode passed to open applies to
    // a newly created file.
    WriteFile(file, {1, 2, 3, 4, 5});
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    std::shared_ptr<void> block = make(file);
    EXPECT_EQ(FileSizeOf(file), 0u);
    EXPECT_EQ(PermissionsOf(file), 0600u);
  }
}

TEST(BufferFileFormat, PlantedLinkIsReplacedNeverFollowed) {
  TTempDir dir;
  const std::string victim = dir.File("victim.txt");
  const std::string file = dir.File("scan_4.tlxbuf");
  const std::vector<uint8_t> victimBytes = {'k', 'e', 'e', 'p'};
  WriteFile(victim, victimBytes);
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);

  ASSERT_EQ(::symlink(victim.c_str(), file.c_str()), 0);
  {
    // The inner scope ends the container's life before the second half of the test. Its destructor
    // removes the file, which frees the path; symlink fails when the name already exists.
    auto block = MakeFirstLevel<TVertexPosD>(file);
    tlxtest::SpillNumbered(*block, 7, 1);
    EXPECT_TRUE(IsRegularFile(file)) << "the link itself must be gone";
    EXPECT_EQ(ChunkCountsOf(file, sizeof(TVertexPosS)), std::vector<int32_t>{1});
  }
  // Both content and mode are compared, because writing through the link would alter the first and
  // a chmod through it the second.
  EXPECT_EQ(ReadWholeFile(victim), victimBytes);
  EXPECT_EQ(PermissionsOf(victim), 0644u);

  // A dangling link must not bring its target into being either.
  const std::string absent = dir.File("absent.txt");
  // Creating a file through a dangling link would bring its target into being, so the absence of
  // the target shows that the link was not followed.
  ASSERT_EQ(::symlink(absent.c_str(), file.c_str()), 0);
  { auto block = MakeBufferingChild(file); }
  EXPECT_FALSE(PathExists(absent));
}

TEST(BufferFileFormat, CreateForBuffersWithoutChunksStartsEmpty) {
  TTempDir dir;
  struct TCase {
    bool ReadFromFile, BufferToFile;
    bool ExpectStream, ExpectReadFromFile;
  };
  // The columns are the two flags passed in, then whether a stream is open and what ReadFromFile
  // reports. A buffering child reports true although false was passed, since its points come back
  // from the file it writes.
  const TCase cases[] = {{true, false, false, true}, {false, false, false, false}, {false, true, true, true}};
  for (const TCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "read " << c.ReadFromFile << " buffer " << c.BufferToFile);
    const std::string file = dir.File("empty.tlxbuf");
    // Five points are announced with zero chunks. The chunk count decides: the container starts
    // with a total of 0, and with read-from-file alone it neither opens nor creates the file.
    auto block = TclsSubBlockPosS::CreateForBuffers(kOrigin, 1, 1, 1, file, c.ReadFromFile, c.BufferToFile, 5, 0);
    EXPECT_EQ(block->TotalPointCount(), 0u);
    EXPECT_EQ(block->DataBlockCount(), 0);
    EXPECT_EQ(block->HasBufferStream(), c.ExpectStream);
    EXPECT_EQ(block->BufferIsWriting(), c.ExpectStream);
    EXPECT_EQ(block->ReadFromFile(), c.ExpectReadFromFile);
    EXPECT_EQ(PathExists(file), c.ExpectStream);
  }
}

// ------------------------------------------------------- checked buffer access

TEST(BufferFileFailures, ShortWriteOfASpillNamesTheBufferFile) {
  for (uint64_t failAt : {1u, 2u}) { // the chunk's count, then its records
    SCOPED_TRACE("write " + std::to_string(failAt));
    TTempDir dir;
    const std::string file = dir.File("scan_6.tlxbuf");
    auto block = MakeFirstLevel<TVertexPosIntColD>(file);
    const TVertexPosIntColD points[2] = {IntColPoint(1), IntColPoint(2)};
    faults::TFaultPlan plan;
    plan.Operation = TFileOperation::Write;
    plan.FailAt = failAt;
    plan.ShortWrite = true;
    tlxtest::TFaultScope scope(plan);
    // ADD_FAILURE records a failure without throwing, so it is not swallowed by the handler below;
    // it is reached just when the faulty write raised no error.
    try {
      block->AddDataItems(points, 2);
      ADD_FAILURE() << "a short write passed silently";
    } catch (const TTlxError &error) {
      EXPECT_NE(std::string(error.what()).find(file), std::string::npos) << error.what();
    }
    // Confirms that the planned fault took place. Otherwise an error from another cause that
    // happens to name the file would pass for the one under test.
    EXPECT_TRUE(plan.Fired.load());
  }
}

// A chunk header of aCount followed by aRecords records of TVertexPosS.
std::vector<uint8_t> ChunkBytes(int32_t aCount, int aRecords) {
  // The count and the number of records are independent, so a header can promise more than
  // follows. ChunkBytes(5, 3) gives 4 + 3 x 12 = 40 bytes where five points would need 64.
  std::vector<uint8_t> bytes;
  AppendInt32(bytes, aCount);
  for (int k = 0; k < aRecords; ++k)
    for (float value : {static_cast<float>(k), 2.0f, 3.0f}) AppendFloat(bytes, value);
  return bytes;
}

TEST(BufferFileFailures, DamagedChunksAreReportedOnReading) {
  struct TCase {
    const char *Name;
    std::vector<uint8_t> Bytes;
    const char *Expected;
  };
  // Counts of 0 and -1 have to be refused as values, before a read of that size is tried. The last
  // case holds 2 bytes of the 4-byte count, so the header itself is incomplete.
  const TCase cases[] = {{"count 0", ChunkBytes(0, 0), "range error"},
                         {"negative count", ChunkBytes(-1, 0), "range error"},
                         {"records missing", ChunkBytes(5, 3), "ends early"},
                         {"count cut short", {5, 0}, "ends early"}};
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.Name);
    TTempDir dir;
    const std::string file = dir.File("scan_7.tlxbuf");
    WriteFile(file, c.Bytes);
    // Announcing one chunk is what makes the container open the damaged file; with a chunk count
    // of 0 it would start empty and leave the file alone.
    auto block = TclsSubBlockPosS::CreateForBuffers(kOrigin, 1, 1, 1, file, true, false, 5, 1);
    try {
      block->ReadPointsFromBuffer();
      ADD_FAILURE() << "a damaged chunk was read";
    } catch (const TTlxError &error) {
      EXPECT_NE(std::string(error.what()).find(c.Expected), std::string::npos) << error.what();
      EXPECT_NE(std::string(error.what()).find(file), std::string::npos) << error.what();
    }
  }
}

// ------------------------------------------------------------ the start container

struct THostBatch {
  std::vector<TVertexPosD> Points;
};

// Hands out a pointer into the host's vector, which keeps ownership, so the batch must outlive the
// pull and not be resized during it. Each call returns the same batch again until the test
// replaces its points.
TGetPointsAsArrayCallbackResult HandOverBatch(void *aUserData) {
  auto *host = static_cast<THostBatch *>(aUserData);
  return TGetPointsAsArrayCallbackResult::Create(host->Points.data(), host->Points.size());
}
// A nonzero result lets the pull go on; returning 0 refuses the batch, as a later test does.
uint8_t AcceptEverything(uint8_t, float, void *) { return 1; }

struct TStartCase {
  const char *Name;
  TVertexPosD Host;
  bool Kept;
  TVertexPosD Stored;
};

constexpr double kInf = std::numeric_limits<double>::infinity();
const TVertexPosD kTranslation{10.0, 20.0, 30.0};
// The null test applies to the host position before translation and is exact: 1e-300 in Z is kept,
// and 30 + 1e-300 rounds to 30. The host point (-10, -20, -30) is kept too, although it lands on
// zero. The range test is float32's, whose largest value is about 3.4e38, so 1e39 is dropped
// though a double holds it and 3e38 is kept.
const TStartCase kStartCases[] = {
    {"translated", {1, 2, 3}, true, {11, 22, 33}},
    {"host null", {0, 0, 0}, false, {}},
    {"almost null", {0, 0, 1e-300}, true, {10, 20, 30}},
    {"translated onto the origin", {-10, -20, -30}, true, {0, 0, 0}},
    {"beyond float32", {1e39, 0, 0}, false, {}},
    {"below float32", {0, -1e39, 0}, false, {}},
    {"infinite", {0, 0, kInf}, false, {}},
    {"not a number", {std::nan(""), 0, 0}, false, {}},
    {"largest float32 range", {3e38, 0, 0}, true, {3e38 + 10, 20, 30}},
};

// One host batch pulled and translated by the start container, as intake does:
// what remains is what the administrator distributes.
std::vector<TVertexPosD> PullOneBatch(THostBatch &aHost) {
  const TclsStartBlockPos start(kTranslation, aHost.Points.size());
  uint64_t processed = 0;
  TclsStartBlockPos::TArray batch;
  // EXPECT is used because an ASSERT cannot stand in a function that returns a value.
  EXPECT_TRUE(start.PullArrayBatch(HandOverBatch, AcceptEverything, &aHost, processed, batch));
  EXPECT_EQ(processed, aHost.Points.size()) << "dropped points still count as processed";
  // The filter moves the kept points to the front of the array and returns how many there are. The
  // array keeps its old length until this resize cuts off the leftovers.
  batch.resize(start.TranslateAndFilter(batch.data(), batch.size()));
  return {batch.begin(), batch.end()};
}

TEST(StartContainer, TranslatesAndDropsOnlyHostNullsAndNonFinitePositions) {
  TTempDir dir;
  THostBatch host;
  std::vector<TVertexPosD> expected;
  for (const TStartCase &c : kStartCases) {
    host.Points.push_back(c.Host);
    if (c.Kept) expected.push_back(c.Stored);
  }
  const std::vector<TVertexPosD> kept = PullOneBatch(host);
  // Has to stop the test on a mismatch, because the loop below indexes kept once per kept case.
  // The filter preserves the order of the points, so both sequences can be walked together.
  ASSERT_EQ(kept.size(), expected.size());
  std::size_t next = 0;
  for (const TStartCase &c : kStartCases) {
    if (!c.Kept) continue;
    SCOPED_TRACE(c.Name);
    const TVertexPosD stored = kept[next++];
    EXPECT_EQ(+stored.X, +c.Stored.X);
    EXPECT_EQ(+stored.Y, +c.Stored.Y);
    EXPECT_EQ(+stored.Z, +c.Stored.Z);
  }
  EXPECT_TRUE(dir.List().empty()) << "the start container never creates a file";
}

// A batch pulled behind points already gathered is appended to them, and a
// refused one leaves them as they were: intake gathers small batches so.
TEST(StartContainer, PulledBatchesAppendAndARefusedOneAddsNothing) {
  TTempDir dir;
  THostBatch host{{{1, 2, 3}, {4, 5, 6}}};
  const TclsStartBlockPos start(kTranslation, 6);
  uint64_t processed = 0;
  TclsStartBlockPos::TArray gathered;
  ASSERT_TRUE(start.PullArrayBatch(HandOverBatch, AcceptEverything, &host, processed, gathered));
  host.Points = {{7, 8, 9}};
  ASSERT_TRUE(start.PullArrayBatch(HandOverBatch, AcceptEverything, &host, processed, gathered));
  const auto refuse = [](uint8_t, float, void *) -> uint8_t { return 0; };
  // The running totals are 2 and 3 points after the two accepted pulls. The refused one raises
  // processed to 4 but leaves three points gathered, so the two numbers part from here on.
  EXPECT_FALSE(start.PullArrayBatch(HandOverBatch, refuse, &host, processed, gathered));
  ASSERT_EQ(gathered.size(), 3u);
  // X is still 1, 4 and 7, not 11, 14 and 17: pulling does not translate, that is left to
  // TranslateAndFilter.
  EXPECT_EQ(+gathered[0].X, 1.0);
  EXPECT_EQ(+gathered[1].X, 4.0);
  EXPECT_EQ(+gathered[2].X, 7.0);
  EXPECT_EQ(processed, 4u) << "a refused batch's points count as processed";
}

// A host point at the declared minimum corner arrives at the first level as
// (0, 0, 0); it is a real point and must reach the buffer file.
TEST(StartContainer, FirstLevelKeepsAPointTranslatedOntoTheOrigin) {
  TTempDir dir;
  THostBatch host{{{-10, -20, -30}, {1, 2, 3}}};
  const std::vector<TVertexPosD> kept = PullOneBatch(host);
  const std::string file = dir.File("scan_1.tlxbuf");
  auto octant = MakeFirstLevel<TVertexPosD>(file);
  octant->AddDataItems(kept.data(), kept.size());
  EXPECT_EQ(octant->SelfCountedPointCount(), 2u);
  const auto records = tlxtest::RecordsOfBufferFile<TVertexPosS>(file);
  ASSERT_EQ(records.size(), 2u);
  // The first record is all zeros and still present, so the first level must not repeat the
  // host-null test on translated points. The second is 1 + 10 = 11.
  EXPECT_TRUE(records[0].IsNull());
  EXPECT_EQ(+records[1].X, 11.0f);
}

TEST(StartContainer, SinglePrecisionContainerStoresTheOrigin) {
  TTempDir dir;
  auto block = MakeInMemoryChild(dir.File("scan_0_0_1.tlxbuf"));
  tlxtest::AddDataItem(*block, TVertexPosS::Create(0.0f));
  EXPECT_EQ(block->TotalPointCount(), 1u);
  ASSERT_EQ(block->DataAsListInList().size(), 1u);
  ASSERT_EQ(block->DataAsListInList()[0].size(), 1u);
  EXPECT_TRUE(block->DataAsListInList()[0][0].IsNull());
}

TEST(StagingArray, IndexOutsideTheArrayIsARangeError) {
  TTempDir dir;
  auto start = MakeInMemoryChild(dir.File("scan_0_0_1.tlxbuf"));
  AddNumbered(*start, 11, 3);
  // Indexed access works on the staging array, which stays empty until a read moves the added
  // points into it.
  start->ReadPointsFromBuffer();
  const int32_t length = start->GetDataAsArrayCount();
  ASSERT_EQ(length, 3);
  EXPECT_EQ(+start->GetDataAsArrayItem(0).X, 11.0f);
  EXPECT_EQ(+start->GetDataAsArrayItem(length - 1).X, 13.0f);
  // length is the first index past the end, here 3, and -1 the last before the start. The extreme
  // int32 values catch a check that wraps or does arithmetic on the index first.
  for (int32_t index : {-1, length, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}) {
    SCOPED_TRACE("index " + std::to_string(index));
    try {
      start->GetDataAsArrayItem(index);
      ADD_FAILURE() << "no error for GetDataAsArrayItem";
    } catch (const TTlxError &error) {
      // rfind with start position 0 can match only at the beginning, so this tests that the
      // message starts with the words, not merely that it contains them.
      EXPECT_EQ(std::string(error.what()).rfind("range error", 0), 0u) << error.what();
    }
    EXPECT_THROW(start->SetDataAsArrayItem(index, TVertexPosS::Create(9.0f)), TTlxError);
  }
  EXPECT_EQ(start->GetDataAsArrayCount(), 3);
  EXPECT_EQ(+start->GetDataAsArrayItem(2).X, 13.0f) << "a refused write changes nothing";
}

// ------------------------------------------------------------------ destruction

TEST(ContainerDestruction, EveryOtherContainerDeletesItsOwnBufferFile) {
  struct TCase {
    const char *Name;
    TMaker Make;
  };
  const TCase cases[] = {
      {"empty first level", kFileCreators[0].second},
      {"empty buffering child", kFileCreators[1].second},
      {"first level with a chunk",
       [](const std::string &f) {
         auto block = MakeFirstLevel<TVertexPosD>(f);
         tlxtest::SpillNumbered(*block, 1, 1);
         return std::shared_ptr<void>(std::move(block));
       }},
      {"buffering child with a chunk",
       [](const std::string &f) {
         auto block = MakeBufferingChild(f);
         tlxtest::AddDataItem(*block, NumberedS(1));
         block->SaveToBufferFileStream();
         return std::shared_ptr<void>(std::move(block));
       }},
      {"taken over, half read",
       [](const std::string &f) {
         {
           // The intake container dies at the end of this inner scope, after giving the file up,
           // so the file survives for the container created next.
           auto intake = MakeFirstLevel<TVertexPosD>(f);
           for (uint32_t k = 0; k < 2; ++k) tlxtest::SpillNumbered(*intake, k, 1);
           intake->CloseBufferStream();
           intake->HandOverBufferFile();
         }
         auto taken = TclsSubBlockPosS::CreateForBuffers(kOrigin, 1, 1, 1, f, true, false, 2, 2);
         // Reads one of the two announced chunks, so the container is later destroyed with its
         // stream open and data still unread.
         taken->ReadPointsFromBuffer();
         return std::shared_ptr<void>(std::move(taken));
       }},
  };
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.Name);
    TTempDir dir;
    const std::string file = dir.File("scan_8.tlxbuf");
    std::shared_ptr<void> block = c.Make(file);
    // Without this check the test would also pass if the file had never been created.
    ASSERT_TRUE(PathExists(file));
    block.reset();
    EXPECT_FALSE(PathExists(file));
  }
}

// Linux lets an open file be deleted, so the takeover decides who deletes: the
// intake container gives the file up and the write-phase container deletes it.
TEST(ContainerDestruction, TakenOverFileOutlivesTheIntakeContainer) {
  TTempDir dir;
  const std::string file = dir.File("scan_1.tlxbuf");
  auto intake = MakeFirstLevel<TVertexPosD>(file);
  tlxtest::SpillNumbered(*intake, 0, 4);
  intake->CloseBufferStream();
  // The new container is built before the old one gives the file up, so if this step threw, the
  // intake container would still own the file and delete it.
  auto taken = TclsSubBlockPosS::CreateForBuffers(kOrigin, 1, 1, 1, file, true, false,
                                                  intake->SelfCountedPointCount(), intake->DataBlockCount());
  intake->HandOverBufferFile();
  intake.reset();
  ASSERT_TRUE(PathExists(file)) << "the intake container deleted a file it had handed over";
  EXPECT_EQ(ChunkCountsOf(file, sizeof(TVertexPosS)), std::vector<int32_t>{4});
  taken->ReadPointsFromBuffer();
  EXPECT_TRUE(IsRun(XsOf(taken->DataAsArray()), 0, 4));
  taken.reset();
  EXPECT_FALSE(PathExists(file));
}

// An empty first-level container hands nothing over: its file is deleted with it.
TEST(ContainerDestruction, EmptyFirstLevelFileGoesWithTheIntakeContainer) {
  TTempDir dir;
  const std::string file = dir.File("scan_2.tlxbuf");
  auto intake = MakeFirstLevel<TVertexPosD>(file);
  intake->CloseBufferStream();
  // With zero chunks the container opens no stream and takes no ownership. HandOverBufferFile is
  // therefore not called, and the file goes when intake is reset, before taken is destroyed.
  auto taken = TclsSubBlockPosS::CreateForBuffers(kOrigin, 1, 1, 1, file, true, false, 0, 0);
  EXPECT_FALSE(taken->HasBufferStream());
  intake.reset();
  EXPECT_FALSE(PathExists(file));
  taken.reset();
  EXPECT_TRUE(dir.List().empty());
}

} // namespace
