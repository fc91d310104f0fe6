// The hit ratio of the store's eviction policy on a real cache trace,
// replayed in process by one thread: each read is a lookup and, on a miss,
// a store of the trace's value size, as trace_compare.sh's cache-aside
// client does over the network. Without connections, threads or timing the
// result is exact and repeats to the last hit, and a whole trace takes
// seconds, so that a change to the policy can be judged on differences far
// below the network replay's run-to-run spread. The first --warmup share of
// the trace is stored but not counted. A --key-suffix appended to every key
// moves the keys to other shards and buckets: the spread of a few suffixed
// runs tells a change to the policy from the luck of one placement.
//
// Usage: trace_store TRACE FORMAT VALUE_SIZE LIMIT_MIB[,LIMIT_MIB...]
//                    [--warmup 0.2] [--shard-bits 8] [--key-suffix S]
// Output: one line per limit: limit, hit ratio in percent, items held at the
// end, evictions.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "store/item_store.h"
#include "tracefmt.h"

namespace karvel::store {
namespace {

struct Options {
  std::string trace;
  std::string format;
  uint32_t value_size = 0;
  std::vector<double> limits_mib;
  double warmup = 0.2;
  unsigned shard_bits = StoreShape{}.shard_bits;
  std::string key_suffix;
};

struct Outcome {
  double hit_percent = 0;
  StoreStats stats;
};

Outcome Replay(const tracefmt::Trace& trace, const Options& options, double limit_mib) {
  ItemStore store(platform::Now, StoreShape{options.shard_bits, StoreShape{}.initial_buckets_per_shard});
  store.SetMemoryLimit(static_cast<uint64_t>(limit_mib * 1024 * 1024));
  const auto counted_from = static_cast<size_t>(options.warmup * static_cast<double>(trace.reqs.size()));
  uint64_t gets = 0;
  uint64_t hits = 0;
  for (size_t i = 0; i < trace.reqs.size(); ++i) {
    const tracefmt::Request& request = trace.reqs[i];
    const std::string& key = trace.keys[request.key];
    const bool hit = store.GetItem(key, [](const auto&) {}) == LookupStatus::kOk;
    if (i >= counted_from) {
      ++gets;
      if (hit) ++hits;
    }
    if (hit) continue;
    PendingItem item = PendingItem::Make(key, request.size);
    if (!item) continue;
    std::memset(item.Value(), 'v', request.size);
    store.Store(std::move(item), {});
  }
  return {gets == 0 ? 0 : 100.0 * static_cast<double>(hits) / static_cast<double>(gets), store.Stats()};
}

bool Parse(int argc, char** argv, Options& options) {
  if (argc < 5) return false;
  options.trace = argv[1];
  options.format = argv[2];
  options.value_size = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
  std::stringstream limits(argv[4]);
  for (std::string limit; std::getline(limits, limit, ',');) options.limits_mib.push_back(std::atof(limit.c_str()));
  for (int i = 5; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--warmup") {
      options.warmup = std::atof(argv[i + 1]);
    } else if (name == "--shard-bits") {
      options.shard_bits = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    } else if (name == "--key-suffix") {
      options.key_suffix = argv[i + 1];
    } else {
      return false;
    }
  }
  return (argc - 5) % 2 == 0 && options.value_size > 0 && !options.limits_mib.empty() && options.shard_bits >= 1 &&
         options.shard_bits <= 16;
}

}  // namespace
}  // namespace karvel::store

int main(int argc, char** argv) {
  using namespace karvel::store;
  Options options;
  if (!Parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: trace_store TRACE FORMAT VALUE_SIZE LIMIT_MIB[,LIMIT_MIB...] [--warmup 0.2] "
                 "[--shard-bits 8] [--key-suffix S]\n");
    return 2;
  }
  tracefmt::Trace trace;
  tracefmt::LoadOptions load;
  load.format = options.format;
  load.value_size = options.value_size;
  std::string error;
  if (!tracefmt::Load(options.trace, load, trace, error)) {
    std::fprintf(stderr, "trace_store: %s\n", error.c_str());
    return 1;
  }
  for (std::string& key : trace.keys) key += options.key_suffix;
  for (const double limit : options.limits_mib) {
    const Outcome outcome = Replay(trace, options, limit);
    std::printf("limit %.1f MiB: hit %.2f%%, %llu items, %llu evictions\n", limit, outcome.hit_percent,
                static_cast<unsigned long long>(outcome.stats.curr_items),
                static_cast<unsigned long long>(outcome.stats.evictions));
  }
  return 0;
}
