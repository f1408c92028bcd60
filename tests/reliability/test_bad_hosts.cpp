// Hosts that do not keep their word: wrong counts, missing arrays and points,
// values that are not numbers, a box that does not hold the cloud, callbacks
// that take their time, awkward and broken paths, folders that cannot be written
// or vanish. Each gets its documented outcome, a clear text where the job fails,
// and nothing left behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>
#include <thread>
#include <csignal>
#include <sys/mman.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ReliabilityHost.h"
#include "TlxFileReader.h"

namespace tlxrel {
namespace {

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer keeps shadow memory beside every page the job touches, several
// times the page itself, which shows in the process's resident peak.
constexpr uint64_t kSanitizerShadowFactor = 4;
#else
constexpr uint64_t kSanitizerShadowFactor = 1;
#endif

namespace fs = std::filesystem;

// The folders of one job, checked empty at the end of each test.
class BadHost : public ::testing::Test {
protected:
  void SetUp() override {
    ::mkdir(FOutput.c_str(), 0700);
    ::mkdir(FTemp.c_str(), 0700);
    FDescriptors = OpenDescriptorCount();
    FThreads = BaselineThreadCount();
  }

  void TearDown() override {
    EXPECT_EQ(OpenDescriptorCount(), FDescriptors) << "descriptors left open";
    EXPECT_EQ(LiveThreadCount(), FThreads) << "threads left";
  }

  std::string OutputFile() const { return FOutput + "/scan.tlx"; }
  std::unique_ptr<TJobHost> Host(const TCloud &aCloud, TPullMode aMode) {
    return std::make_unique<TJobHost>(aCloud, aMode, OutputFile(), FTemp);
  }
  void ExpectNothingLeft() const {
    EXPECT_EQ(FilesUnder(FOutput), std::vector<std::string>{});
    EXPECT_EQ(FilesUnder(FTemp), std::vector<std::string>{});
  }
  // A job the library ended itself: code 10 once, a text naming the cause.
  void ExpectFailed(const TJobHost &aHost, const std::string &aCause) const {
    const TJobHost::TOutcome outcome = aHost.Outcome();
    EXPECT_EQ(outcome.FinalCodes, 1u);
    EXPECT_EQ(outcome.FinalCode, TLX_CODE_CANCELLED);
    EXPECT_EQ(outcome.CodesAfterFinal, 0u);
    EXPECT_NE(outcome.Error.find(aCause), std::string::npos) << outcome.Error;
    ExpectNothingLeft();
  }
  // A job the host cancelled: code 10 once, no text, no file.
  void ExpectCancelled(const TJobHost &aHost) const {
    const TJobHost::TOutcome outcome = aHost.Outcome();
    EXPECT_EQ(outcome.FinalCodes, 1u);
    EXPECT_EQ(outcome.FinalCode, TLX_CODE_CANCELLED);
    EXPECT_EQ(outcome.Error, "");
    EXPECT_EQ(aHost.CountOf(TLX_CODE_INTAKE_FINISHED), 0u);
    ExpectNothingLeft();
  }
  // A job that finished: its file verifies and holds aKept points.
  void ExpectFinished(const TJobHost &aHost, uint64_t aKept) const {
    const TJobHost::TOutcome outcome = aHost.Outcome();
    ASSERT_EQ(outcome.FinalCode, TLX_CODE_FINISHED) << outcome.Error;
    EXPECT_EQ(outcome.FinalCodes, 1u);
    EXPECT_EQ(tlx::VerifyTlxFile(OutputFile()), std::vector<std::string>{});
    const uint64_t stored = tlx::TTlxFileReader::Open(OutputFile()).Header().TotalPointsCount; // packed: copy
    EXPECT_EQ(stored, aKept);
    EXPECT_EQ(FilesUnder(FTemp), std::vector<std::string>{});
  }

  tlxtest::TTempDir FRoot;
  std::string FOutput = FRoot.File("out");
  std::string FTemp = FRoot.File("tmp");
  int FDescriptors = 0;
  int FThreads = 0;
};

const TCloud &SmallCloud() {
  static const TCloud cloud = UniformCloud(2, 4000, {-10, -10, -10}, {10, 10, 10}, 61);
  return cloud;
}

// ---------------------------------------------------------------- counts

// The host has 4,000 of the 10,000 points it announced, then hands over empty
// batches (with and without an array) until it gives up and cancels.
TEST_F(BadHost, FewerPointsThanAnnouncedThenEmptyBatchesUntilItCancels) {
  for (bool withArray : {false, true}) {
    Figures().BadInputs++;
    SCOPED_TRACE(withArray ? "empty batches with an array" : "empty batches without an array");
    auto host = Host(SmallCloud(), TPullMode::Array);
    host->Announced = 10000;
    host->BatchSize = 1000;
    constexpr uint64_t kBatchesBeforeCancel = 4 + 50;
    host->ServeBatch = [&, withArray](uint64_t aNumber) -> TGetPointsAsArrayCallbackResult {
      if (aNumber < 4) return {const_cast<uint8_t *>(SmallCloud().Record(aNumber * 1000)), 1000};
      return {withArray ? const_cast<uint8_t *>(SmallCloud().Record(0)) : nullptr, 0};
    };
    host->Answer = CancelDuringIntakeAfter(kBatchesBeforeCancel);
    host->RunJob();
    EXPECT_EQ(host->ArrayRequests(), kBatchesBeforeCancel);
    ExpectCancelled(*host);
  }
}

// Code 2 is answered false a thousand times (code 9 with 0 and 2, which do not
// cancel during intake), then code 9 with 1: no point is ever requested.
TEST_F(BadHost, NeverAllowsABatchAndThenCancels) {
  for (TPullMode mode : {TPullMode::Array, TPullMode::SinglePoints}) {
    Figures().BadInputs++;
    auto host = Host(SmallCloud(), mode);
    constexpr uint64_t kRefusals = 1000;
    host->Answer = [](uint8_t aCode, float, uint64_t aOccurrence) -> uint8_t {
      if (aCode == TLX_CODE_ASK_NEXT_BATCH) return 0;
      if (aCode == TLX_CODE_ASK_CANCEL) return aOccurrence < kRefusals ? static_cast<uint8_t>(aOccurrence % 2 * 2) : 1;
      return 1;
    };
    host->RunJob();
    EXPECT_EQ(host->ArrayRequests() + host->PointRequests(), 0u);
    EXPECT_EQ(host->CountOf(TLX_CODE_ASK_CANCEL), kRefusals + 1);
    EXPECT_EQ(host->CountOf(TLX_CODE_INTAKE_PROGRESS), 0u);
    ExpectCancelled(*host);
  }
}

// A page no one may read: a library that touches the array crashes the test.
class TUnreadablePage {
public:
  TUnreadablePage() : FPage(::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
  ~TUnreadablePage() { ::munmap(FPage, 4096); }
  void *Address() const { return FPage; }

private:
  void *FPage;
};

TEST_F(BadHost, BatchCountAbove2To31Minus1IsRefusedWithoutReadingTheArray) {
  TUnreadablePage page;
  ASSERT_NE(page.Address(), MAP_FAILED);
  for (uint64_t count : {uint64_t{1} << 31, (uint64_t{1} << 32) + 5, std::numeric_limits<uint64_t>::max()}) {
    Figures().BadInputs++;
    SCOPED_TRACE(count);
    auto host = Host(SmallCloud(), TPullMode::Array);
    host->BatchSize = 1000;
    host->ServeBatch = [&](uint64_t aNumber) -> TGetPointsAsArrayCallbackResult {
      if (aNumber == 0) return {const_cast<uint8_t *>(SmallCloud().Record(0)), 1000};
      return {page.Address(), count};
    };
    host->RunJob();
    ExpectFailed(*host, "exceeds 2147483647 points");
  }
}

TEST_F(BadHost, NullArrayWithACountEndsTheJob) {
  for (uint64_t goodBatches : {0, 2}) {
    Figures().BadInputs++;
    auto host = Host(SmallCloud(), TPullMode::Array);
    host->ServeBatch = [&](uint64_t aNumber) -> TGetPointsAsArrayCallbackResult {
      if (aNumber < goodBatches) return {const_cast<uint8_t *>(SmallCloud().Record(aNumber * 100)), 100};
      return {nullptr, 5};
    };
    host->RunJob();
    ExpectFailed(*host, "PointerToArray is NULL");
  }
}

TEST_F(BadHost, NullSinglePointEndsTheJob) {
  for (uint64_t missing : {uint64_t{0}, uint64_t{777}, SmallCloud().Count() - 1}) {
    Figures().BadInputs++;
    SCOPED_TRACE(missing);
    auto host = Host(SmallCloud(), TPullMode::SinglePoints);
    host->ServePoint = [&, missing](uint64_t aIndex) -> const void * {
      return aIndex == missing ? nullptr : SmallCloud().Record(aIndex);
    };
    host->RunJob();
    ExpectFailed(*host, "for index " + std::to_string(missing));
    // The library asks for nothing after the missing point.
    EXPECT_EQ(host->PointRequests(), missing + 1);
  }
}

// ---------------------------------------------------------------- values

uint32_t Bits(float aValue) {
  uint32_t bits;
  std::memcpy(&bits, &aValue, sizeof bits);
  return bits;
}

// Positions that are NaN, infinite, or so large that they become infinite in
// float32 are dropped; intensities and colours are stored exactly as given,
// NaN and infinity included.
TEST_F(BadHost, NonFinitePositionsAreDroppedAndNonFiniteColoursKept) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const double dnan = std::numeric_limits<double>::quiet_NaN();
  const double dinf = std::numeric_limits<double>::infinity();
  TCloud cloud;
  cloud.CloudType = 3;
  cloud.Min = {-10, -10, -10};
  cloud.Max = {10, 10, 10};
  // Dropped:
  cloud.Add(dnan, 1, 1);
  cloud.Add(1, dinf, 1);
  cloud.Add(1, 1, -dinf);
  cloud.Add(1e39, 1, 1); // finite in float64, infinite once narrowed
  cloud.Add(1, -1e300, 1);
  constexpr uint64_t kDropped = 5;
  // Kept, attributes as given:
  const float attributes[][4] = {{nan, 0.5f, 0.5f, 0.5f}, {0.5f, inf, -inf, nan}, {-inf, nan, 0.25f, inf}, {1e38f, -0.0f, std::numeric_limits<float>::denorm_min(), 2.0f}};
  for (int k = 0; k < 4; ++k)
    cloud.Add(-5 + 3 * k, 2 - k, 4, attributes[k][0], attributes[k][1], attributes[k][2], attributes[k][3]);
  for (TPullMode mode : {TPullMode::Array, TPullMode::SinglePoints}) {
    Figures().BadInputs++;
    auto host = Host(cloud, mode);
    host->BatchSize = 3;
    host->RunJob();
    ExpectFinished(*host, cloud.Count() - kDropped);
    const auto reader = tlx::TTlxFileReader::Open(OutputFile());
    std::multiset<std::array<uint32_t, 7>> stored, expected;
    for (size_t block = 0; block < reader.Toc().size(); ++block)
      for (const TVertexPosIntColS &p : reader.ReadBlock<TVertexPosIntColS>(block))
        stored.insert({Bits(p.X), Bits(p.Y), Bits(p.Z), Bits(p.I), Bits(p.R), Bits(p.G), Bits(p.B)});
    for (int k = 0; k < 4; ++k)
      expected.insert({Bits(static_cast<float>(-5 + 3 * k + 10.0)), Bits(static_cast<float>(2 - k + 10.0)),
                       Bits(14.0f), Bits(attributes[k][0]), Bits(attributes[k][1]), Bits(attributes[k][2]),
                       Bits(attributes[k][3])});
    EXPECT_EQ(stored, expected);
    ::unlink(OutputFile().c_str());
  }
}

// Points outside the declared box (and a box of no extent at all) are kept: the
// octants of the first level are open towards the outside.
TEST_F(BadHost, PointsOutsideTheDeclaredBoxAreKept) {
  TCloud cloud;
  cloud.CloudType = 1;
  for (int k = 0; k < 3000; ++k) {
    const double sign = (k % 2 == 0) ? 1.0 : -1.0;
    cloud.Add(sign * (30 + k % 17), -sign * (20 + k % 13), 40 + k % 11, static_cast<float>(k));
  }
  struct TBox {
    const char *Name;
    TVertexPosD Min, Max;
  };
  for (const TBox &box : {TBox{"a box beside the cloud", {0, 0, 0}, {10, 10, 10}},
                          TBox{"a box of one point", {5, 5, 5}, {5, 5, 5}}}) {
    Figures().BadInputs++;
    SCOPED_TRACE(box.Name);
    auto host = Host(cloud, TPullMode::Array);
    host->Min = box.Min;
    host->Max = box.Max;
    host->BatchSize = 700;
    host->RunJob();
    ExpectFinished(*host, cloud.Count());
    // Every point comes back in the host's frame to float32 precision.
    const auto reader = tlx::TTlxFileReader::Open(OutputFile());
    std::multiset<std::array<double, 4>> restored, given;
    for (size_t block = 0; block < reader.Toc().size(); ++block)
      for (const auto &p : reader.ReadBlockInHostCoordinates(block)) restored.insert({p.X, p.Y, p.Z, p.I});
    for (uint64_t k = 0; k < cloud.Count(); ++k) {
      TVertexPosIntD p;
      std::memcpy(&p, cloud.Record(k), sizeof p);
      const auto narrowed = [&](double aValue, double aMin) {
        return static_cast<double>(static_cast<float>(aValue - aMin)) + aMin;
      };
      given.insert({narrowed(p.X, box.Min.X), narrowed(p.Y, box.Min.Y), narrowed(p.Z, box.Min.Z), p.I});
    }
    EXPECT_EQ(restored, given);
    ::unlink(OutputFile().c_str());
  }
}

// ---------------------------------------------------------------- size and time

// Four billion points announced, one batch delivered, then cancelled. The job
// must not plan memory by the announced count: it ends at once with little
// memory, address space included. The pre-flight check needs a file system that
// could hold the job; a large tmpfs (which takes memory only when written) is one.
TEST_F(BadHost, BillionsAnnouncedAndCancelledAfterTheFirstBatch) {
  constexpr uint64_t kAnnounced = 4000000000ull;
  TTmpfsMount disk(uint64_t{1} << 40);
  const std::string folder = disk.Mounted() ? disk.Path() : FTemp;
  static const TCloud cloud = UniformCloud(0, 10000, {0, 0, 0}, {1000, 1000, 1000}, 71);
  for (TPullMode mode : {TPullMode::Array, TPullMode::SinglePoints}) {
    Figures().BadInputs++;
    SCOPED_TRACE(mode == TPullMode::Array ? "array mode" : "single-point mode");
    TJobHost host(cloud, mode, folder + "/scan.tlx", folder);
    host.Announced = kAnnounced;
    host.BatchSize = cloud.Count();
    host.ServePoint = [&](uint64_t aIndex) -> const void * { return cloud.Record(aIndex % cloud.Count()); };
    host.Answer = CancelDuringIntakeAfter(1);
    const uint64_t residentBefore = TrimmedResidentKiB();
    const uint64_t peakBefore = StatusKiB("VmPeak");
    const uint64_t highWaterBefore = StatusKiB("VmHWM");
    host.Init();
    if (std::string(GetTlxConverterLastError()).find("Not enough free disk space") != std::string::npos)
      GTEST_SKIP() << "no file system here could hold the announced job: " << GetTlxConverterLastError();
    host.Run();
    if (!host.WaitForFinalCode(std::chrono::seconds(60))) DieOfHang("a job cancelled after its first batch");
    host.DeInit();
    const uint64_t peakGrowthKiB = StatusKiB("VmPeak") - peakBefore;
    const uint64_t highWaterGrowthKiB = StatusKiB("VmHWM") - highWaterBefore;
    std::printf("  address space grew by %llu KiB, resident peak by %llu KiB, resident now %+lld KiB\n",
                static_cast<unsigned long long>(peakGrowthKiB), static_cast<unsigned long long>(highWaterGrowthKiB),
                static_cast<long long>(TrimmedResidentKiB()) - static_cast<long long>(residentBefore));
    // 4e9 records would be 96 GB; one batch is at most 1,250,000 records (30 MB).
    // The bounds leave room for a sanitizer's quarantine and ThreadSanitizer's
    // shadow of every touched page, and are still far below anything sized by
    // the announced count.
    EXPECT_LT(peakGrowthKiB, 2u * 1024u * 1024u);
    EXPECT_LT(highWaterGrowthKiB, kSanitizerShadowFactor * 512u * 1024u);
    const TJobHost::TOutcome outcome = host.Outcome();
    EXPECT_EQ(outcome.FinalCode, TLX_CODE_CANCELLED);
    EXPECT_EQ(outcome.Error, "");
    EXPECT_EQ(host.ArrayRequests() + host.PointRequests(), mode == TPullMode::Array ? 1u : 1250000u);
    EXPECT_EQ(FilesUnder(folder), std::vector<std::string>{});
  }
}

// Callbacks that sleep: the library waits for them, whatever they take.
TEST_F(BadHost, SlowCallbacksAreWaitedFor) {
  Figures().BadInputs++;
  auto host = Host(SmallCloud(), TPullMode::Array);
  host->BatchSize = 400;
  host->ServeBatch = [&](uint64_t aNumber) -> TGetPointsAsArrayCallbackResult {
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    const uint64_t first = std::min<uint64_t>(aNumber * 400, SmallCloud().Count());
    return {const_cast<uint8_t *>(SmallCloud().Record(first)), std::min<uint64_t>(400, SmallCloud().Count() - first)};
  };
  host->Answer = [](uint8_t aCode, float, uint64_t) -> uint8_t {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return aCode == TLX_CODE_ASK_CANCEL ? 0 : 1;
  };
  host->RunJob();
  ExpectFinished(*host, SmallCloud().Count());
}

// DeInitTlxConverter from another thread while a callback sleeps: it cancels
// the job, waits for the callback to return and for code 10, and leaves nothing.
TEST_F(BadHost, DeInitWhileASlowCallbackRunsWaitsForIt) {
  Figures().BadInputs++;
  auto host = Host(SmallCloud(), TPullMode::Array);
  host->BatchSize = 400;
  std::atomic<bool> inside{false};
  std::atomic<bool> returned{false};
  host->ServeBatch = [&](uint64_t aNumber) -> TGetPointsAsArrayCallbackResult {
    if (aNumber == 2) {
      inside = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      returned = true;
    }
    const uint64_t first = std::min<uint64_t>(aNumber * 400, SmallCloud().Count());
    return {const_cast<uint8_t *>(SmallCloud().Record(first)), std::min<uint64_t>(400, SmallCloud().Count() - first)};
  };
  host->Init();
  host->Run();
  const auto deadline = std::chrono::steady_clock::now() + kJobLimit;
  while (!inside && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(inside);
  std::thread other([&] { host->DeInit(); });
  other.join();
  EXPECT_TRUE(returned) << "DeInitTlxConverter returned while a callback of its job still ran";
  ExpectCancelled(*host);
}

// ---------------------------------------------------------------- paths

// Names outside ASCII, with characters beyond the Basic Multilingual Plane that
// UTF-16 carries as surrogate pairs, become the same names in UTF-8.
TEST_F(BadHost, NonAsciiPathsBecomeTheirUtf8Names) {
  Figures().BadInputs++;
  const std::u16string root = tlxtest::ToUtf16(FRoot.Path());
  const std::string outputFolder = FRoot.Path() + "/Ausgabe-äöü-日本";
  const std::string tempFolder = FRoot.Path() + "/temp-\U0001D11E-\U0001F600";
  ASSERT_EQ(::mkdir(outputFolder.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(tempFolder.c_str(), 0700), 0);
  auto host = Host(SmallCloud(), TPullMode::Array);
  host->Output16 = root + u"/Ausgabe-äöü-日本/scan-Ω-\U0001F600.tlx";
  host->Temp16 = root + u"/temp-\U0001D11E-\U0001F600";
  ASSERT_EQ(host->Temp16.size(), root.size() + 11) << "the test's literal is not a surrogate pair";
  std::vector<std::string> buffersDuringIntake;
  host->Answer = [&](uint8_t aCode, float, uint64_t aOccurrence) -> uint8_t {
    if (aCode == TLX_CODE_INTAKE_PROGRESS && aOccurrence == 0) buffersDuringIntake = FilesUnder(tempFolder);
    return aCode == TLX_CODE_ASK_CANCEL ? 0 : 1;
  };
  host->RunJob();
  std::vector<std::string> expected;
  for (int k = 1; k <= 8; ++k) expected.push_back("scan-Ω-\U0001F600_" + std::to_string(k) + ".tlxbuf");
  EXPECT_EQ(buffersDuringIntake, expected);
  EXPECT_EQ(host->Outcome().FinalCode, TLX_CODE_FINISHED) << host->Outcome().Error;
  EXPECT_EQ(FilesUnder(outputFolder), std::vector<std::string>{"scan-Ω-\U0001F600.tlx"});
  EXPECT_EQ(tlx::VerifyTlxFile(outputFolder + "/scan-Ω-\U0001F600.tlx"), std::vector<std::string>{});
  EXPECT_EQ(FilesUnder(tempFolder), std::vector<std::string>{});
}

// A refused initialisation: Run answers code 10 on the caller's thread, with a
// text, and nothing was created.
void ExpectRefused(TJobHost &aHost, const std::string &aCause) {
  aHost.Init();
  aHost.Run();
  const TJobHost::TOutcome outcome = aHost.Outcome();
  EXPECT_EQ(outcome.FinalCodes, 1u);
  EXPECT_EQ(outcome.FinalCode, TLX_CODE_CANCELLED);
  EXPECT_TRUE(outcome.FinalOnCallerThread);
  EXPECT_EQ(aHost.Codes(), std::vector<uint8_t>{TLX_CODE_CANCELLED});
  EXPECT_EQ(outcome.Error.rfind("the job was refused: ", 0), 0u) << outcome.Error;
  EXPECT_NE(outcome.Error.find(aCause), std::string::npos) << outcome.Error;
  aHost.DeInit();
}

TEST_F(BadHost, UnpairedSurrogatesInEitherPathAreRefused) {
  const std::u16string output = tlxtest::ToUtf16(OutputFile());
  const std::u16string temp = tlxtest::ToUtf16(FTemp);
  struct TBrokenPath {
    const char *Name;
    std::u16string Text;
  };
  const std::vector<TBrokenPath> broken = {
      {"a high surrogate alone", u"a\xD800"
                                 u"b"},
      {"a low surrogate alone", u"a\xDC00"
                                u"b"},
      {"a high surrogate at the end", u"ab\xD83D"},
      {"two high surrogates", u"\xD83D\xD83D\xDE00"},
      {"a pair in reverse order", u"\xDE00\xD83D"
                                  u"x"},
  };
  for (const TBrokenPath &path : broken)
    for (bool inOutput : {true, false}) {
      SCOPED_TRACE(std::string(path.Name) + (inOutput ? " in the output path" : " in the temporary path"));
      auto host = Host(SmallCloud(), TPullMode::Array);
      if (inOutput)
        host->Output16 = tlxtest::ToUtf16(FOutput) + u"/" + path.Text + u".tlx";
      else
        host->Temp16 = temp + u"/" + path.Text;
      ExpectRefused(*host, "unpaired surrogate");
      ExpectNothingLeft();
      Figures().BadInputs++;
    }
}

// Folders that cannot be written: a read-only file system (which binds root as
// well), a folder of mode 0555 (only where permissions bind this process), and a
// "folder" that is a regular file. The output or the buffer files cannot be made;
// the job is refused and leaves nothing, not even the output file it began.
TEST_F(BadHost, FoldersThatCannotBeWrittenRefuseTheJob) {
  TTmpfsMount readOnly(1 << 20, true);
  const std::string lockedFolder = FRoot.File("locked");
  ASSERT_EQ(::mkdir(lockedFolder.c_str(), 0555), 0);
  const std::string probe = lockedFolder + "/probe";
  const bool permissionsBind = ::mkdir(probe.c_str(), 0700) != 0;
  ::rmdir(probe.c_str());
  const std::string plainFile = FRoot.File("plain.txt");
  std::FILE *file = std::fopen(plainFile.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);

  struct TUnwritable {
    std::string Name, Folder;
    bool Available;
  };
  const std::vector<TUnwritable> folders = {{"a read-only file system", readOnly.Path(), readOnly.Mounted()},
                                            {"a folder of mode 0555", lockedFolder, permissionsBind},
                                            {"a path through a regular file", plainFile + "/sub", true},
                                            {"a folder that does not exist", FRoot.File("missing"), true}};
  int tried = 0;
  for (const TUnwritable &folder : folders) {
    if (!folder.Available) continue;
    for (bool forOutput : {true, false}) {
      SCOPED_TRACE(folder.Name + (forOutput ? ", for the output file" : ", for the buffer files"));
      auto host = std::make_unique<TJobHost>(SmallCloud(), TPullMode::Array,
                                             forOutput ? folder.Folder + "/scan.tlx" : OutputFile(),
                                             forOutput ? FTemp : folder.Folder);
      ExpectRefused(*host, "'" + folder.Folder);
      ExpectNothingLeft();
      EXPECT_EQ(FilesUnder(lockedFolder), std::vector<std::string>{});
      ++tried;
      Figures().BadInputs++;
    }
  }
  std::printf("  %d unwritable folders tried (read-only tmpfs %s, mode 0555 %s)\n", tried,
              readOnly.Mounted() ? "mounted" : "not mountable", permissionsBind ? "binds" : "does not bind root");
  EXPECT_GE(tried, 4);
}

// The temporary folder is removed, buffer files and all, while the job runs.
// During intake a job whose boxes write buffer files still needs them: it fails
// with a text that names the vanished file. Once the write phase has begun it
// has them open and needs the folder no more: it finishes. A job that keeps its
// points in memory never needs the folder after its initialisation. Either way
// nothing is left.
TEST_F(BadHost, TemporaryFolderRemovedWhileTheJobRuns) {
  struct TMoment {
    const char *Name;
    uint8_t Code;
    bool InMemory;
    bool Finishes;
  };
  for (const TMoment &moment : {TMoment{"during intake", TLX_CODE_INTAKE_PROGRESS, false, false},
                                TMoment{"at the start of the write phase", TLX_CODE_WRITE_STARTED, false, true},
                                TMoment{"during intake, the points in memory", TLX_CODE_INTAKE_PROGRESS, true, true}}) {
    Figures().BadInputs++;
    SCOPED_TRACE(moment.Name);
    ASSERT_TRUE(fs::is_directory(FTemp) || ::mkdir(FTemp.c_str(), 0700) == 0);
    auto host = Host(SmallCloud(), TPullMode::Array);
    host->BatchSize = 1000;
    if (!moment.InMemory) host->InMemoryBytes = 0;
    host->Answer = [&](uint8_t aCode, float, uint64_t aOccurrence) -> uint8_t {
      if (aCode == moment.Code && aOccurrence == 0) fs::remove_all(FTemp);
      return aCode == TLX_CODE_ASK_CANCEL ? 0 : 1;
    };
    host->RunJob();
    EXPECT_FALSE(fs::exists(FTemp)) << "the library made the removed folder anew";
    if (moment.Finishes) {
      ExpectFinished(*host, SmallCloud().Count());
      ::unlink(OutputFile().c_str());
    } else {
      ExpectFailed(*host, "opening '" + FTemp + "/scan_");
      EXPECT_NE(host->Outcome().Error.find(std::strerror(ENOENT)), std::string::npos);
    }
    EXPECT_EQ(FilesUnder(FOutput), std::vector<std::string>{});
  }
}

// A process whose threads are interrupted by signals all the time (a profiler's
// timer, say): every system call of the job may be cut short or fail with EINTR,
// and the job must still finish with a sound file.
std::atomic<uint64_t> gSignalsCaught{0};
void CountSignal(int) { gSignalsCaught.fetch_add(1, std::memory_order_relaxed); }

TEST_F(BadHost, SignalsInterruptingTheJobDoNotFailIt) {
  Figures().BadInputs++;
  static const TCloud cloud = UniformCloud(0, 300000, {0, 0, 0}, {50, 50, 50}, 91);
  struct sigaction handler {
  }, previous{};
  handler.sa_handler = &CountSignal;
  sigemptyset(&handler.sa_mask);
  handler.sa_flags = 0; // no SA_RESTART: interrupted calls return EINTR
  ASSERT_EQ(::sigaction(SIGALRM, &handler, &previous), 0);
  const itimerval every50us{{0, 50}, {0, 50}}, off{};
  ::setitimer(ITIMER_REAL, &every50us, nullptr);
  TJobHost host(cloud, TPullMode::Array, OutputFile(), FTemp);
  host.BatchSize = 20000;
  host.RunJob();
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &previous, nullptr);
  EXPECT_GT(gSignalsCaught.load(), 0u);
  ExpectFinished(host, cloud.Count());
}

// The host names its output B.tlxbuf in the temporary folder: the very name of
// the file a job clears at its end. The finished Tlx file must not be that file's
// victim (code 8 for a file that is gone would be a lie).
TEST_F(BadHost, OutputNamedLikeTheJobsTempFileSurvivesTheJob) {
  Figures().BadInputs++;
  const std::string output = FTemp + "/scan.tlxbuf";
  TJobHost host(SmallCloud(), TPullMode::Array, output, FTemp);
  const TJobHost::TOutcome outcome = host.RunJob();
  EXPECT_EQ(outcome.FinalCode, TLX_CODE_FINISHED) << outcome.Error;
  EXPECT_EQ(FilesUnder(FTemp), std::vector<std::string>{"scan.tlxbuf"});
  EXPECT_EQ(tlx::VerifyTlxFile(output), std::vector<std::string>{});
  ::unlink(output.c_str());
}

} // namespace
} // namespace tlxrel
