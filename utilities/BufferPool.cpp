#include "BufferPool.h"

#include <bit>
#include <cstdint>
#include <sys/mman.h>

// The pool maps its buffers itself: memory it gives back at the end of a job
// returns to the system at once, whichever thread used it (the heap would keep
// it in per-thread arenas for the life of the host).

namespace tlx {

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer the heap's buffers keep their guards.
void *MapBuffer(std::size_t aBytes) { return ::operator new(aBytes); }
void UnmapBuffer(void *aBuffer, std::size_t) noexcept { ::operator delete(aBuffer); }
#else
void *MapBuffer(std::size_t aBytes) {
  void *buffer = ::mmap(nullptr, aBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (buffer == MAP_FAILED) throw std::bad_alloc();
  // No huge pages asked for: on virtual machines that hand free memory back to
  // their host, 2 MiB pages come back several times slower than small ones
  // (1 GiB first touched in 3.1 s against 0.44 s on the development machine),
  // and chunk lists reserve a whole chunk of which only the used part is touched.
  return buffer;
}

void UnmapBuffer(void *aBuffer, std::size_t aBytes) noexcept { ::munmap(aBuffer, aBytes); }
#endif

} // namespace

TBufferPool::~TBufferPool() {
  for (int sizeClass = 0; sizeClass < kClasses; ++sizeClass)
    for (void *buffer : FFree[sizeClass]) UnmapBuffer(buffer, BytesOfClass(sizeClass));
}

int TBufferPool::ClassOf(std::size_t aBytes) {
  // The class of the smallest size 2^e * (4 + q) / 4 (q = 0..3) that holds aBytes.
  const int exponent = static_cast<int>(std::bit_width(static_cast<uint64_t>(aBytes - 1))) - 1;
  const std::size_t base = std::size_t{1} << exponent;
  const std::size_t quarter = base / 4;
  const std::size_t above = aBytes - base;
  const int step = static_cast<int>((above + quarter - 1) / quarter); // 1..4
  return 4 * exponent + step - 1;
}

std::size_t TBufferPool::BytesOfClass(int aClass) {
  const std::size_t base = std::size_t{1} << (aClass / 4);
  return base + (base / 4) * static_cast<std::size_t>(aClass % 4 + 1);
}

// Every buffer carries its size class in a header in front of it, so that a
// request may be served by a free buffer of a slightly larger class.
namespace {
constexpr std::size_t kHeaderBytes = 64;
constexpr int kLargerClassesTried = 3; // up to about 1.75 times the size asked for
} // namespace

void *TBufferPool::Allocate(std::size_t aBytes) {
  const int wanted = ClassOf(aBytes + kHeaderBytes);
  void *base = nullptr;
  int sizeClass = wanted;
  {
    std::lock_guard<std::mutex> lock(FMutex);
    for (int candidate = wanted; candidate <= wanted + kLargerClassesTried && candidate < kClasses; ++candidate) {
      std::vector<void *> &free = FFree[candidate];
      if (free.empty()) continue;
      base = free.back();
      free.pop_back();
      FCached -= BytesOfClass(candidate);
      sizeClass = candidate;
      break;
    }
  }
  if (base == nullptr) base = MapBuffer(BytesOfClass(sizeClass));
  *static_cast<int *>(base) = sizeClass;
  return static_cast<char *>(base) + kHeaderBytes;
}

void TBufferPool::Release(void *aBuffer, std::size_t) noexcept {
  void *base = static_cast<char *>(aBuffer) - kHeaderBytes;
  const int sizeClass = *static_cast<int *>(base);
  const std::size_t bytes = BytesOfClass(sizeClass);
  {
    std::lock_guard<std::mutex> lock(FMutex);
    if (FCached + bytes <= FCacheLimit) {
      try {
        FFree[sizeClass].push_back(base);
        FCached += bytes;
        return;
      } catch (...) {
      }
    }
  }
  UnmapBuffer(base, bytes);
}

std::size_t TBufferPool::CachedBytes() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FCached;
}

} // namespace tlx
