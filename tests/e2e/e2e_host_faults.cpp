// Hosts that break their side of the interface (no record for an index, no
// array for a non-empty batch): the job ends with code 10, says why, and leaves
// nothing on disk; the library stays usable.
#include <gtest/gtest.h>

#include "TestHost.h"

namespace tlxtest {
namespace {

void ExpectFailedJobCleanedUp(const TTestHost &aHost) {
  const std::vector<uint8_t> codes = aHost.Codes();
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.back(), TLX_CODE_CANCELLED) << CodesText(codes);
  EXPECT_EQ(aHost.FinalCodeCount(), 1u);
  EXPECT_EQ(aHost.CountOf(TLX_CODE_FINISHED), 0u);
  EXPECT_STRNE(aHost.LastError(), "");
  EXPECT_FALSE(aHost.OutputExistedAtFinalCode());
  EXPECT_EQ(aHost.BufferFilesAtFinalCode(), std::vector<std::string>{});
  EXPECT_EQ(FolderListing(aHost.TempFolder), std::vector<std::string>{});
  EXPECT_EQ(FolderListing(aHost.OutputFolder()), std::vector<std::string>{});
}

void ExpectLibraryStillWorks() {
  TTestHost next(0, TPullMode::Array);
  next.Points = UniformPoints(100, next.MinCorner, next.MaxCorner, 31);
  ASSERT_TRUE(next.RunJob());
  EXPECT_EQ(next.Codes().back(), TLX_CODE_FINISHED);
  EXPECT_STREQ(next.LastError(), "");
}

// The host announces five points more than it holds and returns no record for
// them: a job that cannot get its points fails instead of reading nowhere.
TEST(HostFaults, NoRecordForARequestedIndexEndsTheJob) {
  TTestHost host(1, TPullMode::SinglePoints);
  host.Points = UniformPoints(100, host.MinCorner, host.MaxCorner, 30);
  host.AnnouncedTotal = 105;
  ASSERT_TRUE(host.RunJob());
  ExpectFailedJobCleanedUp(host);
  ExpectLibraryStillWorks();
}

TGetPointsAsArrayCallbackResult BatchWithoutArray(void *) { return {nullptr, 5}; }

TEST(HostFaults, BatchWithoutArrayEndsTheJob) {
  TTestHost host(2, TPullMode::Array); // records the codes; its own point callback is not used
  const std::u16string output = ToUtf16(host.OutputFile);
  const std::u16string temp = ToUtf16(host.TempFolder);
  Library().InitTlxConverter_Array(Utf16Ptr(output), Utf16Ptr(temp), 2, 10, &host.MinCorner, &host.MaxCorner,
                                   &BatchWithoutArray, &TTestHost::CommunicationCallback, &host);
  ASSERT_STREQ(host.LastError(), "");
  Library().RunTlxConverter();
  ASSERT_TRUE(host.WaitForFinalCode());
  Library().DeInitTlxConverter();
  ExpectFailedJobCleanedUp(host);
  ExpectLibraryStillWorks();
}

} // namespace
} // namespace tlxtest
