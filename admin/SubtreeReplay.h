// The conversion thread's walk over the steps the subtree writers record: in
// the job's depth-first order, the host is asked code 9 before every head and
// told code 6 after every block, as one thread working the list would. A child's
// steps come in its place; a child's writer is kept while its steps are told
// (its worker may still run) and let go after.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "PointCloudTypeDefs.h"

namespace tlx {

// One step of a subtree, in the order the host hears of it: the head about to be
// handled (code 9 is asked first), a block written (code 6), a child's subtree
// (its steps come here), a failure that ended the subtree, or a stop before its
// end (cancellation).
template <typename TWriter>
struct TSubtreeEvent {
  enum class TKind { Head,
                     Block,
                     Child,
                     Failed,
                     Stopped };
  TKind Kind = TKind::Head;
  TTlxTocEntry Entry{};
  std::unique_ptr<TWriter> Child;
  std::exception_ptr Failure;
};

// TWriter has bool NextEvent(TSubtreeEvent<TWriter> &): it waits for the next
// step, false when there is none left.
template <typename TWriter>
class TSubtreeReplay {
public:
  using TEvent = TSubtreeEvent<TWriter>;

  // Tells aWriter's steps: aAskHead() before every head, false to stop there
  // (cancelled); aBlockWritten(entry) after every block. False when the walk
  // stopped (cancelled, or the writer stopped); a failure recorded by a writer
  // is raised as it was thrown.
  template <typename TAskHead, typename TBlockWritten>
  bool Replay(TWriter &aWriter, const TAskHead &aAskHead, const TBlockWritten &aBlockWritten) {
    TEvent event;
    while (aWriter.NextEvent(event)) {
      switch (event.Kind) {
      case TEvent::TKind::Head:
        if (!aAskHead()) return false;
        break;
      case TEvent::TKind::Block: aBlockWritten(event.Entry); break;
      case TEvent::TKind::Child: {
        FHeld.push_back(std::move(event.Child));
        if (!Replay(*FHeld.back(), aAskHead, aBlockWritten)) return false;
        FHeld.pop_back();
        break;
      }
      case TEvent::TKind::Failed: std::rethrow_exception(event.Failure);
      case TEvent::TKind::Stopped: return false;
      }
    }
    return true;
  }

  // The children whose steps were being told when the walk ended; freed once
  // the workers are joined.
  std::size_t HeldCount() const { return FHeld.size(); }
  void Release() noexcept { FHeld.clear(); }

private:
  std::vector<std::unique_ptr<TWriter>> FHeld;
};

} // namespace tlx
