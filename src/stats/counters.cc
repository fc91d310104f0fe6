#include "stats/counters.h"

#include <deque>
#include <mutex>

namespace karvel::stats {
namespace {

struct Registry {
  std::mutex mutex;
  std::deque<Counters> blocks;  // a deque never moves what it holds
  std::array<uint64_t, kCounterCount> offsets{};
};

Registry& TheRegistry() {
  static Registry* const registry = new Registry();
  return *registry;
}

std::array<uint64_t, kCounterCount> RawSum(Registry& registry) {
  std::array<uint64_t, kCounterCount> sum{};
  for (const Counters& block : registry.blocks) {
    for (size_t i = 0; i < kCounterCount; ++i) sum[i] += block.Get(static_cast<Counter>(i));
  }
  return sum;
}

}  // namespace

Counters& NewCounters() {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  return registry.blocks.emplace_back();
}

std::array<uint64_t, kCounterCount> Sum() {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  std::array<uint64_t, kCounterCount> sum = RawSum(registry);
  for (size_t i = 0; i < kCounterCount; ++i) sum[i] -= registry.offsets[i];
  return sum;
}

std::array<LatencySummary, kCommandKindCount> SumLatency() {
  Registry& registry = TheRegistry();
  std::array<LatencySummary, kCommandKindCount> sums{};
  std::lock_guard lock(registry.mutex);
  for (const Counters& block : registry.blocks) {
    for (size_t kind = 0; kind < kCommandKindCount; ++kind)
      AddInto(sums[kind], block.Latency(static_cast<CommandKind>(kind)));
  }
  return sums;
}

void ResetAll() {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  registry.offsets = RawSum(registry);
  registry.offsets[static_cast<size_t>(Counter::kCurrConnections)] = 0;
}

}  // namespace karvel::stats
