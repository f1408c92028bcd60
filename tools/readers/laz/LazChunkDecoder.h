// Decodes the point records of one LAZ chunk from its bytes, in slices, so
// that what a chunk holds is never taken in one allocation on its table's word.
#pragma once

#include "LazFormat.h"

#include <memory>
#include <span>

namespace tlxtool::laz {

class TChunkDecoder {
public:
  virtual ~TChunkDecoder();
  // Starts a chunk of aPoints records whose bytes begin aBytes (the span may
  // run past the chunk when its end is not known).
  virtual void Begin(std::span<const uint8_t> aBytes, uint64_t aPoints) = 0;
  // The chunk's next aCount records, RecordSize() bytes each, into aOut. Throws
  // TLazError when the bytes end first or hold what no encoder writes.
  virtual void DecodeSome(uint8_t *aOut, std::size_t aCount) = 0;
  // Bytes of the chunk read so far; once all its points are decoded, the
  // chunk's size.
  virtual std::size_t Consumed() const = 0;
  virtual std::size_t RecordSize() const = 0;
};

// The decoder of the items aInfo lists. Throws TLazError naming the item or
// the compressor it has no decoder for.
std::unique_ptr<TChunkDecoder> MakeChunkDecoder(const TLaszipInfo &aInfo);

} // namespace tlxtool::laz
