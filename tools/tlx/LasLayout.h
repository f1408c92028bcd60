// The LAS 1.2 public header and the point records the tool writes.
#pragma once

#include <cstddef>
#include <cstdint>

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

} // namespace tlxtool
