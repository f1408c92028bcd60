// The file start (bytes 0 to 4204) compared byte for byte with an image built here
// from the documented offsets alone, so a wrong field order, width or packing in
// the records shows up as the first differing offset.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "PointCloudTypeDefs.h"
#include "TlxFileLayout.h"

namespace {

using Bytes = std::vector<uint8_t>;

template <class T>
void PutAt(Bytes &aBytes, size_t aOffset, T aValue) {
  ASSERT_LE(aOffset + sizeof(T), aBytes.size());
  std::memcpy(aBytes.data() + aOffset, &aValue, sizeof(T));
}

void PutTripleAt(Bytes &aBytes, size_t aOffset, const double (&aValues)[3]) {
  for (size_t i = 0; i < 3; ++i) PutAt<double>(aBytes, aOffset + 8 * i, aValues[i]);
}

// 1900-01-01 08:00:00, seconds 0.0.
void PutDummyTimeAt(Bytes &aBytes, size_t aOffset) {
  PutAt<int32_t>(aBytes, aOffset + 0, 1900);
  PutAt<int32_t>(aBytes, aOffset + 4, 1);
  PutAt<int32_t>(aBytes, aOffset + 8, 1);
  PutAt<int32_t>(aBytes, aOffset + 12, 8);
  PutAt<int32_t>(aBytes, aOffset + 16, 0);
  PutAt<float>(aBytes, aOffset + 20, 0.0f);
}

struct TFileStartCase {
  const char *Name;
  double MinPointD[3];
  double MaxPointD[3];
  uint8_t CloudType;
  uint64_t TotalPointsCount;
  uint64_t LocatorSeekPos;
  uint32_t LocatorEntryCount;
  // What the header must hold, written out by hand.
  double ExpectedTranslate[3];
  double ExpectedMaxVaro[3];
};

const uint8_t kGuid[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                           0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

Bytes GoldenFileStart(const TFileStartCase &aCase) {
  Bytes bytes(4205, 0);
  PutAt<uint32_t>(bytes, 0, 10);
  std::memcpy(bytes.data() + 4, kGuid, sizeof(kGuid));
  PutAt<uint64_t>(bytes, 20, aCase.TotalPointsCount);
  PutAt<uint8_t>(bytes, 28, aCase.CloudType);
  // MinPointVaro at 29 stays (0, 0, 0).
  PutTripleAt(bytes, 53, aCase.ExpectedMaxVaro);
  PutTripleAt(bytes, 77, aCase.ExpectedTranslate);
  // ToCEntryCount at 101 and the four E57 texts at 105..4104 stay zero.
  PutDummyTimeAt(bytes, 4105);
  PutDummyTimeAt(bytes, 4129);
  // AdditionalInfo1..5 at 4153..4192 stay zero.
  PutAt<uint64_t>(bytes, 4193, aCase.LocatorSeekPos);
  PutAt<uint32_t>(bytes, 4201, aCase.LocatorEntryCount);
  return bytes;
}

TTlxHeader HeaderFor(const TFileStartCase &aCase) {
  TTlxDivideInfo job;
  job.CloudType = aCase.CloudType;
  job.TotalPointsCount = aCase.TotalPointsCount;
  job.MinPointD = TVertexPosD::Create(aCase.MinPointD[0], aCase.MinPointD[1], aCase.MinPointD[2]);
  job.MaxPointD = TVertexPosD::Create(aCase.MaxPointD[0], aCase.MaxPointD[1], aCase.MaxPointD[2]);
  TTlxHeader header{};
  header.SetDataFromTlxDivideInfo(job);
  return header;
}

Bytes ActualFileStart(const TFileStartCase &aCase) {
  tlx::TFileGuid guid;
  std::memcpy(guid.data(), kGuid, sizeof(kGuid));
  return tlx::BuildFileStart(
      10, guid, HeaderFor(aCase),
      TTlxTocInfo::Create(aCase.LocatorSeekPos, aCase.LocatorEntryCount));
}

void ExpectSameBytes(const Bytes &aExpected, const Bytes &aActual) {
  ASSERT_EQ(aExpected.size(), aActual.size());
  for (size_t i = 0; i < aExpected.size(); ++i) {
    ASSERT_EQ(int{aExpected[i]}, int{aActual[i]}) << "first difference at file offset " << i;
  }
}

void PrintTo(const TFileStartCase &aCase, std::ostream *aOut) { *aOut << aCase.Name; }

class FileStartBytes : public testing::TestWithParam<TFileStartCase> {};

TEST_P(FileStartBytes, MatchGoldenImageByteForByte) {
  ExpectSameBytes(GoldenFileStart(GetParam()), ActualFileStart(GetParam()));
}

const TFileStartCase kFileStartCases[] = {
    // A zero component of the minimum corner becomes -0.0 in the translation.
    {"ZeroMinComponent", {0.0, -5.0, 2.5}, {10.0, 5.0, 12.5}, 3, 1234, 0, 0, {-0.0, 5.0, -2.5}, {10.0, 10.0, 10.0}},
    // A count above 32 bits and a finished locator: catches narrowed fields.
    {"LargeCountFinishedLocator", {10.0, 20.0, 30.0}, {110.0, 220.0, 330.0}, 1, 5'000'000'001ull, 123'456'789'012ull, 0xFFFF'FFFEu, {-10.0, -20.0, -30.0}, {100.0, 200.0, 300.0}},
    // A box of zero extent: the maximum lands on the origin.
    {"DegenerateBox", {-1.5, 2.0, 3.0e6}, {-1.5, 2.0, 3.0e6}, 0, 1, 4451, 0, {1.5, -2.0, -3.0e6}, {0.0, 0.0, 0.0}},
    {"ColourCloud", {-100.25, -0.5, -7.0}, {0.75, 0.5, 7.0}, 2, 42, 0, 0, {100.25, 0.5, 7.0}, {101.0, 1.0, 14.0}},
};

INSTANTIATE_TEST_SUITE_P(Jobs, FileStartBytes, testing::ValuesIn(kFileStartCases),
                         [](const auto &aInfo) { return std::string(aInfo.param.Name); });

TEST(FileStartTranslation, NegativeZeroKeepsItsSignBit) {
  const Bytes bytes = ActualFileStart(kFileStartCases[0]);
  // TranslateOrgVec3.X is the float64 at 77; little-endian, so the sign is in byte 84.
  for (size_t i = 77; i < 84; ++i) EXPECT_EQ(bytes[i], 0) << "offset " << i;
  EXPECT_EQ(bytes[84], 0x80) << "TranslateOrgVec3.X must be -0.0, not +0.0";
  // MaxPointVaro.X = 10 + (-0.0) = 10 exactly.
  double maxX;
  std::memcpy(&maxX, bytes.data() + 53, sizeof(maxX));
  EXPECT_EQ(maxX, 10.0);
}

TEST(FileStartHeader, FillingReplacesTheE57TextsOfAReusedHeader) {
  const TFileStartCase &job = kFileStartCases[0];
  TTlxDivideInfo divideInfo;
  divideInfo.CloudType = job.CloudType;
  divideInfo.TotalPointsCount = job.TotalPointsCount;
  divideInfo.MinPointD = TVertexPosD::Create(job.MinPointD[0], job.MinPointD[1], job.MinPointD[2]);
  divideInfo.MaxPointD = TVertexPosD::Create(job.MaxPointD[0], job.MaxPointD[1], job.MaxPointD[2]);
  TTlxHeader header;
  std::memset(&header, 0xAB, sizeof(header));
  header.SetDataFromTlxDivideInfo(divideInfo);

  tlx::TFileGuid guid;
  std::memcpy(guid.data(), kGuid, sizeof(kGuid));
  const Bytes actual = tlx::BuildFileStart(10, guid, header, TTlxTocInfo::Create(0, 0));
  const Bytes golden = GoldenFileStart(job);
  // Every field the fill sets matches the golden image, E57 texts and times included...
  const std::pair<size_t, size_t> setRanges[] = {{20, 101}, {105, 4153}};
  for (const auto &[begin, end] : setRanges) {
    for (size_t i = begin; i < end; ++i)
      ASSERT_EQ(int{golden[i]}, int{actual[i]}) << "file offset " << i;
  }
  // ...while ToCEntryCount and the AdditionalInfo fields are left as they were.
  for (size_t i = 101; i < 105; ++i) EXPECT_EQ(actual[i], 0xAB) << "offset " << i;
  for (size_t i = 4153; i < 4193; ++i) EXPECT_EQ(actual[i], 0xAB) << "offset " << i;
}

} // namespace
