/*
 * Walks the two record areas of a LAS file in order, handing a callback each record's identity and
 * the place of its payload, whose bytes stay unread here. Both areas share one loop, differing in
 * header size and the width of the length field.
 */
#include "LasVariableRecords.h"

#include "Scalars.h"

#include <cstring>

namespace tlxtool {

namespace {

constexpr std::size_t kVlrHeaderSize = 54;
constexpr std::size_t kEvlrHeaderSize = 60;
constexpr std::size_t kUserIdSize = 16;

void WalkRecords(TInputFile &aFile, uint64_t aStart, uint64_t aEnd, uint32_t aCount, bool aExtended,
                 const std::function<void(const TLasVariableRecord &)> &aVisit) {
  const std::size_t headerSize = aExtended ? kEvlrHeaderSize : kVlrHeaderSize;
  uint64_t position = aStart;
  for (uint32_t k = 0; k < aCount && position + headerSize <= aEnd; ++k) {
    // Seeks anew for each record, as aVisit may have moved the position.
    aFile.Seek(position);
    const uint8_t *header = aFile.Take(headerSize);
    if (header == nullptr)
      return;
    // Reserved (2), user ID (16), record ID (2), then the payload's length.
    char user[kUserIdSize];
    std::memcpy(user, header + 2, kUserIdSize);
    TLasVariableRecord record;
    // Views the local buffer, so a visitor must copy User to keep it; an ID filling all 16 bytes
    // has no NUL.
    record.User = std::string_view(user, strnlen(user, kUserIdSize));
    record.Id = LoadLE<uint16_t>(header + 18);
    record.PayloadLength = aExtended ? LoadLE<uint64_t>(header + 20) : LoadLE<uint16_t>(header + 20);
    record.PayloadOffset = position + headerSize;
    record.Extended = aExtended;
    // The loop condition keeps PayloadOffset within aEnd, so this cannot wrap, whereas adding a
    // huge 64-bit length could.
    if (record.PayloadLength > aEnd - record.PayloadOffset)
      return;
    aVisit(record);
    // A plain record at 375 with 100 payload bytes puts the next at 375 + 54 + 100 = 529.
    position = record.PayloadOffset + record.PayloadLength;
  }
}

} // namespace

void ForEachLasRecord(TInputFile &aFile, const TLasRecordArea &aArea,
                      const std::function<void(const TLasVariableRecord &)> &aVisit) {
  WalkRecords(aFile, aArea.HeaderSize, aArea.DataOffset, aArea.VlrCount, false, aVisit);
  if (aArea.EvlrCount > 0 && aArea.EvlrStart >= aArea.DataOffset && aArea.EvlrStart < aFile.Size())
    WalkRecords(aFile, aArea.EvlrStart, aFile.Size(), aArea.EvlrCount, true, aVisit);
}

} // namespace tlxtool
