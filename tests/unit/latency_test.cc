#include <gtest/gtest.h>

#include <string>

#include "conversation_driver.h"
#include "stats/counters.h"
#include "stats/histogram.h"
#include "store/item_store.h"

namespace karvel::stats {
namespace {

// Every fine bucket's upper edge lands in that bucket and the next µs in the
// next one, so the buckets tile 1 µs .. 10 s without gaps or overlaps.
TEST(LatencyBuckets, TileTheRangeWithoutGaps) {
  EXPECT_EQ(FineBucket(0), 0u);
  EXPECT_EQ(FineBucket(1), 0u);
  for (size_t bucket = 0; bucket < kOverflowBucket; ++bucket) {
    const uint64_t upper = FineBucketUpperUs(bucket);
    ASSERT_EQ(FineBucket(upper), bucket) << upper;
    ASSERT_EQ(FineBucket(upper + 1), bucket + 1) << upper;
  }
  EXPECT_EQ(FineBucketUpperUs(kOverflowBucket - 1), 10000000u);
  EXPECT_EQ(FineBucket(10000001), kOverflowBucket);
  EXPECT_EQ(FineBucket(UINT64_MAX), kOverflowBucket);
}

// Two significant digits: a bucket is at most a tenth of its lower edge wide.
TEST(LatencyBuckets, StayWithinTenPercent) {
  for (size_t bucket = 1; bucket < kOverflowBucket; ++bucket) {
    const uint64_t lower = FineBucketUpperUs(bucket - 1);
    ASSERT_LE(FineBucketUpperUs(bucket) - lower, lower / 10 + 1) << bucket;
  }
}

TEST(LatencyBuckets, ExportBoundsAreBucketEdges) {
  for (uint64_t bound : kExportBoundsUs) EXPECT_EQ(FineBucketUpperUs(FineBucket(bound)), bound) << bound;
}

// Cumulative counts at the export bounds: a duration on a bound counts
// there ("le"), one ns more counts at the next bound; the sum keeps the ns.
TEST(LatencySummary, CountsAtEachBoundWhatLiesAtOrBelowIt) {
  LatencyHistogram histogram;
  const uint64_t durations_ns[] = {0,      300,     1000,    1001,      2000,        2999,        10000,      10001,
                                   999999, 1000000, 1000001, 123456789, 10000000000, 10000000001, 50000000000};
  for (uint64_t d : durations_ns) histogram.Record(d);
  LatencySummary summary;
  AddInto(summary, histogram);
  AddInto(summary, histogram);  // a second worker's alike

  for (size_t bound = 0; bound < kExportBoundsUs.size(); ++bound) {
    uint64_t expected = 0;
    for (uint64_t d : durations_ns) expected += d <= kExportBoundsUs[bound] * 1000 ? 2u : 0u;
    EXPECT_EQ(summary.cumulative[bound], expected) << kExportBoundsUs[bound];
  }
  uint64_t sum = 0;
  for (uint64_t d : durations_ns) sum += 2 * d;
  EXPECT_EQ(summary.count, 2 * std::size(durations_ns));
  EXPECT_EQ(summary.sum_ns, sum);
}

uint64_t CountOf(CommandKind kind) { return SumLatency()[static_cast<size_t>(kind)].count; }

// A storage command is one request, however its line, data block and
// closing line arrive; lines without a word and quit are none.
TEST(ConversationLatency, OneRequestPerCommandWhateverTheSplit) {
  store::ItemStore store;
  const auto setup = testing::SetupFor(store, testing::QuietSettings());
  const uint64_t sets = CountOf(CommandKind::kSet), gets = CountOf(CommandKind::kGet);
  const uint64_t others = CountOf(CommandKind::kOther), versions = CountOf(CommandKind::kVersion);
  const std::string input = "set k 0 0 5\r\nhello\r\nget k\r\n\r\nversion\r\nnope\r\nquit\r\n";
  for (size_t cut = 1; cut < input.size(); cut += 3) {
    auto conversation = protocol::MakeKarvelConversation(setup);
    testing::Converse(*conversation, {{input.substr(0, cut), input.substr(cut)}});
  }
  const uint64_t runs = (input.size() - 1 + 2) / 3;
  EXPECT_EQ(CountOf(CommandKind::kSet) - sets, runs);
  EXPECT_EQ(CountOf(CommandKind::kGet) - gets, runs);
  EXPECT_EQ(CountOf(CommandKind::kVersion) - versions, runs);
  EXPECT_EQ(CountOf(CommandKind::kOther) - others, runs);
}

}  // namespace
}  // namespace karvel::stats
