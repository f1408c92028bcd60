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

// The fields of a core point record (30 bytes, point format 6).
struct TPoint14 {
  int32_t X = 0, Y = 0, Z = 0;
  uint16_t Intensity = 0;
  uint8_t ReturnNumber = 0, NumberOfReturns = 0;
  uint8_t ClassFlags = 0, Channel = 0, ScanDirection = 0, EdgeOfFlightLine = 0;
  uint8_t Classification = 0, UserData = 0;
  int16_t ScanAngle = 0;
  uint16_t PointSource = 0;
  uint64_t GpsTime = 0; // the double's bits: times are predicted as 64-bit integers
  // The flags as one 6-bit symbol: edge of flight line, scan direction, the
  // four classification flags.
  uint32_t Flags() const {
    return (static_cast<uint32_t>(EdgeOfFlightLine) << 5) | (static_cast<uint32_t>(ScanDirection) << 4) | ClassFlags;
  }
  void SetFlags(uint32_t aFlags) {
    EdgeOfFlightLine = (aFlags >> 5) & 1;
    ScanDirection = (aFlags >> 4) & 1;
    ClassFlags = aFlags & 0x0F;
  }
};

TPoint14 LoadPoint14(const uint8_t *aRecord);
void StorePoint14(const TPoint14 &aPoint, uint8_t *aRecord);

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
