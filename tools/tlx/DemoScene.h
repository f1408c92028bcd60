// A generated scan-like scene: rolling terrain, buildings, trees and one very
// densely scanned survey marker. Every point is a pure function of its index,
// so the scene streams in any order without being held in memory.
#pragma once

#include <cstdint>

#include "PointSource.h"

namespace tlxtool {

class TDemoScene final : public TPointSource {
public:
  explicit TDemoScene(uint64_t aPointCount = kDefaultPointCount);

  static constexpr uint64_t kDefaultPointCount = 4500000;

  std::string Describe() const override;
  bool HasIntensity() const override { return true; }
  bool HasColor() const override { return true; }
  std::size_t Read(TSourcePoint *aOut, std::size_t aMax) override;
  void Rewind() override { FNext = 0; }
  TSourcePosition Position() const override { return {FNext, FCount, false}; }

  TSourcePoint PointAt(uint64_t aIndex) const;

private:
  uint64_t FCount;
  uint64_t FNext = 0;
};

} // namespace tlxtool
