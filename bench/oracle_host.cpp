// A development tool for the exactness of speed-ups: it loads one build of the
// shared object with dlopen and runs a fixed list of jobs through it, one after
// the other in one process (so the shuffle's random state carries over from job
// to job), writing for every job its Tlx file (the file identifier, bytes 4..19,
// zeroed) and a log of every callback it received, with float values as bits and
// the thread each callback came on. Two builds are compared by running this tool
// once per build, each in a fresh process, and comparing the two folders:
//
//   oracle_host LIBRARY.so OUTPUT_FOLDER [TEMP_FOLDER]
//   scripts/compare-builds.sh REFERENCE.so CANDIDATE.so
//
// The jobs cover the four cloud types, array and single-point mode, clouds whose
// first-level boxes divide once and twice, a cluster that reaches the small-cell
// rule, a flat cloud, empty and all-dropped clouds, host points at the origin,
// on centre planes, outside the box and not finite, refused batches, pauses, and
// cancellations answered at code 2/9 during intake and at code 9 while writing.
#include <algorithm>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LibraryLoader.h"
#include "Varo_TlxConverter.h"

namespace {

// --------------------------------------------------------------- the library

using tlxbench::TLibrary;

TLibrary Load(const char *aPath) {
  TLibrary library;
  if (!tlxbench::LoadLibrary(aPath, library)) std::exit(2);
  return library;
}

// ------------------------------------------------------------------ the jobs

enum class TShape { Clustered,
                    Flat,
                    AllDropped };

struct TJob {
  const char *Name;
  uint8_t CloudType;
  bool SinglePoint;
  uint64_t Points;
  TShape Shape;
  uint64_t Batch = 333333;    // array mode batch size (the last may be shorter)
  int RefuseBatch = -1;       // answer code 3 with false for this batch (0-based)
  int PauseAtAsk = -1;        // answer this code 2 (0-based) false and the next 9 with 2
  int CancelIntakeAtAsk = -1; // answer this code 2 false and its 9 with 1
  int CancelWriteAtNine = -1; // answer this write-phase code 9 (0-based) true
  bool BadTempFolder = false; // a refused initialisation
};

const TJob kJobs[] = {
    {"t3-array-divides-twice", 3, false, 5000000, TShape::Clustered, 333333},
    {"t0-point-divides-twice", 0, true, 5000000, TShape::Clustered},
    {"t1-array-divides", 1, false, 4500000, TShape::Clustered, 1000000, 2},
    {"t2-point-divides", 2, true, 3600000, TShape::Clustered},
    {"t3-flat", 3, false, 3100000, TShape::Flat, 700000},
    {"t0-empty", 0, false, 0, TShape::Clustered},
    {"t2-all-dropped", 2, false, 2000, TShape::AllDropped, 300},
    {"t1-pause-then-run", 1, false, 1500000, TShape::Clustered, 100000, -1, 3},
    {"t3-cancel-intake", 3, false, 2000000, TShape::Clustered, 250000, -1, -1, 4},
    {"t0-point-cancel-intake", 0, true, 3000000, TShape::Clustered, 0, -1, -1, 1},
    {"t3-cancel-write-first", 3, false, 2000000, TShape::Clustered, 500000, -1, -1, -1, 0},
    {"t2-cancel-write-deep", 2, false, 5000000, TShape::Clustered, 1000000, -1, -1, -1, 14},
    {"t1-point-cancel-write", 1, true, 5000000, TShape::Clustered, 0, -1, -1, -1, 5},
    {"t0-refused", 0, false, 1000, TShape::Clustered, 1000, -1, -1, -1, -1, true},
    {"t3-array-after-all", 3, false, 2600000, TShape::Clustered, 1000000},
    {"t2-point-refused", 2, true, 2600000, TShape::Clustered, 0, 1},
};

// The declared box: host coordinates start at (1000, 2000, -50).
constexpr double kMinX = 1000.0, kMinY = 2000.0, kMinZ = -50.0, kSide = 100.0;

uint64_t Mix(uint64_t aValue) {
  aValue += 0x9E3779B97F4A7C15ull;
  aValue = (aValue ^ (aValue >> 30)) * 0xBF58476D1CE4E5B9ull;
  aValue = (aValue ^ (aValue >> 27)) * 0x94D049BB133111EBull;
  return aValue ^ (aValue >> 31);
}
double Unit(uint64_t aSeed) { return static_cast<double>(Mix(aSeed) >> 11) * (1.0 / 9007199254740992.0); }

// Points of a clustered cloud: 40 % uniform, 32 % in a ball of one first-level
// box's first child (divides twice), 28 % in a cube of side 0.02 (small cells),
// and a sprinkling of special points.
void PointAt(const TJob &aJob, uint64_t aIndex, double aXyz[3], float aAttributes[4]) {
  const double u = Unit(8 * aIndex), a = Unit(8 * aIndex + 1), b = Unit(8 * aIndex + 2), c = Unit(8 * aIndex + 3);
  double x, y, z;
  if (aJob.Shape == TShape::AllDropped) {
    x = y = z = -1.0; // becomes the host's origin below
  } else if (u < 0.40) {
    x = kSide * a, y = kSide * b, z = kSide * c;
  } else if (u < 0.72) {
    x = 5.0 + 10.0 * a, y = 5.0 + 10.0 * b, z = 5.0 + 10.0 * c;
  } else {
    x = 70.0 + 0.02 * a, y = 80.0 + 0.02 * b, z = 60.0 + 0.02 * c;
  }
  if (aJob.Shape == TShape::Flat) z = 0.0;
  x += kMinX, y += kMinY, z += kMinZ;
  if (aJob.Shape == TShape::AllDropped) {
    x = y = z = 0.0;
  } else {
    if (aIndex % 9973 == 5) x = y = z = 0.0;                                // dropped at intake
    if (aIndex % 10007 == 7) x = kMinX, y = kMinY, z = kMinZ;               // the origin after translation
    if (aIndex % 10009 == 3) x = kMinX + kSide / 2, y = kMinY + kSide / 2;  // on two centre planes
    if (aIndex % 10037 == 11) x = kMinX + 3 * kSide;                        // outside the box
    if (aIndex % 50021 == 13) y = std::numeric_limits<double>::quiet_NaN(); // not finite
  }
  aXyz[0] = x, aXyz[1] = y, aXyz[2] = z;
  for (int k = 0; k < 4; ++k) aAttributes[k] = static_cast<float>(Unit(8 * aIndex + 4 + k) * 255.0);
}

std::size_t RecordSize(uint8_t aCloudType) {
  static const std::size_t kSizes[] = {24, 28, 36, 40};
  return kSizes[aCloudType];
}

// Fills one D record of the job's cloud type.
void WriteRecord(const TJob &aJob, uint64_t aIndex, unsigned char *aRecord) {
  double xyz[3];
  float attributes[4];
  PointAt(aJob, aIndex, xyz, attributes);
  std::memcpy(aRecord, xyz, sizeof(xyz));
  const std::size_t floats = (RecordSize(aJob.CloudType) - 24) / 4;
  std::memcpy(aRecord + 24, attributes, floats * sizeof(float));
}

// ------------------------------------------------------------------ the host

struct THost {
  const TJob *Job = nullptr;
  FILE *Log = nullptr;
  std::thread::id HostThread, JobThread;
  bool JobThreadKnown = false;
  uint64_t Next = 0;
  std::vector<unsigned char> Buffer;
  std::vector<unsigned char> Single;
  int Batches = 0, Asks = 0, WriteNines = 0;
  bool InWritePhase = false, CancelNext = false, PauseNext = false;
  uint64_t RunFirst = 0, RunLast = 0;
  bool RunOpen = false;
  std::mutex Mutex;
  std::condition_variable Done;
  bool Final = false;
};

char ThreadMark(THost &aHost) {
  const std::thread::id self = std::this_thread::get_id();
  if (self == aHost.HostThread) return 'H';
  if (!aHost.JobThreadKnown) {
    aHost.JobThread = self;
    aHost.JobThreadKnown = true;
  }
  return self == aHost.JobThread ? 't' : 'X';
}

void CloseRun(THost &aHost) {
  if (aHost.RunOpen) std::fprintf(aHost.Log, "point %" PRIu64 "..%" PRIu64 "\n", aHost.RunFirst, aHost.RunLast);
  aHost.RunOpen = false;
}

TGetPointsAsArrayCallbackResult NextBatch(void *aUserData) {
  THost &host = *static_cast<THost *>(aUserData);
  const char mark = ThreadMark(host);
  const uint64_t count = std::min<uint64_t>(host.Job->Batch, host.Job->Points - host.Next);
  const std::size_t size = RecordSize(host.Job->CloudType);
  host.Buffer.assign(count * size + 1, 0);
  for (uint64_t k = 0; k < count; ++k) WriteRecord(*host.Job, host.Next + k, host.Buffer.data() + k * size);
  std::fprintf(host.Log, "array %" PRIu64 " %c\n", count, mark);
  host.Next += count;
  return {count ? host.Buffer.data() : nullptr, count};
}

const void *PointByIndex(uint64_t aIndex, void *aUserData) {
  THost &host = *static_cast<THost *>(aUserData);
  if (ThreadMark(host) != 't') std::fprintf(host.Log, "point %" PRIu64 " on another thread\n", aIndex);
  if (host.RunOpen && aIndex == host.RunLast + 1) {
    host.RunLast = aIndex;
  } else {
    CloseRun(host);
    host.RunFirst = host.RunLast = aIndex;
    host.RunOpen = true;
  }
  host.Single.assign(RecordSize(host.Job->CloudType), 0);
  WriteRecord(*host.Job, aIndex, host.Single.data());
  return host.Single.data();
}

uint8_t Answer(THost &aHost, uint8_t aAction) {
  const TJob &job = *aHost.Job;
  switch (aAction) {
  case TLX_CODE_ASK_NEXT_BATCH: {
    const int ask = aHost.Asks++;
    if (ask == job.PauseAtAsk) aHost.PauseNext = true;
    if (ask == job.CancelIntakeAtAsk) aHost.CancelNext = true;
    return (ask == job.PauseAtAsk || ask == job.CancelIntakeAtAsk) ? 0 : 1;
  }
  case TLX_CODE_INTAKE_PROGRESS: return aHost.Batches++ == job.RefuseBatch ? 0 : 1;
  case TLX_CODE_WRITE_STARTED: aHost.InWritePhase = true; return 1;
  case TLX_CODE_ASK_CANCEL:
    if (aHost.InWritePhase) return aHost.WriteNines++ == job.CancelWriteAtNine ? 1 : 0;
    if (aHost.CancelNext) return 1;
    if (aHost.PauseNext) {
      aHost.PauseNext = false;
      return 2; // only the byte 1 cancels during intake
    }
    return 0;
  default: return 1;
  }
}

uint8_t Communicate(uint8_t aAction, float aValue, void *aUserData) {
  THost &host = *static_cast<THost *>(aUserData);
  CloseRun(host);
  uint32_t bits;
  std::memcpy(&bits, &aValue, sizeof(bits));
  const uint8_t answer = Answer(host, aAction);
  std::fprintf(host.Log, "code %d %08x %c -> %d\n", aAction, bits, ThreadMark(host), answer);
  if (aAction == TLX_CODE_FINISHED || aAction == TLX_CODE_CANCELLED) {
    std::lock_guard<std::mutex> lock(host.Mutex);
    host.Final = true;
    host.Done.notify_all();
  }
  return answer;
}

std::u16string Utf16(const std::string &aText) { return std::u16string(aText.begin(), aText.end()); }

std::vector<std::string> FilesIn(const std::string &aFolder) {
  std::vector<std::string> names;
  if (DIR *dir = opendir(aFolder.c_str())) {
    while (const dirent *entry = readdir(dir))
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Keeps the produced file with its identifier zeroed.
void KeepMaskedOutput(const std::string &aFrom, const std::string &aTo, FILE *aLog) {
  std::ifstream in(aFrom, std::ios::binary);
  if (!in) {
    std::fprintf(aLog, "no output file\n");
    return;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (std::size_t k = 4; k < 20 && k < bytes.size(); ++k) bytes[k] = 0;
  std::ofstream(aTo, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::fprintf(aLog, "output file %zu bytes\n", bytes.size());
  std::remove(aFrom.c_str());
}

void RunJob(const TLibrary &aLibrary, const TJob &aJob, int aNumber, const std::string &aOut,
            const std::string &aTemp) {
  const std::string stem = aOut + "/" + std::to_string(aNumber) + "-" + aJob.Name;
  THost host;
  host.Job = &aJob;
  host.HostThread = std::this_thread::get_id();
  host.Log = std::fopen((stem + ".log").c_str(), "w");
  if (host.Log == nullptr) std::exit(2);
  const std::string output = aTemp + "/job.tlx";
  const std::u16string output16 = Utf16(output);
  const std::u16string temp16 = Utf16(aJob.BadTempFolder ? aTemp + "/no/such/folder" : aTemp);
  const TVertexPosD minimum{kMinX, kMinY, kMinZ};
  const TVertexPosD maximum{kMinX + kSide, kMinY + kSide, aJob.Shape == TShape::Flat ? kMinZ : kMinZ + kSide};
  const auto *outputPath = reinterpret_cast<const uint16_t *>(output16.c_str());
  const auto *tempPath = reinterpret_cast<const uint16_t *>(temp16.c_str());
  if (aJob.SinglePoint)
    aLibrary.InitPoint(outputPath, tempPath, aJob.CloudType, aJob.Points, &minimum, &maximum, PointByIndex,
                       Communicate, &host);
  else
    aLibrary.InitArray(outputPath, tempPath, aJob.CloudType, aJob.Points, &minimum, &maximum, NextBatch,
                       Communicate, &host);
  aLibrary.Run();
  {
    std::unique_lock<std::mutex> lock(host.Mutex);
    host.Done.wait(lock, [&] { return host.Final; });
  }
  aLibrary.DeInit();
  CloseRun(host);
  std::fprintf(host.Log, "last error: %s\n", aLibrary.LastError()[0] != '\0' ? "(some text)" : "(none)");
  KeepMaskedOutput(output, stem + ".tlx", host.Log);
  for (const std::string &left : FilesIn(aTemp)) std::fprintf(host.Log, "left in temp: %s\n", left.c_str());
  std::fclose(host.Log);
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: oracle_host LIBRARY.so OUTPUT_FOLDER [TEMP_FOLDER]\n");
    return 2;
  }
  const TLibrary library = Load(argv[1]);
  const std::string out = argv[2];
  const std::string temp = argc > 3 ? argv[3] : out + "/temp";
  int number = 0;
  for (const TJob &job : kJobs) {
    std::fprintf(stderr, "%s\n", job.Name);
    RunJob(library, job, ++number, out, temp);
  }
  return 0;
}
