// Vertex, job and file records. Every record that crosses the host boundary or
// goes to a file is packed and laid out byte for byte; the static_asserts at the
// end of this header pin every size and offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#pragma pack(push, 1)

// ---------------------------------------------------------------- vertex records
//
// Two records per cloud type: D (float64 position, as the host delivers points)
// and S (float32 position, as buffer files and the Tlx file store them). Each is
// built from single values, from components or from any record of lower or equal
// content; what the source lacks is filled by two rules: intensity from colour
// (GetIntensityFromRGB), colour from intensity (R = G = B = I). D records are built
// only from D records, S records from D (narrowed) or S records.
//
// The records stay aggregates without constructors so that they remain trivially
// copyable and layout-identical to the C declarations of the public header.

struct TVertexPosD {
  // Three doubles packed to 24 bytes with alignment 1, so the record may sit at an odd offset, as
  // MinPointVaro does at 9 in TTlxHeader. TVertexPosColS is also 24 bytes, so a byte size alone
  // does not tell which record a buffer holds.
  double X, Y, Z;

  static TVertexPosD Create(double aValForAll);
  static TVertexPosD Create(double aX, double aY, double aZ);
  static TVertexPosD Create(const TVertexPosD &aVertexPosD);

  bool IsNull() const;
  std::string AsString() const;
};
TVertexPosD operator+(const TVertexPosD &aFirstVertexPosD, const TVertexPosD &aSecondVertexPosD);
TVertexPosD operator*(const TVertexPosD &aVertexPosD, double aValue);
TVertexPosD operator*(double aValue, const TVertexPosD &aVertexPosD);

// The packed size is 24 + 4 = 28 bytes. With natural alignment the doubles would pad it to 32, and
// every element after the first in a host array would be read from the wrong place.
struct TVertexPosIntD {
  double X, Y, Z;
  float I;

  static TVertexPosIntD Create(double aValForAll);
  static TVertexPosIntD Create(double aValForPos, float aValForInt);
  static TVertexPosIntD Create(double aX, double aY, double aZ, float aI);
  static TVertexPosIntD Create(double aX, double aY, double aZ, float aR, float aG, float aB);
  static TVertexPosIntD Create(const TVertexPosD &aVertexPosD, float aI);
  static TVertexPosIntD Create(const TVertexPosD &aVertexPosD, float aR, float aG, float aB);
  static TVertexPosIntD Create(const TVertexPosIntD &aVertexPosIntD);

  bool IsNull() const;
  std::string AsString() const;
};

struct TVertexPosColD {
  double X, Y, Z;
  float R, G, B;

  static TVertexPosColD Create(double aValForAll);
  static TVertexPosColD Create(double aValForPos, float aValForCol);
  static TVertexPosColD Create(double aX, double aY, double aZ, float aR, float aG, float aB);
  static TVertexPosColD Create(double aX, double aY, double aZ, float aI);
  static TVertexPosColD Create(const TVertexPosD &aVertexPosD, float aR, float aG, float aB);
  static TVertexPosColD Create(const TVertexPosD &aVertexPosD, float aI);
  static TVertexPosColD Create(const TVertexPosIntD &aVertexPosIntD);
  static TVertexPosColD Create(const TVertexPosColD &aVertexPosColD);

  bool IsNull() const;
  std::string AsString() const;
};

struct TVertexPosIntColD {
  double X, Y, Z;
  float I, R, G, B;

  static TVertexPosIntColD Create(double aValForAll);
  static TVertexPosIntColD Create(double aValForPos, float aValForInt, float aValForCol);
  // Takes all seven values in memory order, so nothing is derived. Leaving out aI still compiles,
  // as the six-number overload, which reads the values as position and colour and derives the
  // intensity.
  static TVertexPosIntColD Create(double aX, double aY, double aZ, float aI, float aR, float aG,
                                  float aB);
  static TVertexPosIntColD Create(double aX, double aY, double aZ, float aI);
  static TVertexPosIntColD Create(double aX, double aY, double aZ, float aR, float aG, float aB);
  static TVertexPosIntColD Create(const TVertexPosD &aVertexPosD, float aI);
  static TVertexPosIntColD Create(const TVertexPosD &aVertexPosD, float aR, float aG, float aB);
  static TVertexPosIntColD Create(const TVertexPosD &aVertexPosD, float aI, float aR, float aG,
                                  float aB);
  static TVertexPosIntColD Create(const TVertexPosIntD &aVertexPosIntD);
  static TVertexPosIntColD Create(const TVertexPosIntD &aVertexPosIntD, float aR, float aG,
                                  float aB);
  static TVertexPosIntColD Create(const TVertexPosColD &aVertexPosColD);
  static TVertexPosIntColD Create(const TVertexPosColD &aVertexPosColD, float aI);
  static TVertexPosIntColD Create(const TVertexPosIntColD &aVertexPosIntColD);

  bool IsNull() const;
  std::string AsString() const;
};

// Twelve bytes per point. A float carries about seven decimal digits: between 4194304 and 8388608
// its steps are 0.5, so X = 5000000.3 is kept as 5000000.5. To keep finer detail, large
// coordinates need a shift towards the origin before they are narrowed.
struct TVertexPosS {
  float X, Y, Z;

  static TVertexPosS Create(float aValForAll);
  static TVertexPosS Create(float aX, float aY, float aZ);
  static TVertexPosS Create(const TVertexPosS &aVertexPosS);
  static TVertexPosS Create(const TVertexPosD &aVertexPosD);

  bool IsNull() const;
  std::string AsString() const;
};

struct TVertexPosIntS {
  float X, Y, Z, I;

  static TVertexPosIntS Create(float aValForAll);
  static TVertexPosIntS Create(float aValForPos, float aValForInt);
  static TVertexPosIntS Create(float aX, float aY, float aZ, float aI);
  static TVertexPosIntS Create(float aX, float aY, float aZ, float aR, float aG, float aB);
  static TVertexPosIntS Create(const TVertexPosD &aVertexPosD, float aI);
  static TVertexPosIntS Create(const TVertexPosD &aVertexPosD, float aR, float aG, float aB);
  static TVertexPosIntS Create(const TVertexPosIntD &aVertexPosIntD);
  static TVertexPosIntS Create(const TVertexPosS &aVertexPosS, float aI);
  static TVertexPosIntS Create(const TVertexPosS &aVertexPosS, float aR, float aG, float aB);
  static TVertexPosIntS Create(const TVertexPosIntS &aVertexPosIntS);

  bool IsNull() const;
  std::string AsString() const;
};

struct TVertexPosColS {
  float X, Y, Z, R, G, B;

  static TVertexPosColS Create(float aValForAll);
  static TVertexPosColS Create(float aValForPos, float aValForCol);
  static TVertexPosColS Create(float aX, float aY, float aZ, float aR, float aG, float aB);
  static TVertexPosColS Create(float aX, float aY, float aZ, float aI);
  static TVertexPosColS Create(const TVertexPosD &aVertexPosD, float aR, float aG, float aB);
  static TVertexPosColS Create(const TVertexPosD &aVertexPosD, float aI);
  static TVertexPosColS Create(const TVertexPosIntD &aVertexPosIntD);
  static TVertexPosColS Create(const TVertexPosColD &aVertexPosColD);
  static TVertexPosColS Create(const TVertexPosS &aVertexPosS, float aR, float aG, float aB);
  static TVertexPosColS Create(const TVertexPosS &aVertexPosS, float aI);
  static TVertexPosColS Create(const TVertexPosIntS &aVertexPosIntS);
  static TVertexPosColS Create(const TVertexPosColS &aVertexPosColS);

  bool IsNull() const;
  std::string AsString() const;
};

// At 28 bytes this is the largest stored record; a full block of 1250000 points takes 35000000
// bytes. TVertexPosIntD has the same size, so matching sizes do not prove matching records.
struct TVertexPosIntColS {
  float X, Y, Z, I, R, G, B;

  static TVertexPosIntColS Create(float aValForAll);
  static TVertexPosIntColS Create(float aValForPos, float aValForInt, float aValForCol);
  static TVertexPosIntColS Create(float aX, float aY, float aZ, float aI, float aR, float aG,
                                  float aB);
  static TVertexPosIntColS Create(float aX, float aY, float aZ, float aI);
  static TVertexPosIntColS Create(float aX, float aY, float aZ, float aR, float aG, float aB);
  static TVertexPosIntColS Create(const TVertexPosD &aVertexPosD, float aI);
  static TVertexPosIntColS Create(const TVertexPosD &aVertexPosD, float aR, float aG, float aB);
  static TVertexPosIntColS Create(const TVertexPosD &aVertexPosD, float aI, float aR, float aG,
                                  float aB);
  static TVertexPosIntColS Create(const TVertexPosIntD &aVertexPosIntD);
  static TVertexPosIntColS Create(const TVertexPosIntD &aVertexPosIntD, float aR, float aG,
                                  float aB);
  static TVertexPosIntColS Create(const TVertexPosColD &aVertexPosColD);
  static TVertexPosIntColS Create(const TVertexPosColD &aVertexPosColD, float aI);
  static TVertexPosIntColS Create(const TVertexPosIntColD &aVertexPosIntColD);
  static TVertexPosIntColS Create(const TVertexPosS &aVertexPosS, float aI);
  static TVertexPosIntColS Create(const TVertexPosS &aVertexPosS, float aR, float aG, float aB);
  static TVertexPosIntColS Create(const TVertexPosS &aVertexPosS, float aI, float aR, float aG,
                                  float aB);
  static TVertexPosIntColS Create(const TVertexPosIntS &aVertexPosIntS);
  static TVertexPosIntColS Create(const TVertexPosIntS &aVertexPosIntS, float aR, float aG,
                                  float aB);
  static TVertexPosIntColS Create(const TVertexPosColS &aVertexPosColS);
  static TVertexPosIntColS Create(const TVertexPosColS &aVertexPosColS, float aI);
  static TVertexPosIntColS Create(const TVertexPosIntColS &aVertexPosIntColS);

  bool IsNull() const;
  std::string AsString() const;
};

// ------------------------------------------------------------------ file records

struct TSpecificSubBlockIndex {
  // Signed 32-bit indices, 12 bytes. A Tlx file is expected to hold (0, 0, 0) here, and
  // CheckWriterConventions reports each block with another value.
  int32_t IndexX, IndexY, IndexZ;
  static TSpecificSubBlockIndex Create(int32_t aIndexX, int32_t aIndexY, int32_t aIndexZ);
};

struct TE57Time {
  int32_t Year, Month, Day, Hour, Minutes;
  float Seconds;
  static TE57Time CreateDummy();
};

// A length in UTF-16 code units, not bytes or characters: 500 units take 1000 bytes, and a
// character outside the basic plane uses two units. Another value moves every field behind Name
// and breaks the pinned file layout.
constexpr std::size_t kE57TextUnits = 500;

struct TE57Info {
  // Fixed arrays rather than strings, so the record holds no pointers and can be written as it
  // stands. The four texts take 4 x 1000 bytes and the two times 2 x 24, in all 4048.
  char16_t Name[kE57TextUnits];
  char16_t Description[kE57TextUnits];
  char16_t SensorVendor[kE57TextUnits];
  char16_t SensorModel[kE57TextUnits];
  TE57Time StartTime;
  TE57Time EndTime;
  static TE57Info CreateDummy();
};

// Declared early because TTlxHeader names it in a method; the definition must wait until the
// public header has supplied the callback types.
struct TTlxDivideInfo;

// Lies at byte 20 of a Tlx file and ends at 4193, where the TOC locator starts. The one-byte
// CloudType puts the fields after it at odd offsets, which only packing allows, and any change of
// size shifts the locator and all data.
struct TTlxHeader {
  // Must equal the sum of PointCount over all TOC entries, and 0 when there are none; opening a
  // file fails otherwise.
  uint64_t TotalPointsCount;
  // Values 0 to 3 select TVertexPosS, TVertexPosIntS, TVertexPosColS and TVertexPosIntColS, hence
  // 12, 16, 24 or 28 bytes per point.
  uint8_t CloudType;
  TVertexPosD MinPointVaro;
  TVertexPosD MaxPointVaro;
  // Offset between stored and host coordinates: host = stored - TranslateOrgVec3. With -1000 here
  // a stored X of 12.5 reads back as 1012.5.
  TVertexPosD TranslateOrgVec3;
  // Expected to stay 0; the count that the reader uses is EntryCount in TTlxTocInfo.
  int32_t ToCEntryCount;
  TE57Info E57Info;
  uint64_t AdditionalInfo1, AdditionalInfo2, AdditionalInfo3, AdditionalInfo4, AdditionalInfo5;

  void SetDataFromTlxDivideInfo(const TTlxDivideInfo &aTlxDivideInfo);
};

// The locator follows the header at byte 4193 and leads to the TOC at the end of the file. Its 12
// bytes close the file start at 4205.
struct TTlxTocInfo {
  // Position of the TOC from the start of the file; 0 marks a file that is not finished.
  uint64_t SeekPos;
  uint32_t EntryCount;
  static TTlxTocInfo Create(uint64_t aSeekPos, uint32_t aEntryCount);
};

// One entry per block, stored back to back, so entry n lies at the TOC position plus 60 x n.
struct TTlxTocEntry {
  // Blocks are contiguous: SeekPos plus PointCount times the record size is the SeekPos of the
  // next entry. For 100 points of 12 bytes at 4328 the next block starts at 5528.
  uint64_t SeekPos;
  uint32_t PointCount;
  TVertexPosD StartPos;
  TSpecificSubBlockIndex SpecificSubBlockIndex;
  float DimX, DimY, DimZ;
};

#pragma pack(pop)

// Returned by value in two registers, so it keeps its natural (unpacked) alignment.
struct TGetPointsAsArrayCallbackResult {
  void *PointerToArray;
  uint64_t DataCount;
  static TGetPointsAsArrayCallbackResult Create(void *aPointerToArray, uint64_t aDataCount);
};

// The C declarations of the exported functions and callback types use the records
// above; the public header must not define its own copies of them.
#define VARO_TLX_RECORDS_DEFINED 1
#include "Varo_TlxConverter.h"

// --------------------------------------------------------------- job description

// Held in memory only; its layout is not exchanged.
struct TTlxDivideInfo {
  std::string OutputTlxFile; // UTF-8
  std::string TempPath;      // UTF-8
  uint8_t CloudType = 0;
  uint64_t TotalPointsCount = 0;
  // The braces zero the coordinates. TVertexPosD has no initialisers of its own, so without them a
  // default-made object would hold indeterminate values.
  TVertexPosD MinPointD{};
  TVertexPosD MaxPointD{};
  // A job supplies its points through one of the two point callbacks: each Create overload accepts
  // one of them, and both members start as null.
  TptrGetSinglePointsCallback GetSinglePointsCallback = nullptr;
  TptrGetPointsAsArrayCallback GetPointsAsArrayCallback = nullptr;
  TptrProcessCommunicationCallback ProcessCommunicationCallback = nullptr;
  void *UserData = nullptr;
  bool UseFullRam = false;
  bool IsSinglePointsCallback = false;

  // Array mode.
  static TTlxDivideInfo Create(const std::string &aOutputTlxFile, const std::string &aTempPath,
                               uint8_t aCloudType, uint64_t aTotalPointsCount,
                               const TVertexPosD &aMinPointD, const TVertexPosD &aMaxPointD,
                               TptrGetPointsAsArrayCallback aGetPointsAsArrayCallback,
                               TptrProcessCommunicationCallback aProcessCommunicationCallback,
                               void *aUserData, bool aUseFullRam);
  // Single-point mode.
  static TTlxDivideInfo Create(const std::string &aOutputTlxFile, const std::string &aTempPath,
                               uint8_t aCloudType, uint64_t aTotalPointsCount,
                               const TVertexPosD &aMinPointD, const TVertexPosD &aMaxPointD,
                               TptrGetSinglePointsCallback aGetSinglePointsCallback,
                               TptrProcessCommunicationCallback aProcessCommunicationCallback,
                               void *aUserData, bool aUseFullRam);
};

// Takes plain floats, so it serves D and S records alike: both keep colour as float and differ in
// the type of the position alone.
float GetIntensityFromRGB(float aRed, float aGreen, float aBlue);

// ------------------------------------------------------------------- byte layouts

static_assert(sizeof(TVertexPosD) == 24 && offsetof(TVertexPosD, Z) == 16);
static_assert(sizeof(TVertexPosIntD) == 28 && offsetof(TVertexPosIntD, I) == 24);
static_assert(sizeof(TVertexPosColD) == 36 && offsetof(TVertexPosColD, R) == 24 &&
              offsetof(TVertexPosColD, G) == 28 && offsetof(TVertexPosColD, B) == 32);
static_assert(sizeof(TVertexPosIntColD) == 40 && offsetof(TVertexPosIntColD, I) == 24 &&
              offsetof(TVertexPosIntColD, R) == 28 && offsetof(TVertexPosIntColD, G) == 32 &&
              offsetof(TVertexPosIntColD, B) == 36);
static_assert(sizeof(TVertexPosS) == 12 && offsetof(TVertexPosS, Z) == 8);
static_assert(sizeof(TVertexPosIntS) == 16 && offsetof(TVertexPosIntS, I) == 12);
static_assert(sizeof(TVertexPosColS) == 24 && offsetof(TVertexPosColS, R) == 12 &&
              offsetof(TVertexPosColS, G) == 16 && offsetof(TVertexPosColS, B) == 20);
static_assert(sizeof(TVertexPosIntColS) == 28 && offsetof(TVertexPosIntColS, I) == 12 &&
              offsetof(TVertexPosIntColS, R) == 16 && offsetof(TVertexPosIntColS, G) == 20 &&
              offsetof(TVertexPosIntColS, B) == 24);

// Records are copied as raw bytes (host arrays, buffer files, the Tlx file).
template <typename... TRecords>
constexpr bool kAllPlainRecords =
    ((std::is_trivially_copyable_v<TRecords> && std::is_standard_layout_v<TRecords> &&
      std::is_aggregate_v<TRecords>)&&...);
// Fails as soon as a record gains a constructor, a virtual method or a member such as std::string,
// since each of these ends one of the three properties tested above.
static_assert(kAllPlainRecords<TVertexPosD, TVertexPosIntD, TVertexPosColD, TVertexPosIntColD,
                               TVertexPosS, TVertexPosIntS, TVertexPosColS, TVertexPosIntColS,
                               TSpecificSubBlockIndex, TE57Time, TE57Info, TTlxHeader,
                               TTlxTocInfo, TTlxTocEntry, TGetPointsAsArrayCallbackResult>);

static_assert(sizeof(TSpecificSubBlockIndex) == 12 && offsetof(TSpecificSubBlockIndex, IndexZ) == 8);
static_assert(sizeof(TE57Time) == 24 && offsetof(TE57Time, Minutes) == 16 &&
              offsetof(TE57Time, Seconds) == 20);
static_assert(sizeof(TE57Info) == 4048 && offsetof(TE57Info, Description) == 1000 &&
              offsetof(TE57Info, SensorVendor) == 2000 && offsetof(TE57Info, SensorModel) == 3000 &&
              offsetof(TE57Info, StartTime) == 4000 && offsetof(TE57Info, EndTime) == 4024);
static_assert(sizeof(TTlxHeader) == 4173);
static_assert(offsetof(TTlxHeader, CloudType) == 8 && offsetof(TTlxHeader, MinPointVaro) == 9 &&
              offsetof(TTlxHeader, MaxPointVaro) == 33 &&
              offsetof(TTlxHeader, TranslateOrgVec3) == 57 &&
              offsetof(TTlxHeader, ToCEntryCount) == 81 && offsetof(TTlxHeader, E57Info) == 85 &&
              offsetof(TTlxHeader, AdditionalInfo1) == 4133 &&
              offsetof(TTlxHeader, AdditionalInfo5) == 4165);
static_assert(sizeof(TTlxTocInfo) == 12 && offsetof(TTlxTocInfo, EntryCount) == 8);
// 8 + 4 + 24 + 12 + 12 = 60. Messages in TlxFileReader.cpp spell this number out, so both change
// together.
static_assert(sizeof(TTlxTocEntry) == 60);
static_assert(offsetof(TTlxTocEntry, PointCount) == 8 && offsetof(TTlxTocEntry, StartPos) == 12 &&
              offsetof(TTlxTocEntry, SpecificSubBlockIndex) == 36 &&
              offsetof(TTlxTocEntry, DimX) == 48 && offsetof(TTlxTocEntry, DimY) == 52 &&
              offsetof(TTlxTocEntry, DimZ) == 56);
static_assert(sizeof(TGetPointsAsArrayCallbackResult) == 16 &&
              offsetof(TGetPointsAsArrayCallbackResult, DataCount) == 8);
