// A host application for end-to-end tests: it loads the built shared object with
// dlopen, talks to it through the public C interface only, serves points from
// memory, answers the communication codes from a script and records every
// callback it receives, and checks a produced Tlx file against what it handed over.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "PointCloudTypeDefs.h"
#include "TestSupport.h"

namespace tlxtest {

// ------------------------------------------------------------------ the library

using TInitArrayFunction = void (*)(const uint16_t *, const uint16_t *, uint8_t, uint64_t,
                                    const TVertexPosD *, const TVertexPosD *,
                                    TptrGetPointsAsArrayCallback, TptrProcessCommunicationCallback,
                                    void *);
using TInitPointFunction = void (*)(const uint16_t *, const uint16_t *, uint8_t, uint64_t,
                                    const TVertexPosD *, const TVertexPosD *,
                                    TptrGetSinglePointsCallback, TptrProcessCommunicationCallback,
                                    void *);
using TInitArrayIntoFunction = void (*)(const uint16_t *, const uint16_t *, uint8_t, uint64_t,
                                        const TVertexPosD *, const TVertexPosD *,
                                        TptrGetPointsAsArrayIntoCallback, TptrProcessCommunicationCallback,
                                        void *);
using TPlainFunction = void (*)();
using TLastErrorFunction = const char *(*)();

// The reader of the public interface, as a host resolves it.
struct TTlxReaderFunctions {
  TTlxReader *(*Open)(const char *) = nullptr;
  TTlxReader *(*OpenW)(const uint16_t *) = nullptr;
  const char *(*OpenError)() = nullptr;
  void (*Close)(TTlxReader *) = nullptr;
  int (*GetInfo)(const TTlxReader *, TTlxFileInfo *) = nullptr;
  int (*GetBlock)(const TTlxReader *, uint64_t, TTlxBlockInfo *) = nullptr;
  int64_t (*ReadRecords)(const TTlxReader *, uint64_t, uint64_t, uint64_t, void *, uint64_t) = nullptr;
  int64_t (*ReadPointsD)(const TTlxReader *, uint64_t, uint64_t, uint64_t, void *, uint64_t) = nullptr;
  const char *(*Error)(const TTlxReader *) = nullptr;
  int (*GetStoredBox)(const TTlxReader *, TVertexPosD *, TVertexPosD *) = nullptr;
  int64_t (*CheckConventions)(const TTlxReader *, char *, uint64_t) = nullptr;
};

// The exported functions of one loaded instance of the library.
struct TTlxLibrary {
  void *Handle = nullptr;
  TInitArrayFunction InitTlxConverter_Array = nullptr;
  TInitPointFunction InitTlxConverter_Point = nullptr;
  TInitArrayIntoFunction InitTlxConverter_ArrayInto = nullptr;
  TPlainFunction RunTlxConverter = nullptr;
  TPlainFunction DeInitTlxConverter = nullptr;
  TLastErrorFunction GetTlxConverterLastError = nullptr;
  TTlxReaderFunctions Reader;
};

// The library of this build, loaded once per process (RTLD_NOW | RTLD_LOCAL) and
// kept until the process ends. Throws std::runtime_error when it cannot be loaded.
const TTlxLibrary &Library();

// An instance whose state is that of a fresh load (the random sequence of the
// block shuffle starts anew). A process that has not loaded the library yet gets
// Library(); one that has (a child forked from a test run that already converted)
// gets a second instance, loaded from a copy of the shared object placed in
// aScratchFolder, so that its state is not the parent's. Meant for forked children.
const TTlxLibrary &FreshLibrary(const std::string &aScratchFolder);

// Runs aBody in a child made with fork() and waits at most aLimit for it; the
// child ends with aBody's result as exit code (an exception gives 125). Returns
// the exit code, or -1 when the child crashed or had to be killed.
int RunInChildProcess(const std::function<int()> &aBody,
                      std::chrono::seconds aLimit = std::chrono::seconds(60));

// ------------------------------------------------------------------- the host

// Array and ArrayInto hand over the same batches, through the callback that
// returns the batch and through the one that fills it in.
enum class TPullMode { Array,
                       ArrayInto,
                       SinglePoints };
inline bool IsArrayMode(TPullMode aMode) { return aMode != TPullMode::SinglePoints; }
const char *PullModeName(TPullMode aMode);
inline void PrintTo(TPullMode aMode, std::ostream *aStream) { *aStream << PullModeName(aMode); }

// A point with every attribute a cloud type can carry; the host hands over the
// fields its cloud type has, in that cloud type's double-precision record.
using TCloudPoint = TVertexPosIntColD;

uint32_t HostRecordSize(uint8_t aCloudType);   // 24, 28, 36, 40
uint32_t StoredRecordSize(uint8_t aCloudType); // 12, 16, 24, 28

struct TCallbackEvent {
  enum class TKind : uint8_t { Communication,
                               ArrayRequest,
                               PointRequest };
  TKind Kind = TKind::Communication;
  uint8_t Code = 0;   // Communication: the code
  float Progress = 0; // Communication: the value sent with it
  uint64_t Index = 0; // PointRequest: the index; ArrayRequest: the batch number from 0
  std::thread::id Thread;
};

// What the host passes instead of its own, sound arguments.
struct TInitOverride {
  bool NullOutputFile = false;
  bool NullTempPath = false;
  bool NullMinCorner = false;
  bool NullMaxCorner = false;
  bool NullPointCallback = false;
  bool NullCommunicationCallback = false;
  std::optional<std::u16string> OutputFileUtf16; // raw UTF-16, may be ill-formed
  std::optional<std::u16string> TempPathUtf16;
};

// One host job at a time per loaded instance: the library holds one job, so the
// host that initialised last owns it. Destroying that host stops and frees its
// job; after a refused initialisation it also prepares and frees an empty job,
// so that the library is ready again and never reports to a host that is gone.
class TTestHost {
public:
  static constexpr std::chrono::seconds kDefaultLimit{60};

  TTestHost(uint8_t aCloudType, TPullMode aMode, const TTlxLibrary &aLibrary = Library());
  ~TTestHost();
  TTestHost(const TTestHost &) = delete;
  TTestHost &operator=(const TTestHost &) = delete;

  // ---------------------------------------------- the job; set before Init()
  uint8_t CloudType;
  TPullMode Mode;
  std::vector<TCloudPoint> Points;
  std::optional<uint64_t> AnnouncedTotal; // Points.size() when unset
  TVertexPosD MinCorner{0.0, 0.0, 0.0};
  TVertexPosD MaxCorner{1.0, 1.0, 1.0};
  // Array mode: the size of each batch in turn; once the list is used up, all
  // points left go in one batch.
  std::vector<uint64_t> BatchSizes;
  std::string OutputFile; // in a folder of the host's own unless set
  std::string TempFolder; // a folder of the host's own unless set

  // The k-th time (from 0) code aCode arrives it is answered aAnswers[k]; later
  // ones get the default answer of the code.
  void SetAnswers(uint8_t aCode, std::vector<uint8_t> aAnswers);
  // Unless set, 1 for every code but 9, which gets 0.
  void SetDefaultAnswer(uint8_t aCode, uint8_t aAnswer);
  // Runs inside the communication callback, on the thread that makes it, before
  // the answer is given: (code, how often that code came before).
  std::function<void(uint8_t aCode, uint64_t aOccurrence)> OnCommunication;
  // The answer the script gives to the aOccurrence-th (from 0) code aCode.
  uint8_t ScriptedAnswer(uint8_t aCode, uint64_t aOccurrence) const;

  // -------------------------------------------- calls of the public interface
  void Init(const TInitOverride &aOverride = {});
  void Run();
  void DeInit();
  const char *LastError() const;
  // Waits for code 8 or 10. False when none came within aLimit.
  bool WaitForFinalCode(std::chrono::seconds aLimit = kDefaultLimit);
  // Waits until code aCode has arrived at least aCount times.
  bool WaitForCode(uint8_t aCode, uint64_t aCount, std::chrono::seconds aLimit = kDefaultLimit);
  // Init, Run, wait for the final code, DeInit. False when the job did not end
  // in time; the host then makes the job stop (answers that refuse and cancel).
  bool RunJob();

  // ------------------------------------------------------- what the host saw
  std::vector<TCallbackEvent> Events() const;
  std::vector<uint8_t> Codes() const;
  std::vector<float> ValuesOf(uint8_t aCode) const;
  std::vector<uint64_t> RequestedIndexes() const;
  size_t CountOf(uint8_t aCode) const; // communication code
  size_t ArrayRequestCount() const;
  size_t FinalCodeCount() const; // codes 8 and 10
  std::thread::id CallerThread() const { return FCallerThread; }
  // Taken at the moment the final code arrived, inside its callback.
  std::vector<std::string> BufferFilesAtFinalCode() const;
  bool OutputExistedAtFinalCode() const;

  // ----------------------------------------------------------- derived facts
  const std::string &OutputFolder() const { return FOutputDir.Path(); }
  std::vector<std::string> BufferFilesNow() const; // *.tlxbuf in TempFolder
  TVertexPosD Translation() const;                 // the declared minimum negated
  // Host points the library took: delivered in a batch answered true (array
  // mode) or requested by index (single-point mode).
  std::vector<bool> TakenPoints() const;
  uint64_t Announced() const { return AnnouncedTotal ? *AnnouncedTotal : Points.size(); }

  // The callbacks as the library sees them; aUserData is the host.
  static TGetPointsAsArrayCallbackResult ArrayCallback(void *aUserData);
  static void ArrayIntoCallback(TGetPointsAsArrayCallbackResult *aResult, void *aUserData);
  static const void *PointCallback(uint64_t aIndex, void *aUserData);
  static uint8_t CommunicationCallback(uint8_t aAction, float aProgress, void *aUserData);

private:
  TGetPointsAsArrayCallbackResult NextBatch();
  const void *PointAt(uint64_t aIndex);
  uint8_t Communicate(uint8_t aAction, float aProgress);
  void StopTheJob();

  const TTlxLibrary &FLibrary;
  TTempDir FOutputDir;
  TTempDir FTempDir;
  std::map<uint8_t, std::vector<uint8_t>> FAnswers;
  std::map<uint8_t, uint8_t> FDefaultAnswers;
  std::u16string FOutput16, FTemp16; // the paths of the last Init, as handed over
  bool FInitialised = false;
  bool FRefused = false; // the last Init left an error text: the library is not ready
  std::thread::id FCallerThread;

  // Serving points; the conversion thread works them, under FMutex like the record.
  uint64_t FNextPoint = 0;
  uint64_t FBatchNumber = 0;
  std::vector<uint8_t> FBatchBuffer;  // 8-byte element count, then the records
  std::vector<uint8_t> FSingleRecord; // the record of the last requested index
  struct TBatchRange {
    uint64_t Begin, End;
    bool Taken;
  };
  std::vector<TBatchRange> FBatches;

  mutable std::mutex FMutex;
  std::condition_variable FChanged;
  std::vector<TCallbackEvent> FEvents;
  uint64_t FCodeCount[256] = {};
  size_t FFinalCodes = 0;
  bool FStopping = false;
  std::vector<std::string> FBufferFilesAtFinal;
  bool FOutputExistedAtFinal = false;
};

// ------------------------------------------------------- checking the result

// A packed field as a plain value: gtest's assertions take their arguments by
// reference, and a reference to a misaligned field is not allowed.
template <typename T>
constexpr T Unpacked(T aValue) { return aValue; }

// The codes of a job that completed, read as 0 1 (2 3)* 4 5 (9 6*)* 7 8.
struct TCompletedSequence {
  std::string Problem;               // empty when the codes have that form
  size_t Batches = 0;                // pairs 2, 3
  std::vector<size_t> BlocksPerNine; // for each code 9 of the write phase, the 6s after it
  size_t Nines() const { return BlocksPerNine.size(); }
  size_t Blocks() const;
};
TCompletedSequence ParseCompletedSequence(const std::vector<uint8_t> &aCodes);
std::string CodesText(const std::vector<uint8_t> &aCodes);

// A stored point of any cloud type; attributes the type lacks are 0.
struct TStoredPoint {
  float X = 0, Y = 0, Z = 0, I = 0, R = 0, G = 0, B = 0;
};
bool SameBits(const TStoredPoint &aFirst, const TStoredPoint &aSecond);
bool BitsLess(const TStoredPoint &aFirst, const TStoredPoint &aSecond);
std::string Describe(const TStoredPoint &aPoint);

// The stored record of a host point: translated in double, narrowed to float32,
// attributes of the cloud type copied.
TStoredPoint ExpectedStoredPoint(uint8_t aCloudType, const TCloudPoint &aPoint,
                                 const TVertexPosD &aTranslation);
// Intake drops the host's null point and points not finite once narrowed.
bool IsDroppedAtIntake(const TCloudPoint &aPoint, const TVertexPosD &aTranslation);

// One stored point with the block it is in and the host point it came from.
struct TPlacement {
  size_t Block = 0;
  TStoredPoint Stored;
  size_t HostIndex = 0;
};

struct TFileCheck {
  std::vector<std::string> Problems; // empty when the file matches the host
  std::vector<TPlacement> Placements;
  std::vector<TTlxTocEntry> Toc;
  TTlxHeader Header{};
  uint64_t FileSize = 0;
};

// Reads the host's output file with the project's reader and checks it: the
// reader accepts it and its writer conventions; the header carries the cloud
// type, the translation and the number of kept points; every point the host
// delivered and the library kept is stored exactly once and nothing else is;
// every point restored to the host's frame equals the host's value to float32
// precision; and, when aCheckBoxes, every point that lies in the declared box is
// in the box of its block, up to the float32 rounding of the splitting planes.
TFileCheck CheckConvertedFile(const TTestHost &aHost, bool aCheckBoxes = true);

// The stored records of block aBlock of the file at aPath, in file order.
std::vector<TStoredPoint> ReadStoredBlock(const std::string &aPath, size_t aBlock);

// Names of the entries of a folder, sorted.
std::vector<std::string> FolderListing(const std::string &aFolder);

// Points spread uniformly over [aMin, aMax) with attributes, from a fixed seed.
std::vector<TCloudPoint> UniformPoints(size_t aCount, const TVertexPosD &aMin, const TVertexPosD &aMax,
                                       uint64_t aSeed);

} // namespace tlxtest
