/*
 * Computes an artificial point cloud on demand. Read walks a cursor up to the point count; PointAt
 * seeds a generator from each index, picks terrain, building, tree or marker by how far along the
 * index lies, and calls that maker. The makers work in local metres and finish through Place,
 * which adds the world offset. Buildings and trees are recomputed from their own number for each
 * point.
 */
#include "DemoScene.h"

#include <algorithm>
#include <cmath>

namespace tlxtool {

namespace {

// Scene layout (metres). The marker is small and dense enough that its box is
// still crowded when its sides fall below the smallest divisible size.
constexpr double kSceneSize = 400.0;
// Near 5400000, single-precision values lie 0.5 apart, so the 4 cm marker keeps its shape only
// while positions stay double.
constexpr double kOriginX = 512000.0, kOriginY = 5400000.0, kOriginZ = 250.0;    // UTM-like offsets
constexpr double kTerrainShare = 0.40, kBuildingShare = 0.17, kTreeShare = 0.13; // the rest: marker
constexpr int kBuildings = 14, kTrees = 60;
constexpr double kMarkerSide = 0.04;
constexpr double kPi = 3.14159265358979323846;

// splitmix64: a counter-based generator, so point k never depends on point k - 1.
uint64_t Mix(uint64_t aValue) {
  aValue += 0x9E3779B97F4A7C15ull;
  aValue = (aValue ^ (aValue >> 30)) * 0xBF58476D1CE4E5B9ull;
  aValue = (aValue ^ (aValue >> 27)) * 0x94D049BB133111EBull;
  return aValue ^ (aValue >> 31);
}

struct TRandom {
  uint64_t State;
  // The top 53 bits scaled by 2^-53 stay below 1, so a draw times kBuildings truncates to 0..13.
  double Next() { return static_cast<double>(Mix(State++) >> 11) * (1.0 / 9007199254740992.0); }
};

double TerrainHeight(double aX, double aY) {
  return 6.0 * std::sin(aX / 57.0) * std::cos(aY / 43.0) + 3.0 * std::sin((aX + aY) / 23.0) + 0.01 * aX;
}

struct TBuilding {
  double X, Y, W, D, H;
  float R, G, B;
};

TBuilding BuildingAt(int aIndex) {
  TRandom random{0xB0D1000ull + static_cast<uint64_t>(aIndex) * 7919};
  TBuilding b;
  b.W = 12 + 25 * random.Next();
  b.D = 10 + 20 * random.Next();
  b.H = 6 + 22 * random.Next();
  // The corner lies in 30..350 and the sides stay below 37 and 30, so the footprint ends inside
  // the scene.
  b.X = 30 + (kSceneSize - 80) * random.Next();
  b.Y = 30 + (kSceneSize - 80) * random.Next();
  const bool redRoof = random.Next() < 0.5;
  b.R = redRoof ? 170.f : 120.f;
  b.G = redRoof ? 60.f : 120.f;
  b.B = redRoof ? 45.f : 130.f;
  return b;
}

TSourcePoint Place(double aX, double aY, double aZ, float aI, float aR, float aG, float aB) {
  return {kOriginX + aX, kOriginY + aY, kOriginZ + aZ, aI, aR, aG, aB};
}

TSourcePoint TerrainPoint(TRandom &aRandom) {
  const double x = kSceneSize * aRandom.Next(), y = kSceneSize * aRandom.Next();
  const double z = TerrainHeight(x, y);
  // Zero height gives 0.5; heights above 10 are held at 1.
  const float shade = static_cast<float>(std::clamp(0.5 + z / 20.0, 0.0, 1.0));
  return Place(x, y, z, 40.f + 60.f * shade, 90.f + 60.f * shade, 110.f + 50.f * shade, 60.f);
}

TSourcePoint BuildingPoint(TRandom &aRandom) {
  const TBuilding b = BuildingAt(static_cast<int>(aRandom.Next() * kBuildings));
  const double base = TerrainHeight(b.X, b.Y);
  const double face = aRandom.Next(), u = aRandom.Next(), v = aRandom.Next();
  if (face < 0.4) { // roof
    return Place(b.X + u * b.W, b.Y + v * b.D, base + b.H, 180.f, b.R, b.G, b.B);
  }
  // one of four walls
  const int wall = static_cast<int>(face * 10) % 4;
  // Tenths 4..9 map to walls 0, 1, 2, 3, 0, 1, so a face of 0.57 gives wall 1, and walls 0 and 1,
  // which run along x, get twice the points of the other two.
  const double along = wall < 2 ? u * b.W : u * b.D;
  const double x = wall == 0 ? b.X + along : wall == 1 ? b.X + along
                                         : wall == 2   ? b.X
                                                       : b.X + b.W;
  const double y = wall == 0 ? b.Y : wall == 1 ? b.Y + b.D
                                               : b.Y + along;
  return Place(x, y, base + v * b.H, 120.f, 200.f, 195.f, 185.f);
}

TSourcePoint TreePoint(TRandom &aRandom) {
  const int tree = static_cast<int>(aRandom.Next() * kTrees);
  // Seeded by the tree number alone, so all points of one tree agree on its place and size.
  TRandom site{0x7EE5000ull + static_cast<uint64_t>(tree) * 104729};
  const double cx = kSceneSize * site.Next(), cy = kSceneSize * site.Next();
  const double trunk = 3 + 5 * site.Next(), crown = 2.5 + 3.5 * site.Next();
  const double ground = TerrainHeight(cx, cy);
  if (aRandom.Next() < 0.15) { // trunk
    const double angle = 2 * kPi * aRandom.Next();
    return Place(cx + 0.25 * std::cos(angle), cy + 0.25 * std::sin(angle), ground + trunk * aRandom.Next(), 60.f,
                 95.f, 70.f, 45.f);
  }
  // crown: points scattered in a ball, denser outside like leaves seen by a scanner
  const double theta = 2 * kPi * aRandom.Next(), cosPhi = 2 * aRandom.Next() - 1;
  // The cube root spreads points evenly by volume between 0.67 and 1 times the crown radius; the
  // core stays empty.
  const double radius = crown * std::cbrt(0.3 + 0.7 * aRandom.Next());
  const double sinPhi = std::sqrt(1 - cosPhi * cosPhi);
  const float green = static_cast<float>(110 + 80 * aRandom.Next());
  return Place(cx + radius * sinPhi * std::cos(theta), cy + radius * sinPhi * std::sin(theta),
               ground + trunk + crown + radius * cosPhi, 30.f, 40.f, green, 35.f);
}

TSourcePoint MarkerPoint(TRandom &aRandom) {
  const double x = 200.3, y = 200.3;
  const double z = TerrainHeight(x, y) + 0.5;
  return Place(x + kMarkerSide * aRandom.Next(), y + kMarkerSide * aRandom.Next(), z + kMarkerSide * aRandom.Next(),
               250.f, 255.f, 120.f, 0.f);
}

} // namespace

TDemoScene::TDemoScene(uint64_t aPointCount) : FCount(aPointCount) {}

std::string TDemoScene::Describe() const {
  return "built-in scene (" + std::to_string(FCount) + " points: terrain, buildings, trees, survey marker)";
}

TSourcePoint TDemoScene::PointAt(uint64_t aIndex) const {
  // Draws use consecutive states, so seeding with the bare index would make point k's second draw
  // equal point k + 1's first; the multiplier keeps the runs apart.
  TRandom random{aIndex * 0x100000001B3ull};
  // Needs an index below FCount. Of 4500000 points, index 1800000 gives 0.4 and is the first
  // building point.
  const double share = static_cast<double>(aIndex) / static_cast<double>(FCount);
  if (share < kTerrainShare)
    return TerrainPoint(random);
  if (share < kTerrainShare + kBuildingShare)
    return BuildingPoint(random);
  if (share < kTerrainShare + kBuildingShare + kTreeShare)
    return TreePoint(random);
  return MarkerPoint(random);
}

// Returns fewer than aMax only when the scene runs out, then 0 until Rewind.
std::size_t TDemoScene::Read(TSourcePoint *aOut, std::size_t aMax) {
  std::size_t count = 0;
  while (count < aMax && FNext < FCount)
    aOut[count++] = PointAt(FNext++);
  return count;
}

} // namespace tlxtool
