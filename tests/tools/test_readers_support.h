// Fixture writing and reading helpers shared by the reader tests.
#pragma once

#include "PointReader.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace readertest {

using tlxtool::TInputError;
using tlxtool::TInputPoint;
using tlxtool::TPointReader;

// Bytes of a fixture, appended in the byte order asked for.
class TBytes {
public:
  // The type T of the argument sets how many bytes are appended, so a fixture field needs an
  // argument of its exact width: uint16_t{1} adds two bytes, a plain 1 adds sizeof(int).
  template <typename T>
  TBytes &Put(T aValue, bool aBigEndian = false) {
    uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &aValue, sizeof(T));
    // Bytes are reversed only when the order asked for differs from the host's. On a little-endian
    // host the uint16_t 0x0102 is appended as 02 01 by default and as 01 02 with aBigEndian.
    const bool swap = aBigEndian != (std::endian::native == std::endian::big);
    for (std::size_t i = 0; i < sizeof(T); ++i)
      Data.push_back(bytes[swap ? sizeof(T) - 1 - i : i]);
    return *this;
  }
  TBytes &Text(std::string_view aText) {
    Data.insert(Data.end(), aText.begin(), aText.end());
    return *this;
  }
  TBytes &Fill(std::size_t aCount, uint8_t aByte) {
    Data.insert(Data.end(), aCount, aByte);
    return *this;
  }
  // Overwrites bytes already appended, for a value known only after later ones. The caller keeps
  // aOffset + sizeof(T) within Size(), as nothing is checked here; the bytes go in host order,
  // without the swap that Put can do.
  template <typename T>
  void Patch(std::size_t aOffset, T aValue) {
    std::memcpy(Data.data() + aOffset, &aValue, sizeof(T));
  }
  std::size_t Size() const { return Data.size(); }

  std::vector<uint8_t> Data;
};

inline void WriteFile(const std::string &aPath, const void *aData, std::size_t aSize) {
  std::ofstream out(aPath, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char *>(aData), static_cast<std::streamsize>(aSize));
  // Closing flushes the buffer, so the check below also catches a write that fails only at that
  // point.
  out.close();
  ASSERT_TRUE(out.good()) << "cannot write " << aPath;
}
inline void WriteFile(const std::string &aPath, const std::vector<uint8_t> &aBytes) {
  WriteFile(aPath, aBytes.data(), aBytes.size());
}
inline void WriteFile(const std::string &aPath, const std::string &aText) { WriteFile(aPath, aText.data(), aText.size()); }

inline std::vector<TInputPoint> ReadAll(TPointReader &aReader, std::size_t aBatch = 1000) {
  std::vector<TInputPoint> points;
  std::vector<TInputPoint> batch(aBatch);
  // A return of 0 ends the loop. Only the first got entries are taken, because the rest of the
  // batch may still hold points of an earlier Read.
  for (std::size_t got; (got = aReader.Read(batch.data(), batch.size())) > 0;)
    points.insert(points.end(), batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(got));
  return points;
}

// The message of the TInputError that aAction throws; "" (and a test failure)
// when it throws none.
inline std::string InputErrorOf(const std::function<void()> &aAction) {
  try {
    aAction();
  } catch (const TInputError &error) {
    return error.what();
  }
  ADD_FAILURE() << "no TInputError was thrown";
  return "";
}

// Opening and reading aPath to the end fails with a message that names the
// file and holds aCause.
inline void ExpectReadError(const std::string &aPath, const std::string &aCause) {
  // Both steps run inside the action, so the error may come from opening the file or from any
  // later Read.
  const std::string message = InputErrorOf([&] {
    auto reader = tlxtool::OpenPointReader(aPath);
    ReadAll(*reader);
  });
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(message.rfind(aPath + ": ", 0), 0u) << message;
  EXPECT_NE(message.find(aCause), std::string::npos) << "message: " << message << "\nexpected: " << aCause;
}

inline void ExpectSamePoint(const TInputPoint &aActual, const TInputPoint &aExpected) {
  EXPECT_DOUBLE_EQ(aActual.X, aExpected.X);
  EXPECT_DOUBLE_EQ(aActual.Y, aExpected.Y);
  EXPECT_DOUBLE_EQ(aActual.Z, aExpected.Z);
  EXPECT_FLOAT_EQ(aActual.I, aExpected.I);
  EXPECT_FLOAT_EQ(aActual.R, aExpected.R);
  EXPECT_FLOAT_EQ(aActual.G, aExpected.G);
  EXPECT_FLOAT_EQ(aActual.B, aExpected.B);
}

inline void ExpectSamePoints(const std::vector<TInputPoint> &aActual, const std::vector<TInputPoint> &aExpected) {
  // A fatal check, since the loop would otherwise index past the end of a shorter aExpected.
  ASSERT_EQ(aActual.size(), aExpected.size());
  for (std::size_t i = 0; i < aActual.size(); ++i) {
    SCOPED_TRACE("point " + std::to_string(i));
    ExpectSamePoint(aActual[i], aExpected[i]);
  }
}

} // namespace readertest
