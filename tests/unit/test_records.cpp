// Vertex, job and file records: the constructor families, the origin test, the
// diagnostic texts under point and comma locales, the vector operators of
// TVertexPosD, the header filled from a job description and the dummy metadata.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <clocale>
#include <cmath>
#include <concepts>
#include <cstring>
#include <functional>
#include <limits>
#include <locale.h>
#include <langinfo.h>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "PointCloudTypeDefs.h"

namespace {

// Fields of packed records may be misaligned, so they are copied before gtest binds
// them to references.
template <typename T>
constexpr T Read(T aValue) { return aValue; }

// ------------------------------------------------------------------ field snapshots

// Every record reduced to one comparable shape; a record without intensity or colour
// leaves those empty, so a snapshot also tells which record type a Create returned.
struct TFields {
  // Float32 coordinates are widened to double here. That is exact, so a value that went through
  // float32 still differs from its float64 original: 0.1f becomes about 0.1000000015, not 0.1.
  double X, Y, Z;
  std::optional<float> I;
  std::optional<std::array<float, 3>> Rgb;
  // The defaulted comparison is exact and has no tolerance. An absent intensity or colour never
  // equals a present one, even a present zero. Because -0.0 == 0.0, the sign of a zero is
  // invisible here and needs std::signbit.
  bool operator==(const TFields &) const = default;
};

// gtest finds this overload by argument-dependent lookup, so it must stay in the same namespace as
// TFields. Without it a failed comparison would not show the fields in readable form.
void PrintTo(const TFields &aFields, std::ostream *aOut) {
  *aOut << '(' << aFields.X << ", " << aFields.Y << ", " << aFields.Z << ')';
  // Only members that hold a value are printed, so a mismatch in record type is visible in the
  // failure text.
  if (aFields.I)
    *aOut << " I=" << *aFields.I;
  if (aFields.Rgb)
    *aOut << " RGB=(" << (*aFields.Rgb)[0] << ", " << (*aFields.Rgb)[1] << ", "
          << (*aFields.Rgb)[2] << ')';
}

// Works for every vertex record by asking at compile time which members the type has, so a new
// record type with the same member names needs no overload.
template <typename T>
TFields FieldsOf(const T &aRecord) {
  // Both optional members start empty and stay empty unless the record type really has the field.
  TFields fields{aRecord.X, aRecord.Y, aRecord.Z, std::nullopt, std::nullopt};
  // The requires test depends on T, so a missing member makes it false instead of a compile error,
  // and the branch is then discarded.
  if constexpr (requires { aRecord.I; })
    fields.I = aRecord.I;
  // Only R is probed; a record that has R must also have G and B or the branch fails to compile.
  if constexpr (requires { aRecord.R; })
    fields.Rgb = std::array<float, 3>{aRecord.R, aRecord.G, aRecord.B};
  return fields;
}

// The parameters are double on purpose: Pos(0.1f, ...) keeps the rounded float32 value and
// Pos(0.1, ...) the float64 one, which is how the table tells narrowed from unnarrowed positions.
TFields Pos(double aX, double aY, double aZ) { return {aX, aY, aZ, std::nullopt, std::nullopt}; }
// Integer and double literals are accepted for the position, but the intensity is compared as
// float32, the precision the snapshot stores.
TFields PosI(double aX, double aY, double aZ, float aI) {
  return {aX, aY, aZ, aI, std::nullopt};
}
// Leaves the intensity empty, so a record that carries an intensity as well can never match this
// expectation.
TFields PosC(double aX, double aY, double aZ, float aR, float aG, float aB) {
  return {aX, aY, aZ, std::nullopt, std::array<float, 3>{aR, aG, aB}};
}
// The argument order is position, intensity, colour. Swapping intensity and red would still
// compile, since both are float.
TFields PosIC(double aX, double aY, double aZ, float aI, float aR, float aG, float aB) {
  return {aX, aY, aZ, aI, std::array<float, 3>{aR, aG, aB}};
}

// ------------------------------------------------------------------ sources

// 0.1, 0.2 and 0.3 all lie just below their nearest float32, so truncating instead of
// rounding to nearest shows up in every narrowed coordinate.
constexpr TVertexPosD kPosD{0.1, 0.2, 0.3};
// The intensity 0.5 is exact in float32, so a changed value after a conversion can only come from
// the rule under test and not from rounding.
constexpr TVertexPosIntD kPosIntD{0.1, 0.2, 0.3, 0.5f};
// Unequal channels make the mean, (3 + 0 + 0) / 3 = 1, differ from each single channel, so taking
// one channel as intensity would be noticed.
constexpr TVertexPosColD kPosColD{0.1, 0.2, 0.3, 3.0f, 0.0f, 0.0f};              // from RGB: 1
// The stored intensity 0.25 differs from the colour mean 7/3, so a copy that recomputed the
// intensity from the colour would fail.
constexpr TVertexPosIntColD kPosIntColD{0.1, 0.2, 0.3, 0.25f, 1.0f, 2.0f, 4.0f}; // I != from RGB
// 1.5, 2.5 and 3.5 are exact in float32 and float64, so the expectations for S sources can be
// written as plain double literals.
constexpr TVertexPosS kPosS{1.5f, 2.5f, 3.5f};
// Has the same intensity as kPosIntD but other coordinates, so the source of a wrong result can be
// read off the failure text.
constexpr TVertexPosIntS kPosIntS{1.5f, 2.5f, 3.5f, 0.5f};
constexpr TVertexPosColS kPosColS{1.5f, 2.5f, 3.5f, 3.0f, 0.0f, 0.0f};
// Repeats the intensity and colour of kPosIntColD, so the D and S copy cases check the same values
// after the position.
constexpr TVertexPosIntColS kPosIntColS{1.5f, 2.5f, 3.5f, 0.25f, 1.0f, 2.0f, 4.0f};

// (1 + 2 + 4) / 3 = 7/3; the float32 nearest to it.
constexpr float kSevenThirds = 2.3333333f;

// ------------------------------------------------------------------ constructor table

struct TCreateCase {
  // Becomes the last part of the gtest test name, so it must be unique within the table and use
  // only letters, digits and underscores.
  const char *Name;
  // Holds the call instead of its result, so the factory runs inside the test body and not while
  // the table is being initialised.
  std::function<TFields()> Build;
  TFields Expected;
};

// Makes gtest show the case name as the parameter value; otherwise it would fall back to a generic
// dump of the struct.
void PrintTo(const TCreateCase &aCase, std::ostream *aOut) { *aOut << aCase.Name; }

// T is deduced from a plain function pointer. A lambda does not match that pattern by itself,
// which is why each table entry puts a unary plus before its lambda to force the conversion.
template <typename T>
std::function<TFields()> Made(T (*aFactory)()) {
  // The pointer is captured by value and refers to a captureless function, so the returned object
  // has no lifetime to watch.
  return [aFactory] { return FieldsOf(aFactory()); };
}

// clang-format off
const std::vector<TCreateCase> kCreateCases = {
  // TVertexPosD
  {"D_EachValForAll", Made(+[] { return TVertexPosD::Create(0.1); }), Pos(0.1, 0.1, 0.1)},
  {"D_Given", Made(+[] { return TVertexPosD::Create(1.0, 2.0, 3.0); }), Pos(1, 2, 3)},
  {"D_Copied", Made(+[] { return TVertexPosD::Create(kPosD); }), Pos(0.1, 0.2, 0.3)},

  // TVertexPosS
  {"S_EachValForAll", Made(+[] { return TVertexPosS::Create(0.1f); }), Pos(0.1f, 0.1f, 0.1f)},
  {"S_Given", Made(+[] { return TVertexPosS::Create(1.0f, 2.0f, 3.0f); }), Pos(1, 2, 3)},
  {"S_CopiedFromS", Made(+[] { return TVertexPosS::Create(kPosS); }), Pos(1.5, 2.5, 3.5)},
  {"S_NarrowedFromD", Made(+[] { return TVertexPosS::Create(kPosD); }), Pos(0.1f, 0.2f, 0.3f)},

  // TVertexPosIntD
  {"IntD_ValForAllIntensityNarrowed", Made(+[] { return TVertexPosIntD::Create(0.1); }),
   PosI(0.1, 0.1, 0.1, 0.1f)},
  {"IntD_ValForPosAndInt", Made(+[] { return TVertexPosIntD::Create(1.5, 0.25f); }),
   PosI(1.5, 1.5, 1.5, 0.25f)},
  {"IntD_GivenXYZI", Made(+[] { return TVertexPosIntD::Create(1.0, 2.0, 3.0, 4.0f); }),
   PosI(1, 2, 3, 4)},
  {"IntD_GivenIntegerLiterals", Made(+[] { return TVertexPosIntD::Create(1, 2, 3, 4); }),
   PosI(1, 2, 3, 4)},
  {"IntD_FromRGB", Made(+[] { return TVertexPosIntD::Create(1.0, 2.0, 3.0, 1.0f, 2.0f, 4.0f); }),
   PosI(1, 2, 3, kSevenThirds)},
  {"IntD_PosDGivenI", Made(+[] { return TVertexPosIntD::Create(kPosD, 0.75f); }),
   PosI(0.1, 0.2, 0.3, 0.75f)},
  {"IntD_PosDFromRGB", Made(+[] { return TVertexPosIntD::Create(kPosD, 1.0f, 2.0f, 4.0f); }),
   PosI(0.1, 0.2, 0.3, kSevenThirds)},
  {"IntD_Copied", Made(+[] { return TVertexPosIntD::Create(kPosIntD); }),
   PosI(0.1, 0.2, 0.3, 0.5f)},

  // TVertexPosIntS
  {"IntS_EachValForAll", Made(+[] { return TVertexPosIntS::Create(0.1f); }),
   PosI(0.1f, 0.1f, 0.1f, 0.1f)},
  {"IntS_ValForPosAndInt", Made(+[] { return TVertexPosIntS::Create(1.5f, 0.25f); }),
   PosI(1.5, 1.5, 1.5, 0.25f)},
  {"IntS_GivenXYZI", Made(+[] { return TVertexPosIntS::Create(1.0f, 2.0f, 3.0f, 4.0f); }),
   PosI(1, 2, 3, 4)},
  {"IntS_FromRGB",
   Made(+[] { return TVertexPosIntS::Create(1.0f, 2.0f, 3.0f, 1.0f, 2.0f, 4.0f); }),
   PosI(1, 2, 3, kSevenThirds)},
  // In float32, 2^24 + 1 + 1 would stay 2^24 and give 5592405.5 instead.
  {"IntS_FromRGBSumsInFloat64",
   Made(+[] { return TVertexPosIntS::Create(0.0f, 0.0f, 0.0f, 16777216.0f, 1.0f, 1.0f); }),
   PosI(0, 0, 0, 5592406.0f)},
  {"IntS_PosDNarrowedGivenI", Made(+[] { return TVertexPosIntS::Create(kPosD, 0.75f); }),
   PosI(0.1f, 0.2f, 0.3f, 0.75f)},
  {"IntS_PosDNarrowedFromRGB",
   Made(+[] { return TVertexPosIntS::Create(kPosD, 1.0f, 2.0f, 4.0f); }),
   PosI(0.1f, 0.2f, 0.3f, kSevenThirds)},
  {"IntS_IntDNarrowed", Made(+[] { return TVertexPosIntS::Create(kPosIntD); }),
   PosI(0.1f, 0.2f, 0.3f, 0.5f)},
  {"IntS_PosSGivenI", Made(+[] { return TVertexPosIntS::Create(kPosS, 0.75f); }),
   PosI(1.5, 2.5, 3.5, 0.75f)},
  {"IntS_PosSFromRGB", Made(+[] { return TVertexPosIntS::Create(kPosS, 1.0f, 2.0f, 4.0f); }),
   PosI(1.5, 2.5, 3.5, kSevenThirds)},
  {"IntS_Copied", Made(+[] { return TVertexPosIntS::Create(kPosIntS); }),
   PosI(1.5, 2.5, 3.5, 0.5f)},

  // TVertexPosColD
  {"ColD_ValForAllColourNarrowed", Made(+[] { return TVertexPosColD::Create(0.1); }),
   PosC(0.1, 0.1, 0.1, 0.1f, 0.1f, 0.1f)},
  {"ColD_ValForPosAndCol", Made(+[] { return TVertexPosColD::Create(1.5, 0.25f); }),
   PosC(1.5, 1.5, 1.5, 0.25f, 0.25f, 0.25f)},
  {"ColD_GivenRGB",
   Made(+[] { return TVertexPosColD::Create(1.0, 2.0, 3.0, 4.0f, 5.0f, 6.0f); }),
   PosC(1, 2, 3, 4, 5, 6)},
  {"ColD_EachIntensity", Made(+[] { return TVertexPosColD::Create(1.0, 2.0, 3.0, 0.5f); }),
   PosC(1, 2, 3, 0.5f, 0.5f, 0.5f)},
  {"ColD_PosDGivenRGB", Made(+[] { return TVertexPosColD::Create(kPosD, 4.0f, 5.0f, 6.0f); }),
   PosC(0.1, 0.2, 0.3, 4, 5, 6)},
  {"ColD_PosDEachIntensity", Made(+[] { return TVertexPosColD::Create(kPosD, 0.5f); }),
   PosC(0.1, 0.2, 0.3, 0.5f, 0.5f, 0.5f)},
  {"ColD_IntDEachSourceIntensity", Made(+[] { return TVertexPosColD::Create(kPosIntD); }),
   PosC(0.1, 0.2, 0.3, 0.5f, 0.5f, 0.5f)},
  {"ColD_Copied", Made(+[] { return TVertexPosColD::Create(kPosColD); }),
   PosC(0.1, 0.2, 0.3, 3, 0, 0)},

  // TVertexPosColS
  {"ColS_EachValForAll", Made(+[] { return TVertexPosColS::Create(0.1f); }),
   PosC(0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f)},
  {"ColS_ValForPosAndCol", Made(+[] { return TVertexPosColS::Create(1.5f, 0.25f); }),
   PosC(1.5, 1.5, 1.5, 0.25f, 0.25f, 0.25f)},
  {"ColS_GivenRGB",
   Made(+[] { return TVertexPosColS::Create(1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f); }),
   PosC(1, 2, 3, 4, 5, 6)},
  {"ColS_EachIntensity", Made(+[] { return TVertexPosColS::Create(1.0f, 2.0f, 3.0f, 0.5f); }),
   PosC(1, 2, 3, 0.5f, 0.5f, 0.5f)},
  {"ColS_EachIntensityDoubleLiterals",
   Made(+[] { return TVertexPosColS::Create(1.0, 2.0, 3.0, 0.5); }),
   PosC(1, 2, 3, 0.5f, 0.5f, 0.5f)},
  {"ColS_PosDNarrowedGivenRGB",
   Made(+[] { return TVertexPosColS::Create(kPosD, 4.0f, 5.0f, 6.0f); }),
   PosC(0.1f, 0.2f, 0.3f, 4, 5, 6)},
  {"ColS_PosDNarrowedEachIntensity", Made(+[] { return TVertexPosColS::Create(kPosD, 0.5f); }),
   PosC(0.1f, 0.2f, 0.3f, 0.5f, 0.5f, 0.5f)},
  {"ColS_IntDNarrowedEachSourceIntensity", Made(+[] { return TVertexPosColS::Create(kPosIntD); }),
   PosC(0.1f, 0.2f, 0.3f, 0.5f, 0.5f, 0.5f)},
  {"ColS_ColDNarrowed", Made(+[] { return TVertexPosColS::Create(kPosColD); }),
   PosC(0.1f, 0.2f, 0.3f, 3, 0, 0)},
  {"ColS_PosSGivenRGB", Made(+[] { return TVertexPosColS::Create(kPosS, 4.0f, 5.0f, 6.0f); }),
   PosC(1.5, 2.5, 3.5, 4, 5, 6)},
  {"ColS_PosSEachIntensity", Made(+[] { return TVertexPosColS::Create(kPosS, 0.5f); }),
   PosC(1.5, 2.5, 3.5, 0.5f, 0.5f, 0.5f)},
  {"ColS_IntSEachSourceIntensity", Made(+[] { return TVertexPosColS::Create(kPosIntS); }),
   PosC(1.5, 2.5, 3.5, 0.5f, 0.5f, 0.5f)},
  {"ColS_Copied", Made(+[] { return TVertexPosColS::Create(kPosColS); }),
   PosC(1.5, 2.5, 3.5, 3, 0, 0)},

  // TVertexPosIntColD
  {"IntColD_ValForAllNarrowedForIntAndCol", Made(+[] { return TVertexPosIntColD::Create(0.1); }),
   PosIC(0.1, 0.1, 0.1, 0.1f, 0.1f, 0.1f, 0.1f)},
  {"IntColD_ValForPosIntCol",
   Made(+[] { return TVertexPosIntColD::Create(1.5, 0.25f, 0.75f); }),
   PosIC(1.5, 1.5, 1.5, 0.25f, 0.75f, 0.75f, 0.75f)},
  {"IntColD_GivenAll",
   Made(+[] { return TVertexPosIntColD::Create(1.0, 2.0, 3.0, 0.25f, 4.0f, 5.0f, 6.0f); }),
   PosIC(1, 2, 3, 0.25f, 4, 5, 6)},
  {"IntColD_GivenIEachColour",
   Made(+[] { return TVertexPosIntColD::Create(1.0, 2.0, 3.0, 0.5f); }),
   PosIC(1, 2, 3, 0.5f, 0.5f, 0.5f, 0.5f)},
  {"IntColD_GivenRGBIntensityFromRGB",
   Made(+[] { return TVertexPosIntColD::Create(1.0, 2.0, 3.0, 1.0f, 2.0f, 4.0f); }),
   PosIC(1, 2, 3, kSevenThirds, 1, 2, 4)},
  {"IntColD_PosDGivenIEachColour", Made(+[] { return TVertexPosIntColD::Create(kPosD, 0.5f); }),
   PosIC(0.1, 0.2, 0.3, 0.5f, 0.5f, 0.5f, 0.5f)},
  {"IntColD_PosDFromRGB",
   Made(+[] { return TVertexPosIntColD::Create(kPosD, 1.0f, 2.0f, 4.0f); }),
   PosIC(0.1, 0.2, 0.3, kSevenThirds, 1, 2, 4)},
  {"IntColD_PosDGivenIAndRGB",
   Made(+[] { return TVertexPosIntColD::Create(kPosD, 0.25f, 4.0f, 5.0f, 6.0f); }),
   PosIC(0.1, 0.2, 0.3, 0.25f, 4, 5, 6)},
  {"IntColD_IntDEachSourceIntensity", Made(+[] { return TVertexPosIntColD::Create(kPosIntD); }),
   PosIC(0.1, 0.2, 0.3, 0.5f, 0.5f, 0.5f, 0.5f)},
  {"IntColD_IntDGivenRGB",
   Made(+[] { return TVertexPosIntColD::Create(kPosIntD, 4.0f, 5.0f, 6.0f); }),
   PosIC(0.1, 0.2, 0.3, 0.5f, 4, 5, 6)},
  {"IntColD_ColDFromRGB", Made(+[] { return TVertexPosIntColD::Create(kPosColD); }),
   PosIC(0.1, 0.2, 0.3, 1, 3, 0, 0)},
  {"IntColD_ColDGivenI", Made(+[] { return TVertexPosIntColD::Create(kPosColD, 0.25f); }),
   PosIC(0.1, 0.2, 0.3, 0.25f, 3, 0, 0)},
  {"IntColD_Copied", Made(+[] { return TVertexPosIntColD::Create(kPosIntColD); }),
   PosIC(0.1, 0.2, 0.3, 0.25f, 1, 2, 4)},

  // TVertexPosIntColS
  {"IntColS_EachValForAll", Made(+[] { return TVertexPosIntColS::Create(0.1f); }),
   PosIC(0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f)},
  {"IntColS_ValForPosIntCol",
   Made(+[] { return TVertexPosIntColS::Create(1.5f, 0.25f, 0.75f); }),
   PosIC(1.5, 1.5, 1.5, 0.25f, 0.75f, 0.75f, 0.75f)},
  {"IntColS_GivenAll",
   Made(+[] { return TVertexPosIntColS::Create(1.0f, 2.0f, 3.0f, 0.25f, 4.0f, 5.0f, 6.0f); }),
   PosIC(1, 2, 3, 0.25f, 4, 5, 6)},
  {"IntColS_GivenIEachColour",
   Made(+[] { return TVertexPosIntColS::Create(1.0f, 2.0f, 3.0f, 0.5f); }),
   PosIC(1, 2, 3, 0.5f, 0.5f, 0.5f, 0.5f)},
  {"IntColS_GivenRGBIntensityFromRGB",
   Made(+[] { return TVertexPosIntColS::Create(1.0f, 2.0f, 3.0f, 1.0f, 2.0f, 4.0f); }),
   PosIC(1, 2, 3, kSevenThirds, 1, 2, 4)},
  {"IntColS_PosDNarrowedGivenI", Made(+[] { return TVertexPosIntColS::Create(kPosD, 0.5f); }),
   PosIC(0.1f, 0.2f, 0.3f, 0.5f, 0.5f, 0.5f, 0.5f)},
  {"IntColS_PosDNarrowedFromRGB",
   Made(+[] { return TVertexPosIntColS::Create(kPosD, 1.0f, 2.0f, 4.0f); }),
   PosIC(0.1f, 0.2f, 0.3f, kSevenThirds, 1, 2, 4)},
  {"IntColS_PosDNarrowedGivenIAndRGB",
   Made(+[] { return TVertexPosIntColS::Create(kPosD, 0.25f, 4.0f, 5.0f, 6.0f); }),
   PosIC(0.1f, 0.2f, 0.3f, 0.25f, 4, 5, 6)},
  {"IntColS_IntDNarrowedEachSourceIntensity",
   Made(+[] { return TVertexPosIntColS::Create(kPosIntD); }),
   PosIC(0.1f, 0.2f, 0.3f, 0.5f, 0.5f, 0.5f, 0.5f)},
  {"IntColS_IntDNarrowedGivenRGB",
   Made(+[] { return TVertexPosIntColS::Create(kPosIntD, 4.0f, 5.0f, 6.0f); }),
   PosIC(0.1f, 0.2f, 0.3f, 0.5f, 4, 5, 6)},
  {"IntColS_ColDNarrowedFromRGB", Made(+[] { return TVertexPosIntColS::Create(kPosColD); }),
   PosIC(0.1f, 0.2f, 0.3f, 1, 3, 0, 0)},
  {"IntColS_ColDNarrowedGivenI",
   Made(+[] { return TVertexPosIntColS::Create(kPosColD, 0.25f); }),
   PosIC(0.1f, 0.2f, 0.3f, 0.25f, 3, 0, 0)},
  {"IntColS_IntColDNarrowed", Made(+[] { return TVertexPosIntColS::Create(kPosIntColD); }),
   PosIC(0.1f, 0.2f, 0.3f, 0.25f, 1, 2, 4)},
  {"IntColS_PosSGivenIEachColour", Made(+[] { return TVertexPosIntColS::Create(kPosS, 0.5f); }),
   PosIC(1.5, 2.5, 3.5, 0.5f, 0.5f, 0.5f, 0.5f)},
  {"IntColS_PosSFromRGB",
   Made(+[] { return TVertexPosIntColS::Create(kPosS, 1.0f, 2.0f, 4.0f); }),
   PosIC(1.5, 2.5, 3.5, kSevenThirds, 1, 2, 4)},
  {"IntColS_PosSGivenIAndRGB",
   Made(+[] { return TVertexPosIntColS::Create(kPosS, 0.25f, 4.0f, 5.0f, 6.0f); }),
   PosIC(1.5, 2.5, 3.5, 0.25f, 4, 5, 6)},
  {"IntColS_IntSEachSourceIntensity", Made(+[] { return TVertexPosIntColS::Create(kPosIntS); }),
   PosIC(1.5, 2.5, 3.5, 0.5f, 0.5f, 0.5f, 0.5f)},
  {"IntColS_IntSGivenRGB",
   Made(+[] { return TVertexPosIntColS::Create(kPosIntS, 4.0f, 5.0f, 6.0f); }),
   PosIC(1.5, 2.5, 3.5, 0.5f, 4, 5, 6)},
  {"IntColS_ColSFromRGB", Made(+[] { return TVertexPosIntColS::Create(kPosColS); }),
   PosIC(1.5, 2.5, 3.5, 1, 3, 0, 0)},
  {"IntColS_ColSGivenI", Made(+[] { return TVertexPosIntColS::Create(kPosColS, 0.25f); }),
   PosIC(1.5, 2.5, 3.5, 0.25f, 3, 0, 0)},
  {"IntColS_Copied", Made(+[] { return TVertexPosIntColS::Create(kPosIntColS); }),
   PosIC(1.5, 2.5, 3.5, 0.25f, 1, 2, 4)},
};
// clang-format on

class VertexCreate : public ::testing::TestWithParam<TCreateCase> {};

// One generic body serves the whole table; a new Create overload is covered by adding an entry,
// not a test.
TEST_P(VertexCreate, FillsEveryFieldByItsRule) {
  // Compares whole snapshots, so an extra or missing intensity or colour fails just like a wrong
  // number.
  EXPECT_EQ(GetParam().Build(), GetParam().Expected);
}

// The suite takes its cases from the table, and the generator below replaces gtest's default
// numeric suffixes with readable names.
INSTANTIATE_TEST_SUITE_P(Records, VertexCreate, ::testing::ValuesIn(kCreateCases),
                         [](const ::testing::TestParamInfo<TCreateCase> &aInfo) {
                           // Gives names such as
                           // Records/VertexCreate.FillsEveryFieldByItsRule/D_Given, which can be
                           // used directly in a test filter.
                           return std::string(aInfo.param.Name);
                         });

// A Create call that is ambiguous or missing makes CanCreate false, so these also
// pin that the obvious calls resolve to exactly one overload.
template <typename TRecord, typename... TArguments>
concept CanCreate = requires(const TArguments &...aArguments) {
  { TRecord::Create(aArguments...) } -> std::same_as<TRecord>;
};

// The concept passes const lvalues of the listed types, so it checks overload resolution by type
// alone, without running Create.
static_assert(CanCreate<TVertexPosIntD, double, double, double, float>);
// Four ints need a conversion for every argument, the kind of call that turns ambiguous when a
// second overload with four parameters fits equally well.
static_assert(CanCreate<TVertexPosIntD, int, int, int, int>);
// Double arguments for a float32 record must still select one overload, so callers can write
// literals without the f suffix.
static_assert(CanCreate<TVertexPosColS, double, double, double, double>);
// Six numbers are read as position and colour, with the intensity derived; the matching run-time
// case is IntColD_GivenRGBIntensityFromRGB.
static_assert(CanCreate<TVertexPosIntColD, double, double, double, double, double, double>);
// After a position record, four more numbers mean intensity and then colour.
static_assert(CanCreate<TVertexPosIntColS, TVertexPosS, double, double, double, double>);
// D records never come from S records, and no record swallows a colour it cannot hold.
static_assert(!CanCreate<TVertexPosD, TVertexPosS>);
// The same ban holds when both records carry an intensity, so float32 positions cannot be passed
// off as float64 ones by a one-argument call.
static_assert(!CanCreate<TVertexPosIntD, TVertexPosIntS>);
// Equal field sets do not lift the ban either: only the coordinate precision differs between these
// two types.
static_assert(!CanCreate<TVertexPosIntColD, TVertexPosIntColS>);
// Narrowing from D to S is allowed in general, so this call is rejected because of the colour and
// not because of the precision.
static_assert(!CanCreate<TVertexPosIntS, TVertexPosColD>);
// Dropping an intensity is refused as well; a caller has to pass the coordinates explicitly to
// lose it.
static_assert(!CanCreate<TVertexPosD, TVertexPosIntD>);

// Spells out with single fields what the table's IntColD_ValForAllNarrowedForIntAndCol case checks
// as a snapshot.
TEST(VertexCreateRules, ValForAllKeepsFloat64PositionOfDRecords) {
  // The position must not take the float32 path that intensity and colour take.
  const TVertexPosIntColD record = TVertexPosIntColD::Create(0.1);
  // Read returns a copy, so gtest's reference parameters bind to that copy and not to a possibly
  // misaligned field.
  EXPECT_EQ(Read(record.X), 0.1);
  // Guards the check above: it would prove nothing if 0.1 and 0.1f were the same number after
  // widening.
  EXPECT_NE(Read(record.X), static_cast<double>(0.1f));
  // Both sides are widened from float32, so equality means the intensity is exactly the nearest
  // float32 to 0.1.
  EXPECT_EQ(static_cast<double>(record.I), static_cast<double>(0.1f));
}

// ------------------------------------------------------------------ IsNull

struct TNullCase {
  // Held in float64 for all record types; RecordAt narrows the values when the record stores
  // float32.
  double X, Y, Z;
  bool Expected;
};

// NaN compares unequal to everything, so a record with a NaN coordinate is not at the origin. A
// test written as "neither below nor above zero" would wrongly accept it.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each axis is non-zero, and each is NaN, in a case of its own, so leaving one axis out of the
// test is caught. The value 1e-30 is still non-zero in float32, so the table suits S records too
// and rules out a tolerance.
const std::vector<TNullCase> kNullCases = {
    {0.0, 0.0, 0.0, true},
    {-0.0, 0.0, 0.0, true},
    {0.0, -0.0, -0.0, true},
    {1.0, 0.0, 0.0, false},
    {0.0, 1.0, 0.0, false},
    {0.0, 0.0, 1.0, false},
    {0.0, 0.0, 1e-30, false},
    {kNaN, 0.0, 0.0, false},
    {0.0, kNaN, 0.0, false},
    {0.0, 0.0, kNaN, false},
};

// Intensity and colour are set to non-zero values: they must not affect the test.
template <typename T>
T RecordAt(double aX, double aY, double aZ) {
  using TCoordinate = decltype(T::X);
  // Value-initialisation zeroes the fields first, so nothing in the record is left indeterminate.
  T record{};
  // The cast follows the record's own coordinate type. Negative zero and NaN survive the
  // conversion to float32, but a value as small as 1e-300 becomes 0.
  record.X = static_cast<TCoordinate>(aX);
  record.Y = static_cast<TCoordinate>(aY);
  record.Z = static_cast<TCoordinate>(aZ);
  // The member tests let one helper serve records with and without these fields, as in FieldsOf.
  if constexpr (requires { record.I; })
    record.I = 7.0f;
  // As with FieldsOf, the presence of R stands for all three channels.
  if constexpr (requires { record.R; })
    record.R = record.G = record.B = 9.0f;
  // Returned by value, so callers can call IsNull directly on the temporary.
  return record;
}

// The fixture has no state; it exists only so that gtest can run the same body once for each
// record type.
template <typename T>
class VertexIsNull : public ::testing::Test {};
using TAllVertexRecords =
    ::testing::Types<TVertexPosD, TVertexPosIntD, TVertexPosColD, TVertexPosIntColD, TVertexPosS,
                     TVertexPosIntS, TVertexPosColS, TVertexPosIntColS>;
// The type list has to be bound to the fixture before the first TYPED_TEST that uses it.
TYPED_TEST_SUITE(VertexIsNull, TAllVertexRecords);

// All ten cases run for each of the eight record types inside one test per type, so the body must
// say itself which case failed.
TYPED_TEST(VertexIsNull, TrueOnlyAtTheOriginIgnoringIntensityAndColour) {
  for (const TNullCase &nullCase : kNullCases) {
    // Adds the coordinates to any failure message within this iteration, because the test name
    // shows only the record type.
    SCOPED_TRACE(::testing::Message() << '(' << nullCase.X << ", " << nullCase.Y << ", "
                                      << nullCase.Z << ')');
    // EXPECT does not abort the loop, so one run reports all failing coordinates for a type.
    EXPECT_EQ(RecordAt<TypeParam>(nullCase.X, nullCase.Y, nullCase.Z).IsNull(),
              nullCase.Expected);
  }
}

// A separate fixture with D records only: for an S record RecordAt would turn 1e-300 into 0, and
// IsNull would then rightly return true.
template <typename T>
class DRecordIsNull : public ::testing::Test {};
using TDVertexRecords =
    ::testing::Types<TVertexPosD, TVertexPosIntD, TVertexPosColD, TVertexPosIntColD>;
TYPED_TEST_SUITE(DRecordIsNull, TDVertexRecords);

TYPED_TEST(DRecordIsNull, TinyFloat64CoordinateIsNotTheOrigin) {
  // 1e-300 is 0 in float32: a D record must compare in float64.
  EXPECT_FALSE(RecordAt<TypeParam>(0.0, 0.0, 1e-300).IsNull());
  // Repeats the check on the first axis, so a float32 comparison of X is noticed as well as one of
  // Z.
  EXPECT_FALSE(RecordAt<TypeParam>(1e-300, 0.0, 0.0).IsNull());
}

// ------------------------------------------------------------------ AsString

struct TTextCase {
  // Subject to the same naming rules as TCreateCase::Name, since it also ends up in the test name.
  const char *Name;
  // Rendering is deferred because the text depends on the locale in force at the time of the call,
  // and each test installs its locale first.
  std::function<std::string()> Render;
  // Written once with decimal points; the comma expectation is derived from it, so the two forms
  // cannot drift apart.
  std::string ExpectedWithPoint;
};

// Keeps gtest's parameter output down to the case name, as for TCreateCase.
void PrintTo(const TTextCase &aCase, std::ostream *aOut) { *aOut << aCase.Name; }

// Turns a record into a delayed AsString call, the counterpart of Made for the text table.
template <typename T>
std::function<std::string()> Text(const T &aRecord) {
  // Captures a copy of the record. The table passes temporaries, so capturing by reference would
  // dangle before the first test runs.
  return [aRecord] { return aRecord.AsString(); };
}

// clang-format off
const std::vector<TTextCase> kTextCases = {
  {"PosDWiderThanTen", Text(TVertexPosD{1, 2, 3}),
   "X = 1.0000000000 | Y = 2.0000000000 | Z = 3.0000000000"},
  {"PosDNegativeAndFraction", Text(TVertexPosD{-0.5, 0.1, 123.25}),
   "X = -0.5000000000 | Y = 0.1000000000 | Z = 123.2500000000"},
  {"PosIntDFiveIntensityDecimals", Text(TVertexPosIntD{1.5, -2.25, 3, 0.3f}),
   "X = 1.5000000000 | Y = -2.2500000000 | Z = 3.0000000000 | I = 0.30000"},
  {"PosColD", Text(TVertexPosColD{1, 2, 3, 255.0f, 128.5f, 0.0f}),
   "X = 1.0000000000 | Y = 2.0000000000 | Z = 3.0000000000 | R = 255.00 | G = 128.50 | B = 0.00"},
  {"PosIntColDTwoIntensityDecimals", Text(TVertexPosIntColD{1, 2, 3, 0.3f, 1.0f, 2.0f, 4.0f}),
   "X = 1.0000000000 | Y = 2.0000000000 | Z = 3.0000000000 | I = 0.30 | R = 1.00 | G = 2.00 | "
   "B = 4.00"},
  {"PosSPaddedToTen", Text(TVertexPosS{1, 2, 3}),
   "X =    1.00000 | Y =    2.00000 | Z =    3.00000"},
  {"PosSNegativeWideAndWidened", Text(TVertexPosS{-1.5f, 12345.5f, 0.1f}),
   "X =   -1.50000 | Y = 12345.50000 | Z =    0.10000"},
  {"PosIntS", Text(TVertexPosIntS{1, 2, 3, 0.3f}),
   "X =    1.00000 | Y =    2.00000 | Z =    3.00000 | I = 0.30000"},
  {"PosColS", Text(TVertexPosColS{1, 2, 3, 255.0f, 128.5f, 0.0f}),
   "X =    1.00000 | Y =    2.00000 | Z =    3.00000 | R = 255.00 | G = 128.50 | B = 0.00"},
  {"PosIntColS", Text(TVertexPosIntColS{1, 2, 3, 0.3f, 1.0f, 2.0f, 4.0f}),
   "X =    1.00000 | Y =    2.00000 | Z =    3.00000 | I = 0.30 | R = 1.00 | G = 2.00 | B = 4.00"},
};
// clang-format on

std::string WithDecimalComma(std::string aText) {
  // Replacing every point is valid only because the expected texts use points for nothing but
  // decimals; "X = 1.50000" becomes "X = 1,50000".
  std::replace(aText.begin(), aText.end(), '.', ',');
  // The parameter was taken by value, so the text stored in the table stays unchanged for the
  // other tests.
  return aText;
}

// Installs a locale for the calling thread only and restores the previous one.
class TThreadLocale {
public:
  // uselocale returns the locale that was active before, which is all the destructor needs. The
  // handle passed in is borrowed and must stay valid while this object lives.
  explicit TThreadLocale(locale_t aLocale) : FPrevious(uselocale(aLocale)) {}
  // Restoring in the destructor also covers an early return from a test. The locale is not freed
  // here; that is left to the fixture.
  ~TThreadLocale() { uselocale(FPrevious); }
  // A copy would restore the previous locale a second time, possibly after another one had been
  // installed.
  TThreadLocale(const TThreadLocale &) = delete;
  TThreadLocale &operator=(const TThreadLocale &) = delete;

private:
  // Can be the special handle for the global locale, so it must only be handed back to uselocale
  // and never freed.
  locale_t FPrevious;
};

// Systems differ in which locales are installed and how the encoding is spelled, hence several
// forms. The order is the preference: the first usable name wins.
constexpr const char *kCommaLocaleNames[] = {"de_DE.UTF-8", "de_DE.utf8", "de_DE",
                                             "fr_FR.UTF-8", "fr_FR.utf8", "fr_FR",
                                             "nl_NL.UTF-8", "es_ES.UTF-8", "it_IT.UTF-8"};

// The name of an installed locale whose decimal separator is a comma, or "".
std::string FindCommaLocaleName() {
  // The separator is checked and not assumed from the name, so a locale that exists but uses a
  // point is passed over.
  for (const char *name : kCommaLocaleNames) {
    // Only the numeric category is loaded, since the decimal separator is all that is queried. A
    // zero handle means the locale could not be created, typically because it is not installed.
    locale_t candidate = newlocale(LC_NUMERIC_MASK, name, static_cast<locale_t>(0));
    if (candidate == static_cast<locale_t>(0))
      continue;
    // The string returned by nl_langinfo_l belongs to the locale, so the comparison must be
    // finished before freelocale.
    const bool usesComma = std::strcmp(nl_langinfo_l(RADIXCHAR, candidate), ",") == 0;
    // Freed before the return below, so neither a match nor a rejected candidate leaks.
    freelocale(candidate);
    if (usesComma)
      return name;
  }
  // The empty name makes SetUp leave FCommaLocale at zero, and the comma tests are then skipped
  // instead of failing.
  return "";
}

class VertexAsString : public ::testing::TestWithParam<TTextCase> {
protected:
  // Runs before every single case, so each test owns fresh locale handles and none are shared
  // between tests.
  void SetUp() override {
    // The "C" locale uses a decimal point by definition and does not depend on what is installed.
    FPointLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    // A fatal failure here makes gtest skip the test body but still call TearDown, which therefore
    // has to cope with zero handles.
    ASSERT_NE(FPointLocale, static_cast<locale_t>(0));
    FCommaLocaleName = FindCommaLocaleName();
    // If this creation fails although the name was found, the handle stays zero and the comma
    // tests are skipped.
    if (!FCommaLocaleName.empty())
      FCommaLocale = newlocale(LC_ALL_MASK, FCommaLocaleName.c_str(), static_cast<locale_t>(0));
  }
  // Runs after the test body's locals are destroyed, so no TThreadLocale still has one of these
  // handles installed.
  void TearDown() override {
    if (FPointLocale != static_cast<locale_t>(0))
      freelocale(FPointLocale);
    // Zero is the normal state on a machine without a comma locale, and passing it to freelocale
    // is not allowed.
    if (FCommaLocale != static_cast<locale_t>(0))
      freelocale(FCommaLocale);
  }
  // Must be tested before FCommaLocale is used: uselocale with a zero handle only queries, so the
  // test would silently run under the old locale.
  bool HasCommaLocale() const { return FCommaLocale != static_cast<locale_t>(0); }
  static constexpr const char *kNoCommaLocale =
      "no comma-decimal locale installed (e.g. localedef -i de_DE -f UTF-8 de_DE.UTF-8)";

  // Zero marks "not created" for both handles, which is what TearDown and HasCommaLocale rely on.
  locale_t FPointLocale = static_cast<locale_t>(0);
  locale_t FCommaLocale = static_cast<locale_t>(0);
  // Kept besides the handle because setlocale takes a name and cannot use a locale_t.
  std::string FCommaLocaleName;
};

// Installs the point locale explicitly, so the result does not depend on the environment the tests
// are started in.
TEST_P(VertexAsString, UsesPointUnderPointLocale) {
  // Must be a named object: an unnamed temporary would restore the old locale before Render is
  // called.
  const TThreadLocale scoped(FPointLocale);
  EXPECT_EQ(GetParam().Render(), GetParam().ExpectedWithPoint);
}

// Shows that the text follows a locale set for the thread alone, while the process-wide locale
// stays as it was.
TEST_P(VertexAsString, UsesCommaUnderCommaLocale) {
  // GTEST_SKIP returns from the test body, so nothing below runs without a valid handle.
  if (!HasCommaLocale())
    GTEST_SKIP() << kNoCommaLocale;
  const TThreadLocale scoped(FCommaLocale);
  EXPECT_EQ(GetParam().Render(), WithDecimalComma(GetParam().ExpectedWithPoint));
}

// Covers the other way to choose a locale: setlocale affects threads that have no locale of their
// own, which holds here because TThreadLocale puts the previous one back.
TEST_P(VertexAsString, FollowsTheProcessLocale) {
  if (!HasCommaLocale())
    GTEST_SKIP() << kNoCommaLocale;
  // Copied into a string because a later setlocale call may overwrite the buffer the returned
  // pointer refers to.
  const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
  // On failure setlocale returns null and changes nothing, so leaving the test at this point needs
  // no restore.
  ASSERT_NE(std::setlocale(LC_NUMERIC, FCommaLocaleName.c_str()), nullptr);
  // The text is rendered and stored first, and compared only after the old locale is back, so the
  // comparison and its failure output run under the normal locale.
  const std::string text = GetParam().Render();
  std::setlocale(LC_NUMERIC, previous.c_str());
  EXPECT_EQ(text, WithDecimalComma(GetParam().ExpectedWithPoint));
}

// Every text case is run through all three locale tests above.
INSTANTIATE_TEST_SUITE_P(Records, VertexAsString, ::testing::ValuesIn(kTextCases),
                         [](const ::testing::TestParamInfo<TTextCase> &aInfo) {
                           return std::string(aInfo.param.Name);
                         });

// ------------------------------------------------------------------ TVertexPosD operators

TEST(VertexPosDOperators, ScaleOnEitherSideAndAddComponentwise) {
  // Being const, it also requires the operators to accept const operands.
  const TVertexPosD vector{1, 2, 3};
  // Small whole numbers are exact in float64, so exact comparison is appropriate for the results.
  EXPECT_EQ(FieldsOf(vector * 2.0), Pos(2, 4, 6));
  // Scalar times vector is a separate overload from vector times scalar and could be missing or
  // wrong on its own.
  EXPECT_EQ(FieldsOf(2.0 * vector), Pos(2, 4, 6));
  EXPECT_EQ(FieldsOf(vector + TVertexPosD{10, 20, 30}), Pos(11, 22, 33));
  EXPECT_EQ(FieldsOf(TVertexPosD{10, 20, 30} + vector), Pos(11, 22, 33));
}

// Multiplying 0.0 by -1 gives -0.0 under IEEE rules, whereas computing 0 - x would give +0.0. The
// test fixes the first behaviour.
TEST(VertexPosDOperators, NegatingZeroSetsTheSignBit) {
  const TVertexPosD negated = TVertexPosD{0.0, -5.0, 2.5} * (-1.0);
  // Needed besides the comparison below, which treats -0.0 and 0.0 as equal.
  EXPECT_TRUE(std::signbit(negated.X));
  EXPECT_EQ(FieldsOf(negated), Pos(-0.0, 5.0, -2.5));
}

// ------------------------------------------------------------------ job description

TGetPointsAsArrayCallbackResult FakeArrayCallback(void *) { return {nullptr, 0}; }
// Its signature differs from that of FakeArrayCallback, and this difference selects the Create
// overload. The tests compare only the address.
const void *FakeSinglePointCallback(uint64_t, void *) { return nullptr; }
// Shared by both modes, so ExpectCommonFields can check for it without knowing the mode.
uint8_t FakeCommunicationCallback(uint8_t, float, void *) { return 1; }

class JobDescription : public ::testing::Test {
protected:
  // Only its address matters: it serves as the opaque user pointer that must come back unchanged.
  int FHostData = 0;
  // All six corner values differ, so swapped axes or exchanged corners show up.
  const TVertexPosD FMin{1, 2, 3};
  const TVertexPosD FMax{4, 5, 6};

  // Holds the literals that both mode tests pass to Create; a changed argument there must be
  // changed here too.
  void ExpectCommonFields(const TTlxDivideInfo &aInfo) {
    // The two escaped bytes are one non-ASCII character in UTF-8, so the path is not plain ASCII.
    EXPECT_EQ(aInfo.OutputTlxFile, "out/\xC3\xA4.tlx");
    EXPECT_EQ(aInfo.TempPath, "tmp/");
    EXPECT_EQ(aInfo.CloudType, 3);
    // Larger than 2^32 = 4294967296 on purpose: cut to 32 bits, the count would become 705032704.
    EXPECT_EQ(aInfo.TotalPointsCount, 5000000000ull);
    EXPECT_EQ(FieldsOf(aInfo.MinPointD), Pos(1, 2, 3));
    EXPECT_EQ(FieldsOf(aInfo.MaxPointD), Pos(4, 5, 6));
    EXPECT_EQ(aInfo.ProcessCommunicationCallback, &FakeCommunicationCallback);
    EXPECT_EQ(aInfo.UserData, &FHostData);
    EXPECT_TRUE(aInfo.UseFullRam);
  }
};

// No mode argument is passed; the type of the callback pointer alone selects the overload and
// thereby the mode flag.
TEST_F(JobDescription, ArrayModeHasNoSinglePointCallback) {
  const TTlxDivideInfo info =
      TTlxDivideInfo::Create("out/\xC3\xA4.tlx", "tmp/", 3, 5000000000ull, FMin, FMax,
                             &FakeArrayCallback, &FakeCommunicationCallback, &FHostData, true);
  ExpectCommonFields(info);
  EXPECT_EQ(info.GetPointsAsArrayCallback, &FakeArrayCallback);
  // The unused callback must be null, so a job never carries two point sources.
  EXPECT_EQ(info.GetSinglePointsCallback, nullptr);
  EXPECT_FALSE(info.IsSinglePointsCallback);
}

// Mirrors the array test with the other callback type; all remaining arguments are the same.
TEST_F(JobDescription, SinglePointModeHasNoArrayCallback) {
  const TTlxDivideInfo info = TTlxDivideInfo::Create(
      "out/\xC3\xA4.tlx", "tmp/", 3, 5000000000ull, FMin, FMax, &FakeSinglePointCallback,
      &FakeCommunicationCallback, &FHostData, true);
  ExpectCommonFields(info);
  EXPECT_EQ(info.GetSinglePointsCallback, &FakeSinglePointCallback);
  EXPECT_EQ(info.GetPointsAsArrayCallback, nullptr);
  // The flag has to agree with the callback that is set, since both describe the same choice.
  EXPECT_TRUE(info.IsSinglePointsCallback);
}

// ------------------------------------------------------------------ header from job

bool TextsAreEmpty(const TE57Info &aInfo) {
  // The four texts fill the first 4000 bytes of the record.
  const auto *bytes = reinterpret_cast<const unsigned char *>(&aInfo);
  // The scan ends where StartTime begins and checks every byte, so stale data behind a terminating
  // zero would be found as well.
  return std::all_of(bytes, bytes + offsetof(TE57Info, StartTime),
                     [](unsigned char aByte) { return aByte == 0; });
}

// The placeholder is 1900-01-01, 08:00:00. The hour is 8 and not 0, so a merely zeroed time record
// does not pass.
void ExpectDummyTime(const TE57Time &aTime) {
  EXPECT_EQ(Read(aTime.Year), 1900);
  EXPECT_EQ(Read(aTime.Month), 1);
  EXPECT_EQ(Read(aTime.Day), 1);
  EXPECT_EQ(Read(aTime.Hour), 8);
  EXPECT_EQ(Read(aTime.Minutes), 0);
  EXPECT_EQ(Read(aTime.Seconds), 0.0f);
}

// Used for a directly created record and for the one inside a header, so both must hold the same
// placeholder.
void ExpectDummyInfo(const TE57Info &aInfo) {
  EXPECT_TRUE(TextsAreEmpty(aInfo));
  ExpectDummyTime(aInfo.StartTime);
  ExpectDummyTime(aInfo.EndTime);
}

struct TTranslationCase {
  const char *Name;
  // The corners as the host gives them, before any translation.
  TVertexPosD Min, Max;
  // The translation is the negated minimum and the moved maximum is Max - Min: for X in the first
  // case, -10 and 110 - 10 = 100.
  TFields ExpectedTranslation, ExpectedMaxVaro;
};

void PrintTo(const TTranslationCase &aCase, std::ostream *aOut) { *aOut << aCase.Name; }

// The values are exact in binary, so no tolerance is needed; in the mixed case Z gives 3 - 2.5 =
// 0.5 and Y gives 5 - (-5) = 10. Equal corners must give a zero extent.
const std::vector<TTranslationCase> kTranslationCases = {
    {"PositiveCorners", {10, 20, 30}, {110, 220, 330}, Pos(-10, -20, -30), Pos(100, 200, 300)},
    {"MixedSignsAndZero", {0, -5, 2.5}, {1, 5, 3}, Pos(-0.0, 5, -2.5), Pos(1, 10, 0.5)},
    {"EmptyBox", {7.25, -3, 1e6}, {7.25, -3, 1e6}, Pos(-7.25, 3, -1e6), Pos(0, 0, 0)},
};

template <typename TBase>
class THeaderFixture : public TBase {
protected:
  // The administrator's header starts zeroed.
  TTlxHeader FHeader{};

  // Can be called repeatedly in one test. The header is not reset in between, so fields the job
  // does not set keep their earlier values.
  void ApplyJob(const TVertexPosD &aMin, const TVertexPosD &aMax) {
    // The remaining job values are fixed, so the two corners are the only input that varies
    // between tests.
    const TTlxDivideInfo job =
        TTlxDivideInfo::Create("a.tlx", "tmp/", 2, 123456789ull, aMin, aMax, &FakeArrayCallback,
                               &FakeCommunicationCallback, nullptr, false);
    FHeader.SetDataFromTlxDivideInfo(job);
  }
};

using HeaderFromJob = THeaderFixture<::testing::Test>;
using HeaderTranslation = THeaderFixture<::testing::TestWithParam<TTranslationCase>>;

// Checks the three related vectors together: adding the translation to the host's minimum gives
// the origin, and adding it to the maximum gives MaxPointVaro.
TEST_P(HeaderTranslation, TranslatesMinimumCornerToOrigin) {
  ApplyJob(GetParam().Min, GetParam().Max);
  EXPECT_EQ(Read(FHeader.TotalPointsCount), 123456789ull);
  EXPECT_EQ(Read(FHeader.CloudType), 2);
  EXPECT_EQ(FieldsOf(FHeader.MinPointVaro), Pos(0, 0, 0));
  // The -0.0 in the mixed case equals +0.0 here; its sign is checked by the negative-zero test
  // further down.
  EXPECT_EQ(FieldsOf(FHeader.TranslateOrgVec3), GetParam().ExpectedTranslation);
  EXPECT_EQ(FieldsOf(FHeader.MaxPointVaro), GetParam().ExpectedMaxVaro);
}

INSTANTIATE_TEST_SUITE_P(Records, HeaderTranslation, ::testing::ValuesIn(kTranslationCases),
                         [](const ::testing::TestParamInfo<TTranslationCase> &aInfo) {
                           return std::string(aInfo.param.Name);
                         });

// Fixes the sign of zero components, which matters for the stored bytes although the numbers
// compare equal.
TEST_F(HeaderFromJob, ZeroMinimumComponentGivesNegativeZeroTranslation) {
  ApplyJob({0, -5, 2.5}, {1, 5, 3});
  // Copied out of the header first, so that the components are read from an ordinary local object.
  const TVertexPosD translation = FHeader.TranslateOrgVec3;
  // X comes from negating 0, which gives -0.0. Y is -(-5) = 5 and therefore positive.
  EXPECT_TRUE(std::signbit(translation.X));
  EXPECT_FALSE(std::signbit(translation.Y));
  EXPECT_TRUE(std::signbit(translation.Z));
  // The translated maximum stays +0.0 where the host's maximum was 0.
  ApplyJob({0, 0, 0}, {0, 1, 1});
  // Here -0.0 + 0.0 is computed, which gives +0.0 in the default rounding mode, so the negative
  // zero does not spread to the maximum.
  const TVertexPosD maxVaro = FHeader.MaxPointVaro;
  EXPECT_FALSE(std::signbit(maxVaro.X));
}

// Starts from a zeroed header, so it cannot tell "left alone" from "set to zero"; the next test
// separates the two.
TEST_F(HeaderFromJob, LeavesReservedFieldsZeroAndFillsDummyMetadata) {
  ApplyJob({10, 20, 30}, {110, 220, 330});
  EXPECT_EQ(Read(FHeader.ToCEntryCount), 0);
  EXPECT_EQ(Read(FHeader.AdditionalInfo1), 0u);
  EXPECT_EQ(Read(FHeader.AdditionalInfo2), 0u);
  EXPECT_EQ(Read(FHeader.AdditionalInfo3), 0u);
  EXPECT_EQ(Read(FHeader.AdditionalInfo4), 0u);
  EXPECT_EQ(Read(FHeader.AdditionalInfo5), 0u);
  ExpectDummyInfo(FHeader.E57Info);
}

// Non-zero start values show that the reserved fields are skipped and not cleared, so a caller may
// fill them before applying a job.
TEST_F(HeaderFromJob, DoesNotTouchReservedFieldsButReplacesMetadata) {
  FHeader.ToCEntryCount = 77;
  FHeader.AdditionalInfo1 = 1;
  FHeader.AdditionalInfo5 = 5;
  // Filling the block with a non-zero byte makes any text byte that is not overwritten visible to
  // TextsAreEmpty.
  std::memset(&FHeader.E57Info, 0xAB, sizeof(FHeader.E57Info));
  ApplyJob({10, 20, 30}, {110, 220, 330});
  EXPECT_EQ(Read(FHeader.ToCEntryCount), 77);
  EXPECT_EQ(Read(FHeader.AdditionalInfo1), 1u);
  EXPECT_EQ(Read(FHeader.AdditionalInfo5), 5u);
  ExpectDummyInfo(FHeader.E57Info);
}

// ------------------------------------------------------------------ file records

TEST(FileRecords, DummyTimeAndInfo) {
  // Checks the factories on their own, so a fault there can be told apart from one in
  // SetDataFromTlxDivideInfo.
  ExpectDummyTime(TE57Time::CreateDummy());
  ExpectDummyInfo(TE57Info::CreateDummy());
}

TEST(FileRecords, ConstructorsMapArgumentsToFieldsInOrder) {
  // Each byte of the two constants is different, so truncated, swapped or shifted values cannot
  // pass by chance.
  const TTlxTocInfo locator = TTlxTocInfo::Create(0x1122334455667788ull, 0x99AABBCCu);
  EXPECT_EQ(Read(locator.SeekPos), 0x1122334455667788ull);
  EXPECT_EQ(Read(locator.EntryCount), 0x99AABBCCu);

  // The negative index requires signed fields, and three different values expose exchanged axes.
  const TSpecificSubBlockIndex index = TSpecificSubBlockIndex::Create(-1, 2, 3);
  EXPECT_EQ(Read(index.IndexX), -1);
  EXPECT_EQ(Read(index.IndexY), 2);
  EXPECT_EQ(Read(index.IndexZ), 3);

  int batch[4] = {};
  const TGetPointsAsArrayCallbackResult result =
      TGetPointsAsArrayCallbackResult::Create(batch, 4);
  // The result must refer to the caller's own array, not to a copy of it.
  EXPECT_EQ(result.PointerToArray, static_cast<void *>(batch));
  EXPECT_EQ(result.DataCount, 4u);
}

} // namespace
