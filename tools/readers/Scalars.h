// Numbers as binary point formats store them: fixed-size integers and IEEE floats
// in either byte order, decoded without alignment assumptions.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace tlxtool {

// Decodes single numbers from raw bytes for the binary point formats. DecodeScalar switches on a
// type chosen at run time and goes through Load, which copies the bytes out and reverses them when
// the file's byte order differs from the machine's; single bytes are read directly. Everything
// arrives as double, and DecodeCount builds on that to get list lengths. The functions check no
// bounds, so the caller must provide at least SizeOf(type) readable bytes.
enum class TScalarType : uint8_t { Int8,
                                   UInt8,
                                   Int16,
                                   UInt16,
                                   Int32,
                                   UInt32,
                                   Int64,
                                   UInt64,
                                   Float32,
                                   Float64 };

// The default stands for the three 8-byte types, so a new type of another size needs its own case.
constexpr std::size_t SizeOf(TScalarType aType) {
  switch (aType) {
  case TScalarType::Int8:
  case TScalarType::UInt8:
    return 1;
  case TScalarType::Int16:
  case TScalarType::UInt16:
    return 2;
  case TScalarType::Int32:
  case TScalarType::UInt32:
  case TScalarType::Float32:
    return 4;
  default:
    return 8;
  }
}

constexpr bool IsFloating(TScalarType aType) {
  return aType == TScalarType::Float32 || aType == TScalarType::Float64;
}

// Swaps bytes from both ends towards the middle: 01 02 03 04 becomes 04 03 02 01. A one-byte type
// runs no turn of the loop.
template <typename T>
T ByteSwapped(T aValue) {
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, &aValue, sizeof(T));
  for (std::size_t i = 0; i < sizeof(T) / 2; ++i) {
    const unsigned char swap = bytes[i];
    bytes[i] = bytes[sizeof(T) - 1 - i];
    bytes[sizeof(T) - 1 - i] = swap;
  }
  std::memcpy(&aValue, bytes, sizeof(T));
  return aValue;
}

template <typename T>
T Load(const uint8_t *aBytes, bool aBigEndian) {
  T value;
  std::memcpy(&value, aBytes, sizeof(T));
  // True when both sides are big-endian or both are not; only a mismatch is swapped.
  const bool fileIsNative = aBigEndian == (std::endian::native == std::endian::big);
  return fileIsNative ? value : ByteSwapped(value);
}

template <typename T>
T LoadLE(const uint8_t *aBytes) { return Load<T>(aBytes, false); }

inline double DecodeScalar(const uint8_t *aBytes, TScalarType aType, bool aBigEndian) {
  switch (aType) {
  case TScalarType::Int8:
    return static_cast<int8_t>(aBytes[0]);
  case TScalarType::UInt8:
    return aBytes[0];
  case TScalarType::Int16:
    return Load<int16_t>(aBytes, aBigEndian);
  case TScalarType::UInt16:
    return Load<uint16_t>(aBytes, aBigEndian);
  case TScalarType::Int32:
    return Load<int32_t>(aBytes, aBigEndian);
  case TScalarType::UInt32:
    return Load<uint32_t>(aBytes, aBigEndian);
  case TScalarType::Int64:
    // A double holds integers exactly up to 2^53; larger ones are rounded.
    return static_cast<double>(Load<int64_t>(aBytes, aBigEndian));
  case TScalarType::UInt64:
    return static_cast<double>(Load<uint64_t>(aBytes, aBigEndian));
  case TScalarType::Float32:
    return Load<float>(aBytes, aBigEndian);
  case TScalarType::Float64:
    return Load<double>(aBytes, aBigEndian);
  }
  return 0;
}

// An integer count (PLY list lengths); none when negative or not integral.
inline std::optional<uint64_t> DecodeCount(const uint8_t *aBytes, TScalarType aType, bool aBigEndian) {
  const double value = DecodeScalar(aBytes, aType, aBigEndian);
  // The negated range test also catches NaN, and staying below 2^64 keeps the cast defined. The
  // round trip finds fractions: 2.5 becomes 2, which differs from 2.5.
  if (!(value >= 0 && value < 18446744073709551616.0) || value != static_cast<double>(static_cast<uint64_t>(value)))
    return std::nullopt;
  return static_cast<uint64_t>(value);
}

} // namespace tlxtool
