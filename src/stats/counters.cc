/*
 * Threads' counter blocks sit in one registry, whose mutex guards the list and the reset offsets
 * but not the counters: owners keep adding while a sum runs. Sum takes the offsets stored by the
 * last ResetAll off the raw totals. SumLatency adds up the same blocks without offsets.
 */
#include "stats/counters.h"

#include <deque>

#include "platform/locks.h"

namespace karvel::stats {
namespace {

struct Registry {
  platform::Mutex mutex;
  std::deque<Counters> blocks GUARDED_BY(mutex);  // a deque never moves what it holds
  std::array<uint64_t, kCounterCount> offsets GUARDED_BY(mutex){};
};

Registry& TheRegistry() {
  // Never deleted, so threads still counting at exit keep valid blocks.
  static Registry* const registry = new Registry();
  return *registry;
}

std::array<uint64_t, kCounterCount> RawSum(Registry& registry) REQUIRES(registry.mutex) {
  std::array<uint64_t, kCounterCount> sum{};
  for (const Counters& block : registry.blocks) {
    for (size_t i = 0; i < kCounterCount; ++i) sum[i] += block.Get(static_cast<Counter>(i));
  }
  return sum;
}

}  // namespace

Counters& NewCounters() {
  Registry& registry = TheRegistry();
  platform::MutexLock lock(registry.mutex);
  return registry.blocks.emplace_back();
}

std::array<uint64_t, kCounterCount> Sum() {
  Registry& registry = TheRegistry();
  platform::MutexLock lock(registry.mutex);
  std::array<uint64_t, kCounterCount> sum = RawSum(registry);
  for (size_t i = 0; i < kCounterCount; ++i) sum[i] -= registry.offsets[i];
  return sum;
}

std::array<LatencySummary, kCommandKindCount> SumLatency() {
  Registry& registry = TheRegistry();
  std::array<LatencySummary, kCommandKindCount> sums{};
  platform::MutexLock lock(registry.mutex);
  for (const Counters& block : registry.blocks) {
    for (size_t kind = 0; kind < kCommandKindCount; ++kind)
      AddInto(sums[kind], block.Latency(static_cast<CommandKind>(kind)));
  }
  return sums;
}

void ResetAll() {
  Registry& registry = TheRegistry();
  platform::MutexLock lock(registry.mutex);
  // Raw totals, not Sum's: resets at 100 and then 150 must store 150, as 50 would leave 100
  // showing.
  registry.offsets = RawSum(registry);
  // With 5 open at a reset and 2 closed since, an offset of 5 would wrap 3 - 5 around.
  registry.offsets[static_cast<size_t>(Counter::kCurrConnections)] = 0;
}

}  // namespace karvel::stats
