// The octant index that routes a point to one of the eight boxes of a split:
// 1 + hX + 2 hZ + 4 hY, a coordinate on the plane counting as high, the planes
// at the float32 values nearest to the centre.
#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "SubBlockPos.h"
#include "SubBlockPosCol.h"
#include "SubBlockPosInt.h"
#include "SubBlockPosIntCol.h"

namespace {

using namespace tlx;

const TVertexPosD kOrigin{0.0, 0.0, 0.0};
constexpr double kInf = std::numeric_limits<double>::infinity();

struct TSortCase {
  const char *Name;
  double X, Y, Z;
  double BorderX, BorderY, BorderZ;
  int32_t Expected;
  bool ExactInFloat32; // the position survives narrowing, so S records must agree
};

const TSortCase kCases[] = {
    {"low low low", 0.25, 0.25, 0.25, 0.5, 0.5, 0.5, 1, true},
    {"high X", 0.75, 0.25, 0.25, 0.5, 0.5, 0.5, 2, true},
    {"high Z", 0.25, 0.25, 0.75, 0.5, 0.5, 0.5, 3, true},
    {"high X Z", 0.75, 0.25, 0.75, 0.5, 0.5, 0.5, 4, true},
    {"high Y", 0.25, 0.75, 0.25, 0.5, 0.5, 0.5, 5, true},
    {"high X Y", 0.75, 0.75, 0.25, 0.5, 0.5, 0.5, 6, true},
    {"high Y Z", 0.25, 0.75, 0.75, 0.5, 0.5, 0.5, 7, true},
    {"high X Y Z", 0.75, 0.75, 0.75, 0.5, 0.5, 0.5, 8, true},
    {"on the centre", 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 8, true},
    {"on the X plane only", 0.5, 0.25, 0.25, 0.5, 0.5, 0.5, 2, true},
    // The border 0.1 becomes the float32 0.100000001490116..., above the double 0.1.
    {"float32 plane above a double X", 0.1, 0.75, 0.75, 0.1, 0.5, 0.5, 7, false},
    {"far below on X", -1e9, 0.25, 0.25, 0.5, 0.5, 0.5, 1, true},
    {"far above on Y", 0.25, 1e9, 0.25, 0.5, 0.5, 0.5, 5, true},
    {"positive infinity on X", kInf, 0.25, 0.25, 0.5, 0.5, 0.5, 2, true},
    {"negative infinity on X", -kInf, 0.75, 0.75, 0.5, 0.5, 0.5, 7, true},
    {"borders of a shifted box", 10.0, 19.9, 30.0, 10.0, 20.0, 30.0, 4, true},
};

// Any container of the right class answers; none of its state takes part.
template <typename T>
std::unique_ptr<TclsSubBlock<T>> AnyContainer() {
  return TclsSubBlock<T>::CreateForBuffers(kOrigin, 1, 1, 1, "unused.tlxbuf", false, false, 0, 0);
}

template <typename T>
int32_t IndexOf(const T &aRecord, const TSortCase &aCase) {
  return AnyContainer<T>()->GetDataItemSortIndex(aRecord, aCase.BorderX, aCase.BorderY, aCase.BorderZ);
}

TEST(SortIndex, DoubleRecordsOfEveryCloudTypeAgree) {
  for (const TSortCase &c : kCases) {
    SCOPED_TRACE(c.Name);
    const TVertexPosD position = TVertexPosD::Create(c.X, c.Y, c.Z);
    EXPECT_EQ(IndexOf(position, c), c.Expected);
    // Intensity and colour are chosen to lie on the other side of every border.
    EXPECT_EQ(IndexOf(TVertexPosIntD::Create(position, 1e9f), c), c.Expected);
    EXPECT_EQ(IndexOf(TVertexPosColD::Create(position, -1e9f, 1e9f, -1e9f), c), c.Expected);
    EXPECT_EQ(IndexOf(TVertexPosIntColD::Create(position, 7.0f, 0.0f, 1.0f, 2.0f), c), c.Expected);
  }
}

TEST(SortIndex, SingleRecordsAgreeWithDoubleRecordsOfTheSamePosition) {
  for (const TSortCase &c : kCases) {
    if (!c.ExactInFloat32) continue;
    SCOPED_TRACE(c.Name);
    const TVertexPosS position = TVertexPosS::Create(static_cast<float>(c.X), static_cast<float>(c.Y),
                                                     static_cast<float>(c.Z));
    EXPECT_EQ(IndexOf(position, c), c.Expected);
    EXPECT_EQ(IndexOf(TVertexPosIntS::Create(position, 1e9f), c), c.Expected);
    EXPECT_EQ(IndexOf(TVertexPosColS::Create(position, -1e9f, 1e9f, -1e9f), c), c.Expected);
    EXPECT_EQ(IndexOf(TVertexPosIntColS::Create(position, 7.0f, 0.0f, 1.0f, 2.0f), c), c.Expected);
  }
}

// The float32 0.1 lies on the float32 plane: an S record narrowed from the double
// 0.1 is high where the double itself is low.
TEST(SortIndex, NarrowedCoordinateOnTheFloat32PlaneIsHigh) {
  const TSortCase onPlane{"", 0.1, 0.25, 0.25, 0.1, 0.5, 0.5, 2, true};
  EXPECT_EQ(IndexOf(TVertexPosS::Create(TVertexPosD::Create(0.1, 0.25, 0.25)), onPlane), 2);
  EXPECT_EQ(IndexOf(TVertexPosD::Create(0.1, 0.25, 0.25), onPlane), 1);
}

// The free function takes its borders as float32 already; the container's
// operation only narrows them.
TEST(SortIndex, FreeFunctionMatchesTheContainerOperation) {
  for (const TSortCase &c : kCases) {
    SCOPED_TRACE(c.Name);
    const TVertexPosD position = TVertexPosD::Create(c.X, c.Y, c.Z);
    EXPECT_EQ(GetSubBlockSortIndex(position, static_cast<float>(c.BorderX), static_cast<float>(c.BorderY),
                                   static_cast<float>(c.BorderZ)),
              c.Expected);
  }
}

} // namespace
