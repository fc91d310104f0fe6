// Request latency, per command kind: log-linear buckets from 1 µs to 10 s,
// two significant digits wide, kept by one worker (its only writer) inside
// its stats::Counters block and summed when read. The metrics endpoint
// exports the sums at a fixed, coarser set of bounds (kExportBoundsUs), each
// of which is an exact edge of the fine buckets, so every exported count is
// exact.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace karvel::stats {

// What a request was, for its latency. Mirrors the kCmd counters.
enum class CommandKind : size_t {
  kGet,  // get, gets, gat, gats
  kSet,  // set, add, replace, append, prepend (cas in the KARVEL dialect too: it stores like set)
  kCas,  // the memcached dialect's checked cas
  kDelete,
  kIncr,
  kDecr,
  kTouch,
  kFlush,
  kVersion,
  kStats,
  kOther,  // unknown words, empty lines, anything else answered
  kCount
};

inline constexpr size_t kCommandKindCount = static_cast<size_t>(CommandKind::kCount);

// The label value of each kind, as exported.
std::string_view CommandKindName(CommandKind kind);

// A duration, rounded up to whole µs v, lands in the bucket of u = v - 1
// (v = 0 counts as 1 µs),
// so a bucket holding u in [low, high) holds v in (low, high] and its upper
// edge is an inclusive bound, as Prometheus's "le" wants. Below 100 every µs
// has its own bucket; from there on each decade has 90 buckets.
inline constexpr size_t kLinearBuckets = 100;
inline constexpr size_t kBucketsPerDecade = 90;
inline constexpr size_t kDecades = 5;                                                     // 100 µs .. 10 s
inline constexpr size_t kOverflowBucket = kLinearBuckets + kDecades * kBucketsPerDecade;  // above 10 s
inline constexpr size_t kFineBuckets = kOverflowBucket + 1;

inline size_t FineBucket(uint64_t micros) {
  const uint64_t u = micros == 0 ? 0 : micros - 1;
  if (u < kLinearBuckets) return static_cast<size_t>(u);
  uint64_t width = 10;  // of the buckets in the decade [width * 10, width * 100)
  size_t first = kLinearBuckets;
  for (size_t decade = 0; decade < kDecades; ++decade, width *= 10, first += kBucketsPerDecade) {
    if (u < width * 100) return first + static_cast<size_t>(u / width - 10);
  }
  return kOverflowBucket;
}

// The largest duration in µs the fine bucket holds; UINT64_MAX for the last.
uint64_t FineBucketUpperUs(size_t bucket);

// The exported bounds, in µs: 1-2-5 steps from 1 µs to 10 s.
inline constexpr std::array<uint64_t, 22> kExportBoundsUs = {
    1,    2,     5,     10,    20,     50,     100,    200,     500,     1000,    2000,
    5000, 10000, 20000, 50000, 100000, 200000, 500000, 1000000, 2000000, 5000000, 10000000};

// One kind's histogram in one worker. Only the owning thread records.
// The sum is kept in ns: most requests take well under a µs.
class LatencyHistogram {
 public:
  void Record(uint64_t nanos) {
    Bump(buckets_[FineBucket((nanos + 999) / 1000)], 1);
    Bump(sum_ns_, nanos);
  }
  uint64_t Bucket(size_t bucket) const { return buckets_[bucket].load(std::memory_order_relaxed); }
  uint64_t SumNs() const { return sum_ns_.load(std::memory_order_relaxed); }

 private:
  static void Bump(std::atomic<uint64_t>& value, uint64_t amount) {
    value.store(value.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
  }

  std::array<std::atomic<uint64_t>, kFineBuckets> buckets_{};
  std::atomic<uint64_t> sum_ns_{0};
};

// A histogram as exported: cumulative counts at each export bound, the count
// of every request and the sum of their durations.
struct LatencySummary {
  std::array<uint64_t, kExportBoundsUs.size()> cumulative{};
  uint64_t count = 0;
  uint64_t sum_ns = 0;
};

// Adds one worker's histogram into the summary.
void AddInto(LatencySummary& summary, const LatencyHistogram& histogram);

}  // namespace karvel::stats
