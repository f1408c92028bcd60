// The public reader's rate: a 20 M-point file of cloud type 3 (560 MB of
// records) made through the library, then every block read through
// TlxReaderReadRecords into one buffer, warm (the file in the page cache), best
// of several passes; beside it the memory-copy floor of the same bytes in the
// same run, and TlxReaderReadPointsD block by block.
//
//   bench_reader [--folder DIR] [--points N] [--passes N]
#include <Varo_TlxConverter.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchFolder.h"

namespace {

using TClock = std::chrono::steady_clock;

double SecondsSince(TClock::time_point aStart) {
  return std::chrono::duration<double>(TClock::now() - aStart).count();
}

// The state the library's callbacks share with MakeFile through the user data pointer. The fixed
// seed gives the same sequence of points on every run.
struct THost {
  std::vector<TVertexPosIntColD> Batch;
  uint64_t Left = 0;
  std::mt19937_64 Random{7};
  // Atomic because MakeFile polls it while the conversion may still be running on another thread.
  // 0 stands for "not ended yet", so neither final code may be 0.
  std::atomic<int> Final{0};
};

// Hands out the next points in a buffer that the host keeps and overwrites on the next call. With
// 2,500,000 points left and a batch of 1,000,000, the calls give 1,000,000, 1,000,000, 500,000 and
// then 0.
void FillBatch(TGetPointsAsArrayCallbackResult *aResult, void *aUserData) {
  auto &host = *static_cast<THost *>(aUserData);
  const uint64_t count = std::min<uint64_t>(host.Left, host.Batch.size());
  // X and Y lie in 0 to 1000, and Z, divided by 10 below, in 0 to 100. This matches the box
  // MakeFile declares, so the two have to change together.
  std::uniform_real_distribution<double> unit(0.0, 1000.0);
  for (uint64_t k = 0; k < count; ++k)
    host.Batch[k] = {unit(host.Random), unit(host.Random), unit(host.Random) / 10.0, 1.0f, 2.0f, 3.0f, 4.0f};
  host.Left -= count;
  *aResult = {host.Batch.data(), count};
}

uint8_t Communicate(uint8_t aAction, float, void *aUserData) {
  if (aAction == TLX_CODE_FINISHED || aAction == TLX_CODE_CANCELLED)
    static_cast<THost *>(aUserData)->Final.store(aAction);
  // The question whether to cancel is answered with 0, so the conversion runs to its end; every
  // other action gets 1.
  return aAction == TLX_CODE_ASK_CANCEL ? 0 : 1;
}

// Widens each char to one UTF-16 unit, which is right for ASCII only; a UTF-8 path with other
// characters would come out as different text.
std::u16string Utf16(const std::string &aAscii) { return std::u16string(aAscii.begin(), aAscii.end()); }

bool MakeFile(const std::string &aPath, const std::string &aTemp, uint64_t aPoints) {
  THost host;
  host.Batch.resize(1000000);
  host.Left = aPoints;
  // These strings and host live until MakeFile returns, after DeInitTlxConverter, so the pointers
  // given to the library stay valid throughout the conversion.
  const std::u16string output = Utf16(aPath), temp = Utf16(aTemp);
  const TVertexPosD minimum{0, 0, 0}, maximum{1000, 1000, 100};
  InitTlxConverter_ArrayInto(reinterpret_cast<const uint16_t *>(output.c_str()),
                             reinterpret_cast<const uint16_t *>(temp.c_str()), TLX_CLOUD_POS_INT_COL, aPoints, &minimum,
                             &maximum, FillBatch, Communicate, &host);
  RunTlxConverter();
  while (host.Final.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Comes only after the callback has stored a final code, not straight after RunTlxConverter.
  DeInitTlxConverter();
  return host.Final.load() == TLX_CODE_FINISHED;
}

} // namespace

int main(int argc, char **argv) {
  std::string given;
  uint64_t points = 20000000;
  int passes = 5;
  // Options are read as pairs of name and value. An unknown name is passed over with its value,
  // and a last argument without a partner is ignored.
  for (int k = 1; k + 1 < argc; k += 2) {
    const std::string option = argv[k];
    if (option == "--folder")
      given = argv[k + 1];
    else if (option == "--points")
      points = std::strtoull(argv[k + 1], nullptr, 10);
    else if (option == "--passes")
      passes = std::max(1, std::atoi(argv[k + 1]));
  }
  const std::string folder = tlxbench::BenchFolder(given, "bench-reader");
  if (folder.empty()) return 1;
  const std::string path = folder + "/reader-bench.tlx";
  if (!MakeFile(path, folder, points)) {
    std::fprintf(stderr, "conversion failed: %s\n", GetTlxConverterLastError());
    return 1;
  }
  TTlxReader *reader = TlxReaderOpen(path.c_str());
  if (reader == nullptr) {
    std::fprintf(stderr, "%s\n", TlxReaderOpenError());
    return 1;
  }
  TTlxFileInfo info{};
  TlxReaderGetInfo(reader, &info);
  // At 28 bytes a record, 20,000,000 points make 560 MB, and the two vectors below take that much
  // each.
  const uint64_t bytes = info.PointCount * info.RecordSize;
  std::vector<char> buffer(bytes), copy(bytes);
  std::memset(buffer.data(), 1, bytes); // the pages exist before the first pass
  std::memset(copy.data(), 2, bytes);

  double best = 1e30, bestCopy = 1e30, bestHost = 1e30;
  std::vector<char> host(1250000 * sizeof(TVertexPosIntColD));
  // The bound is inclusive because round 0 is not counted: 5 passes make 6 rounds.
  for (int pass = 0; pass <= passes; ++pass) { // pass 0 warms the page cache
    const auto start = TClock::now();
    uint64_t at = 0;
    for (uint64_t k = 0; k < info.BlockCount; ++k) {
      TTlxBlockInfo block{};
      TlxReaderGetBlock(reader, k, &block);
      // at packs the blocks end to end in the buffer, and bytes - at is the room left. A negative
      // result is an error; otherwise it is the number of records read, which moves at on.
      const int64_t got = TlxReaderReadRecords(reader, k, 0, block.PointCount, buffer.data() + at, bytes - at);
      if (got < 0) {
        std::fprintf(stderr, "%s\n", TlxReaderError(reader));
        return 1;
      }
      at += static_cast<uint64_t>(got) * info.RecordSize;
    }
    if (pass > 0) best = std::min(best, SecondsSince(start));
    const auto copyStart = TClock::now();
    // Copies the bytes just read from one buffer to the other, so the floor involves neither the
    // file nor the reader.
    std::memcpy(copy.data(), buffer.data(), bytes);
    if (pass > 0) bestCopy = std::min(bestCopy, SecondsSince(copyStart));
    const auto hostStart = TClock::now();
    for (uint64_t k = 0; k < info.BlockCount; ++k) {
      TTlxBlockInfo block{};
      TlxReaderGetBlock(reader, k, &block);
      TlxReaderReadPointsD(reader, k, 0, block.PointCount, host.data(), host.size());
    }
    if (pass > 0) bestHost = std::min(bestHost, SecondsSince(hostStart));
  }
  TlxReaderClose(reader);
  const double gb = static_cast<double>(bytes) / 1e9;
  std::printf("%llu points, %llu blocks, %.0f MB of records; best of %d warm passes\n",
              static_cast<unsigned long long>(info.PointCount), static_cast<unsigned long long>(info.BlockCount),
              gb * 1000.0, passes);
  std::printf("TlxReaderReadRecords, all blocks into one buffer: %.3f s, %.2f GB/s\n", best, gb / best);
  std::printf("memcpy of the same bytes (floor):                %.3f s, %.2f GB/s\n", bestCopy, gb / bestCopy);
  std::printf("TlxReaderReadPointsD, block by block:            %.3f s, %.1f M points/s\n", bestHost,
              static_cast<double>(info.PointCount) / bestHost / 1e6);
  // Without --folder the folder belongs to this run and goes as a whole; in a folder the user
  // named, only the benchmark's own file is removed.
  if (given.empty())
    std::filesystem::remove_all(folder);
  else
    std::filesystem::remove(path);
  return 0;
}
