// Server-wide counters and request latencies, kept per worker thread and
// summed when read. Each worker owns one Counters block and is its only
// writer, so counting a request writes nothing another core shares; readers
// (the memcached dialect's "stats", the metrics endpoint) add up every
// registered block.
// Blocks are registered once and never removed, so a sum taken at any time
// is complete.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "stats/histogram.h"

namespace karvel::stats {

// Every counter, by name. Values only grow, except kCurrConnections.
enum class Counter : size_t {
  kCmdGet,  // keys asked for by get/gets/gat/gats
  kCmdSet,  // storage commands (set, add, replace, append, prepend, cas)
  kCmdFlush,
  kCmdTouch,  // touch, gat, gats
  kCmdDelete,
  kCmdIncr,
  kCmdDecr,
  kCmdCas,
  kCmdVersion,
  kCmdStats,
  kCmdOther,
  kGetHits,
  kGetMisses,
  kGetExpired,
  kGetFlushed,
  kDeleteHits,
  kDeleteMisses,
  kIncrHits,
  kIncrMisses,
  kDecrHits,
  kDecrMisses,
  kCasHits,
  kCasMisses,
  kCasBadval,
  kTouchHits,
  kTouchMisses,
  kStoreStored,   // storage commands that stored
  kStoreRefused,  // NOT_STORED, EXISTS, NOT_FOUND of storage commands
  kStoreTooLarge,
  kStoreNoMemory,
  kBytesRead,
  kBytesWritten,
  kCurrConnections,  // may fall: the owner adds and subtracts
  kTotalConnections,
  kDeclinedConnections,
  kRefusedConnections,
  kTimeoutEndings,
  kIoErrorEndings,
  kAuthCommands,
  kAuthErrors,
  kCount
};

inline constexpr size_t kCounterCount = static_cast<size_t>(Counter::kCount);

// One worker's counters. Only the owning thread adds; any thread may read.
class alignas(64) Counters {
 public:
  void Add(Counter counter, uint64_t amount = 1) {
    std::atomic<uint64_t>& value = values_[static_cast<size_t>(counter)];
    value.store(value.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
  }
  void Subtract(Counter counter, uint64_t amount = 1) { Add(counter, ~amount + 1); }
  uint64_t Get(Counter counter) const { return values_[static_cast<size_t>(counter)].load(std::memory_order_relaxed); }

  // Server time of one request, from its last byte read to its reply queued.
  void RecordLatency(CommandKind kind, uint64_t nanos) { latency_[static_cast<size_t>(kind)].Record(nanos); }
  const LatencyHistogram& Latency(CommandKind kind) const { return latency_[static_cast<size_t>(kind)]; }

 private:
  std::array<std::atomic<uint64_t>, kCounterCount> values_{};
  std::array<LatencyHistogram, kCommandKindCount> latency_{};
};

// A new block, registered for Sum; it lives as long as the process.
Counters& NewCounters();

// The sum over every block.
std::array<uint64_t, kCounterCount> Sum();
inline uint64_t SumOf(const std::array<uint64_t, kCounterCount>& sum, Counter counter) {
  return sum[static_cast<size_t>(counter)];
}

// Every block's latencies of each kind, added up. "stats reset" leaves them:
// they only ever grow.
std::array<LatencySummary, kCommandKindCount> SumLatency();

// Sets every counter but kCurrConnections back to zero ("stats reset"): the
// counts since the reset are kept as offsets, so that owners never see
// another thread write their block.
void ResetAll();

}  // namespace karvel::stats
