// The converter's benchmark: one command, one table.
//
//   bench_convert [--folder DIR] [--check] [--reference LIBRARY.so] [--case NAME]...
//                 [--no-tool] [--tool-points N[,N]...] [--repeat N]
//
// Every case converts a generated cloud (fixed seed; clustered so that
// first-level boxes divide once and twice and one region reaches the small-cell
// rule) through the public interface, in a child process of its own so that its
// peak memory is its own. Per case: wall time and points per second of intake,
// of the write phase and in total, CPU time, peak resident memory and the host's
// share of it, bytes written to temporary files, and the floor of this machine
// for the same job in the same folder (the output's size written once through
// one reused buffer, read back once, and the host's records read once from
// memory; best of three after a sync), with total / floor.
//
// --check reads every produced file back with the reader and compares it byte
// for byte (file identifier masked) and its callback sequence, float values
// included, with a plain single-threaded run of the same job in a fresh process
// (VARO_TLX_WORKERS=0), or with a run through --reference, another build of the
// library. The last line converts a generated 20 M-point LAS file with
// `tlx convert` and, when installed, the same points with pcl_outofcore_process.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "BenchSupport.h"
#include "TlxFileReader.h" // defines the records before the public header would
#include "LibraryLoader.h"
#include "Varo_TlxConverter.h"

namespace {

using TClock = std::chrono::steady_clock;

double Seconds(TClock::time_point aFrom, TClock::time_point aTo) {
  return std::chrono::duration<double>(aTo - aFrom).count();
}

// ------------------------------------------------------------------ the cases

constexpr uint64_t kArrayBatch = 1000000;

struct TCase {
  const char *Name;
  uint8_t CloudType;
  uint64_t Points;
  bool SinglePoint;
  uint64_t Batch = kArrayBatch; // array mode: points per host batch, a divisor of kArrayBatch
  bool ByDefault = true;        // run without --case (the 200 M case takes 12 GB of disk)
};

// The batch-1 case against single-point mode of the same cloud: a host that
// hands over one point per call pays for the calls, not for batches.
const TCase kCases[] = {
    {"t3-5M-array", 3, 5000000, false},
    {"t3-20M-array", 3, 20000000, false},
    {"t3-20M-point", 3, 20000000, true},
    {"t0-20M-array", 0, 20000000, false},
    {"t3-80M-array", 3, 80000000, false},
    {"t3-2M-point", 3, 2000000, true},
    {"t3-2M-batch1", 3, 2000000, false, 1},
    {"t3-20M-batch50k", 3, 20000000, false, 50000},
    {"t3-200M-array", 3, 200000000, false, kArrayBatch, false},
};

const TCase *FindCase(const std::string &aName) {
  for (const TCase &c : kCases)
    if (aName == c.Name) return &c;
  return nullptr;
}

std::size_t RecordSize(uint8_t aCloudType) {
  static const std::size_t kSizes[] = {24, 28, 36, 40};
  return kSizes[aCloudType];
}

// ------------------------------------------------------------------ the cloud

// A 1 km cube: 62.5 % of the points uniform, 30 % in a ball inside the first
// child of the first octant (that octant divides twice), 7.5 % in a cube of
// 5 cm (boxes below 0.1 m: the small-cell rule). Fixed seed: the index.
constexpr double kSide = 1000.0;

inline uint64_t Mix(uint64_t aValue) {
  aValue = (aValue ^ (aValue >> 33)) * 0xFF51AFD7ED558CCDull;
  aValue = (aValue ^ (aValue >> 33)) * 0xC4CEB9FE1A85EC53ull;
  return aValue ^ (aValue >> 33);
}
inline double Unit(uint64_t aBits) { return static_cast<double>(aBits >> 11) * (1.0 / 9007199254740992.0); }

inline void WriteRecord(uint8_t aCloudType, uint64_t aIndex, unsigned char *aRecord) {
  const uint64_t h0 = Mix(aIndex * 4 + 0x9E3779B97F4A7C15ull), h1 = Mix(h0 + 1), h2 = Mix(h0 + 2);
  const double choice = static_cast<double>(h0 & 0xFFFF) / 65536.0;
  const double a = Unit(h0), b = Unit(h1), c = Unit(h2);
  double xyz[3];
  if (choice < 0.625) {
    xyz[0] = kSide * a, xyz[1] = kSide * b, xyz[2] = kSide * c;
  } else if (choice < 0.925) {
    xyz[0] = 60 + 130 * a, xyz[1] = 60 + 130 * b, xyz[2] = 60 + 130 * c;
  } else {
    xyz[0] = 700 + 0.05 * a, xyz[1] = 800 + 0.05 * b, xyz[2] = 600 + 0.05 * c;
  }
  std::memcpy(aRecord, xyz, sizeof(xyz));
  const float attributes[4] = {static_cast<float>(h1 & 0xFFF), static_cast<float>(h2 & 0xFF),
                               static_cast<float>((h2 >> 8) & 0xFF), static_cast<float>((h2 >> 16) & 0xFF)};
  std::memcpy(aRecord + 24, attributes, RecordSize(aCloudType) - 24);
}

// ------------------------------------------------------------------ one job (child)

// Every callback, for the comparison of --check: codes with the bits of their
// values, batch sizes, runs of point indexes, and whether each came on the job's
// one conversion thread.
class TCallbackLog {
public:
  void Code(uint8_t aCode, float aValue, bool aOnJobThread) {
    CloseRun();
    uint32_t bits;
    std::memcpy(&bits, &aValue, sizeof(bits));
    char line[64];
    std::snprintf(line, sizeof(line), "code %u %08x%s\n", aCode, bits, aOnJobThread ? "" : " other-thread");
    FText += line;
  }
  void Batch(uint64_t aCount, bool aOnJobThread) {
    char line[64];
    std::snprintf(line, sizeof(line), "array %" PRIu64 "%s\n", aCount, aOnJobThread ? "" : " other-thread");
    FText += line;
  }
  void Point(uint64_t aIndex, bool aOnJobThread) {
    if (!aOnJobThread) FOffThread = true;
    if (FRunOpen && aIndex == FRunLast + 1) {
      FRunLast = aIndex;
      return;
    }
    CloseRun();
    FRunFirst = FRunLast = aIndex;
    FRunOpen = true;
  }
  std::string Text() {
    CloseRun();
    return FText + (FOffThread ? "points on another thread\n" : "");
  }

private:
  void CloseRun() {
    if (!FRunOpen) return;
    char line[64];
    std::snprintf(line, sizeof(line), "points %" PRIu64 "..%" PRIu64 "\n", FRunFirst, FRunLast);
    FText += line;
    FRunOpen = false;
  }
  std::string FText;
  uint64_t FRunFirst = 0, FRunLast = 0;
  bool FRunOpen = false, FOffThread = false;
};

// The host's points, made a batch ahead: while the library takes batch k, the
// host's own threads make batch k + 1 in the other buffer, as a reader that
// decodes ahead would. So the benchmark times the library, not the generator;
// the conversion thread waits only when the next batch is not ready (the host's
// seconds in the table).
class TBatchMaker {
public:
  TBatchMaker(const TCase &aCase, std::size_t aRecordSize) : FCase(aCase), FSize(aRecordSize) {
    for (auto &buffer : FBuffers) buffer.assign(kArrayBatch * FSize, 0); // touched: the host's share
  }
  ~TBatchMaker() {
    if (FAhead.valid()) FAhead.wait();
  }

  // The records aFirst .. aFirst + BatchSize(aFirst) - 1, aFirst a multiple of
  // the batch; valid until the batch after the next is asked for.
  const unsigned char *Take(uint64_t aFirst) {
    const int buffer = static_cast<int>((aFirst / kArrayBatch) % 2);
    if (FAhead.valid() && FAheadFirst == aFirst)
      FAhead.get();
    else {
      if (FAhead.valid()) FAhead.get();
      Make(aFirst, FBuffers[buffer].data());
    }
    const uint64_t next = aFirst + BatchSize(aFirst);
    if (next < FCase.Points) {
      FAheadFirst = next;
      unsigned char *target = FBuffers[1 - buffer].data();
      FAhead = std::async(std::launch::async, [this, next, target] { Make(next, target); });
    }
    return FBuffers[buffer].data();
  }
  uint64_t BatchSize(uint64_t aFirst) const { return std::min<uint64_t>(kArrayBatch, FCase.Points - aFirst); }

private:
  static constexpr unsigned kThreads = 4;

  void Make(uint64_t aFirst, unsigned char *aTarget) const {
    const uint64_t count = BatchSize(aFirst), share = (count + kThreads - 1) / kThreads;
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (uint64_t k = t * share; k < std::min(count, (t + 1) * share); ++k)
          WriteRecord(FCase.CloudType, aFirst + k, aTarget + k * FSize);
      });
    for (std::thread &thread : threads) thread.join();
  }

  const TCase &FCase;
  const std::size_t FSize;
  std::array<std::vector<unsigned char>, 2> FBuffers;
  std::future<void> FAhead;
  uint64_t FAheadFirst = 0;
};

struct THost {
  const TCase *Case = nullptr;
  std::size_t Size = 0;
  uint64_t Next = 0;
  std::unique_ptr<TBatchMaker> Maker;
  uint64_t SingleBatchFirst = UINT64_MAX; // the batch single-point mode reads from
  const unsigned char *SingleBatch = nullptr;
  bool Logging = false; // only a run that --check compares keeps the log
  TCallbackLog Log;
  std::thread::id JobThread;
  bool JobThreadKnown = false;
  double HostSeconds = 0; // spent waiting for the points inside the callbacks
  TClock::time_point IntakeStart, IntakeEnd, WriteStart, WriteEnd;
  std::mutex Mutex;
  std::condition_variable Done;
  int FinalCode = -1;

  bool OnJobThread() {
    if (!JobThreadKnown) {
      JobThread = std::this_thread::get_id();
      JobThreadKnown = true;
    }
    return std::this_thread::get_id() == JobThread;
  }
};

// The record of aIndex in the batch the maker made for it; the maker's batch
// is taken when aIndex is the first point asked for in it.
const unsigned char *RecordAt(THost &aHost, uint64_t aIndex) {
  const uint64_t first = aIndex - aIndex % kArrayBatch;
  if (first != aHost.SingleBatchFirst) {
    const TClock::time_point start = TClock::now();
    aHost.SingleBatch = aHost.Maker->Take(first);
    aHost.SingleBatchFirst = first;
    aHost.HostSeconds += Seconds(start, TClock::now());
  }
  return aHost.SingleBatch + (aIndex - first) * aHost.Size;
}

TGetPointsAsArrayCallbackResult NextBatch(void *aUserData) {
  THost &host = *static_cast<THost *>(aUserData);
  const uint64_t count = host.Next < host.Case->Points ? std::min(host.Case->Batch, host.Case->Points - host.Next) : 0;
  const unsigned char *records = count > 0 ? RecordAt(host, host.Next) : nullptr;
  host.Next += count;
  if (host.Logging) host.Log.Batch(count, host.OnJobThread());
  return {const_cast<unsigned char *>(records), count};
}

const void *PointByIndex(uint64_t aIndex, void *aUserData) {
  THost &host = *static_cast<THost *>(aUserData);
  if (host.Logging) host.Log.Point(aIndex, host.OnJobThread());
  return RecordAt(host, aIndex);
}

uint8_t Communicate(uint8_t aAction, float aValue, void *aUserData) {
  THost &host = *static_cast<THost *>(aUserData);
  if (host.Logging) host.Log.Code(aAction, aValue, host.OnJobThread());
  switch (aAction) {
  case TLX_CODE_INTAKE_STARTED: host.IntakeStart = TClock::now(); break;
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

using tlxbench::LoadLibrary;
using tlxbench::TLibrary;

// Bytes of write calls of this process so far (wchar of /proc/self/io).
uint64_t BytesWrittenByProcess() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

double CpuSeconds(const rusage &aUsage) {
  return static_cast<double>(aUsage.ru_utime.tv_sec + aUsage.ru_stime.tv_sec) +
         static_cast<double>(aUsage.ru_utime.tv_usec + aUsage.ru_stime.tv_usec) / 1e6;
}

uint64_t ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

// Runs one case and prints one RESULT line; keeps the file and the log when asked.
int RunCase(const TCase &aCase, const std::string &aLibraryPath, const std::string &aFolder,
            const std::string &aKeepFile, const std::string &aLogFile) {
  TLibrary library;
  if (!LoadLibrary(aLibraryPath, library)) return 2;
  THost host;
  host.Case = &aCase;
  host.Size = RecordSize(aCase.CloudType);
  host.Maker = std::make_unique<TBatchMaker>(aCase, host.Size);
  host.Logging = !aLogFile.empty();
  const std::string output = aFolder + "/bench.tlx";
  const std::u16string output16(output.begin(), output.end()), temp16(aFolder.begin(), aFolder.end());
  const TVertexPosD minimum{0, 0, 0}, maximum{kSide, kSide, kSide};
  const auto *outputPath = reinterpret_cast<const uint16_t *>(output16.c_str());
  const auto *tempPath = reinterpret_cast<const uint16_t *>(temp16.c_str());
  const uint64_t hostKiB = ResidentKiB();
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const uint64_t writtenBefore = BytesWrittenByProcess();
  if (aCase.SinglePoint)
    library.InitPoint(outputPath, tempPath, aCase.CloudType, aCase.Points, &minimum, &maximum, PointByIndex,
                      Communicate, &host);
  else
    library.InitArray(outputPath, tempPath, aCase.CloudType, aCase.Points, &minimum, &maximum, NextBatch, Communicate,
                      &host);
  const TClock::time_point begin = TClock::now();
  library.Run();
  {
    std::unique_lock<std::mutex> lock(host.Mutex);
    host.Done.wait(lock, [&] { return host.FinalCode >= 0; });
  }
  const TClock::time_point end = TClock::now();
  library.DeInit();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  if (host.FinalCode != TLX_CODE_FINISHED) {
    std::fprintf(stderr, "%s: conversion failed: %s\n", aCase.Name, library.LastError());
    return 1;
  }
  std::error_code error;
  const uint64_t outputBytes = std::filesystem::file_size(output, error);
  const uint64_t written = BytesWrittenByProcess() - writtenBefore;
  std::printf("RESULT intake=%.4f write=%.4f total=%.4f cpu=%.4f peak_kib=%ld host_kib=%" PRIu64
              " temp_bytes=%" PRIu64 " output_bytes=%" PRIu64 " host_seconds=%.4f faults=%ld\n",
              Seconds(host.IntakeStart, host.IntakeEnd), Seconds(host.WriteStart, host.WriteEnd), Seconds(begin, end),
              CpuSeconds(after) - CpuSeconds(before), after.ru_maxrss, hostKiB,
              written > outputBytes ? written - outputBytes : 0, outputBytes, host.HostSeconds,
              after.ru_minflt - before.ru_minflt);
  if (!aLogFile.empty()) std::ofstream(aLogFile) << host.Log.Text();
  if (!aKeepFile.empty()) std::filesystem::rename(output, aKeepFile, error);
  std::filesystem::remove(output, error);
  return 0;
}

// ------------------------------------------------------------------ the floor

// Writes aOutputBytes through one reused 32 MiB buffer, reads them back, and
// reads aHostBytes of records from memory; best of three tries after a sync.
double MeasureFloor(const std::string &aFolder, uint64_t aOutputBytes, uint64_t aHostBytes) {
  constexpr std::size_t kBuffer = 32u << 20;
  std::vector<unsigned char> buffer(kBuffer, 0x5A);
  const std::string path = aFolder + "/floor.bin";
  double best = 1e30;
  volatile uint64_t sink = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    ::sync();
    const TClock::time_point start = TClock::now();
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (uint64_t done = 0; done < aOutputBytes && out >= 0;) {
      const std::size_t piece = static_cast<std::size_t>(std::min<uint64_t>(kBuffer, aOutputBytes - done));
      if (::write(out, buffer.data(), piece) != static_cast<ssize_t>(piece)) break;
      done += piece;
    }
    if (out >= 0) ::close(out);
    const int in = ::open(path.c_str(), O_RDONLY);
    while (in >= 0 && ::read(in, buffer.data(), kBuffer) > 0) {
    }
    if (in >= 0) ::close(in);
    uint64_t sum = 0;
    for (uint64_t done = 0; done < aHostBytes; done += kBuffer) {
      const std::size_t piece = static_cast<std::size_t>(std::min<uint64_t>(kBuffer, aHostBytes - done));
      for (std::size_t k = 0; k < piece; k += 64) sum += buffer[k];
    }
    sink = sink + sum;
    best = std::min(best, Seconds(start, TClock::now()));
    ::unlink(path.c_str());
  }
  return best;
}

// ------------------------------------------------------------------ the parent

struct TResult {
  std::map<std::string, double> Values;
  bool Ok = false;
};

TResult ParseResult(const std::string &aOutput) {
  TResult result;
  const std::size_t at = aOutput.find("RESULT ");
  if (at == std::string::npos) return result;
  std::string rest = aOutput.substr(at + 7);
  std::size_t position = 0;
  while (position < rest.size()) {
    const std::size_t end = rest.find_first_of(" \n", position);
    const std::string item = rest.substr(position, end - position);
    const std::size_t equals = item.find('=');
    if (equals != std::string::npos) result.Values[item.substr(0, equals)] = std::strtod(item.c_str() + equals + 1, nullptr);
    if (end == std::string::npos || rest[end] == '\n') break;
    position = end + 1;
  }
  result.Ok = result.Values.count("total") > 0;
  return result;
}

// The cores the library's pool kept busy per phase, from the lines a job
// appends to VARO_TLX_POOL_REPORT ("phase=write workers=14 ... cores=9.80"); a
// library that writes none (an older build) leaves them out.
void ReadPoolReport(const std::string &aPath, TResult &aResult) {
  std::ifstream in(aPath);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t phase = line.find("phase="), cores = line.find("cores="), workers = line.find("workers=");
    if (phase == std::string::npos || cores == std::string::npos || workers == std::string::npos) continue;
    const std::string name = line.substr(phase + 6, line.find(' ', phase) - phase - 6);
    aResult.Values["cores_" + name] = std::strtod(line.c_str() + cores + 6, nullptr);
    aResult.Values["workers"] = std::strtod(line.c_str() + workers + 8, nullptr);
    if (const std::size_t bytes = line.find("buffer_bytes="); bytes != std::string::npos)
      aResult.Values["buffer_bytes"] += std::strtod(line.c_str() + bytes + 13, nullptr);
  }
}

// Runs this program as a child for one case; its standard output is captured.
TResult RunChild(const std::string &aSelf, const TCase &aCase, const std::string &aLibrary, const std::string &aFolder,
                 const std::string &aKeep, const std::string &aLog, bool aSingleThreaded) {
  const std::string captured = aFolder + "/child-output.txt";
  const std::string poolReport = aFolder + "/pool-report.txt";
  std::remove(poolReport.c_str());
  std::string command = (aSingleThreaded ? "VARO_TLX_WORKERS=0 " : "") + std::string("VARO_TLX_POOL_REPORT='") +
                        poolReport + "' '" + aSelf + "' --run-case " + aCase.Name + " --library '" + aLibrary +
                        "' --folder '" + aFolder + "'";
  if (!aKeep.empty()) command += " --keep '" + aKeep + "' --log '" + aLog + "'";
  command += " > '" + captured + "'";
  const int status = std::system(command.c_str());
  std::ifstream in(captured);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(captured.c_str());
  TResult result = ParseResult(text);
  if (status != 0) result.Ok = false;
  ReadPoolReport(poolReport, result);
  std::remove(poolReport.c_str());
  return result;
}

std::string ReadAll(const std::string &aPath) {
  std::ifstream in(aPath, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Byte for byte with the identifier (bytes 4..19) masked; the reader verifies the file.
std::string CompareRuns(const std::string &aFile, const std::string &aLog, const std::string &aPlainFile,
                        const std::string &aPlainLog) {
  const std::vector<std::string> faults = tlx::VerifyTlxFile(aFile);
  if (!faults.empty()) return "the reader rejects the file: " + faults.front();
  std::string file = ReadAll(aFile), plain = ReadAll(aPlainFile);
  for (std::size_t k = 4; k < 20 && k < file.size() && k < plain.size(); ++k) file[k] = plain[k] = 0;
  if (file.size() != plain.size()) return "file sizes differ";
  if (file != plain) return "files differ";
  if (ReadAll(aLog) != ReadAll(aPlainLog)) return "callback sequences differ";
  return "";
}

struct TOptions {
  std::string Folder = "/tmp";
  std::string Library = TLX_LIBRARY_PATH;
  std::string Reference;
  std::vector<std::string> Cases;
  bool Check = false, Tool = true;
  std::vector<uint64_t> ToolPoints = {20000000};
  int Repeat = 1;
};

void PrintHeader() {
  std::printf("%-13s %7s | %6s %6s | %6s %6s | %6s %6s | %6s %6s %6s %6s | %7s %6s | %7s | %11s | %s\n", "case",
              "Mpts", "intk s", "Mpt/s", "write", "Mpt/s", "total", "Mpt/s", "cpu s", "host s", "floor", "/floor",
              "peak MB", "host", "temp GB", "busy i/w/of", "check");
}

void PrintRow(const TCase &aCase, const TResult &aResult, double aFloor, const std::string &aCheck) {
  const auto v = [&](const char *aKey) { return aResult.Values.at(aKey); };
  const double points = static_cast<double>(aCase.Points) / 1e6;
  // The cores the pool kept busy on average through intake and the write phase, of its workers.
  char busy[32] = "-";
  if (aResult.Values.count("cores_write") > 0)
    std::snprintf(busy, sizeof(busy), "%.1f/%.1f/%.0f", aResult.Values.count("cores_intake") ? v("cores_intake") : 0.0,
                  v("cores_write"), v("workers"));
  std::printf("%-13s %7.1f | %6.3f %6.1f | %6.3f %6.1f | %6.3f %6.1f | %6.2f %6.3f %6.3f %6.2f | %7.0f %6.0f | %7.2f | %11s | %s\n",
              aCase.Name, points, v("intake"), points / v("intake"), v("write"), points / v("write"), v("total"),
              points / v("total"), v("cpu"), v("host_seconds"), aFloor, v("total") / aFloor, v("peak_kib") / 1024.0,
              v("host_kib") / 1024.0, v("temp_bytes") / 1e9, busy, aCheck.c_str());
  std::fflush(stdout);
}

// The survey's points as a binary PCD file (x y z in metres from the LAS offset,
// intensity, packed rgb): what pcl_outofcore_process reads.
bool WriteSurveyAsPcd(const std::string &aLasPath, const std::string &aPcdPath) {
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> in(std::fopen(aLasPath.c_str(), "rb"), &std::fclose);
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> out(std::fopen(aPcdPath.c_str(), "wb"), &std::fclose);
  tlxtool::TLasHeader12 header{};
  if (!in || !out || std::fread(&header, sizeof(header), 1, in.get()) != 1) return false;
  if (std::fseek(in.get(), static_cast<long>(header.OffsetToPointData), SEEK_SET) != 0) return false;
  std::fprintf(out.get(),
               "VERSION 0.7\nFIELDS x y z intensity rgb\nSIZE 4 4 4 4 4\nTYPE F F F F U\nCOUNT 1 1 1 1 1\n"
               "WIDTH %u\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS %u\nDATA binary\n",
               header.PointCount, header.PointCount);
  struct TPcdPoint {
    float X, Y, Z, Intensity;
    uint32_t Rgb;
  };
  std::vector<tlxtool::TLasPoint3> las(1 << 16);
  std::vector<TPcdPoint> pcd(las.size());
  for (uint64_t left = header.PointCount; left > 0;) {
    const std::size_t count = left < las.size() ? static_cast<std::size_t>(left) : las.size();
    if (std::fread(las.data(), sizeof(tlxtool::TLasPoint3), count, in.get()) != count) return false;
    for (std::size_t k = 0; k < count; ++k) {
      const tlxtool::TLasPoint3 &point = las[k];
      pcd[k] = {static_cast<float>(point.Base.X * header.Scale[0]), static_cast<float>(point.Base.Y * header.Scale[1]),
                static_cast<float>(point.Base.Z * header.Scale[2]), static_cast<float>(point.Base.Intensity),
                (static_cast<uint32_t>(point.Red >> 8) << 16) | (static_cast<uint32_t>(point.Green >> 8) << 8) |
                    static_cast<uint32_t>(point.Blue >> 8)};
    }
    if (std::fwrite(pcd.data(), sizeof(TPcdPoint), count, out.get()) != count) return false;
    left -= count;
  }
  return std::fclose(out.release()) == 0;
}

// pcl_outofcore_process on the same points, in the same run: its octree of
// depth 4 with levels of detail (-gen_lod), the nearest it offers to a Tlx file.
void RunPclLine(const std::string &aFolder, const std::string &aLasPath, uint64_t aPoints) {
  const std::string program = "/usr/bin/pcl_outofcore_process";
  if (::access(program.c_str(), X_OK) != 0) {
    std::printf("pcl_outofcore_process: not installed (package pcl-tools), no comparison in this run\n");
    return;
  }
  const std::string pcd = aFolder + "/survey.pcd", tree = aFolder + "/survey-outofcore";
  if (!WriteSurveyAsPcd(aLasPath, pcd)) {
    std::printf("pcl_outofcore_process: writing the PCD file failed\n");
    return;
  }
  ::sync();
  const tlxbench::TChildOutcome peer =
      tlxbench::RunProgram(program, {"-depth", "4", "-gen_lod", "-overwrite", pcd, tree}, environ, true);
  std::printf("pcl_outofcore %7.1f | binary PCD, -depth 4 -gen_lod | %6.2f s %6.1f Mpt/s | peak %6.0f MB | exit %d\n",
              aPoints / 1e6, peer.Seconds, aPoints / 1e6 / peer.Seconds, peer.MaxRssKilobytes / 1024.0, peer.Status);
  std::error_code ignored;
  std::filesystem::remove_all(tree, ignored);
  std::remove(pcd.c_str());
}

#ifdef TLX_TOOL_PATH
// `tlx convert --batch 1` against `--mode point` of the same 2 M-point file:
// batches of one point should cost about what single points cost.
void RunSmallBatchToolLines(const std::string &aFolder) {
  constexpr uint64_t kPoints = 2000000;
  const std::string input = aFolder + "/small-survey.las", output = aFolder + "/small-survey.tlx";
  if (!tlxbench::WriteSurvey(input, kPoints)) {
    std::printf("tlx convert: writing the LAS file failed\n");
    return;
  }
  ::sync();
  double seconds[2] = {0, 0};
  const std::vector<std::string> modes[2] = {{"--mode", "point"}, {"--batch", "1"}};
  for (int k = 0; k < 2; ++k) {
    std::vector<std::string> arguments = {"convert", input, "-o", output, "--temp", aFolder, "--quiet"};
    arguments.insert(arguments.end(), modes[k].begin(), modes[k].end());
    std::remove(output.c_str());
    const tlxbench::TChildOutcome tool = tlxbench::RunProgram(TLX_TOOL_PATH, arguments);
    seconds[k] = tool.Seconds;
    std::printf("tlx convert   %7.1f | LAS 1.2 format 3, %s %s | %6.2f s %6.1f Mpt/s | peak %6.0f MB | exit %d\n",
                kPoints / 1e6, modes[k][0].c_str(), modes[k][1].c_str(), tool.Seconds, kPoints / 1e6 / tool.Seconds,
                tool.MaxRssKilobytes / 1024.0, tool.Status);
    std::remove(output.c_str());
  }
  std::printf("tlx convert   --batch 1 / --mode point: %.2f\n", seconds[1] / seconds[0]);
  std::remove(input.c_str());
}
#endif

#ifdef TLX_TOOL_PATH
// `tlx convert` of a generated LAS file of aPoints points, with the library's
// pool report: the cores its workers kept busy through the write phase and the
// bytes it wrote to buffer files.
void RunToolCase(const std::string &aFolder, uint64_t aPoints, bool aWithPeer) {
  const std::string input = aFolder + "/survey.las", output = aFolder + "/survey.tlx";
  if (!tlxbench::WriteSurvey(input, aPoints)) {
    std::printf("tlx convert: writing the LAS file failed\n");
    return;
  }
  // A fresh output: replacing one adds the kernel's freeing of the old file.
  std::remove(output.c_str());
  ::sync();
  const std::string report = aFolder + "/tool-pool-report.txt", phasesFile = aFolder + "/tool-phases.txt";
  std::remove(report.c_str());
  std::remove(phasesFile.c_str());
  tlxbench::TEnvironment environment({{"VARO_TLX_POOL_REPORT", report}, {"VARO_TLX_TOOL_REPORT", phasesFile}});
  const tlxbench::TChildOutcome tool = tlxbench::RunProgram(
      TLX_TOOL_PATH, {"convert", input, "-o", output, "--temp", aFolder, "--quiet"}, environment.Get());
  TResult pool;
  ReadPoolReport(report, pool);
  const tlxbench::TToolPhases phases = tlxbench::ReadToolPhases(phasesFile);
  std::remove(report.c_str());
  std::remove(phasesFile.c_str());
  const auto value = [&](const char *aKey) { return pool.Values.count(aKey) ? pool.Values.at(aKey) : 0.0; };
  std::printf("tlx convert   %7.1f | LAS 1.2 format 3 | %6.2f s %6.1f Mpt/s | peak %6.0f MB | buffer files %5.2f GB |"
              " pool busy %.1f (intake) / %.1f (write) of %.0f | exit %d\n",
              aPoints / 1e6, tool.Seconds, aPoints / 1e6 / tool.Seconds, tool.MaxRssKilobytes / 1024.0,
              value("buffer_bytes") / 1e9, value("cores_intake"), value("cores_write"), value("workers"), tool.Status);
  if (phases.Found)
    std::printf("tlx convert   %7.1f | phases: first pass %.3f s, intake %.3f s, write %.3f s, durable %.3f s\n",
                aPoints / 1e6, phases.FirstPass, phases.Intake, phases.Write, phases.Durable);
  std::fflush(stdout);
  std::remove(output.c_str());
  if (aWithPeer) RunPclLine(aFolder, input, aPoints);
  std::remove(input.c_str());
}
#endif

void RunToolLines(const std::string &aFolder, const std::vector<uint64_t> &aPoints) {
#ifdef TLX_TOOL_PATH
  for (const uint64_t points : aPoints) RunToolCase(aFolder, points, points == aPoints.front());
  RunSmallBatchToolLines(aFolder);
#else
  (void)aPoints;
  std::printf("tlx convert: the tool is not built\n");
#endif
}

int Usage() {
  std::fprintf(stderr, "usage: bench_convert [--folder DIR] [--check] [--reference LIBRARY.so] [--case NAME]... "
                       "[--no-tool] [--tool-points N[,N]...] [--repeat N]\n");
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  TOptions options;
  std::string runCase, keep, log;
  for (int k = 1; k < argc; ++k) {
    const std::string argument = argv[k];
    const bool hasValue = k + 1 < argc;
    if (argument == "--folder" && hasValue)
      options.Folder = argv[++k];
    else if (argument == "--library" && hasValue)
      options.Library = argv[++k];
    else if (argument == "--reference" && hasValue)
      options.Reference = argv[++k];
    else if (argument == "--case" && hasValue)
      options.Cases.push_back(argv[++k]);
    else if (argument == "--repeat" && hasValue)
      options.Repeat = std::max(1, std::atoi(argv[++k]));
    else if (argument == "--check")
      options.Check = true;
    else if (argument == "--no-tool")
      options.Tool = false;
    else if (argument == "--tool-points" && hasValue) {
      options.ToolPoints.clear();
      for (const char *item = argv[++k]; *item != '\0';) {
        char *end = nullptr;
        options.ToolPoints.push_back(std::strtoull(item, &end, 10));
        item = *end == ',' ? end + 1 : end;
        if (end == item && *item != '\0') return Usage();
      }
      if (options.ToolPoints.empty()) return Usage();
    } else if (argument == "--run-case" && hasValue)
      runCase = argv[++k];
    else if (argument == "--keep" && hasValue)
      keep = argv[++k];
    else if (argument == "--log" && hasValue)
      log = argv[++k];
    else
      return Usage();
  }
  if (!runCase.empty()) {
    const TCase *found = FindCase(runCase);
    return found ? RunCase(*found, options.Library, options.Folder, keep, log) : Usage();
  }
  if (options.Cases.empty())
    for (const TCase &c : kCases)
      if (c.ByDefault) options.Cases.push_back(c.Name);
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  std::printf("bench_convert: %u cores, folder %s, library %s\n", std::thread::hardware_concurrency(),
              options.Folder.c_str(), options.Library.c_str());
  PrintHeader();
  int failures = 0;
  for (const std::string &name : options.Cases) {
    const TCase *found = FindCase(name);
    if (found == nullptr) return Usage();
    const TCase &c = *found;
    for (int round = 0; round < options.Repeat; ++round) {
      const std::string file = options.Folder + "/bench-run.tlx", logFile = options.Folder + "/bench-run.log";
      const TResult result = RunChild(self, c, options.Library, options.Folder, options.Check ? file : "",
                                      options.Check ? logFile : "", false);
      if (!result.Ok) {
        std::printf("%-13s failed\n", c.Name);
        ++failures;
        continue;
      }
      const double floor = MeasureFloor(options.Folder, static_cast<uint64_t>(result.Values.at("output_bytes")),
                                        c.Points * RecordSize(c.CloudType));
      std::string check = "-";
      if (options.Check) {
        const std::string plainFile = options.Folder + "/bench-plain.tlx", plainLog = options.Folder + "/bench-plain.log";
        const bool plain = options.Reference.empty();
        const TResult reference = RunChild(self, c, plain ? options.Library : options.Reference, options.Folder,
                                           plainFile, plainLog, plain);
        check = reference.Ok ? CompareRuns(file, logFile, plainFile, plainLog) : "the plain run failed";
        if (check.empty())
          check = plain ? "same as 1 thread" : "same as reference";
        else
          ++failures;
        for (const std::string &path : {file, logFile, plainFile, plainLog}) std::remove(path.c_str());
      }
      PrintRow(c, result, floor, check);
    }
  }
  if (options.Tool) RunToolLines(options.Folder, options.ToolPoints);
  return failures == 0 ? 0 : 1;
}
