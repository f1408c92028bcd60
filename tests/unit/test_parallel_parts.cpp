// The pieces the parallel job is made of, each against the plain way it
// replaces: the shuffle's jump-ahead against drawing one by one, storing a run
// against storing point by point, routing in slices against routing point by
// point, the pool of buffers, the memory budget and the worker pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <future>
#include <array>
#include <atomic>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BufferPool.h"
#include "FaultInjection.h"
#include "JobConcurrency.h"
#include "OctantRouter.h"
#include "ShuffleRandom.h"
#include "SpillBacklog.h"
#include "SubBlockPos.h"
#include "SubBlockTestSupport.h"
#include "WorkerPool.h"

namespace {

using namespace tlx;
using tlxtest::ChunkCountsOf;
using tlxtest::NumberedS;
using tlxtest::ReadWholeFile;
using tlxtest::TTempDir;
using tlxtest::XsOf;

const TVertexPosD kOrigin{0.0, 0.0, 0.0};

// Two containers hold the same points in the same chunk lists (capacities aside).
void ExpectSameChunkLists(const TclsSubBlockPosS &aActual, const TclsSubBlockPosS &aExpected) {
  EXPECT_EQ(aActual.TotalPointCount(), aExpected.TotalPointCount());
  ASSERT_EQ(aActual.DataAsListInList().size(), aExpected.DataAsListInList().size());
  for (std::size_t k = 0; k < aExpected.DataAsListInList().size(); ++k)
    EXPECT_EQ(XsOf(aActual.DataAsListInList()[k]), XsOf(aExpected.DataAsListInList()[k])) << "chunk list " << k;
}

// ------------------------------------------------------------------ jump-ahead

TEST(ShuffleJumpAhead, EqualsDrawingOneByOneFromAnyState) {
  for (const uint32_t start : {0u, 1u, 0x9E3779B9u, 0xFFFFFFFFu})
    for (const uint64_t steps : {0ull, 1ull, 2ull, 3ull, 1000ull, 1250000ull, 4999999ull}) {
      TShuffleRandom drawn(start);
      for (uint64_t k = 0; k < steps; ++k) drawn.Next(7);
      EXPECT_EQ(TShuffleRandom::Advance(start, steps), drawn.State()) << "from " << start << ", " << steps << " steps";
    }
}

TEST(ShuffleJumpAhead, TheGeneratorRepeatsAfterTwoToThe32Draws) {
  // A full-period generator: 2^32 draws lead back, fewer do not.
  EXPECT_EQ(TShuffleRandom::Advance(12345u, uint64_t{1} << 32), 12345u);
  EXPECT_NE(TShuffleRandom::Advance(12345u, (uint64_t{1} << 32) - 1), 12345u);
}

// ------------------------------------------------------------------ storing runs

struct TRunCase {
  const char *Name;
  bool BufferToFile;
  std::vector<uint32_t> Runs; // sizes of the successive AddDataItems calls
};

// The chunk lists, their capacities aside, and the buffer file of a container
// fed point by point and one fed run by run are the same.
TEST(AddDataItems, StoresRunsAsPointByPointAddsWould) {
  const std::vector<TRunCase> cases = {
      {"in memory, within one chunk", false, {10, 20, 30}},
      {"in memory, across chunk boundaries", false, {1000000, 400000, 1100000, 1}},
      {"in memory, exactly one chunk", false, {kChunkSize}},
      {"buffering, a run that fills a chunk and one more", true, {kChunkSize, 1}},
      {"buffering, across several chunks", true, {700000, 700000, 1300000, 5}},
      {"buffering, exactly two chunks", true, {kChunkSize, kChunkSize}},
  };
  for (const TRunCase &runCase : cases) {
    SCOPED_TRACE(runCase.Name);
    TTempDir dir;
    TBufferPool pool(64u << 20);
    auto single = TclsSubBlockPosS::CreateForBuffers(kOrigin, 1, 1, 1, dir.File("single.tlxbuf"), false,
                                                     runCase.BufferToFile, 0, 0);
    auto runs = TclsSubBlockPosS::CreateForBuffers(kOrigin, 1, 1, 1, dir.File("runs.tlxbuf"), false,
                                                   runCase.BufferToFile, 0, 0, &pool);
    uint32_t next = 0;
    for (uint32_t size : runCase.Runs) {
      std::vector<TVertexPosS> points;
      for (uint32_t k = 0; k < size; ++k) points.push_back(NumberedS(next + k));
      for (const TVertexPosS &point : points) tlxtest::AddDataItem(*single, point);
      runs->AddDataItems(points.data(), points.size());
      next += size;
    }
    ExpectSameChunkLists(*runs, *single);
    if (HasFatalFailure()) return;
    if (runCase.BufferToFile) {
      single->SaveToBufferFileStream();
      runs->SaveToBufferFileStream();
      EXPECT_EQ(ReadWholeFile(dir.File("runs.tlxbuf")), ReadWholeFile(dir.File("single.tlxbuf")));
      EXPECT_EQ(ChunkCountsOf(dir.File("runs.tlxbuf"), sizeof(TVertexPosS)),
                ChunkCountsOf(dir.File("single.tlxbuf"), sizeof(TVertexPosS)));
    }
  }
}

// Runs of the given sizes of points numbered on from 0, each added to aBox in one call.
std::vector<std::vector<TVertexPosD>> AddNumberedRuns(TclsSubBlockPosD &aBox, const std::vector<uint32_t> &aSizes) {
  std::vector<std::vector<TVertexPosD>> runs;
  uint32_t next = 0;
  for (uint32_t size : aSizes) {
    std::vector<TVertexPosD> points;
    for (uint32_t k = 0; k < size; ++k) points.push_back(tlxtest::NumberedD(next + k));
    next += size;
    aBox.AddDataItems(points.data(), points.size());
    runs.push_back(std::move(points));
  }
  return runs;
}

uint32_t PointsIn(const std::vector<std::vector<TVertexPosD>> &aRuns) {
  uint32_t points = 0;
  for (const auto &run : aRuns) points += static_cast<uint32_t>(run.size());
  return points;
}

// A first-level box writes each run it receives to its buffer file at once:
// chunks of at most kChunkSize records, narrowed, in the order received.
TEST(IntakeBlockWithoutBudget, WritesEachRunAsChunksOfAtMostAChunk) {
  struct TSpillCase {
    const char *Name;
    std::vector<uint32_t> Runs;
  };
  const std::vector<TSpillCase> cases = {
      {"small runs", {10, 1, 300}},
      {"a run of exactly one chunk", {kChunkSize}},
      {"runs longer than a chunk", {kChunkSize + 1, 2 * kChunkSize + 7}},
  };
  for (const TSpillCase &spillCase : cases) {
    SCOPED_TRACE(spillCase.Name);
    TTempDir dir;
    TBufferPool pool(64u << 20);
    auto direct = TclsSubBlockPosD::Create(kOrigin, 1, 1, 1, dir.File("direct.tlxbuf"), &pool);
    const std::vector<std::vector<TVertexPosD>> runs = AddNumberedRuns(*direct, spillCase.Runs);
    const uint32_t next = PointsIn(runs);
    uint32_t chunks = 0;
    for (uint32_t size : spillCase.Runs) chunks += (size + kChunkSize - 1) / kChunkSize;
    EXPECT_EQ(direct->SelfCountedPointCount(), next);
    EXPECT_EQ(direct->DataBlockCount(), static_cast<int32_t>(chunks));
    direct->CloseBufferStream();
    EXPECT_TRUE(ReadWholeFile(dir.File("direct.tlxbuf")) == tlxtest::IntakeBufferFileOf(runs));
  }
}

// With a budget, a first-level box keeps its runs in memory, narrowed, in
// chunk lists that are full but for the last, and holds their bytes of the
// budget; the first run the budget refuses sends what it holds to the buffer
// file (one chunk per chunk list, in order) and every later run follows it
// there. Either way the points keep the order received, and the budget gets
// back what the box no longer holds.
TEST(IntakeBlockWithBudget, KeepsRunsInMemoryUntilRefusedThenSpillsThemInOrder) {
  using TS = TVertexPosS;
  struct TBudgetCase {
    const char *Name;
    std::vector<uint32_t> Runs;
    uint64_t CeilingPoints;          // the budget's ceiling, in points
    std::size_t RunsInMemoryAtFirst; // runs stored before the budget refused one (all: never refused)
  };
  const std::vector<TBudgetCase> cases = {
      {"everything fits", {10, 1, kChunkSize + 5}, 3 * kChunkSize, 3},
      {"the third run is refused", {10, 1, 300, 4}, 11, 2},
      {"no room at all", {10, 1, 300}, 0, 0},
  };
  for (const TBudgetCase &budgetCase : cases) {
    SCOPED_TRACE(budgetCase.Name);
    TTempDir dir;
    TBufferPool pool(64u << 20);
    TMemoryBudget budget(uint64_t{1} << 40);
    const std::string file = dir.File("box.tlxbuf");
    auto box = TclsSubBlockPosD::Create(kOrigin, 1, 1, 1, file, &pool, &budget, budgetCase.CeilingPoints * sizeof(TS));
    const std::vector<std::vector<TVertexPosD>> runs = AddNumberedRuns(*box, budgetCase.Runs);
    const uint32_t next = PointsIn(runs);
    EXPECT_EQ(box->SelfCountedPointCount(), next);
    box->CloseBufferStream();
    uint64_t share = 0;
    const auto inMemory = box->HandOverMemory(share);
    if (budgetCase.RunsInMemoryAtFirst == budgetCase.Runs.size()) {
      ASSERT_NE(inMemory, nullptr);
      EXPECT_EQ(share, next * sizeof(TS));
      EXPECT_EQ(budget.Used(), share);
      EXPECT_TRUE(ReadWholeFile(file).empty());
      std::vector<uint32_t> xs, listSizes;
      for (const auto &list : inMemory->DataAsListInList()) {
        listSizes.push_back(static_cast<uint32_t>(list.size()));
        for (const TS &point : list) {
          EXPECT_EQ(point.Y, 0.5f);
          xs.push_back(static_cast<uint32_t>(point.X));
        }
      }
      EXPECT_EQ(xs, tlxtest::Iota(0, next));
      EXPECT_EQ(listSizes, (std::vector<uint32_t>{kChunkSize, 16}));
      EXPECT_EQ(inMemory->TotalPointCount(), next);
      budget.GiveBack(share);
    } else {
      EXPECT_EQ(inMemory, nullptr);
      EXPECT_EQ(share, 0u);
      EXPECT_EQ(budget.Used(), 0u);
      // What was in memory went out as one chunk (one chunk list), the rest run by run.
      std::vector<std::vector<TVertexPosD>> expected;
      if (budgetCase.RunsInMemoryAtFirst > 0) expected.emplace_back();
      for (std::size_t run = 0; run < runs.size(); ++run) {
        if (run < budgetCase.RunsInMemoryAtFirst)
          expected.front().insert(expected.front().end(), runs[run].begin(), runs[run].end());
        else
          expected.push_back(runs[run]);
      }
      EXPECT_TRUE(ReadWholeFile(file) == tlxtest::IntakeBufferFileOf(expected));
      EXPECT_EQ(box->DataBlockCount(), static_cast<int32_t>(expected.size()));
    }
    box.reset();
    EXPECT_EQ(budget.Used(), 0u) << "the box kept part of the budget";
  }
}

// ------------------------------------------------------------ queued spills

// Boxes that spill through a backlog, with the write the test holds: the first
// write after installation, which a worker (never the test's thread) makes.
struct TQueuedSpills {
  explicit TQueuedSpills(std::size_t aWorkers, std::size_t aBoxes) : Workers(aWorkers) {
    Hold.Spared = std::this_thread::get_id();
    for (std::size_t k = 0; k < aBoxes; ++k) {
      Files.push_back(Dir.File("box" + std::to_string(k) + ".tlxbuf"));
      Boxes.push_back(TclsSubBlockPosD::Create(kOrigin, 1, 1, 1, Files.back(), &Pool));
      Boxes.back()->SpillThrough(&Backlog);
    }
    faults::InstallHold(&Hold);
  }
  ~TQueuedSpills() {
    Hold.Release();
    faults::InstallHold(nullptr);
    faults::Install(nullptr);
    Backlog.WaitUntilWrittenQuietly();
  }
  // The first run is stored, and its write held on a worker: false (with a
  // test failure) when the write came on the test's thread instead.
  bool HoldTheFirstWrite(std::vector<std::vector<TVertexPosD>> &aRuns, std::size_t aBox, uint32_t aPoints) {
    std::vector<TVertexPosD> points;
    for (uint32_t k = 0; k < aPoints; ++k) points.push_back(tlxtest::NumberedD(k));
    Boxes[aBox]->AddDataItems(points.data(), points.size());
    aRuns.push_back(std::move(points));
    Hold.WaitUntilReached();
    EXPECT_FALSE(Hold.ReachedOnSpared) << "the box wrote its part on the thread that stored it";
    return !Hold.ReachedOnSpared;
  }
  TTempDir Dir;
  TBufferPool Pool{64u << 20};
  TWorkerPool Workers;
  TStopToken Stop;
  TSpillBacklog Backlog{Workers, Stop, uint64_t{1} << 30, uint64_t{1} << 30};
  faults::TWriteHold Hold;
  std::vector<std::string> Files;
  std::vector<std::unique_ptr<TclsSubBlockPosD>> Boxes;
};

// Numbered runs from aFirst on, stored in a box.
std::vector<std::vector<TVertexPosD>> StoreRuns(TclsSubBlockPosD &aBox, uint32_t aFirst,
                                                const std::vector<uint32_t> &aSizes) {
  std::vector<std::vector<TVertexPosD>> runs;
  for (uint32_t size : aSizes) {
    std::vector<TVertexPosD> points;
    for (uint32_t k = 0; k < size; ++k) points.push_back(tlxtest::NumberedD(aFirst++));
    aBox.AddDataItems(points.data(), points.size());
    runs.push_back(std::move(points));
  }
  return runs;
}

// While a box's first write is held, the runs after it are stored without
// waiting for it, to that box and to another; once it is released every file
// holds its chunks in the order its runs came, though a second worker was free
// to write the queued parts of the held box.
TEST(QueuedSpills, EachBoxWritesItsRunsInOrderBehindAHeldWrite) {
  TQueuedSpills spills(2, 2);
  std::vector<std::vector<TVertexPosD>> heldRuns, otherRuns;
  if (!spills.HoldTheFirstWrite(heldRuns, 0, 300)) return;
  for (auto &run : StoreRuns(*spills.Boxes[0], 300, {5, kChunkSize + 3, 1, 70})) heldRuns.push_back(std::move(run));
  otherRuns = StoreRuns(*spills.Boxes[1], 0, {40, 2, kChunkSize});
  for (auto &run : StoreRuns(*spills.Boxes[0], 5000000, {9})) heldRuns.push_back(std::move(run));
  EXPECT_EQ(spills.Boxes[0]->DataBlockCount(), 7) << "every chunk is counted when it is queued";
  spills.Hold.Release();
  spills.Backlog.WaitUntilWritten();
  const std::vector<std::vector<std::vector<TVertexPosD>>> expected = {heldRuns, otherRuns};
  for (std::size_t box = 0; box < 2; ++box) {
    spills.Boxes[box]->SpillThrough(nullptr);
    spills.Boxes[box]->CloseBufferStream();
    EXPECT_TRUE(ReadWholeFile(spills.Files[box]) == tlxtest::IntakeBufferFileOf(expected[box])) << "box " << box;
  }
}

// A write that fails while other boxes' parts wait behind it: the first failure
// is what the next run and the end raise, and nothing queued after it is written. With
// one worker, held in the write that will fail, the other boxes' parts are all
// queued behind it.
// A stop instead drops what is queued and raises nothing.
TEST(QueuedSpills, AFailedWriteIsRaisedFirstAndAStopDropsWhatIsQueued) {
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped" : "failed");
    TQueuedSpills spills(1, 3);
    std::vector<std::vector<TVertexPosD>> runs;
    if (!spills.HoldTheFirstWrite(runs, 0, 10)) return;
    StoreRuns(*spills.Boxes[1], 0, {20, 30});
    StoreRuns(*spills.Boxes[2], 0, {40});
    StoreRuns(*spills.Boxes[0], 10, {50});
    faults::TFaultPlan plan;
    plan.FailAt = 1; // the held write itself, once released
    plan.Errno = ENOSPC;
    if (stop)
      spills.Stop.Stop(TStopReason::Cancelled);
    else
      faults::Install(&plan);
    spills.Hold.Release();
    // The one worker runs its tasks in order: once a task queued now has run,
    // the held write and the other boxes' tasks are done, with no help from
    // this thread (which would otherwise write the other boxes' parts itself).
    std::promise<void> tasksRun;
    spills.Workers.Submit([&] { tasksRun.set_value(); });
    tasksRun.get_future().wait();
    std::string failure;
    try {
      spills.Backlog.WaitUntilWritten();
    } catch (const std::exception &aError) {
      failure = aError.what();
    }
    faults::Install(nullptr);
    if (stop) {
      EXPECT_EQ(failure, "");
      EXPECT_EQ(plan.Seen.load(), 0u);
    } else {
      EXPECT_NE(failure.find(spills.Files[0]), std::string::npos) << failure;
      EXPECT_NE(failure.find("No space left on device"), std::string::npos) << failure;
      EXPECT_EQ(plan.Seen.load(), 1u) << "a part queued after the failure was written";
      StoreRuns(*spills.Boxes[2], 40, {3}); // dropped: the job ends
      std::string again;
      try {
        spills.Backlog.BeginRun(100);
      } catch (const std::exception &aError) {
        again = aError.what();
      }
      EXPECT_EQ(again, failure) << "the next run raises the first failure";
    }
    for (std::size_t box = 1; box < 3; ++box)
      EXPECT_TRUE(ReadWholeFile(spills.Files[box]).empty()) << "box " << box << " wrote after the held write";
  }
}

// A parent's buffer file read in groups of whole chunks gives its records in
// order, each group as large as fits (never less than one chunk).
TEST(ReadChunkGroupFromBuffer, TakesWholeChunksUpToTheLimit) {
  TTempDir dir;
  const std::vector<uint32_t> chunks = {5, 700000, 600000, 3, kChunkSize, 2};
  const std::string file = dir.File("parent.tlxbuf");
  auto intake = TclsSubBlockPosD::Create(kOrigin, 1, 1, 1, file);
  uint32_t next = 0;
  for (uint32_t size : chunks) {
    std::vector<TVertexPosD> points;
    for (uint32_t k = 0; k < size; ++k) points.push_back(tlxtest::NumberedD(next + k));
    next += size;
    intake->AddDataItems(points.data(), points.size());
  }
  intake->CloseBufferStream();
  auto parent = TclsSubBlockPosS::CreateForBuffers(kOrigin, 1, 1, 1, file, true, false, next,
                                                   static_cast<int32_t>(chunks.size()));
  std::vector<int32_t> groups;
  std::vector<uint32_t> xs;
  for (int32_t done = 0; done < static_cast<int32_t>(chunks.size());) {
    const int32_t taken = parent->ReadChunkGroupFromBuffer(static_cast<int32_t>(chunks.size()) - done, kChunkSize);
    groups.push_back(taken);
    const std::vector<uint32_t> group = XsOf(parent->StagingArray());
    xs.insert(xs.end(), group.begin(), group.end());
    done += taken;
  }
  EXPECT_EQ(groups, (std::vector<int32_t>{2, 2, 1, 1})); // 5 + 700000, 600000 + 3, a whole chunk, 2
  EXPECT_TRUE(tlxtest::IsRun(xs, 0, next));
}

// A box in memory split in place around its main octant gives every child the
// chunk lists that adding the box's points to the children one by one builds.
TEST(PartitionInto, GivesEachChildWhatAddingPointByPointGives) {
  struct TPartitionCase {
    const char *Name;
    uint32_t Count;
    uint32_t StrayEvery; // every n-th point lies in another octant (0: none)
    uint32_t StraysFrom; // no stray before this index
  };
  const std::vector<TPartitionCase> cases = {
      {"strays spread over every chunk list", 2 * kChunkSize + 300000, 997, 0},
      {"the main octant keeps exactly two full lists", 2 * kChunkSize + 5, kChunkSize / 5 + 1, 0},
      {"strays only in the last list", 2 * kChunkSize + 1000, 7, 2 * kChunkSize},
      {"no stray", kChunkSize + 10, 0, 0},
  };
  const double centreX = 1e8, centreY = 0.5, centreZ = 0.5; // the main octant: Y, Z below the centre
  for (const TPartitionCase &partitionCase : cases) {
    SCOPED_TRACE(partitionCase.Name);
    TBufferPool pool(64u << 20);
    const auto child = [&] { return TclsSubBlockPosS::CreateForBuffers(kOrigin, 1, 1, 1, "c", false, false, 0, 0, &pool); };
    auto parent = child();
    std::vector<std::unique_ptr<TclsSubBlockPosS>> expected(9), split(9);
    for (int octant = 1; octant <= 8; ++octant) expected[octant] = child(), split[octant] = child();
    for (uint32_t k = 0; k < partitionCase.Count; ++k) {
      const bool stray = partitionCase.StrayEvery != 0 && k >= partitionCase.StraysFrom && k % partitionCase.StrayEvery == 0;
      // A stray has Y or Z (or both) above the centre, so it lies in one of three other octants.
      const uint32_t mix = ((k * 2654435761u) >> 7) % 3;
      const float y = stray && mix != 0 ? 0.75f : 0.25f, z = stray && mix != 1 ? 0.75f : 0.25f;
      const TVertexPosS point = TVertexPosS::Create(static_cast<float>(k), y, z);
      tlxtest::AddDataItem(*parent, point);
      tlxtest::AddDataItem(*expected[GetSubBlockSortIndex(point, static_cast<float>(centreX), static_cast<float>(centreY),
                                                          static_cast<float>(centreZ))],
                           point);
    }
    const int32_t main = GetSubBlockSortIndex(TVertexPosS::Create(0, 0.25f, 0.25f), static_cast<float>(centreX),
                                              static_cast<float>(centreY), static_cast<float>(centreZ));
    const auto counts = parent->OctantCountsInMemory(centreX, centreY, centreZ);
    ASSERT_TRUE(counts.has_value());
    for (int octant = 1; octant <= 8; ++octant) EXPECT_EQ((*counts)[octant], expected[octant]->TotalPointCount());
    parent->PartitionInto(main, centreX, centreY, centreZ, *split[main],
                          [&](int32_t aOctant, const TVertexPosS &aPoint) {
                            ASSERT_NE(aOctant, main);
                            tlxtest::AddDataItem(*split[aOctant], aPoint);
                          });
    EXPECT_TRUE(parent->DataAsListInList().empty());
    for (int octant = 1; octant <= 8; ++octant) {
      SCOPED_TRACE(octant);
      ExpectSameChunkLists(*split[octant], *expected[octant]);
    }
  }
}

// Counting a box's octants may stop once the points seen outside the most
// common octant exceed the limit: 70,000 points of one octant come first, then
// 200,000 of another, so the first look sees no stray at all, and only the
// whole count shows 70,000 outside the main octant.
TEST(OctantCountsInMemory, StopsOnlyWhenMoreThanTheLimitLieOutsideTheMainOctant) {
  TBufferPool pool(64u << 20);
  auto box = TclsSubBlockPosS::CreateForBuffers(kOrigin, 1, 1, 1, "c", false, false, 0, 0, &pool);
  std::vector<TVertexPosS> points;
  for (uint32_t k = 0; k < 70000; ++k) points.push_back(TVertexPosS::Create(0.25f, 0.75f, 0.25f));
  for (uint32_t k = 0; k < 200000; ++k) points.push_back(TVertexPosS::Create(0.25f, 0.25f, 0.25f));
  box->AddDataItems(points.data(), points.size());
  const auto all = box->OctantCountsInMemory(0.5, 0.5, 0.5, 70000);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*std::max_element(all->begin(), all->end()), 200000u);
  EXPECT_EQ(std::accumulate(all->begin(), all->end(), uint64_t{0}), 270000u);
  EXPECT_FALSE(box->OctantCountsInMemory(0.5, 0.5, 0.5, 69999).has_value());
}

// ------------------------------------------------------------------ routing

// A container stand-in that records what it is given.
struct TRecordingTarget {
  std::vector<uint32_t> Xs;
  int Calls = 0;
  void AddDataItems(const TVertexPosS *aPoints, std::size_t aCount) {
    ++Calls;
    for (std::size_t k = 0; k < aCount; ++k) Xs.push_back(static_cast<uint32_t>(aPoints[k].X));
  }
};

// Points numbered by X (0 .. n-1), spread over the octants of the unit cube
// scaled by n: Y and Z take the octant from the index.
std::vector<TVertexPosS> SpreadPoints(uint32_t aCount, bool aOneOctant) {
  std::vector<TVertexPosS> points;
  for (uint32_t k = 0; k < aCount; ++k) {
    const uint32_t mix = (k * 2654435761u) >> 7;
    const float y = aOneOctant ? 0.25f : ((mix & 1) ? 0.75f : 0.25f);
    const float z = aOneOctant ? 0.25f : ((mix & 2) ? 0.75f : 0.25f);
    points.push_back(TVertexPosS::Create(static_cast<float>(k), y, z));
  }
  return points;
}

TEST(OctantRouter, RoutesInSlicesAsPointByPointRoutingWould) {
  struct TRouteCase {
    const char *Name;
    uint32_t Count;
    bool OneOctant, Parallel, DropOdd;
  };
  const std::vector<TRouteCase> cases = {
      {"one slice", 1000, false, false, false},
      {"many slices, in parallel", 700000, false, true, false},
      {"many slices, one thread", 700000, false, false, false},
      {"everything in one octant", 300000, true, true, false},
      {"one slice in one octant", 5000, true, false, false},
      {"prepared slices drop points", 400000, false, true, true},
      {"nothing", 0, false, true, false},
  };
  TWorkerPool workers(3);
  for (const TRouteCase &routeCase : cases) {
    SCOPED_TRACE(routeCase.Name);
    std::vector<TVertexPosS> points = SpreadPoints(routeCase.Count, routeCase.OneOctant);
    const double centreX = routeCase.Count / 2.0, centreY = 0.5, centreZ = 0.5;
    // The plain way: one sort index per kept point, in order.
    std::vector<std::vector<uint32_t>> expected(9);
    for (const TVertexPosS &point : points) {
      if (routeCase.DropOdd && static_cast<uint32_t>(point.X) % 2 == 1) continue;
      expected[GetSubBlockSortIndex(point, static_cast<float>(centreX), static_cast<float>(centreY),
                                    static_cast<float>(centreZ))]
          .push_back(static_cast<uint32_t>(point.X));
    }
    std::vector<std::unique_ptr<TRecordingTarget>> targets(9);
    for (auto &target : targets) target = std::make_unique<TRecordingTarget>();
    TBufferPool pool(64u << 20);
    TOctantRouter<TVertexPosS> router(&pool);
    const auto keepEven = [&](TVertexPosS *aFirst, std::size_t aCount) {
      if (!routeCase.DropOdd) return aCount;
      std::size_t kept = 0;
      for (std::size_t k = 0; k < aCount; ++k)
        if (static_cast<uint32_t>(aFirst[k].X) % 2 == 0) aFirst[kept++] = aFirst[k];
      return kept;
    };
    const std::vector<TVertexPosS> original = points;
    router.Route(points.data(), points.size(), centreX, centreY, centreZ, targets,
                 routeCase.Parallel ? &workers : nullptr, keepEven);
    for (int octant = 1; octant <= 8; ++octant) {
      EXPECT_EQ(targets[octant]->Xs, expected[octant]) << "octant " << octant;
      EXPECT_LE(targets[octant]->Calls, 1) << "one call per octant";
    }
    // The same run left as it is, each point translated (X moved by 1000, and
    // the centre with it) when it is classified and again when it is stored.
    constexpr float kShift = 1000;
    std::vector<std::unique_ptr<TRecordingTarget>> translatedTargets(9);
    for (auto &target : translatedTargets) target = std::make_unique<TRecordingTarget>();
    router.RouteTranslated(original.data(), original.size(), centreX + kShift, centreY, centreZ, translatedTargets,
                           routeCase.Parallel ? &workers : nullptr,
                           [&](const TVertexPosS &aPoint, TVertexPosS &aKept) {
                             if (routeCase.DropOdd && static_cast<uint32_t>(aPoint.X) % 2 == 1) return false;
                             aKept = aPoint;
                             aKept.X += kShift;
                             return true;
                           });
    for (int octant = 1; octant <= 8; ++octant) {
      std::vector<uint32_t> shifted = expected[octant];
      for (uint32_t &x : shifted) x += static_cast<uint32_t>(kShift);
      EXPECT_EQ(translatedTargets[octant]->Xs, shifted) << "translated, octant " << octant;
    }
  }
}

// Children that keep their points in memory take them in place; what they hold
// after several routed runs, chunk lists included, is what adding every point
// to its child one by one gives, also for a child already near a chunk's end.
TEST(OctantRouter, ChildrenInMemoryTakeTheirPointsAsPointByPointAddsWould) {
  TBufferPool pool(64u << 20);
  TWorkerPool workers(3);
  const auto child = [&] { return TclsSubBlockPosS::CreateForBuffers(kOrigin, 1, 1, 1, "c", false, false, 0, 0, &pool); };
  std::vector<std::unique_ptr<TclsSubBlockPosS>> routed(9), expected(9);
  for (int octant = 1; octant <= 8; ++octant) routed[octant] = child(), expected[octant] = child();
  // Octant 1 starts three points short of a full chunk list.
  const std::vector<TVertexPosS> start = SpreadPoints(kChunkSize - 3, true);
  routed[1]->AddDataItems(start.data(), start.size());
  for (const TVertexPosS &point : start) tlxtest::AddDataItem(*expected[1], point);
  const double centreY = 0.5, centreZ = 0.5;
  for (const uint32_t count : {900000u, 1u, 1250000u}) {
    std::vector<TVertexPosS> points = SpreadPoints(count, false);
    const double centreX = 1e9; // every point below it on X
    for (const TVertexPosS &point : points)
      tlxtest::AddDataItem(*expected[GetSubBlockSortIndex(point, static_cast<float>(centreX), static_cast<float>(centreY),
                                                          static_cast<float>(centreZ))],
                           point);
    TOctantRouter<TVertexPosS> router(&pool);
    router.Route(points.data(), points.size(), centreX, centreY, centreZ, routed, &workers,
                 [](TVertexPosS *, std::size_t aCount) { return aCount; });
  }
  for (int octant = 1; octant <= 8; ++octant) {
    SCOPED_TRACE(octant);
    ExpectSameChunkLists(*routed[octant], *expected[octant]);
  }
}

// Intake's routing into first-level boxes: while the budget has room, every box
// takes its points in place, narrowed; once it refuses (boxes asked in octant
// order), the boxes refused store theirs in their files and the others stay in
// memory. Every box holds the points of its octant in the order of the runs.
TEST(OctantRouter, IntakeBoxesTakeTheirPointsNarrowedInOrderInMemoryOrInTheirFiles) {
  for (const uint64_t ceilingPoints : {uint64_t{10000000}, uint64_t{1500000}, uint64_t{0}}) {
    SCOPED_TRACE(ceilingPoints);
    TTempDir dir;
    TBufferPool pool(64u << 20);
    TWorkerPool workers(3);
    TMemoryBudget budget(uint64_t{1} << 40);
    std::array<std::unique_ptr<TclsSubBlockPosD>, 9> boxes;
    std::array<TclsSubBlockPosD *, 9> targets{};
    for (int octant = 1; octant <= 8; ++octant) {
      boxes[octant] = TclsSubBlockPosD::Create(kOrigin, 1, 1, 1, dir.File(std::to_string(octant) + ".tlxbuf"), &pool,
                                               &budget, ceilingPoints * sizeof(TVertexPosS));
      targets[octant] = boxes[octant].get();
    }
    std::array<std::vector<uint32_t>, 9> expected;
    const double centreX = 1e9, centreY = 0.5, centreZ = 0.5;
    uint32_t next = 0;
    for (const uint32_t count : {900000u, 1u, 1250000u}) {
      std::vector<TVertexPosD> points;
      for (const TVertexPosS &point : SpreadPoints(count, false))
        points.push_back(TVertexPosD::Create(static_cast<double>(next + static_cast<uint32_t>(point.X)), point.Y, point.Z));
      next += count;
      for (const TVertexPosD &point : points)
        expected[GetSubBlockSortIndex(point, static_cast<float>(centreX), static_cast<float>(centreY),
                                      static_cast<float>(centreZ))]
            .push_back(static_cast<uint32_t>(point.X));
      TOctantRouter<TVertexPosD> router(&pool);
      router.Route(points.data(), points.size(), centreX, centreY, centreZ, targets, &workers,
                   [](TVertexPosD *, std::size_t aCount) { return aCount; });
    }
    int inMemory = 0;
    for (int octant = 1; octant <= 8; ++octant) {
      SCOPED_TRACE(octant);
      boxes[octant]->CloseBufferStream();
      uint64_t share = 0;
      const auto memory = boxes[octant]->HandOverMemory(share);
      std::vector<uint32_t> xs;
      if (memory) {
        if (!expected[octant].empty()) ++inMemory; // an empty box stays as it was made
        EXPECT_EQ(share, expected[octant].size() * sizeof(TVertexPosS));
        for (const auto &list : memory->DataAsListInList()) {
          const std::vector<uint32_t> part = XsOf(list);
          xs.insert(xs.end(), part.begin(), part.end());
        }
      } else {
        xs = XsOf(tlxtest::RecordsOfBufferFile<TVertexPosS>(dir.File(std::to_string(octant) + ".tlxbuf")));
      }
      EXPECT_EQ(xs, expected[octant]);
      budget.GiveBack(share);
    }
    // Four boxes of about 537,500 points each: all of them in memory, or with room for 1.5 M
    // points two (the last run refuses the second box, whose share the third then takes, and the
    // fourth), or none.
    EXPECT_EQ(inMemory, ceilingPoints == 10000000 ? 4 : ceilingPoints == 1500000 ? 2
                                                                                 : 0);
  }
}

// A failing container's error comes out of Route, after every part is done.
TEST(OctantRouter, RaisesTheErrorOfAFailingOctant) {
  struct TFailingTarget {
    void AddDataItems(const TVertexPosS *, std::size_t) { throw TTlxError("writing 'x' failed: disk full"); }
  };
  std::vector<std::unique_ptr<TFailingTarget>> targets(9);
  for (auto &target : targets) target = std::make_unique<TFailingTarget>();
  std::vector<TVertexPosS> points = SpreadPoints(200000, false);
  TWorkerPool workers(2);
  TOctantRouter<TVertexPosS> router(nullptr);
  EXPECT_THROW(router.Route(points.data(), points.size(), 100000.0, 0.5, 0.5, targets, &workers,
                            [](TVertexPosS *, std::size_t aCount) { return aCount; }),
               TTlxError);
}

// ------------------------------------------------------------------ buffers and budget

TEST(BufferPool, HandsAFreedBufferOutAgainAndKeepsNoMoreThanItsLimit) {
  TBufferPool pool(8u << 20);
  void *first = pool.Allocate(3u << 20);
  pool.Release(first, 3u << 20);
  EXPECT_GT(pool.CachedBytes(), 0u);
  void *again = pool.Allocate(3u << 20);
  EXPECT_EQ(again, first) << "the same size class is served from the cache";
  EXPECT_EQ(pool.CachedBytes(), 0u);
  void *slightlyLarger = pool.Allocate((3u << 20) + 4096);
  pool.Release(again, 3u << 20);
  pool.Release(slightlyLarger, (3u << 20) + 4096);
  void *big = pool.Allocate(6u << 20);
  pool.Release(big, 6u << 20); // over the limit with the others: returned to the system
  EXPECT_LE(pool.CachedBytes(), 8u << 20);
}

TEST(BufferPool, VectorsKeepTheirContentAcrossGrowthAndReuse) {
  TBufferPool pool(64u << 20);
  TPooledVector<uint32_t> numbers{TPoolAllocator<uint32_t>(&pool)};
  for (uint32_t k = 0; k < 2000000; ++k) numbers.push_back(k);
  std::vector<uint32_t> expected(2000000);
  std::iota(expected.begin(), expected.end(), 0u);
  EXPECT_TRUE(std::equal(numbers.begin(), numbers.end(), expected.begin()));
  ReleaseStorage(numbers);
  EXPECT_EQ(numbers.capacity(), 0u);
  EXPECT_GT(pool.CachedBytes(), 0u);
}

TEST(MemoryBudget, RefusesWhatDoesNotFitAndTakesItAfterAGiveBack) {
  TMemoryBudget budget(100);
  EXPECT_TRUE(budget.TryTake(60));
  EXPECT_FALSE(budget.TryTake(41));
  EXPECT_TRUE(budget.TryTake(40));
  EXPECT_FALSE(budget.TryTake(1));
  budget.GiveBack(60);
  EXPECT_TRUE(budget.TryTake(60));
  EXPECT_FALSE(budget.TryTake(UINT64_MAX));
  EXPECT_EQ(budget.Used(), 100u);
}

// ------------------------------------------------------------------ workers

TEST(WorkerPool, ParallelForCallsEveryIndexOnceWithAnyNumberOfWorkers) {
  for (std::size_t size : {0u, 1u, 4u}) {
    SCOPED_TRACE(size);
    TWorkerPool workers(size);
    EXPECT_EQ(workers.Size(), size);
    std::vector<std::atomic<int>> calls(1000);
    ParallelFor(workers, calls.size(), [&](std::size_t k) { calls[k].fetch_add(1); });
    for (std::size_t k = 0; k < calls.size(); ++k) ASSERT_EQ(calls[k].load(), 1) << "index " << k;
  }
}

TEST(WorkerPool, JoinRunsTheQueuedTasksAndAPoolWithoutWorkersRunsThemAtOnce) {
  std::atomic<int> done{0};
  {
    TWorkerPool workers(2);
    for (int k = 0; k < 50; ++k) workers.Submit([&] { done.fetch_add(1); });
    workers.SubmitFirst([&] { done.fetch_add(1); });
    workers.Join();
    EXPECT_EQ(done.load(), 51);
  }
  TWorkerPool inline_(0);
  inline_.Submit([&] { done.fetch_add(1); });
  EXPECT_EQ(done.load(), 52) << "ran on the submitting thread";
}

} // namespace
