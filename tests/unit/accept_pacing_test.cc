/*
 * Feeds the failure pacer hand-picked times instead of a running clock, so the interval's edges
 * are exact: the report at 1000 silences failures up to 60999, and the one at 61000 is reported
 * again.
 */
#include "server/accept_pacing.h"

#include <gtest/gtest.h>

namespace karvel::server {
namespace {

constexpr int64_t kMinute = 60000;

TEST(AcceptFailurePacing, ReportsTheFirstFailureThenOncePerIntervalWhileTheyLast) {
  AcceptFailurePacing pacing(kMinute);
  EXPECT_TRUE(pacing.ShouldReport(1000));
  EXPECT_FALSE(pacing.ShouldReport(1100));
  EXPECT_FALSE(pacing.ShouldReport(1000 + kMinute - 1));
  EXPECT_TRUE(pacing.ShouldReport(1000 + kMinute));
  EXPECT_FALSE(pacing.ShouldReport(1000 + kMinute + 100));
}

TEST(AcceptFailurePacing, AnAcceptedConnectionEndsTheRun) {
  AcceptFailurePacing pacing(kMinute);
  EXPECT_TRUE(pacing.ShouldReport(1000));
  // Without this call 1200 would still lie inside the interval begun at 1000.
  pacing.Accepted();
  EXPECT_TRUE(pacing.ShouldReport(1200));
  EXPECT_FALSE(pacing.ShouldReport(1300));
}

}  // namespace
}  // namespace karvel::server
