/*
 * Builds, prints and tests the point records, and fills the header and job descriptions that go
 * with them. The Create overloads that convert or extend a point go through FromRecord, which
 * checks at compile time that no source field would be lost, and on to BuildVertex, which fills in
 * a missing intensity or colour. Presence of a field is decided by type, so these choices cost
 * nothing at run time. The header takes its box and translation from a TTlxDivideInfo, whose two
 * Create overloads stand for the two kinds of callback. Nothing here keeps state between calls.
 */
#include "PointCloudTypeDefs.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <type_traits>

// ------------------------------------------------------------------ TVertexPosD

TVertexPosD TVertexPosD::Create(double aValForAll) { return {aValForAll, aValForAll, aValForAll}; }
TVertexPosD TVertexPosD::Create(double aX, double aY, double aZ) { return {aX, aY, aZ}; }
TVertexPosD TVertexPosD::Create(const TVertexPosD &aVertexPosD) { return aVertexPosD; }

TVertexPosD operator+(const TVertexPosD &aFirstVertexPosD, const TVertexPosD &aSecondVertexPosD) {
  return {aFirstVertexPosD.X + aSecondVertexPosD.X, aFirstVertexPosD.Y + aSecondVertexPosD.Y,
          aFirstVertexPosD.Z + aSecondVertexPosD.Z};
}
TVertexPosD operator*(const TVertexPosD &aVertexPosD, double aValue) {
  return {aVertexPosD.X * aValue, aVertexPosD.Y * aValue, aVertexPosD.Z * aValue};
}
TVertexPosD operator*(double aValue, const TVertexPosD &aVertexPosD) { return aVertexPosD * aValue; }

// ------------------------------------------------------------------ record builder

namespace {

// Marks an intensity or colour that neither the arguments nor the source supply.
struct TNoValue {};

// Carries the three channels as one argument, so that a colour is either wholly there or replaced
// by TNoValue.
struct TColour {
  float R, G, B;
};

template <typename T>
concept HasIntensity = requires(const T &aRecord) { aRecord.I; };
// All three channels are required; a type with only some of them counts as having no colour.
template <typename T>
concept HasColour = requires(const T &aRecord) {
  aRecord.R;
  aRecord.G;
  aRecord.B;
};
// Looks at X only and takes Y and Z to have the same type. This is what tells a D record from an S
// record below.
template <typename T>
constexpr bool kHasDoublePosition = std::is_same_v<decltype(T::X), double>;

template <typename TSource>
auto IntensityOf(const TSource &aSource) {
  if constexpr (HasIntensity<TSource>)
    return float{aSource.I};
  else
    return TNoValue{};
}

// Works like IntensityOf: the type of the result, not a flag, tells BuildVertex whether the source
// had a colour.
template <typename TSource>
auto ColourOf(const TSource &aSource) {
  if constexpr (HasColour<TSource>)
    return TColour{aSource.R, aSource.G, aSource.B};
  else
    return TNoValue{};
}

// The argument type picks the overload, so doubles give a float64 position and floats a float32
// one. BuildVertex later reads the precision back from that type.
TVertexPosD PositionOf(double aX, double aY, double aZ) { return {aX, aY, aZ}; }
TVertexPosS PositionOf(float aX, float aY, float aZ) { return {aX, aY, aZ}; }
TVertexPosD UniformPosition(double aValue) { return {aValue, aValue, aValue}; }
TVertexPosS UniformPosition(float aValue) { return {aValue, aValue, aValue}; }
// Channels are float32 in D records too, so callers holding a double narrow it before they call
// this.
TColour UniformColour(float aValue) { return {aValue, aValue, aValue}; }

// Every vertex constructor ends here, so the fill rules exist once: the position is
// copied, or narrowed to float32 (nearest value) when the record is an S record; a
// record with intensity but no intensity supplied derives it from the colour; a
// record with colour but no colour supplied takes the intensity for all channels.
template <typename TRecord, typename TPosition, typename TIntensity, typename TColourArg>
TRecord BuildVertex(const TPosition &aPosition, TIntensity aIntensity, TColourArg aColour) {
  // Supplied means that an argument of a real type was passed, whatever its value: an intensity of
  // 0 is supplied and is not replaced by an average of the colour.
  constexpr bool kIntensitySupplied = !std::is_same_v<TIntensity, TNoValue>;
  constexpr bool kColourSupplied = !std::is_same_v<TColourArg, TNoValue>;
  // Narrowing to an S record is allowed, widening to a D record is not, because digits already
  // lost to float32 cannot be brought back.
  static_assert(kHasDoublePosition<TPosition> || !kHasDoublePosition<TRecord>,
                "a D record is built only from float64 positions");
  // A plain position record passes with both missing, since it has no field to fill. For the
  // others one of the two is enough, because each can be derived from the other.
  static_assert(!(HasIntensity<TRecord> || HasColour<TRecord>) || kIntensitySupplied ||
                    kColourSupplied,
                "intensity and colour cannot both be missing");
  using TCoordinate = decltype(TRecord::X);

  TRecord record{};
  // For an S record this is where precision is lost: 16777217.0 becomes 16777216, as float32 has
  // no value between 16777216 and 16777218. For a D record the cast changes nothing.
  record.X = static_cast<TCoordinate>(aPosition.X);
  record.Y = static_cast<TCoordinate>(aPosition.Y);
  record.Z = static_cast<TCoordinate>(aPosition.Z);
  if constexpr (HasIntensity<TRecord>) {
    // A supplied intensity wins over the colour. Without one, the colour (10, 20, 60) gives I = 90
    // / 3 = 30.
    if constexpr (kIntensitySupplied)
      record.I = aIntensity;
    else
      record.I = GetIntensityFromRGB(aColour.R, aColour.G, aColour.B);
  }
  if constexpr (HasColour<TRecord>) {
    // The colour is likewise taken as supplied, even when an intensity came with it; the two are
    // not made to agree.
    if constexpr (kColourSupplied) {
      record.R = aColour.R;
      record.G = aColour.G;
      record.B = aColour.B;
    } else {
      // Reached only when the intensity was supplied, as the assertion above rules out both
      // missing. An intensity of 7 gives R = G = B = 7, a grey.
      record.R = record.G = record.B = aIntensity;
    }
  }
  return record;
}

// Nothing of the source is dropped: its colour needs a record with colour, and its
// intensity a record with intensity or colour (which then takes it for all channels).
template <typename TRecord, typename TSource>
constexpr void CheckSourceFits() {
  static_assert(!HasIntensity<TSource> || HasIntensity<TRecord> || HasColour<TRecord>,
                "the record cannot take the source's intensity");
  // Stricter than for intensity: a colour may not be folded into an intensity when the source is a
  // record. Only a colour given as separate arguments can end up as just an average.
  static_assert(!HasColour<TSource> || HasColour<TRecord>,
                "the record cannot take the source's colour");
}

// The source is passed on as the position too; BuildVertex reads only X, Y and Z from it, and the
// other fields travel as separate arguments.
template <typename TRecord, typename TSource>
TRecord FromRecord(const TSource &aSource) {
  CheckSourceFits<TRecord, TSource>();
  return BuildVertex<TRecord>(aSource, IntensityOf(aSource), ColourOf(aSource));
}

// The argument takes the place of the source's own intensity, while a colour in the source is
// kept. If the source has none and the record needs one, aI fills the channels.
template <typename TRecord, typename TSource>
TRecord FromRecord(const TSource &aSource, float aI) {
  CheckSourceFits<TRecord, TSource>();
  return BuildVertex<TRecord>(aSource, aI, ColourOf(aSource));
}

// Keeps the intensity of the source beside the new colour. Only when the source has no intensity
// is one averaged from aR, aG and aB, and then only if the record stores it.
template <typename TRecord, typename TSource>
TRecord FromRecord(const TSource &aSource, float aR, float aG, float aB) {
  CheckSourceFits<TRecord, TSource>();
  return BuildVertex<TRecord>(aSource, IntensityOf(aSource), TColour{aR, aG, aB});
}

// Only the position is read from the source here, yet the fit check still applies to its type.
template <typename TRecord, typename TSource>
TRecord FromRecord(const TSource &aSource, float aI, float aR, float aG, float aB) {
  CheckSourceFits<TRecord, TSource>();
  return BuildVertex<TRecord>(aSource, aI, TColour{aR, aG, aB});
}

} // namespace

// ------------------------------------------------------------------ TVertexPosS

TVertexPosS TVertexPosS::Create(float aValForAll) { return UniformPosition(aValForAll); }
TVertexPosS TVertexPosS::Create(float aX, float aY, float aZ) { return PositionOf(aX, aY, aZ); }
TVertexPosS TVertexPosS::Create(const TVertexPosS &aVertexPosS) { return aVertexPosS; }
// The plain narrowing case: each coordinate is rounded to float32 on its own, and no intensity or
// colour is involved.
TVertexPosS TVertexPosS::Create(const TVertexPosD &aVertexPosD) {
  return FromRecord<TVertexPosS>(aVertexPosD);
}

// ------------------------------------------------------------------ TVertexPosIntD

TVertexPosIntD TVertexPosIntD::Create(double aValForAll) {
  return BuildVertex<TVertexPosIntD>(UniformPosition(aValForAll), static_cast<float>(aValForAll),
                                     TNoValue{});
}
TVertexPosIntD TVertexPosIntD::Create(double aValForPos, float aValForInt) {
  // The missing colour is allowed because the intensity is supplied; the record has no channels
  // that would need it.
  return BuildVertex<TVertexPosIntD>(UniformPosition(aValForPos), aValForInt, TNoValue{});
}
TVertexPosIntD TVertexPosIntD::Create(double aX, double aY, double aZ, float aI) {
  // Plain coordinates are first wrapped in a position record so that they take the same path as
  // the overloads that start from a vertex.
  return FromRecord<TVertexPosIntD>(PositionOf(aX, aY, aZ), aI);
}
TVertexPosIntD TVertexPosIntD::Create(double aX, double aY, double aZ, float aR, float aG,
                                      float aB) {
  // The record has no room for the colour, so just its average is stored: (30, 60, 90) gives I =
  // 60, and the channels cannot be recovered from it.
  return FromRecord<TVertexPosIntD>(PositionOf(aX, aY, aZ), aR, aG, aB);
}
TVertexPosIntD TVertexPosIntD::Create(const TVertexPosD &aVertexPosD, float aI) {
  return FromRecord<TVertexPosIntD>(aVertexPosD, aI);
}
TVertexPosIntD TVertexPosIntD::Create(const TVertexPosD &aVertexPosD, float aR, float aG,
                                      float aB) {
  return FromRecord<TVertexPosIntD>(aVertexPosD, aR, aG, aB);
}
TVertexPosIntD TVertexPosIntD::Create(const TVertexPosIntD &aVertexPosIntD) {
  // A same-type copy goes through the builder as well; the source supplies I, so nothing is
  // derived.
  return FromRecord<TVertexPosIntD>(aVertexPosIntD);
}

// ------------------------------------------------------------------ TVertexPosIntS

TVertexPosIntS TVertexPosIntS::Create(float aValForAll) {
  // Position and intensity are both float32 here, so all four fields hold exactly the same value.
  return BuildVertex<TVertexPosIntS>(UniformPosition(aValForAll), aValForAll, TNoValue{});
}
TVertexPosIntS TVertexPosIntS::Create(float aValForPos, float aValForInt) {
  return BuildVertex<TVertexPosIntS>(UniformPosition(aValForPos), aValForInt, TNoValue{});
}
TVertexPosIntS TVertexPosIntS::Create(float aX, float aY, float aZ, float aI) {
  return FromRecord<TVertexPosIntS>(PositionOf(aX, aY, aZ), aI);
}
TVertexPosIntS TVertexPosIntS::Create(float aX, float aY, float aZ, float aR, float aG,
                                      float aB) {
  return FromRecord<TVertexPosIntS>(PositionOf(aX, aY, aZ), aR, aG, aB);
}
TVertexPosIntS TVertexPosIntS::Create(const TVertexPosD &aVertexPosD, float aI) {
  // Only the position is narrowed; aI is float32 already and is stored as given.
  return FromRecord<TVertexPosIntS>(aVertexPosD, aI);
}
TVertexPosIntS TVertexPosIntS::Create(const TVertexPosD &aVertexPosD, float aR, float aG,
                                      float aB) {
  return FromRecord<TVertexPosIntS>(aVertexPosD, aR, aG, aB);
}
TVertexPosIntS TVertexPosIntS::Create(const TVertexPosIntD &aVertexPosIntD) {
  return FromRecord<TVertexPosIntS>(aVertexPosIntD);
}
TVertexPosIntS TVertexPosIntS::Create(const TVertexPosS &aVertexPosS, float aI) {
  return FromRecord<TVertexPosIntS>(aVertexPosS, aI);
}
TVertexPosIntS TVertexPosIntS::Create(const TVertexPosS &aVertexPosS, float aR, float aG,
                                      float aB) {
  // From an S position nothing is rounded except the average that becomes I.
  return FromRecord<TVertexPosIntS>(aVertexPosS, aR, aG, aB);
}
TVertexPosIntS TVertexPosIntS::Create(const TVertexPosIntS &aVertexPosIntS) {
  return FromRecord<TVertexPosIntS>(aVertexPosIntS);
}

// ------------------------------------------------------------------ TVertexPosColD

TVertexPosColD TVertexPosColD::Create(double aValForAll) {
  // TNoValue is enough for the intensity because this record does not store one, and so none is
  // averaged from the colour.
  return BuildVertex<TVertexPosColD>(UniformPosition(aValForAll), TNoValue{},
                                     UniformColour(static_cast<float>(aValForAll)));
}
TVertexPosColD TVertexPosColD::Create(double aValForPos, float aValForCol) {
  return BuildVertex<TVertexPosColD>(UniformPosition(aValForPos), TNoValue{},
                                     UniformColour(aValForCol));
}
TVertexPosColD TVertexPosColD::Create(double aX, double aY, double aZ, float aR, float aG,
                                      float aB) {
  return FromRecord<TVertexPosColD>(PositionOf(aX, aY, aZ), aR, aG, aB);
}
TVertexPosColD TVertexPosColD::Create(double aX, double aY, double aZ, float aI) {
  // One intensity makes a grey: aI = 0.5 gives R = G = B = 0.5.
  return FromRecord<TVertexPosColD>(PositionOf(aX, aY, aZ), aI);
}
TVertexPosColD TVertexPosColD::Create(const TVertexPosD &aVertexPosD, float aR, float aG,
                                      float aB) {
  return FromRecord<TVertexPosColD>(aVertexPosD, aR, aG, aB);
}
TVertexPosColD TVertexPosColD::Create(const TVertexPosD &aVertexPosD, float aI) {
  return FromRecord<TVertexPosColD>(aVertexPosD, aI);
}
TVertexPosColD TVertexPosColD::Create(const TVertexPosIntD &aVertexPosIntD) {
  return FromRecord<TVertexPosColD>(aVertexPosIntD);
}
TVertexPosColD TVertexPosColD::Create(const TVertexPosColD &aVertexPosColD) {
  return FromRecord<TVertexPosColD>(aVertexPosColD);
}

// ------------------------------------------------------------------ TVertexPosColS

TVertexPosColS TVertexPosColS::Create(float aValForAll) {
  return BuildVertex<TVertexPosColS>(UniformPosition(aValForAll), TNoValue{},
                                     UniformColour(aValForAll));
}
TVertexPosColS TVertexPosColS::Create(float aValForPos, float aValForCol) {
  return BuildVertex<TVertexPosColS>(UniformPosition(aValForPos), TNoValue{},
                                     UniformColour(aValForCol));
}
TVertexPosColS TVertexPosColS::Create(float aX, float aY, float aZ, float aR, float aG,
                                      float aB) {
  // The float arguments select the float32 PositionOf, so the coordinates are stored without
  // rounding.
  return FromRecord<TVertexPosColS>(PositionOf(aX, aY, aZ), aR, aG, aB);
}
TVertexPosColS TVertexPosColS::Create(float aX, float aY, float aZ, float aI) {
  return FromRecord<TVertexPosColS>(PositionOf(aX, aY, aZ), aI);
}
TVertexPosColS TVertexPosColS::Create(const TVertexPosD &aVertexPosD, float aR, float aG,
                                      float aB) {
  return FromRecord<TVertexPosColS>(aVertexPosD, aR, aG, aB);
}
TVertexPosColS TVertexPosColS::Create(const TVertexPosD &aVertexPosD, float aI) {
  return FromRecord<TVertexPosColS>(aVertexPosD, aI);
}
TVertexPosColS TVertexPosColS::Create(const TVertexPosIntD &aVertexPosIntD) {
  return FromRecord<TVertexPosColS>(aVertexPosIntD);
}
TVertexPosColS TVertexPosColS::Create(const TVertexPosColD &aVertexPosColD) {
  // The channels are float32 on both sides, so only X, Y and Z can change.
  return FromRecord<TVertexPosColS>(aVertexPosColD);
}
TVertexPosColS TVertexPosColS::Create(const TVertexPosS &aVertexPosS, float aR, float aG,
                                      float aB) {
  return FromRecord<TVertexPosColS>(aVertexPosS, aR, aG, aB);
}
TVertexPosColS TVertexPosColS::Create(const TVertexPosS &aVertexPosS, float aI) {
  return FromRecord<TVertexPosColS>(aVertexPosS, aI);
}
TVertexPosColS TVertexPosColS::Create(const TVertexPosIntS &aVertexPosIntS) {
  return FromRecord<TVertexPosColS>(aVertexPosIntS);
}
TVertexPosColS TVertexPosColS::Create(const TVertexPosColS &aVertexPosColS) {
  return FromRecord<TVertexPosColS>(aVertexPosColS);
}

// ------------------------------------------------------------------ TVertexPosIntColD

TVertexPosIntColD TVertexPosIntColD::Create(double aValForAll) {
  // Narrowed once and shared, so I, R, G and B are equal to each other, while the position keeps
  // the double.
  const float valueForAll = static_cast<float>(aValForAll);
  return BuildVertex<TVertexPosIntColD>(UniformPosition(aValForAll), valueForAll,
                                        UniformColour(valueForAll));
}
TVertexPosIntColD TVertexPosIntColD::Create(double aValForPos, float aValForInt,
                                            float aValForCol) {
  // Intensity and colour are set independently: with aValForInt = 2 and aValForCol = 5 the record
  // has I = 2, not 5.
  return BuildVertex<TVertexPosIntColD>(UniformPosition(aValForPos), aValForInt,
                                        UniformColour(aValForCol));
}
TVertexPosIntColD TVertexPosIntColD::Create(double aX, double aY, double aZ, float aI, float aR,
                                            float aG, float aB) {
  return FromRecord<TVertexPosIntColD>(PositionOf(aX, aY, aZ), aI, aR, aG, aB);
}
TVertexPosIntColD TVertexPosIntColD::Create(double aX, double aY, double aZ, float aI) {
  return FromRecord<TVertexPosIntColD>(PositionOf(aX, aY, aZ), aI);
}
TVertexPosIntColD TVertexPosIntColD::Create(double aX, double aY, double aZ, float aR, float aG,
                                            float aB) {
  return FromRecord<TVertexPosIntColD>(PositionOf(aX, aY, aZ), aR, aG, aB);
}
TVertexPosIntColD TVertexPosIntColD::Create(const TVertexPosD &aVertexPosD, float aI) {
  return FromRecord<TVertexPosIntColD>(aVertexPosD, aI);
}
TVertexPosIntColD TVertexPosIntColD::Create(const TVertexPosD &aVertexPosD, float aR, float aG,
                                            float aB) {
  return FromRecord<TVertexPosIntColD>(aVertexPosD, aR, aG, aB);
}
TVertexPosIntColD TVertexPosIntColD::Create(const TVertexPosD &aVertexPosD, float aI, float aR,
                                            float aG, float aB) {
  // Both parts are supplied, so neither is derived and they may disagree.
  return FromRecord<TVertexPosIntColD>(aVertexPosD, aI, aR, aG, aB);
}
TVertexPosIntColD TVertexPosIntColD::Create(const TVertexPosIntD &aVertexPosIntD) {
  // Here the missing half is the colour: all three channels are set to the source's I.
  return FromRecord<TVertexPosIntColD>(aVertexPosIntD);
}
TVertexPosIntColD TVertexPosIntColD::Create(const TVertexPosIntD &aVertexPosIntD, float aR,
                                            float aG, float aB) {
  // The source's intensity stays and is not worked out again from the new colour. A source with I
  // = 5 and the colour (30, 60, 90) keeps I = 5, whereas the overload that starts from a bare
  // position gives I = 60.
  return FromRecord<TVertexPosIntColD>(aVertexPosIntD, aR, aG, aB);
}
TVertexPosIntColD TVertexPosIntColD::Create(const TVertexPosColD &aVertexPosColD) {
  // The missing half is the intensity, which becomes the average of the source's channels.
  return FromRecord<TVertexPosIntColD>(aVertexPosColD);
}
TVertexPosIntColD TVertexPosIntColD::Create(const TVertexPosColD &aVertexPosColD, float aI) {
  // Passing aI replaces that average; the colour is still taken from the source.
  return FromRecord<TVertexPosIntColD>(aVertexPosColD, aI);
}
TVertexPosIntColD TVertexPosIntColD::Create(const TVertexPosIntColD &aVertexPosIntColD) {
  return FromRecord<TVertexPosIntColD>(aVertexPosIntColD);
}

// ------------------------------------------------------------------ TVertexPosIntColS

TVertexPosIntColS TVertexPosIntColS::Create(float aValForAll) {
  // No cast is needed as in the D variant, because the argument is float32 from the start.
  return BuildVertex<TVertexPosIntColS>(UniformPosition(aValForAll), aValForAll,
                                        UniformColour(aValForAll));
}
TVertexPosIntColS TVertexPosIntColS::Create(float aValForPos, float aValForInt,
                                            float aValForCol) {
  return BuildVertex<TVertexPosIntColS>(UniformPosition(aValForPos), aValForInt,
                                        UniformColour(aValForCol));
}
TVertexPosIntColS TVertexPosIntColS::Create(float aX, float aY, float aZ, float aI, float aR,
                                            float aG, float aB) {
  return FromRecord<TVertexPosIntColS>(PositionOf(aX, aY, aZ), aI, aR, aG, aB);
}
TVertexPosIntColS TVertexPosIntColS::Create(float aX, float aY, float aZ, float aI) {
  return FromRecord<TVertexPosIntColS>(PositionOf(aX, aY, aZ), aI);
}
TVertexPosIntColS TVertexPosIntColS::Create(float aX, float aY, float aZ, float aR, float aG,
                                            float aB) {
  return FromRecord<TVertexPosIntColS>(PositionOf(aX, aY, aZ), aR, aG, aB);
}
TVertexPosIntColS TVertexPosIntColS::Create(const TVertexPosD &aVertexPosD, float aI) {
  return FromRecord<TVertexPosIntColS>(aVertexPosD, aI);
}
TVertexPosIntColS TVertexPosIntColS::Create(const TVertexPosD &aVertexPosD, float aR, float aG,
                                            float aB) {
  return FromRecord<TVertexPosIntColS>(aVertexPosD, aR, aG, aB);
}
TVertexPosIntColS TVertexPosIntColS::Create(const TVertexPosD &aVertexPosD, float aI, float aR,
                                            float aG, float aB) {
  return FromRecord<TVertexPosIntColS>(aVertexPosD, aI, aR, aG, aB);
}
TVertexPosIntColS TVertexPosIntColS::Create(const TVertexPosIntD &aVertexPosIntD) {
  // Same filling as for the D record, with the coordinates narrowed in addition.
  return FromRecord<TVertexPosIntColS>(aVertexPosIntD);
}
TVertexPosIntColS TVertexPosIntColS::Create(const TVertexPosIntD &aVertexPosIntD, float aR,
                                            float aG, float aB) {
  return FromRecord<TVertexPosIntColS>(aVertexPosIntD, aR, aG, aB);
}
TVertexPosIntColS TVertexPosIntColS::Create(const TVertexPosColD &aVertexPosColD) {
  return FromRecord<TVertexPosIntColS>(aVertexPosColD);
}
TVertexPosIntColS TVertexPosIntColS::Create(const TVertexPosColD &aVertexPosColD, float aI) {
  // The given intensity is used as it is, and the source's channels are copied.
  return FromRecord<TVertexPosIntColS>(aVertexPosColD, aI);
}
TVertexPosIntColS TVertexPosIntColS::Create(const TVertexPosIntColD &aVertexPosIntColD) {
  // Source and record have the same fields, so nothing is derived and only the position is
  // rounded.
  return FromRecord<TVertexPosIntColS>(aVertexPosIntColD);
}
TVertexPosIntColS TVertexPosIntColS::Create(const TVertexPosS &aVertexPosS, float aI) {
  return FromRecord<TVertexPosIntColS>(aVertexPosS, aI);
}
TVertexPosIntColS TVertexPosIntColS::Create(const TVertexPosS &aVertexPosS, float aR, float aG,
                                            float aB) {
  return FromRecord<TVertexPosIntColS>(aVertexPosS, aR, aG, aB);
}
TVertexPosIntColS TVertexPosIntColS::Create(const TVertexPosS &aVertexPosS, float aI, float aR,
                                            float aG, float aB) {
  // Nothing is rounded or derived in this overload: all inputs are float32 and both halves are
  // supplied.
  return FromRecord<TVertexPosIntColS>(aVertexPosS, aI, aR, aG, aB);
}
TVertexPosIntColS TVertexPosIntColS::Create(const TVertexPosIntS &aVertexPosIntS) {
  return FromRecord<TVertexPosIntColS>(aVertexPosIntS);
}
TVertexPosIntColS TVertexPosIntColS::Create(const TVertexPosIntS &aVertexPosIntS, float aR,
                                            float aG, float aB) {
  // The intensity comes from the source and the colour from the arguments, so neither is derived.
  return FromRecord<TVertexPosIntColS>(aVertexPosIntS, aR, aG, aB);
}
TVertexPosIntColS TVertexPosIntColS::Create(const TVertexPosColS &aVertexPosColS) {
  return FromRecord<TVertexPosIntColS>(aVertexPosColS);
}
TVertexPosIntColS TVertexPosIntColS::Create(const TVertexPosColS &aVertexPosColS, float aI) {
  return FromRecord<TVertexPosIntColS>(aVertexPosColS, aI);
}
TVertexPosIntColS TVertexPosIntColS::Create(const TVertexPosIntColS &aVertexPosIntColS) {
  return FromRecord<TVertexPosIntColS>(aVertexPosIntColS);
}

// ------------------------------------------------------------------ AsString

namespace {
// Formats with the calling thread's C locale, so the decimal separator follows
// LC_NUMERIC. Float fields reach the format through the default argument
// promotions, which widen them to double exactly.
[[gnu::format(printf, 1, 2)]] std::string FormatText(const char *aFormat, ...) {
  // The arguments are walked twice, once to measure and once to write. A va_list that vsnprintf
  // has used may not be read again, so the copy has to be made before the first pass.
  va_list arguments;
  va_start(arguments, aFormat);
  va_list measuring;
  va_copy(measuring, arguments);
  // With a null buffer of size 0 nothing is written; the result is the length without the
  // terminating zero, or a negative number on failure.
  const int length = std::vsnprintf(nullptr, 0, aFormat, measuring);
  va_end(measuring);
  std::string text;
  // A formatting failure and an empty result both end as an empty string; the caller is not told
  // which it was.
  if (length > 0) {
    text.resize(static_cast<std::size_t>(length));
    // The size passed includes the terminator, which lands on the string's own closing zero.
    // Passing just size() would cut off the last character.
    std::vsnprintf(text.data(), text.size() + 1, aFormat, arguments);
  }
  va_end(arguments);
  return text;
}
} // namespace

// Ten decimals make a finite number at least 12 characters long ("0.0000000000"), so the width of
// 10 never pads one.
std::string TVertexPosD::AsString() const {
  return FormatText("X = %10.10f | Y = %10.10f | Z = %10.10f", X, Y, Z);
}
std::string TVertexPosIntD::AsString() const {
  return FormatText("X = %10.10f | Y = %10.10f | Z = %10.10f | I = %.5f", X, Y, Z, I);
}
std::string TVertexPosColD::AsString() const {
  return FormatText("X = %10.10f | Y = %10.10f | Z = %10.10f | R = %.2f | G = %.2f | B = %.2f", X,
                    Y, Z, R, G, B);
}
std::string TVertexPosIntColD::AsString() const {
  return FormatText(
      "X = %10.10f | Y = %10.10f | Z = %10.10f | I = %.2f | R = %.2f | G = %.2f | B = %.2f", X, Y,
      Z, I, R, G, B);
}
// Five decimals suit float32, and here the width does pad: 1.5 prints as three spaces and 1.50000.
std::string TVertexPosS::AsString() const {
  return FormatText("X = %10.5f | Y = %10.5f | Z = %10.5f", X, Y, Z);
}
std::string TVertexPosIntS::AsString() const {
  return FormatText("X = %10.5f | Y = %10.5f | Z = %10.5f | I = %.5f", X, Y, Z, I);
}
std::string TVertexPosColS::AsString() const {
  return FormatText("X = %10.5f | Y = %10.5f | Z = %10.5f | R = %.2f | G = %.2f | B = %.2f", X, Y,
                    Z, R, G, B);
}
std::string TVertexPosIntColS::AsString() const {
  return FormatText(
      "X = %10.5f | Y = %10.5f | Z = %10.5f | I = %.2f | R = %.2f | G = %.2f | B = %.2f", X, Y, Z,
      I, R, G, B);
}

// ------------------------------------------------------------------ IsNull

namespace {
// Unordered-safe: NaN is not 0, -0.0 is.
template <typename T>
bool PositionIsNull(const T &aRecord) {
  // An exact test without tolerance: 1e-30 in one coordinate is enough for false. The cast lets
  // one template serve both precisions, and float32 to double is exact, so no small value turns
  // into 0 on the way.
  return static_cast<double>(aRecord.X) == 0.0 && static_cast<double>(aRecord.Y) == 0.0 &&
         static_cast<double>(aRecord.Z) == 0.0;
}
} // namespace

// In all eight records only the position counts; a point at the origin is null even if it has an
// intensity or a colour.
bool TVertexPosD::IsNull() const { return PositionIsNull(*this); }
bool TVertexPosIntD::IsNull() const { return PositionIsNull(*this); }
bool TVertexPosColD::IsNull() const { return PositionIsNull(*this); }
bool TVertexPosIntColD::IsNull() const { return PositionIsNull(*this); }
bool TVertexPosS::IsNull() const { return PositionIsNull(*this); }
bool TVertexPosIntS::IsNull() const { return PositionIsNull(*this); }
bool TVertexPosColS::IsNull() const { return PositionIsNull(*this); }
bool TVertexPosIntColS::IsNull() const { return PositionIsNull(*this); }

// ------------------------------------------------------------------ file records

TSpecificSubBlockIndex TSpecificSubBlockIndex::Create(int32_t aIndexX, int32_t aIndexY,
                                                      int32_t aIndexZ) {
  return {aIndexX, aIndexY, aIndexZ};
}

// A constant, not a reading of the clock, so each call gives the same value.
TE57Time TE57Time::CreateDummy() { return {1900, 1, 1, 8, 0, 0.0f}; }

TE57Info TE57Info::CreateDummy() {
  TE57Info info;
  // Has to come before the two times are set, or it would wipe them. It also gives a defined value
  // to the fields that are not assigned below, as info starts uninitialised if the type has no
  // initialisers.
  std::memset(&info, 0, sizeof(info));
  info.StartTime = TE57Time::CreateDummy();
  info.EndTime = TE57Time::CreateDummy();
  return info;
}

// Sets only the fields assigned here; whatever else the header holds is left alone. The box is
// stored moved, so that its minimum corner is the origin.
void TTlxHeader::SetDataFromTlxDivideInfo(const TTlxDivideInfo &aTlxDivideInfo) {
  TotalPointsCount = aTlxDivideInfo.TotalPointsCount;
  CloudType = aTlxDivideInfo.CloudType;
  MinPointVaro = TVertexPosD::Create(0.0);
  // Must be set before MaxPointVaro, which uses it. A box from (100, 200, 10) to (150, 260, 30)
  // gives the translation (-100, -200, -10) and the moved maximum (50, 60, 20). Subtracting the
  // translation from a moved point leads back to the host's frame, up to rounding.
  TranslateOrgVec3 = aTlxDivideInfo.MinPointD * (-1.0);
  MaxPointVaro = aTlxDivideInfo.MaxPointD + TranslateOrgVec3;
  E57Info = TE57Info::CreateDummy();
}

TTlxTocInfo TTlxTocInfo::Create(uint64_t aSeekPos, uint32_t aEntryCount) {
  return {aSeekPos, aEntryCount};
}

TGetPointsAsArrayCallbackResult TGetPointsAsArrayCallbackResult::Create(void *aPointerToArray,
                                                                        uint64_t aDataCount) {
  // Stores the pointer itself; the points behind it are not copied here, so the array has to
  // outlive the use of the result.
  return {aPointerToArray, aDataCount};
}

// ------------------------------------------------------------------ job description

TTlxDivideInfo TTlxDivideInfo::Create(const std::string &aOutputTlxFile,
                                      const std::string &aTempPath, uint8_t aCloudType,
                                      uint64_t aTotalPointsCount, const TVertexPosD &aMinPointD,
                                      const TVertexPosD &aMaxPointD,
                                      TptrGetPointsAsArrayCallback aGetPointsAsArrayCallback,
                                      TptrProcessCommunicationCallback aProcessCommunicationCallback,
                                      void *aUserData, bool aUseFullRam) {
  TTlxDivideInfo info;
  info.OutputTlxFile = aOutputTlxFile;
  info.TempPath = aTempPath;
  info.CloudType = aCloudType;
  info.TotalPointsCount = aTotalPointsCount;
  info.MinPointD = aMinPointD;
  info.MaxPointD = aMaxPointD;
  info.GetPointsAsArrayCallback = aGetPointsAsArrayCallback;
  info.ProcessCommunicationCallback = aProcessCommunicationCallback;
  info.UserData = aUserData;
  info.UseFullRam = aUseFullRam;
  // Tells which callback the job uses. This overload does not assign GetSinglePointsCallback.
  info.IsSinglePointsCallback = false;
  return info;
}

TTlxDivideInfo TTlxDivideInfo::Create(const std::string &aOutputTlxFile,
                                      const std::string &aTempPath, uint8_t aCloudType,
                                      uint64_t aTotalPointsCount, const TVertexPosD &aMinPointD,
                                      const TVertexPosD &aMaxPointD,
                                      TptrGetSinglePointsCallback aGetSinglePointsCallback,
                                      TptrProcessCommunicationCallback aProcessCommunicationCallback,
                                      void *aUserData, bool aUseFullRam) {
  // The null needs its type: a bare nullptr would fit both Create overloads, which differ only in
  // this parameter, and the call would be ambiguous.
  TTlxDivideInfo info = Create(aOutputTlxFile, aTempPath, aCloudType, aTotalPointsCount,
                               aMinPointD, aMaxPointD, TptrGetPointsAsArrayCallback{nullptr},
                               aProcessCommunicationCallback, aUserData, aUseFullRam);
  info.GetSinglePointsCallback = aGetSinglePointsCallback;
  // Must follow the call above, which sets the flag to false.
  info.IsSinglePointsCallback = true;
  return info;
}

// The mean of the channels with equal weights, used by BuildVertex when a record needs an
// intensity and only a colour is there.
float GetIntensityFromRGB(float aRed, float aGreen, float aBlue) {
  // Summed in double because float32 could overflow: three channels of 3e38 add up to 9e38, beyond
  // its maximum of about 3.4e38, while their mean fits again.
  const double sum = (static_cast<double>(aRed) + static_cast<double>(aGreen)) +
                     static_cast<double>(aBlue);
  // Rounded to float32 once, at the end. Three equal finite channels give back exactly their
  // value, so an intensity spread into a grey and averaged again is unchanged.
  return static_cast<float>(sum / 3.0);
}
