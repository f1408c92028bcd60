/*
 * Computes a reflected CRC-32C over a byte buffer, either by table lookups or by the processor's
 * own instruction. Crc32c picks the path on each call; both paths take and return the raw running
 * value, so the two public functions supply the all-ones start and the final complement. The
 * tables are built at compile time and never change, so concurrent calls share no mutable state.
 */
#include "Crc32c.h"

#include <array>
#include <bit>
#include <cstring>

namespace tlxtool {

namespace {

constexpr uint32_t kPolynomial = 0x82F63B78u;

// Eight tables of 256 entries: slicing by eight consumes a 64-bit word per step.
using TTables = std::array<std::array<uint32_t, 256>, 8>;

// Table 0 holds the effect of one byte: 0x80 shifts down to 1 in seven rounds and the eighth
// leaves kPolynomial itself. Table n stands for that byte followed by n zero bytes, so each slice
// needs the one before it filled.
constexpr TTables MakeTables() {
  TTables tables{};
  for (uint32_t byte = 0; byte < 256; ++byte) {
    uint32_t crc = byte;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc >> 1) ^ ((crc & 1u) != 0 ? kPolynomial : 0u);
    tables[0][byte] = crc;
  }
  for (uint32_t byte = 0; byte < 256; ++byte)
    for (std::size_t slice = 1; slice < 8; ++slice)
      tables[slice][byte] = (tables[slice - 1][byte] >> 8) ^ tables[0][tables[slice - 1][byte] & 0xFFu];
  return tables;
}

constexpr TTables kTables = MakeTables();

uint32_t SoftwareCrc(uint32_t aCrc, const uint8_t *aBytes, std::size_t aSize) {
  while (aSize >= 8) {
    uint64_t word;
    std::memcpy(&word, aBytes, 8);
    word ^= aCrc; // little-endian host: the running CRC meets the first four bytes
    // The lowest byte comes first in memory and has seven more behind it in the word, hence table
    // 7; the last byte has none, hence table 0.
    aCrc = kTables[7][word & 0xFF] ^ kTables[6][(word >> 8) & 0xFF] ^ kTables[5][(word >> 16) & 0xFF] ^
           kTables[4][(word >> 24) & 0xFF] ^ kTables[3][(word >> 32) & 0xFF] ^ kTables[2][(word >> 40) & 0xFF] ^
           kTables[1][(word >> 48) & 0xFF] ^ kTables[0][word >> 56];
    aBytes += 8;
    aSize -= 8;
  }
  while (aSize-- > 0)
    aCrc = (aCrc >> 8) ^ kTables[0][(aCrc ^ *aBytes++) & 0xFFu];
  return aCrc;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The SSE 4.2 instruction computes exactly this polynomial, several times faster
// than the tables; it is used when the processor has it.
__attribute__((target("sse4.2"))) uint32_t HardwareCrc(uint32_t aCrc, const uint8_t *aBytes, std::size_t aSize) {
  uint64_t crc = aCrc;
  while (aSize >= 8) {
    uint64_t word;
    std::memcpy(&word, aBytes, 8);
    crc = __builtin_ia32_crc32di(crc, word);
    aBytes += 8;
    aSize -= 8;
  }
  // The 64-bit form leaves the upper half zero, so narrowing loses nothing before the last 0 to 7
  // bytes.
  auto crc32 = static_cast<uint32_t>(crc);
  while (aSize-- > 0)
    crc32 = __builtin_ia32_crc32qi(crc32, *aBytes++);
  return crc32;
}

bool HasHardwareCrc() { return __builtin_cpu_supports("sse4.2"); }
#else
uint32_t HardwareCrc(uint32_t aCrc, const uint8_t *aBytes, std::size_t aSize) { return SoftwareCrc(aCrc, aBytes, aSize); }
bool HasHardwareCrc() { return false; }
#endif

} // namespace

static_assert(std::endian::native == std::endian::little, "the sliced tables assume a little-endian host");

uint32_t Crc32cByTables(const uint8_t *aBytes, std::size_t aSize) {
  return SoftwareCrc(0xFFFFFFFFu, aBytes, aSize) ^ 0xFFFFFFFFu;
}

uint32_t Crc32c(const uint8_t *aBytes, std::size_t aSize) {
  const uint32_t crc = HasHardwareCrc() ? HardwareCrc(0xFFFFFFFFu, aBytes, aSize) : SoftwareCrc(0xFFFFFFFFu, aBytes, aSize);
  return crc ^ 0xFFFFFFFFu;
}

} // namespace tlxtool
