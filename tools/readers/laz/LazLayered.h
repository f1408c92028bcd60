// The layered items of LAS 1.4 point formats 6, 7 and 8 (LAZ compressor 3,
// item version 3): the core point (POINT14), RGB14, RGBNIR14 and extra bytes
// (BYTE14).
//
// A chunk holds its first record raw, then the number of points in the chunk,
// then the byte count of every layer (nine for the core point, one for RGB, two
// for RGB+NIR, one per extra byte), then the layers back to back. Each layer is
// an arithmetic-coded stream of its own, so one attribute can be decoded
// without the others; a layer of zero bytes means the attribute never changes
// in the chunk.
//
// The core point predicts each field from the previous point of the same
// scanner channel: it keeps up to four channel contexts, each created when its
// channel first appears in a chunk, from the point decoded just before. The
// items after it switch contexts in the peculiar way version 3 writes them
// (see SelectAsVersion3 in the source).
#pragma once

#include "LazItems.h"

#include <cstdint>
#include <memory>

namespace tlxtool::laz {

// nullptr when aSize is not the item's size; MakeByte14Item throws TLazError
// above the extra bytes it decodes (each costs models per channel).
std::unique_ptr<TLayeredItem> MakePoint14Item(uint16_t aSize);
std::unique_ptr<TLayeredItem> MakeRgb14Item(uint16_t aSize);
std::unique_ptr<TLayeredItem> MakeRgbNir14Item(uint16_t aSize);
std::unique_ptr<TLayeredItem> MakeByte14Item(uint16_t aSize);

// Contexts from the return number r and the number of returns n: which of the
// usual return patterns the point belongs to (0..5), and how far r is from n
// (0..7). Combinations no scanner produces map to contexts too, so that any
// record selects one. Encoders need the same contexts.
uint32_t ReturnMapContext(uint32_t aReturns, uint32_t aReturn);
uint32_t ReturnLevelContext(uint32_t aReturns, uint32_t aReturn);

} // namespace tlxtool::laz
