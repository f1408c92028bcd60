// CRC-32C (Castagnoli), the checksum that closes every page of an E57 file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tlxtool {

// The checksum of aSize bytes, as the E57 physical layer computes it (initial
// value and final complement all ones, reflected polynomial 0x82F63B78).
uint32_t Crc32c(const uint8_t *aBytes, std::size_t aSize);

// The same by tables alone, which Crc32c falls back to on a processor without
// the SSE 4.2 instruction; declared so that tests check it on every machine.
uint32_t Crc32cByTables(const uint8_t *aBytes, std::size_t aSize);

} // namespace tlxtool
