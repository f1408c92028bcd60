// The concurrency of one job of records TD: the workers and the stop token (see
// JobConcurrency.h), the intake stage while intake runs, and the subtree
// writers of the write phase with what they share (the budget of points kept in
// memory, the workers' staging memory). Whatever the workers hold is freed
// only after they are joined.
#pragma once

#include <memory>
#include <optional>
#include <utility>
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

  explicit TJobRuntime(uint64_t aInMemoryLimit) : FInMemoryBoxes(aInMemoryLimit) {}
  ~TJobRuntime() override { StopAndJoin(); }

  // The bytes of points that boxes keep in memory, all at once: intake's
  // first-level boxes and the divisions' children.
  TMemoryBudget &InMemoryBoxes() { return FInMemoryBoxes; }

  // ----------------------------------------------------------------- intake

  TParallelIntake<TD> &StartIntake(TBufferPool *aPool, const TclsStartBlock<TD> &aStart,
                                   typename TParallelIntake<TD>::TBlockList &aBlocks, double aCentreX, double aCentreY,
                                   double aCentreZ) {
    FIntake.emplace(Workers(), aPool, aStart, aBlocks, aCentreX, aCentreY, aCentreZ, StopToken(),
                    FInMemoryBoxes.Limit());
    return *FIntake;
  }
  // Waits for the last run in work and the buffer-file writes; raises the first
  // error. The stage goes either way.
  void FinishIntake() {
    struct TReset {
      std::optional<TParallelIntake<TD>> &Intake;
      ~TReset() { Intake.reset(); }
    } reset{FIntake};
    FIntake->Finish();
  }

  // ----------------------------------------------------------- write phase

  // A writer for every root, each at its place in the file and the random
  // sequence; queued on the workers, the first in front. aMemoryShares: the
  // bytes of the in-memory budget each root holds, its writer's to give back.
  void StartWriters(std::vector<std::unique_ptr<TclsSubBlock<TS>>> &aRoots, std::vector<uint64_t> &aMemoryShares,
                    const TclsTlxFileAdministratorBase &aAdmin, const TFileStream &aOutput, TBufferPool *aPool,
                    uint64_t aFirstByte, uint32_t aFirstState) {
    FOutput.emplace(aOutput);
    const typename TWriter::TJobContext context{aAdmin, *FOutput, aPool, Workers(), StopToken(), FInMemoryBoxes,
                                                FWorkingMemory};
    uint64_t pointsBefore = 0;
    for (std::size_t k = 0; k < aRoots.size(); ++k) {
      const uint64_t points = aRoots[k]->TotalPointCount();
      const uint64_t share = k < aMemoryShares.size() ? std::exchange(aMemoryShares[k], 0) : 0;
      FWriters.push_back(std::make_unique<TWriter>(std::move(aRoots[k]), aFirstByte + pointsBefore * sizeof(TS),
                                                   TShuffleRandom::Advance(aFirstState, pointsBefore), context,
                                                   share));
      pointsBefore += points;
    }
    aRoots.clear();
    aMemoryShares.clear();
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
  TMemoryBudget FInMemoryBoxes;
  TWorkingMemory FWorkingMemory{kWorkingMemoryLimit};
  std::optional<TSharedOutput> FOutput;
  std::optional<TParallelIntake<TD>> FIntake;
  TWriters FWriters;
  TSubtreeReplay<TWriter> FReplay;
};

} // namespace tlx
