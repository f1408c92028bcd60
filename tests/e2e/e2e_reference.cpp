// A sequence of jobs run in one freshly loaded library, each compared with the
// plain one-thread conversion of tests/support/ReferenceConversion: every
// callback (code, value bits, batch, index, thread) and every byte of the file
// but its identifier. The random state of the block shuffle carries over from
// job to job, through a refused initialisation, through cancellations in either
// phase and through jobs that fail, so the order of the jobs is part of the test.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>

#include "ReferenceConversion.h"
#include "TestHost.h"

namespace tlxtest {
namespace {

constexpr uint64_t kChunk = 1250000;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TCloudPoint At(double aX, double aY, double aZ) { return {aX, aY, aZ, 0.5f, 10.0f, 20.0f, 30.0f}; }

void Append(std::vector<TCloudPoint> &aPoints, const std::vector<TCloudPoint> &aMore) {
  aPoints.insert(aPoints.end(), aMore.begin(), aMore.end());
}

// Declared box (-10, -6, -2) .. (30, 10, 14); uniform points with the special
// ones among them: the host's origin (dropped), the declared minimum corner
// (the stored origin, kept), points on the centre planes, outside the box,
// beyond single precision and not finite (dropped).
void GiveSpecialPoints(TTestHost &aHost) {
  aHost.MinCorner = {-10.0, -6.0, -2.0};
  aHost.MaxCorner = {30.0, 10.0, 14.0};
  aHost.Points = UniformPoints(300, aHost.MinCorner, aHost.MaxCorner, 91);
  const TCloudPoint specials[] = {At(0, 0, 0), At(-10, -6, -2), At(10, 2, 6), At(10, -5, 0),
                                  At(35, 0, 1), At(-13, -9, -5), At(3.0e38, 1, 1), At(kNaN, 1, 1),
                                  At(1, kInf, 1), At(1, 1, -kInf), At(1e300, 1, 1), At(30, 10, 14)};
  std::size_t place = 5;
  for (const TCloudPoint &special : specials) aHost.Points.insert(aHost.Points.begin() + (place += 23), special);
}

void GiveThousand(TTestHost &aHost, uint64_t aSeed) {
  aHost.MinCorner = {-50.0, -50.0, 0.0};
  aHost.MaxCorner = {50.0, 50.0, 20.0};
  aHost.Points = UniformPoints(1000, aHost.MinCorner, aHost.MaxCorner, aSeed);
  aHost.BatchSizes = {400, 400, 200};
}

struct TJobCase {
  const char *Name;
  uint8_t CloudType;
  TPullMode Mode;
  std::function<void(TTestHost &)> Prepare;
  bool Refused = false;
  std::optional<THostThrowsAt> ThrowsAt; // the host's callback that throws
};

// The host's communication callback throws at aAt: the library ends the job as a failed one.
void ThrowAt(TTestHost &aHost, THostThrowsAt aAt) {
  aHost.OnCommunication = [aAt](uint8_t aCode, uint64_t aOccurrence) {
    if (aCode == aAt.Code && aOccurrence == aAt.Occurrence) throw std::runtime_error("the host gives up");
  };
}

const TJobCase kJobs[] = {
    {"special points, batches with an empty one", 0, TPullMode::Array,
     [](TTestHost &h) {
       GiveSpecialPoints(h);
       h.BatchSizes = {7, 0, 50, 1, 100};
     }},
    {"special points, one index at a time", 1, TPullMode::SinglePoints, GiveSpecialPoints},
    {"a refused batch and pauses answered 0 and 2", 2, TPullMode::ArrayInto,
     [](TTestHost &h) {
       GiveThousand(h, 3);
       h.SetAnswers(TLX_CODE_INTAKE_PROGRESS, {1, 0, 1});
       h.SetAnswers(TLX_CODE_ASK_NEXT_BATCH, {0, 1, 0, 0, 1});
       h.SetAnswers(TLX_CODE_ASK_CANCEL, {0, 2, 255});
     }},
    {"cancelled at the fourth box of the write phase", 3, TPullMode::Array,
     [](TTestHost &h) {
       GiveThousand(h, 4);
       h.SetAnswers(TLX_CODE_ASK_CANCEL, {0, 0, 0, 1});
     }},
    {"fewer points than announced, then cancelled", 0, TPullMode::Array,
     [](TTestHost &h) {
       GiveThousand(h, 5);
       h.Points.resize(600);
       h.AnnouncedTotal = 1000;
       h.BatchSizes = {250, 250};
       h.SetAnswers(TLX_CODE_ASK_NEXT_BATCH, {1, 1, 1, 1, 1, 0});
       h.SetAnswers(TLX_CODE_ASK_CANCEL, {1});
     }},
    {"more points than announced", 1, TPullMode::Array,
     [](TTestHost &h) {
       GiveThousand(h, 6);
       h.AnnouncedTotal = 600;
     }},
    {"an index the host does not have", 2, TPullMode::SinglePoints,
     [](TTestHost &h) {
       GiveThousand(h, 7);
       h.Points.resize(10);
       h.AnnouncedTotal = 12;
     }},
    {"cancelled before the first batch", 3, TPullMode::SinglePoints,
     [](TTestHost &h) {
       GiveThousand(h, 8);
       h.SetAnswers(TLX_CODE_ASK_NEXT_BATCH, {0});
       h.SetAnswers(TLX_CODE_ASK_CANCEL, {1});
     }},
    {"nothing announced", 0, TPullMode::SinglePoints, [](TTestHost &) {}},
    {"only the host's origin", 1, TPullMode::Array,
     [](TTestHost &h) { h.Points.assign(100, At(0, 0, 0)); }},
    {"every batch refused", 2, TPullMode::Array,
     [](TTestHost &h) {
       GiveThousand(h, 9);
       h.SetDefaultAnswer(TLX_CODE_INTAKE_PROGRESS, 0);
     }},
    {"an unknown cloud type", 4, TPullMode::Array, [](TTestHost &h) { GiveThousand(h, 10); }, true},
    {"the next job after a refusal", 3, TPullMode::SinglePoints, [](TTestHost &h) { GiveThousand(h, 11); }},
    {"the host throws at its second code 3", 0, TPullMode::Array, [](TTestHost &h) { GiveThousand(h, 18); }, false,
     THostThrowsAt{TLX_CODE_INTAKE_PROGRESS, 1}},
    {"the host throws when told of the third block", 1, TPullMode::Array, [](TTestHost &h) { GiveThousand(h, 19); },
     false, THostThrowsAt{TLX_CODE_BLOCK_WRITTEN, 2}},
    {"the host throws at the sixth box of the write phase", 2, TPullMode::SinglePoints,
     [](TTestHost &h) { GiveThousand(h, 20); }, false, THostThrowsAt{TLX_CODE_ASK_CANCEL, 5}},
    // First-level box 1 holds exactly one chunk: one block. Box 8 holds a dense
    // cube of side 0.04 and a few strays: it is divided down to boxes of side
    // 0.0625, where the cube's box is written as blocks of 1,250,000 and 1.
    {"a full chunk and a cluster down to the small-cell rule", 3, TPullMode::Array,
     [](TTestHost &h) {
       h.MinCorner = {100.0, 200.0, 300.0};
       h.MaxCorner = {116.0, 216.0, 316.0};
       h.Points = UniformPoints(kChunk, {100.01, 200.01, 300.01}, {107.99, 207.99, 307.99}, 12);
       Append(h.Points, UniformPoints(kChunk + 1, {108.01, 208.01, 308.01}, {108.05, 208.05, 308.05}, 13));
       Append(h.Points, UniformPoints(1000, {108.0, 208.0, 308.0}, {116.0, 216.0, 316.0}, 14));
       h.BatchSizes = {100000, 3, 65535, 1, 0, 700001};
     }},
    // Declared Z extent 0: no box is divided; one box of a chunk and a point.
    {"a flat cloud", 1, TPullMode::SinglePoints,
     [](TTestHost &h) {
       h.MinCorner = {0.0, 0.0, 5.0};
       h.MaxCorner = {10.0, 10.0, 5.0};
       h.Points = UniformPoints(kChunk + 1, {0.01, 0.01, 5.0}, {4.99, 4.99, 5.0}, 15);
     }},
    // First-level boxes 0.1 wide: divided (the side is not below 0.1), a few
    // points on its planes; the host cancels at the code 9 of the fifth child,
    // after four of its blocks.
    {"a side of exactly 0.1, cancelled inside its division", 2, TPullMode::Array,
     [](TTestHost &h) {
       h.MinCorner = {0.0, 0.0, 0.0};
       h.MaxCorner = {0.2, 10.0, 10.0};
       h.Points = UniformPoints(kChunk + 1, {0.0002, 0.01, 0.01}, {0.0998, 4.99, 4.99}, 16);
       for (const TCloudPoint &onAPlane : {At(0.05, 1.0, 1.0), At(0.02, 1.0, 2.5), At(0.07, 1.0, 2.5)})
         h.Points.insert(h.Points.begin() + 1000, onAPlane); // on the planes of the division: upper side
       h.SetAnswers(TLX_CODE_ASK_CANCEL, {0, 0, 0, 0, 0, 1});
     }},
    {"the last job, after the cancelled division", 0, TPullMode::Array, [](TTestHost &h) { GiveThousand(h, 17); }},
};

TEST(ReferenceConversion, EveryJobMatchesTheOneThreadConversion) {
  TTempDir shared;
  const std::string report = shared.File("report.txt");
  const int exitCode = RunInChildProcess(
      [&] {
        const TTlxLibrary &library = FreshLibrary(shared.Path());
        TReferenceConverter reference;
        std::ofstream out(report);
        for (const TJobCase &job : kJobs) {
          TTestHost host(job.CloudType, job.Mode, library);
          job.Prepare(host);
          if (job.ThrowsAt) ThrowAt(host, *job.ThrowsAt);
          if (!host.RunJob()) out << job.Name << ": the job did not end\n";
          const TExpectedJob expected = job.Refused ? reference.Refused() : reference.Convert(host, job.ThrowsAt);
          const std::string differences = DifferencesFromExpected(host, expected);
          if (!differences.empty()) out << job.Name << ": " << differences << "\n";
        }
        return out.good() ? 0 : 1;
      },
      std::chrono::seconds(300));
  ASSERT_EQ(exitCode, 0);
  const std::vector<uint8_t> text = ReadWholeFile(report);
  EXPECT_EQ(std::string(text.begin(), text.end()), "");
}

} // namespace
} // namespace tlxtest
