// The concurrency of one job of records TD: the workers and the stop token (see
// JobConcurrency.h), the intake stage while intake runs, and the subtree
// writers of the write phase with what they share (the budget of in-memory
// children, the workers' staging memory). Whatever the workers hold is freed
// only after they are joined.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "JobConcurrency.h"
#include "ParallelIntake.h"
#include "SubtreeWriter.h"

namespace tlx {

template <typename TD>
class TJobRuntime final : public TJobConcurrency {
public:
  using TS = typename TRecordTraits<TD>::TSingle;
  using TWriter = TSubtreeWriter<TS>;
  using TWriters = std::vector<std::unique_ptr<TWriter>>;

  explicit TJobRuntime(uint64_t aInMemoryChildrenLimit) : FInMemoryChildren(aInMemoryChildrenLimit) {}
  ~TJobRuntime() override { StopAndJoin(); }

  // ----------------------------------------------------------------- intake

  TParallelIntake<TD> &StartIntake(TBufferPool *aPool, const TclsStartBlock<TD> &aStart,
                                   typename TParallelIntake<TD>::TBlockList &aBlocks, double aCentreX, double aCentreY,
                                   double aCentreZ) {
    FIntake.emplace(Workers(), aPool, aStart, aBlocks, aCentreX, aCentreY, aCentreZ);
    return *FIntake;
  }
  // Waits for the last run in work; raises its error. The stage goes either way.
  void FinishIntake() {
    struct TReset {
      std::optional<TParallelIntake<TD>> &Intake;
      ~TReset() { Intake.reset(); }
    } reset{FIntake};
    FIntake->Wait();
  }

  // ----------------------------------------------------------- write phase

  // A writer for every root, each at its place in the file and the random
  // sequence; queued on the workers, the first in front.
  void StartWriters(std::vector<std::unique_ptr<TclsSubBlock<TS>>> &aRoots, const TclsTlxFileAdministratorBase &aAdmin,
                    const TFileStream &aOutput, TBufferPool *aPool, uint64_t aFirstByte, uint32_t aFirstState) {
    const typename TWriter::TJobContext context{aAdmin, aOutput, aPool, Workers(), StopToken(), FInMemoryChildren,
                                                FWorkingMemory};
    uint64_t pointsBefore = 0;
    for (auto &root : aRoots) {
      const uint64_t points = root->TotalPointCount();
      FWriters.push_back(std::make_unique<TWriter>(std::move(root), aFirstByte + pointsBefore * sizeof(TS),
                                                   TShuffleRandom::Advance(aFirstState, pointsBefore), context));
      pointsBefore += points;
    }
    aRoots.clear();
    for (auto writer = FWriters.rbegin(); writer != FWriters.rend(); ++writer) (*writer)->Start();
  }

  // Tells the steps of every writer in the job's order (see SubtreeReplay.h);
  // false when the walk stopped.
  template <typename TAskHead, typename TBlockWritten>
  bool ReplayWriters(const TAskHead &aAskHead, const TBlockWritten &aBlockWritten) {
    for (auto &writer : FWriters)
      if (!FReplay.Replay(*writer, aAskHead, aBlockWritten)) return false;
    return true;
  }

private:
  void ReleaseWorkersState() noexcept override {
    FReplay.Release();
    FWriters.clear();
    FIntake.reset();
  }

  // What the writers share comes first: it outlives them.
  TMemoryBudget FInMemoryChildren;
  TWorkingMemory FWorkingMemory{kWorkingMemoryLimit};
  std::optional<TParallelIntake<TD>> FIntake;
  TWriters FWriters;
  TSubtreeReplay<TWriter> FReplay;
};

} // namespace tlx
