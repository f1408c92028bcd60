// The administrator's record-independent rules: the octant corners of a box and
// the decision whether a container must buffer its points in a file.
#include <gtest/gtest.h>

#include <cstdint>

#include "TlxFileAdministratorBase.h"

namespace {

using tlx::TclsTlxFileAdministratorBase;
// Fields of the packed records are compared by value (unary +): the gtest
// macros bind references, which must not point at unaligned members.

struct TCornerCase {
  const char *Name;
  TVertexPosD Start;
  double DimX, DimY, DimZ;
  TVertexPosD Expected[8];
};

// X varies fastest, then Z, then Y.
const TCornerCase kCornerCases[] = {
    {"box of extents (10, 4, 2) at the origin",
     {0, 0, 0},
     5,
     2,
     1,
     {{0, 0, 0}, {5, 0, 0}, {0, 0, 1}, {5, 0, 1}, {0, 2, 0}, {5, 2, 0}, {0, 2, 1}, {5, 2, 1}}},
    {"shifted box, distinct extents per axis",
     {1, 10, 100},
     2,
     20,
     200,
     {{1, 10, 100}, {3, 10, 100}, {1, 10, 300}, {3, 10, 300}, {1, 30, 100}, {3, 30, 100}, {1, 30, 300}, {3, 30, 300}}},
    {"flat box", {0, 0, 0}, 0.5, 0.5, 0, {{0, 0, 0}, {0.5, 0, 0}, {0, 0, 0}, {0.5, 0, 0}, {0, 0.5, 0}, {0.5, 0.5, 0}, {0, 0.5, 0}, {0.5, 0.5, 0}}},
};

TEST(SubBlockStartPositions, EightCornersInOctantOrder) {
  for (const TCornerCase &c : kCornerCases) {
    SCOPED_TRACE(c.Name);
    const auto corners = TclsTlxFileAdministratorBase::GetSubBlockStartPositions(c.Start, c.DimX, c.DimY, c.DimZ);
    for (int k = 0; k < 8; ++k) {
      SCOPED_TRACE("corner " + std::to_string(k));
      EXPECT_EQ(+corners[k].X, +c.Expected[k].X);
      EXPECT_EQ(+corners[k].Y, +c.Expected[k].Y);
      EXPECT_EQ(+corners[k].Z, +c.Expected[k].Z);
    }
  }
}

struct TBufferCase {
  const char *Name;
  uint64_t PointCount;
  uint32_t SizeOfT;
  uint64_t AvailableMemory;
  bool UseFullRam;
  bool Expected;
};

// Need = points x size x 2; the limit is half the available memory (rounded to
// the nearest integer, a half to even) or all of it; buffer when limit <= need.
const TBufferCase kBufferCases[] = {
    {"limit 50,000,000 below need 56,000,000", 1000000, 28, 100000000, false, true},
    {"limit 100,000,000 above need 56,000,000", 1000000, 28, 200000000, false, false},
    {"full memory 100,000,000 above need", 1000000, 28, 100000000, true, false},
    {"limit equal to need", 1000000, 28, 112000000, false, true},
    {"limit one above need", 1000000, 28, 112000002, false, false},
    {"no points, no memory", 0, 28, 0, false, true},
    {"no points, one byte: half of 1 rounds to 0", 0, 28, 1, false, true},
    {"no points, two bytes: limit 1", 0, 28, 2, false, false},
    {"no points, one byte, full memory: limit 1", 0, 28, 1, true, false},
    {"half of need + 0.5 rounds down to the even need", 3, 12, 145, false, true},
    {"half of need + 1.5 is above need", 3, 12, 147, false, false},
};

TEST(HasToBufferToFile, ComparesTheMemoryLimitWithTwiceTheRecords) {
  for (const TBufferCase &c : kBufferCases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(TclsTlxFileAdministratorBase::HasToBufferToFile(c.PointCount, c.SizeOfT, c.AvailableMemory,
                                                              c.UseFullRam),
              c.Expected);
  }
}

} // namespace
