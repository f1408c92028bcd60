// The LAS 1.2 public header and the point records the tool writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tlxtool {

#pragma pack(push, 1)
struct TLasHeader12 {
  char Signature[4];
  uint16_t FileSourceId, GlobalEncoding;
  uint8_t Guid[16];
  uint8_t VersionMajor, VersionMinor;
  char SystemIdentifier[32], GeneratingSoftware[32];
  uint16_t CreationDay, CreationYear, HeaderSize;
  uint32_t OffsetToPointData, VariableLengthRecords;
  uint8_t PointFormat;
  uint16_t PointRecordLength;
  uint32_t PointCount, PointsByReturn[5];
  double Scale[3], Offset[3];
  double MaxX, MinX, MaxY, MinY, MaxZ, MinZ;
};
struct TLasPoint0 {
  int32_t X, Y, Z;
  uint16_t Intensity;
  uint8_t ReturnFlags, Classification;
  int8_t ScanAngle;
  uint8_t UserData;
  uint16_t PointSourceId;
};
struct TLasPoint2 {
  TLasPoint0 Base;
  uint16_t Red, Green, Blue;
};
struct TLasPoint3 {
  TLasPoint0 Base;
  double GpsTime;
  uint16_t Red, Green, Blue;
};
#pragma pack(pop)

static_assert(sizeof(TLasHeader12) == 227);
static_assert(offsetof(TLasHeader12, PointFormat) == 104 && offsetof(TLasHeader12, PointCount) == 107 &&
              offsetof(TLasHeader12, Scale) == 131 && offsetof(TLasHeader12, MaxX) == 179);
static_assert(sizeof(TLasPoint0) == 20 && sizeof(TLasPoint2) == 26 && offsetof(TLasPoint2, Red) == 20);
static_assert(sizeof(TLasPoint3) == 34 && offsetof(TLasPoint3, Red) == 28);

// A LAS 1.2 header with what every writer of the tool fills the same way: the
// signature, version and sizes, the point format and count, every point
// counted as a first return. Scale, offset and bounds are the caller's.
inline TLasHeader12 LasHeader12(const char *aSoftware, uint8_t aPointFormat, uint16_t aRecordLength, uint32_t aCount) {
  TLasHeader12 header{};
  std::memcpy(header.Signature, "LASF", 4);
  header.VersionMajor = 1;
  header.VersionMinor = 2;
  std::snprintf(header.GeneratingSoftware, sizeof(header.GeneratingSoftware), "%s", aSoftware);
  header.HeaderSize = sizeof(TLasHeader12);
  header.OffsetToPointData = sizeof(TLasHeader12);
  header.PointFormat = aPointFormat;
  header.PointRecordLength = aRecordLength;
  header.PointCount = aCount;
  header.PointsByReturn[0] = aCount;
  return header;
}

} // namespace tlxtool
