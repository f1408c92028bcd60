// Converts a generated cloud through the public interface and prints points per
// second for intake, the write phase and the whole job, and the peak memory.
//
//   bench_convert [POINTS] [FOLDER] [--mode array|point] [--batch N]
//
// The host generates each batch when asked and keeps nothing else, so the peak
// memory is the library's (plus one batch).
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "Varo_TlxConverter.h"

namespace {

using TClock = std::chrono::steady_clock;

constexpr double kSide = 1000.0;  // metres; a cube with a denser slab near the ground

uint64_t Mix(uint64_t aValue) {
  aValue += 0x9E3779B97F4A7C15ull;
  aValue = (aValue ^ (aValue >> 30)) * 0xBF58476D1CE4E5B9ull;
  aValue = (aValue ^ (aValue >> 27)) * 0x94D049BB133111EBull;
  return aValue ^ (aValue >> 31);
}
double Unit(uint64_t aSeed) { return static_cast<double>(Mix(aSeed) >> 11) * (1.0 / 9007199254740992.0); }

TVertexPosIntColD PointAt(uint64_t aIndex) {
  const double x = kSide * Unit(4 * aIndex), y = kSide * Unit(4 * aIndex + 1);
  const double u = Unit(4 * aIndex + 2);
  const double z = u < 0.7 ? 20.0 * u : kSide * u;  // most points near the ground
  return {x, y, z, static_cast<float>(255 * u), 100.f, 150.f, 200.f};
}

struct THost {
  uint64_t Total = 0;
  uint64_t Next = 0;
  std::size_t Batch = 1000000;
  std::vector<TVertexPosIntColD> Buffer;
  TVertexPosIntColD Single{};
  TClock::time_point Start, IntakeEnd, WriteStart, WriteEnd;
  std::mutex Mutex;
  std::condition_variable Done;
  int FinalCode = -1;
};

TGetPointsAsArrayCallbackResult NextBatch(void *aUserData) {
  THost &host = *static_cast<THost *>(aUserData);
  const uint64_t count = std::min<uint64_t>(host.Batch, host.Total - host.Next);
  host.Buffer.resize(count);
  for (uint64_t k = 0; k < count; ++k) host.Buffer[k] = PointAt(host.Next + k);
  host.Next += count;
  return {host.Buffer.data(), count};
}

const void *PointByIndex(uint64_t aIndex, void *aUserData) {
  THost &host = *static_cast<THost *>(aUserData);
  host.Single = PointAt(aIndex);
  return &host.Single;
}

uint8_t Communicate(uint8_t aAction, float, void *aUserData) {
  THost &host = *static_cast<THost *>(aUserData);
  switch (aAction) {
  case TLX_CODE_INTAKE_STARTED: host.Start = TClock::now(); break;
  case TLX_CODE_INTAKE_FINISHED: host.IntakeEnd = TClock::now(); break;
  case TLX_CODE_WRITE_STARTED: host.WriteStart = TClock::now(); break;
  case TLX_CODE_WRITE_FINISHED: host.WriteEnd = TClock::now(); break;
  case TLX_CODE_ASK_CANCEL: return 0;
  case TLX_CODE_FINISHED:
  case TLX_CODE_CANCELLED: {
    std::lock_guard<std::mutex> lock(host.Mutex);
    host.FinalCode = aAction;
    host.Done.notify_all();
    break;
  }
  default: break;
  }
  return 1;
}

std::u16string Utf16(const std::string &aText) { return std::u16string(aText.begin(), aText.end()); }

double Seconds(TClock::time_point aFrom, TClock::time_point aTo) {
  return std::chrono::duration<double>(aTo - aFrom).count();
}

} // namespace

int main(int argc, char **argv) {
  THost host;
  host.Total = 20000000;
  std::string folder = "/tmp";
  bool pointMode = false;
  int positional = 0;
  for (int k = 1; k < argc; ++k) {
    const std::string argument = argv[k];
    if (argument == "--mode" && k + 1 < argc) pointMode = std::string(argv[++k]) == "point";
    else if (argument == "--batch" && k + 1 < argc) host.Batch = std::strtoull(argv[++k], nullptr, 10);
    else if (positional++ == 0) host.Total = std::strtoull(argument.c_str(), nullptr, 10);
    else folder = argument;
  }
  const std::u16string output = Utf16(folder + "/bench.tlx"), temp = Utf16(folder);
  const TVertexPosD minimum{0, 0, 0}, maximum{kSide, kSide, kSide};
  const auto *outputPath = reinterpret_cast<const uint16_t *>(output.c_str());
  const auto *tempPath = reinterpret_cast<const uint16_t *>(temp.c_str());
  if (pointMode)
    InitTlxConverter_Point(outputPath, tempPath, TLX_CLOUD_POS_INT_COL, host.Total, &minimum, &maximum, PointByIndex,
                           Communicate, &host);
  else
    InitTlxConverter_Array(outputPath, tempPath, TLX_CLOUD_POS_INT_COL, host.Total, &minimum, &maximum, NextBatch,
                           Communicate, &host);
  const TClock::time_point begin = TClock::now();
  RunTlxConverter();
  {
    std::unique_lock<std::mutex> lock(host.Mutex);
    host.Done.wait(lock, [&] { return host.FinalCode >= 0; });
  }
  const TClock::time_point end = TClock::now();
  DeInitTlxConverter();
  if (host.FinalCode != TLX_CODE_FINISHED) {
    std::fprintf(stderr, "conversion failed: %s\n", GetTlxConverterLastError());
    return 1;
  }
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  const double intake = Seconds(host.Start, host.IntakeEnd), write = Seconds(host.WriteStart, host.WriteEnd);
  const double total = Seconds(begin, end), points = static_cast<double>(host.Total);
  std::printf("points          %" PRIu64 " (cloud type 3, %s mode)\n", host.Total, pointMode ? "single-point" : "array");
  std::printf("intake          %8.2f s  %8.2f M points/s (includes generating the points)\n", intake, points / intake / 1e6);
  std::printf("write phase     %8.2f s  %8.2f M points/s\n", write, points / write / 1e6);
  std::printf("total           %8.2f s  %8.2f M points/s\n", total, points / total / 1e6);
  std::printf("peak memory     %8.1f MiB (resident, whole process)\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  std::remove((folder + "/bench.tlx").c_str());
  return 0;
}
