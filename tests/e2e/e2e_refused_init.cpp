// An initialisation that cannot be honoured refuses the job: it creates no file,
// says why in GetTlxConverterLastError, and every following RunTlxConverter
// answers code 10 at once on the caller's thread, until a valid initialisation
// makes the library ready again.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>
#include <tuple>

#include "TestHost.h"

namespace tlxtest {
namespace {

// One way to spoil an otherwise valid job. Apply runs after the box and points are set and just
// before Init. It changes either the host's own fields or the override handed to Init, so a cause
// can build on values already there, such as the box corners or folder paths.
struct TRefusalCause {
  const char *Name;
  // Written in lower case, because the error text is lowered before the search.
  const char *Reason; // a word the error text must contain
  std::function<void(TTestHost &, TInitOverride &)> Apply;
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Places one raw UTF-16 unit between two converted strings. A lone surrogate has no valid UTF-8
// form, so it cannot come through ToUtf16 and must be added afterwards.
std::u16string WithUnit(const std::string &aPrefix, char16_t aUnit, const std::string &aSuffix) {
  return ToUtf16(aPrefix) + aUnit + ToUtf16(aSuffix);
}

// The position in this table is the test parameter, and Name becomes part of the test name, so it
// may hold only letters, digits and underscores and must be unique. The order cases rely on the
// box -1 .. 1: X gets a minimum of 2, Y one of 1 + 1e-9, a gap that single precision would lose,
// and Z a maximum of -1.5. The cases that are not finite would pass a plain "minimum above
// maximum" test, since NaN compares false and the infinities point outwards.
const TRefusalCause kCauses[] = {
    // No drive holds 2^50 points; the pre-flight check refuses honestly.
    {"NoRoomForThePoints", "disk space", [](TTestHost &h, TInitOverride &) { h.AnnouncedTotal = uint64_t{1} << 50; }},
    {"CloudType4", "cloud type", [](TTestHost &h, TInitOverride &) { h.CloudType = 4; }},
    {"CloudType255", "cloud type", [](TTestHost &h, TInitOverride &) { h.CloudType = 255; }},
    {"NullOutputFile", "output file", [](TTestHost &, TInitOverride &o) { o.NullOutputFile = true; }},
    {"NullTempPath", "temporary folder", [](TTestHost &, TInitOverride &o) { o.NullTempPath = true; }},
    {"NullMinimumCorner", "bounding box", [](TTestHost &, TInitOverride &o) { o.NullMinCorner = true; }},
    {"NullMaximumCorner", "bounding box", [](TTestHost &, TInitOverride &o) { o.NullMaxCorner = true; }},
    {"NullPointCallback", "callback", [](TTestHost &, TInitOverride &o) { o.NullPointCallback = true; }},
    {"NaNInMinimum", "finite", [](TTestHost &h, TInitOverride &) { h.MinCorner.X = kNaN; }},
    {"InfinityInMaximum", "finite", [](TTestHost &h, TInitOverride &) { h.MaxCorner.Y = kInf; }},
    {"MinusInfinityInMinimum", "finite", [](TTestHost &h, TInitOverride &) { h.MinCorner.Z = -kInf; }},
    {"MinimumAboveMaximumOnX", "minimum", [](TTestHost &h, TInitOverride &) { h.MinCorner.X = h.MaxCorner.X + 1.0; }},
    {"MinimumAboveMaximumOnY", "minimum", [](TTestHost &h, TInitOverride &) { h.MinCorner.Y = h.MaxCorner.Y + 1e-9; }},
    {"MinimumAboveMaximumOnZ", "minimum", [](TTestHost &h, TInitOverride &) { h.MaxCorner.Z = h.MinCorner.Z - 0.5; }},
    {"LoneHighSurrogateInOutputFile", "surrogate",
     [](TTestHost &h, TInitOverride &o) { o.OutputFileUtf16 = WithUnit(h.OutputFolder() + "/bad", 0xD800, ".tlx"); }},
    {"SwappedSurrogatesInOutputFile", "surrogate",
     [](TTestHost &h, TInitOverride &o) {
       // Both halves of a pair are present but the low one comes first, so merely counting halves
       // would not detect it.
       o.OutputFileUtf16 = ToUtf16(h.OutputFolder() + "/") + u"\xDC00\xD800" + u".tlx";
     }},
    {"LoneLowSurrogateInTempPath", "surrogate",
     [](TTestHost &h, TInitOverride &o) { o.TempPathUtf16 = WithUnit(h.TempFolder + "/", 0xDC00, "x"); }},
};

using TRefusalCase = std::tuple<size_t, TPullMode>;

class RefusedInit : public ::testing::TestWithParam<TRefusalCase> {
protected:
  const TRefusalCause &Cause() const { return kCauses[std::get<0>(GetParam())]; }
  TPullMode Mode() const { return std::get<1>(GetParam()); }

  // Starts from a valid box and points so that the cause is the one thing wrong. Apply must come
  // after them, or the assignments would overwrite its change to a corner.
  void PrepareRefusedHost(TTestHost &aHost) {
    aHost.MinCorner = {-1.0, -1.0, -1.0};
    aHost.MaxCorner = {1.0, 1.0, 1.0};
    aHost.Points = UniformPoints(50, aHost.MinCorner, aHost.MaxCorner, 3);
    TInitOverride override;
    Cause().Apply(aHost, override);
    aHost.Init(override);
  }
};

TEST_P(RefusedInit, CreatesNoFileAndSaysWhy) {
  TTestHost host(0, Mode());
  PrepareRefusedHost(host);
  std::string reason = host.LastError();
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 become where char is signed.
  for (char &c : reason) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(reason.find(Cause().Reason), std::string::npos) << "error text: " << host.LastError();
  EXPECT_EQ(FolderListing(host.OutputFolder()), std::vector<std::string>{});
  EXPECT_EQ(FolderListing(host.TempFolder), std::vector<std::string>{});
}

TEST_P(RefusedInit, AnswersEveryRunWithCodeTenOnTheCallersThread) {
  TTestHost host(0, Mode());
  PrepareRefusedHost(host);
  for (size_t run = 1; run <= 3; ++run) {
    host.Run();
    // Reported before RunTlxConverter returned, on this thread.
    const std::vector<TCallbackEvent> events = host.Events();
    // Exactly one event per run: a report made by Init itself, or a second one from a run, would
    // break the count. The assertion also guards back() against an empty list.
    ASSERT_EQ(events.size(), run);
    const TCallbackEvent &last = events.back();
    EXPECT_EQ(last.Kind, TCallbackEvent::TKind::Communication);
    EXPECT_EQ(last.Code, TLX_CODE_CANCELLED);
    EXPECT_EQ(last.Progress, 0.0f);
    EXPECT_EQ(last.Thread, std::this_thread::get_id());
  }
  host.DeInit(); // does nothing for a refused job
  host.Run();
  // Three runs in the loop and one after DeInit: the refusal outlasts DeInit.
  EXPECT_EQ(host.CountOf(TLX_CODE_CANCELLED), 4u);
}

// The refused host stays alive but is never run, so an event recorded there would mean that the
// library still used the earlier job's callbacks.
TEST_P(RefusedInit, AValidInitialisationAfterwardsIsReadyAgain) {
  TTestHost refused(0, Mode());
  PrepareRefusedHost(refused);
  TTestHost next(1, Mode());
  next.MinCorner = {0.0, 0.0, 0.0};
  next.MaxCorner = {4.0, 4.0, 4.0};
  next.Points = UniformPoints(300, {0.5, 0.5, 0.5}, {3.5, 3.5, 3.5}, 4);
  ASSERT_TRUE(next.RunJob());
  EXPECT_EQ(next.Codes().back(), TLX_CODE_FINISHED);
  EXPECT_EQ(CheckConvertedFile(next).Problems, std::vector<std::string>{});
  // The text of the earlier refusal must be gone after a valid initialisation.
  EXPECT_STREQ(next.LastError(), "");
  EXPECT_TRUE(refused.Events().empty()) << "the refused job's host was called";
}

// The range excludes its end and follows the table's size, so a new cause is picked up without a
// change here. With 17 causes and two modes, each test runs 34 times.
INSTANTIATE_TEST_SUITE_P(EveryCause, RefusedInit,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kCauses)),
                                            ::testing::Values(TPullMode::Array, TPullMode::SinglePoints)),
                         [](const ::testing::TestParamInfo<TRefusalCase> &aInfo) {
                           return std::string(kCauses[std::get<0>(aInfo.param)].Name) + "_" +
                                  PullModeName(std::get<1>(aInfo.param));
                         });

// Without a communication callback a refusal cannot be reported: the library
// stays silent and starts nothing.
TEST(RefusedInitWithoutCallback, StartsNothingAndReportsNothing) {
  TTestHost host(2, TPullMode::Array);
  host.Points = UniformPoints(20, host.MinCorner, host.MaxCorner, 8);
  TInitOverride override;
  override.NullCommunicationCallback = true;
  host.Init(override);
  // With no callback to report through, the error text is the one sign of the refusal.
  EXPECT_STRNE(host.LastError(), "");
  host.Run();
  host.DeInit(); // would wait for a thread, had one been started
  EXPECT_TRUE(host.Events().empty());
  EXPECT_EQ(FolderListing(host.OutputFolder()), std::vector<std::string>{});
  EXPECT_EQ(FolderListing(host.TempFolder), std::vector<std::string>{});

  // The silent refusal must not block the next job either.
  TTestHost next(2, TPullMode::Array);
  next.Points = UniformPoints(20, next.MinCorner, next.MaxCorner, 9);
  ASSERT_TRUE(next.RunJob());
  EXPECT_EQ(next.Codes().back(), TLX_CODE_FINISHED);
}

// A flat box (minimum equal to maximum on an axis) is a real cloud, not bad input.
TEST(RefusedInitBoundary, AcceptsAMinimumEqualToTheMaximum) {
  TTestHost host(0, TPullMode::SinglePoints);
  host.MinCorner = {1.0, 2.0, 3.0};
  host.MaxCorner = {1.0, 2.0, 3.0};
  // Ten identical points on the single point that the box has shrunk to. They avoid (0, 0, 0),
  // which the converter drops, so all 10 must appear in the header's count.
  host.Points.assign(10, TCloudPoint{1.0, 2.0, 3.0, 0, 0, 0, 0});
  ASSERT_TRUE(host.RunJob());
  EXPECT_STREQ(host.LastError(), "");
  EXPECT_EQ(host.Codes().back(), TLX_CODE_FINISHED);
  const TFileCheck check = CheckConvertedFile(host);
  EXPECT_EQ(check.Problems, std::vector<std::string>{});
  EXPECT_EQ(Unpacked(check.Header.TotalPointsCount), 10u);
}

} // namespace
} // namespace tlxtest
