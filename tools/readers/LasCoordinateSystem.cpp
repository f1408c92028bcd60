/*
 * Walks the variable length records before the points, then the extended ones behind them, and
 * joins the projection payloads into one string. ReadRecords steps by each header's declared
 * length and seeks to every header, so payloads it does not want are never read.
 */
#include "LasCoordinateSystem.h"

#include "Scalars.h"

#include <cstring>
#include <string_view>

namespace tlxtool {

namespace {

constexpr std::size_t kVlrHeaderSize = 54;
constexpr std::size_t kEvlrHeaderSize = 60;
// A WKT text is a few kilobytes; the cap bounds what a lying length can cost.
constexpr uint64_t kMaxProjectionPayload = 1 << 20;

bool IsProjectionRecord(const uint8_t *aHeader) {
  // Both header kinds place the user ID at 2 and the record ID at 18, so one test serves both.
  const uint16_t id = LoadLE<uint16_t>(aHeader + 18);
  const bool projectionUser = std::memcmp(aHeader + 2, "LASF_Projection", 15) == 0;
  return projectionUser && (id == 2112 || (id >= 34735 && id <= 34737));
}

// Appends "id:payload;" without the NULs that writers pad texts with.
void AppendPayload(std::string &aSystem, uint16_t aId, const uint8_t *aPayload, std::size_t aSize) {
  std::string_view payload(reinterpret_cast<const char *>(aPayload), aSize);
  while (!payload.empty() && payload.back() == '\0')
    payload.remove_suffix(1);
  // A payload of "ab" and two NULs under ID 2112 becomes "2112:ab;".
  aSystem += std::to_string(aId) + ":";
  aSystem += payload;
  aSystem += ";";
}

// Reads the records of one area; stops at the first that does not fit.
void ReadRecords(TInputFile &aFile, uint64_t aStart, uint64_t aEnd, uint32_t aCount, bool aExtended,
                 std::string &aSystem) {
  const std::size_t headerSize = aExtended ? kEvlrHeaderSize : kVlrHeaderSize;
  uint64_t position = aStart;
  for (uint32_t k = 0; k < aCount && position + headerSize <= aEnd; ++k) {
    aFile.Seek(position);
    const uint8_t *header = aFile.Take(headerSize);
    if (header == nullptr)
      return;
    const uint64_t length = aExtended ? LoadLE<uint64_t>(header + 20) : LoadLE<uint16_t>(header + 20);
    const uint16_t id = LoadLE<uint16_t>(header + 18);
    // Decided before the payload is taken, because that call may overwrite the bytes header points
    // to.
    const bool wanted = IsProjectionRecord(header);
    position += headerSize;
    // The loop condition keeps position within aEnd, so this cannot wrap, whereas adding a 64-bit
    // length to position could.
    if (length > aEnd - position)
      return;
    // An oversized payload is passed over, and the walk goes on behind it.
    if (wanted && length <= kMaxProjectionPayload) {
      const uint8_t *payload = aFile.Take(static_cast<std::size_t>(length));
      if (payload == nullptr)
        return;
      AppendPayload(aSystem, id, payload, static_cast<std::size_t>(length));
    }
    position += length;
  }
}

} // namespace

std::string ReadLasCoordinateSystem(TInputFile &aFile, const TLasRecordArea &aArea) {
  std::string system;
  ReadRecords(aFile, aArea.HeaderSize, aArea.DataOffset, aArea.VlrCount, false, system);
  if (aArea.EvlrCount > 0 && aArea.EvlrStart >= aArea.DataOffset && aArea.EvlrStart < aFile.Size())
    ReadRecords(aFile, aArea.EvlrStart, aFile.Size(), aArea.EvlrCount, true, system);
  return system;
}

} // namespace tlxtool
