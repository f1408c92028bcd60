#include "PointCloudTypeDefs.h"

#include <cstring>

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

// ------------------------------------------------------------------ S from D

TVertexPosS TVertexPosS::Create(float aX, float aY, float aZ) { return {aX, aY, aZ}; }
TVertexPosS TVertexPosS::Create(const TVertexPosD &aVertexPosD) {
  return {static_cast<float>(aVertexPosD.X), static_cast<float>(aVertexPosD.Y),
          static_cast<float>(aVertexPosD.Z)};
}
TVertexPosIntS TVertexPosIntS::Create(const TVertexPosIntD &aVertexPosIntD) {
  return {static_cast<float>(aVertexPosIntD.X), static_cast<float>(aVertexPosIntD.Y),
          static_cast<float>(aVertexPosIntD.Z), aVertexPosIntD.I};
}
TVertexPosColS TVertexPosColS::Create(const TVertexPosColD &aVertexPosColD) {
  return {static_cast<float>(aVertexPosColD.X), static_cast<float>(aVertexPosColD.Y),
          static_cast<float>(aVertexPosColD.Z), aVertexPosColD.R, aVertexPosColD.G,
          aVertexPosColD.B};
}
TVertexPosIntColS TVertexPosIntColS::Create(const TVertexPosIntColD &aVertexPosIntColD) {
  return {static_cast<float>(aVertexPosIntColD.X), static_cast<float>(aVertexPosIntColD.Y),
          static_cast<float>(aVertexPosIntColD.Z), aVertexPosIntColD.I, aVertexPosIntColD.R,
          aVertexPosIntColD.G, aVertexPosIntColD.B};
}

// ------------------------------------------------------------------ IsNull

namespace {
// Unordered-safe: NaN is not 0, -0.0 is.
template <typename T> bool PositionIsNull(const T &aRecord) {
  return static_cast<double>(aRecord.X) == 0.0 && static_cast<double>(aRecord.Y) == 0.0 &&
         static_cast<double>(aRecord.Z) == 0.0;
}
} // namespace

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

TE57Time TE57Time::CreateDummy() { return {1900, 1, 1, 8, 0, 0.0f}; }

TE57Info TE57Info::CreateDummy() {
  TE57Info info;
  std::memset(&info, 0, sizeof(info));
  info.StartTime = TE57Time::CreateDummy();
  info.EndTime = TE57Time::CreateDummy();
  return info;
}

void TTlxHeader::SetDataFromTlxDivideInfo(const TTlxDivideInfo &aTlxDivideInfo) {
  TotalPointsCount = aTlxDivideInfo.TotalPointsCount;
  CloudType = aTlxDivideInfo.CloudType;
  MinPointVaro = TVertexPosD::Create(0.0);
  TranslateOrgVec3 = aTlxDivideInfo.MinPointD * (-1.0);
  MaxPointVaro = aTlxDivideInfo.MaxPointD + TranslateOrgVec3;
  E57Info = TE57Info::CreateDummy();
}

TTlxTocInfo TTlxTocInfo::Create(uint64_t aSeekPos, uint32_t aEntryCount) {
  return {aSeekPos, aEntryCount};
}

TGetPointsAsArrayCallbackResult TGetPointsAsArrayCallbackResult::Create(void *aPointerToArray,
                                                                        uint64_t aDataCount) {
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
  TTlxDivideInfo info = Create(aOutputTlxFile, aTempPath, aCloudType, aTotalPointsCount,
                               aMinPointD, aMaxPointD, TptrGetPointsAsArrayCallback{nullptr},
                               aProcessCommunicationCallback, aUserData, aUseFullRam);
  info.GetSinglePointsCallback = aGetSinglePointsCallback;
  info.IsSinglePointsCallback = true;
  return info;
}

float GetIntensityFromRGB(float aRed, float aGreen, float aBlue) {
  const double sum = (static_cast<double>(aRed) + static_cast<double>(aGreen)) +
                     static_cast<double>(aBlue);
  return static_cast<float>(sum / 3.0);
}
