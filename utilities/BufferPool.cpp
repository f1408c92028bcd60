#include "BufferPool.h"

#include <bit>
#include <cstdint>

namespace tlx {

TBufferPool::~TBufferPool() {
  for (int sizeClass = 0; sizeClass < kClasses; ++sizeClass)
    for (void *buffer : FFree[sizeClass]) ::operator delete(buffer);
}

int TBufferPool::ClassOf(std::size_t aBytes) {
  // The class of the smallest size 2^e * (4 + q) / 4 (q = 0..3) that holds aBytes.
  const int exponent = static_cast<int>(std::bit_width(static_cast<uint64_t>(aBytes - 1))) - 1;
  const std::size_t base = std::size_t{1} << exponent;
  const std::size_t quarter = base / 4;
  const std::size_t above = aBytes - base;
  const int step = static_cast<int>((above + quarter - 1) / quarter);  // 1..4
  return 4 * exponent + step - 1;
}

std::size_t TBufferPool::BytesOfClass(int aClass) {
  const std::size_t base = std::size_t{1} << (aClass / 4);
  return base + (base / 4) * static_cast<std::size_t>(aClass % 4 + 1);
}

void *TBufferPool::Allocate(std::size_t aBytes) {
  const int sizeClass = ClassOf(aBytes);
  {
    std::lock_guard<std::mutex> lock(FMutex);
    std::vector<void *> &free = FFree[sizeClass];
    if (!free.empty()) {
      void *buffer = free.back();
      free.pop_back();
      FCached -= BytesOfClass(sizeClass);
      return buffer;
    }
  }
  return ::operator new(BytesOfClass(sizeClass));
}

void TBufferPool::Release(void *aBuffer, std::size_t aBytes) noexcept {
  const int sizeClass = ClassOf(aBytes);
  const std::size_t bytes = BytesOfClass(sizeClass);
  {
    std::lock_guard<std::mutex> lock(FMutex);
    if (FCached + bytes <= FCacheLimit) {
      try {
        FFree[sizeClass].push_back(aBuffer);
        FCached += bytes;
        return;
      } catch (...) {
      }
    }
  }
  ::operator delete(aBuffer);
}

std::size_t TBufferPool::CachedBytes() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FCached;
}

} // namespace tlx
