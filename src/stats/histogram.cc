/*
 * Turns fine bucket numbers into upper edges in µs and, with these, folds a histogram into
 * cumulative counts in one pass.
 */
#include "stats/histogram.h"

namespace karvel::stats {

std::string_view CommandKindName(CommandKind kind) {
  static constexpr std::array<std::string_view, kCommandKindCount> kNames = {
      "get", "set", "cas", "delete", "incr", "decr", "touch", "flush", "version", "stats", "other"};
  return kNames[static_cast<size_t>(kind)];
}

uint64_t FineBucketUpperUs(size_t bucket) {
  if (bucket < kLinearBuckets) return bucket + 1;
  if (bucket >= kOverflowBucket) return UINT64_MAX;
  const size_t in_decades = bucket - kLinearBuckets;
  uint64_t width = 10;
  for (size_t decade = 0; decade < in_decades / kBucketsPerDecade; ++decade) width *= 10;
  // Bucket 190 opens the second decade: width 100, so (0 + 11) * 100 = 1100 µs.
  return (in_decades % kBucketsPerDecade + 11) * width;
}

void AddInto(LatencySummary& summary, const LatencyHistogram& histogram) {
  size_t bound = 0;
  uint64_t below = 0;  // of this histogram, in the fine buckets passed so far
  for (size_t bucket = 0; bucket < kFineBuckets; ++bucket) {
    // A bound is settled at the first bucket ending above it: 100 µs at bucket 100, which ends at
    // 110, when below holds buckets 0 to 99.
    const uint64_t upper = FineBucketUpperUs(bucket);
    while (bound < kExportBoundsUs.size() && kExportBoundsUs[bound] < upper) summary.cumulative[bound++] += below;
    below += histogram.Bucket(bucket);
  }
  while (bound < kExportBoundsUs.size()) summary.cumulative[bound++] += below;
  // Includes the overflow bucket, which no bound does.
  summary.count += below;
  summary.sum_ns += histogram.SumNs();
}

}  // namespace karvel::stats
