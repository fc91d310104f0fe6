// Get and set throughput of the item store at 1,000 and 1,000,000 items, on
// 1, 4 and 16 threads. Keys are "key:" and six digits (10 bytes), values 32
// bytes; each thread picks keys at random, so the large store is read from
// main memory rather than from cache.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "store/item_store.h"

namespace karvel::store {
namespace {

constexpr uint32_t kValueSize = 32;
constexpr size_t kKeyLength = 10;

struct Key {
  char text[kKeyLength];
  std::string_view view() const { return {text, kKeyLength}; }
};

Key KeyFor(size_t index) {
  Key key{{'k', 'e', 'y', ':'}};
  for (size_t i = kKeyLength; i > 4; --i) {
    key.text[i - 1] = static_cast<char>('0' + index % 10);
    index /= 10;
  }
  return key;
}

bool StoreValue(ItemStore& store, size_t index) {
  PendingItem item = PendingItem::Make(KeyFor(index).view(), kValueSize);
  if (!item) return false;
  std::memset(item.Value(), 'v', kValueSize);
  return store.Store(std::move(item), {}) == StoreOutcome::kStored;
}

// One store per size and limit, filled once and shared by every benchmark
// of that size and limit. The limit is in percent of what the filled store
// holds (0: none); a store whose limit is below it evicts down to it.
ItemStore& FilledStore(size_t count, int64_t limit_percent = 0) {
  static std::mutex mutex;
  static std::map<std::pair<size_t, int64_t>, std::unique_ptr<ItemStore>> stores;
  std::lock_guard lock(mutex);
  std::unique_ptr<ItemStore>& store = stores[{count, limit_percent}];
  if (!store) {
    store = std::make_unique<ItemStore>();
    for (size_t i = 0; i < count; ++i) StoreValue(*store, i);
    if (limit_percent != 0) {
      store->SetMemoryLimit(store->Stats().held_bytes * static_cast<uint64_t>(limit_percent) / 100);
    }
  }
  return *store;
}

// A cheap per-thread random index below count, so the picking costs little
// next to the store operation.
class RandomIndex {
 public:
  RandomIndex(int thread, size_t count)
      : state_(0x9e3779b97f4a7c15ull * (static_cast<uint64_t>(thread) + 1)), count_(count) {}
  size_t Next() {
    __extension__ using Wide = unsigned __int128;  // GCC and clang both have it; ISO C++ does not
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<size_t>((static_cast<Wide>(state_) * count_) >> 64);
  }

 private:
  uint64_t state_;
  uint64_t count_;
};

// Gets of keys picked at random below key_count, each value copied out.
void RunGets(benchmark::State& state, const ItemStore& store, size_t key_count) {
  RandomIndex pick(state.thread_index(), key_count);
  std::string copy;
  copy.reserve(kValueSize);
  for (auto _ : state) {
    const LookupStatus status =
        store.GetItem(KeyFor(pick.Next()).view(), [&copy](const ItemValue& item) { copy.assign(item.value); });
    benchmark::DoNotOptimize(status);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Get(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  RunGets(state, FilledStore(count), count);
}

// Gets of the same 1,000 keys whatever the store holds: what an operation
// costs once cache misses of a larger working set are taken out.
void BM_GetSameThousandKeys(benchmark::State& state) {
  RunGets(state, FilledStore(static_cast<size_t>(state.range(0))), 1000);
}

// Gets in batches of 16 random keys, as a pipelined read brings them; with
// range(1) set, each batch is readied (Prefetch) before its lookups, so
// their cache misses overlap.
void BM_GetBatch(benchmark::State& state) {
  constexpr size_t kBatch = 16;
  const size_t count = static_cast<size_t>(state.range(0));
  const bool readied = state.range(1) != 0;
  const ItemStore& store = FilledStore(count);
  RandomIndex pick(state.thread_index(), count);
  std::string copy;
  copy.reserve(kValueSize);
  std::array<Key, kBatch> keys{};
  std::array<std::string_view, kBatch> views{};
  for (auto _ : state) {
    for (size_t i = 0; i < kBatch; ++i) {
      keys[i] = KeyFor(pick.Next());
      views[i] = keys[i].view();
    }
    if (readied) store.Prefetch(views);
    for (const std::string_view key : views) {
      const LookupStatus status = store.GetItem(key, [&copy](const ItemValue& item) { copy.assign(item.value); });
      benchmark::DoNotOptimize(status);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<benchmark::IterationCount>(kBatch));
}

void BM_Set(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  ItemStore& store = FilledStore(count);
  RandomIndex pick(state.thread_index(), count);
  for (auto _ : state) benchmark::DoNotOptimize(StoreValue(store, pick.Next()));
  state.SetItemsProcessed(state.iterations());
}

// Sets of 100,000 keys in a store whose limit (range(0), in percent of
// what the keys need; 0: none) holds only part of them, so that each set of
// an absent key evicts: what the limit adds to a set.
void BM_SetUnderLimit(benchmark::State& state) {
  constexpr size_t kKeys = 100000;
  ItemStore& store = FilledStore(kKeys, state.range(0));
  RandomIndex pick(state.thread_index(), kKeys);
  for (auto _ : state) benchmark::DoNotOptimize(StoreValue(store, pick.Next()));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Get)->Arg(1000)->Arg(1000000)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK(BM_GetSameThousandKeys)->Arg(1000)->Arg(1000000)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_GetBatch)
    ->ArgsProduct({{1000, 1000000}, {0, 1}})
    ->ArgNames({"items", "readied"})
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_Set)->Arg(1000)->Arg(1000000)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK(BM_SetUnderLimit)->ArgName("limit_percent")->Arg(0)->Arg(70)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
}  // namespace karvel::store
