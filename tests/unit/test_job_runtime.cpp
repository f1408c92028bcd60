// The job's concurrency on its own: the walk that tells the host the writers'
// steps in the job's order (code 9 before every head, code 6 after every
// block), the one stop token, the pool made once per job and joined in one
// place, and failures that travel between threads as they were thrown.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "JobConcurrency.h"
#include "SubtreeReplay.h"
#include "TlxError.h"

namespace tlx {
namespace {

// A writer whose steps are written down beforehand; counts how many are alive,
// so that a test sees when the walk lets a child go.
struct TScriptedWriter {
  using TEvent = TSubtreeEvent<TScriptedWriter>;
  explicit TScriptedWriter(int *aAlive) : Alive(aAlive) { ++*Alive; }
  ~TScriptedWriter() { --*Alive; }
  bool NextEvent(TEvent &aEvent) {
    if (Events.empty()) return false;
    aEvent = std::move(Events.front());
    Events.pop_front();
    return true;
  }
  int *Alive;
  std::deque<TEvent> Events;
};

// A writer from a script: 'H' head, digits a block of that many points, '('
// a child whose script runs to the matching ')', 'F' a failure, 'S' a stop.
std::unique_ptr<TScriptedWriter> Scripted(const std::string &aScript, std::size_t &aAt, int *aAlive) {
  auto writer = std::make_unique<TScriptedWriter>(aAlive);
  using TKind = TScriptedWriter::TEvent::TKind;
  while (aAt < aScript.size()) {
    const char step = aScript[aAt++];
    TScriptedWriter::TEvent event;
    if (step == ')') break;
    if (step == 'H') event.Kind = TKind::Head;
    if (step >= '1' && step <= '9') {
      event.Kind = TKind::Block;
      event.Entry.PointCount = static_cast<uint32_t>(step - '0');
    }
    if (step == '(') {
      event.Kind = TKind::Child;
      event.Child = Scripted(aScript, aAt, aAlive);
    }
    if (step == 'F') {
      event.Kind = TKind::Failed;
      event.Failure = std::make_exception_ptr(TTlxError("writing 'x.tlx' failed: No space left on device"));
    }
    if (step == 'S') event.Kind = TKind::Stopped;
    writer->Events.push_back(std::move(event));
  }
  return writer;
}

struct TReplayCase {
  const char *Name;
  const char *Script;
  int CancelAtHead; // the head (from 1) whose code 9 the host answers with cancel; 0: never
  const char *Told; // "9" per head asked, the block's count per code 6
  bool Completed;   // the walk's result
  int ChildrenHeld; // children held when the walk ended
};

const TReplayCase kReplayCases[] = {
    {"a head and its block", "H1", 0, "91", true, 0},
    {"children in their place, depth first", "H(H1)(H(H2)3)4", 0, "99199234", true, 0},
    {"a box whose children wrote nothing", "H(H)(H)", 0, "999", true, 0},
    {"cancelled at a child's head", "H(H1)(H2)", 3, "9919", false, 1},
    {"cancelled at the first head", "H(H1)", 1, "9", false, 0},
    {"a stop inside a grandchild", "H(H(HS)1)2", 0, "999", false, 2},
    {"a stop after the last block", "H12S", 0, "912", false, 0},
};

class SubtreeReplayTest : public ::testing::TestWithParam<TReplayCase> {};

TEST_P(SubtreeReplayTest, TellsHeadsAndBlocksInTheJobsOrder) {
  const TReplayCase &param = GetParam();
  int alive = 0;
  std::size_t at = 0;
  {
    auto root = Scripted(param.Script, at, &alive);
    TSubtreeReplay<TScriptedWriter> replay;
    std::string told;
    int heads = 0;
    const bool completed = replay.Replay(
        *root,
        [&] {
          told += '9';
          return ++heads != param.CancelAtHead;
        },
        [&](const TTlxTocEntry &aEntry) { told += std::to_string(aEntry.PointCount); });
    EXPECT_EQ(told, param.Told);
    EXPECT_EQ(completed, param.Completed);
    EXPECT_EQ(replay.HeldCount(), static_cast<std::size_t>(param.ChildrenHeld));
    replay.Release();
    EXPECT_EQ(replay.HeldCount(), 0u);
  }
  EXPECT_EQ(alive, 0) << "every writer is freed";
}

INSTANTIATE_TEST_SUITE_P(Scripts, SubtreeReplayTest, ::testing::ValuesIn(kReplayCases),
                         [](const auto &aInfo) {
                           std::string name = aInfo.param.Name;
                           for (char &c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// A child's writer is let go as soon as its steps are told, not at the end of
// the walk: the job holds few finished writers at once.
TEST(SubtreeReplay, LetsAChildGoOnceItsStepsAreTold) {
  int alive = 0;
  std::size_t at = 0;
  auto root = Scripted("H(H1)(H2)3", at, &alive);
  ASSERT_EQ(alive, 3);
  TSubtreeReplay<TScriptedWriter> replay;
  std::vector<int> aliveAtBlock;
  ASSERT_TRUE(replay.Replay(
      *root, [] { return true; }, [&](const TTlxTocEntry &) { aliveAtBlock.push_back(alive); }));
  EXPECT_EQ(aliveAtBlock, (std::vector<int>{3, 2, 1}));
}

// A writer's failure reaches the conversion thread as it was thrown, after the
// steps before it were told.
TEST(SubtreeReplay, RaisesAWritersFailureAsThrown) {
  int alive = 0;
  std::size_t at = 0;
  auto root = Scripted("H(H1F)2", at, &alive);
  TSubtreeReplay<TScriptedWriter> replay;
  std::string told;
  try {
    replay.Replay(
        *root, [&] { return told += '9', true; },
        [&](const TTlxTocEntry &aEntry) { told += std::to_string(aEntry.PointCount); });
    ADD_FAILURE() << "no failure raised";
  } catch (const TTlxError &error) {
    EXPECT_STREQ(error.what(), "writing 'x.tlx' failed: No space left on device");
  }
  EXPECT_EQ(told, "991");
  EXPECT_EQ(replay.HeldCount(), 1u) << "the failed child is held until the workers are joined";
}

TEST(StopToken, KeepsTheFirstReason) {
  TStopToken token;
  EXPECT_FALSE(token.StopRequested());
  token.Stop(TStopReason::Cancelled);
  token.Stop(TStopReason::Failed);
  token.Stop(TStopReason::Ended);
  EXPECT_TRUE(token.StopRequested());
  EXPECT_EQ(token.Reason(), TStopReason::Cancelled);
}

// The pool is made once per job; StopAndJoin runs what is queued, ends every
// worker and sets the token, so that work still running would end early.
TEST(JobConcurrency, MakesThePoolOnceAndJoinsItInOnePlace) {
  TJobConcurrency job;
  TWorkerPool &workers = job.Workers();
  EXPECT_EQ(&job.Workers(), &workers);
  std::atomic<int> ran{0};
  for (int k = 0; k < 50; ++k) workers.Submit([&] { ++ran; });
  job.Stop(TStopReason::Failed);
  job.StopAndJoin();
  EXPECT_EQ(ran.load(), 50);
  EXPECT_EQ(job.StopToken().Reason(), TStopReason::Failed);
  job.StopAndJoin(); // again: nothing left to do
}

// The pool's own counter: the time its workers spent in tasks.
TEST(WorkerPool, CountsTheTimeItsWorkersSpendInTasks) {
  TWorkerPool pool(2);
  if (pool.Size() == 0) GTEST_SKIP() << "the system gives no threads";
  for (int k = 0; k < 2; ++k)
    pool.Submit([] {
      // At least 20 ms of work by the clock the pool measures with, whatever the load.
      const auto begin = std::chrono::steady_clock::now();
      while (std::chrono::steady_clock::now() - begin < std::chrono::milliseconds(20)) {
      }
    });
  pool.Join();
  EXPECT_GE(pool.BusySeconds(), 0.04);
}

// The one pool contract: every part runs once, also when one throws, and the
// first failure reaches the caller after all of them ended; the pool goes on.
TEST(WorkerPool, RunRaisesAPartsFailureAfterEveryPartEnded) {
  for (const std::size_t workers : {std::size_t{0}, std::size_t{3}}) {
    SCOPED_TRACE(workers);
    TWorkerPool pool(workers);
    std::atomic<int> finished{0};
    try {
      pool.Run(40, [&](std::size_t aPart) {
        if (aPart == 7) throw TTlxError("part 7");
        ++finished;
      });
      ADD_FAILURE() << "no failure raised";
    } catch (const TTlxError &error) {
      EXPECT_STREQ(error.what(), "part 7");
    }
    EXPECT_EQ(finished.load(), 39);
    std::atomic<int> again{0};
    pool.Run(5, [&](std::size_t) { ++again; });
    EXPECT_EQ(again.load(), 5);
  }
}

struct TTextCase {
  const char *Name;
  std::exception_ptr Failure;
  const char *Text;
};

TEST(FailureText, IsMadeOnceFromTheExceptionAsThrown) {
  const TTextCase cases[] = {
      {"none", nullptr, ""},
      {"the library's error", std::make_exception_ptr(TTlxError("reading 'a_1.tlxbuf' failed: EIO")),
       "reading 'a_1.tlxbuf' failed: EIO"},
      {"out of memory", std::make_exception_ptr(std::bad_alloc()), "the conversion ran out of memory"},
      {"anything else", std::make_exception_ptr(42), "the conversion failed for an unknown reason"},
  };
  for (const TTextCase &c : cases) EXPECT_EQ(TextOf(c.Failure), c.Text) << c.Name;
  EXPECT_EQ(FailureOf([] { throw TTlxError("x"); }), "x");
  EXPECT_EQ(FailureOf([] {}), "");
}

TEST(FirstFailure, KeepsTheFirstOfSeveralAndForgetsItOnceRaised) {
  TFirstFailure failures;
  failures.Keep(nullptr);
  failures.Keep(std::make_exception_ptr(TTlxError("first")));
  failures.Keep(std::make_exception_ptr(std::bad_alloc()));
  EXPECT_THROW(
      {
        try {
          failures.RethrowIfAny();
        } catch (const TTlxError &error) {
          EXPECT_STREQ(error.what(), "first");
          throw;
        }
      },
      TTlxError);
  EXPECT_NO_THROW(failures.RethrowIfAny());
}

} // namespace
} // namespace tlx
