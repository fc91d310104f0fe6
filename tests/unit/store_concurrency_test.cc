#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "protocol/karvel/store_rules.h"
#include "protocol/memcached/store_rules.h"
#include "store/item_store.h"
#include "store/size_classes.h"
#include "store/slab.h"

namespace karvel::store {
namespace {

constexpr int kThreads = 16;
constexpr platform::TDayTime kNever = platform::kNeverExpires;

// Runs body(thread index) on kThreads threads that start together.
template <class Body>
void RunTogether(Body body) {
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&start, &body, t] {
      start.arrive_and_wait();
      body(t);
    });
  }
  for (std::thread& thread : threads) thread.join();
}

bool Store(ItemStore& store, std::string_view key, std::string_view value, int32_t flags,
           Condition condition = Condition::kAlways) {
  PendingItem item = PendingItem::Make(key, static_cast<uint32_t>(value.size()));
  if (!item) return false;
  value.copy(item.Value(), value.size());
  return store.Store(std::move(item), {condition, kNever, flags}) == StoreOutcome::kStored;
}

std::string ValueOf(const ItemStore& store, std::string_view key) {
  std::string value;
  store.GetItem(key, [&value](const ItemValue& item) { value.assign(item.value); });
  return value;
}

TEST(StoreConcurrency, NoCountIsLost) {
  constexpr int kRounds = 2000;
  ItemStore store;
  ASSERT_TRUE(Store(store, "counter", "0", 0));
  RunTogether([&store](int t) {
    std::string result;
    const bool increase = t % 2 == 0;
    for (int i = 0; i < kRounds; ++i)
      ASSERT_TRUE(protocol::CountItem(store, increase, "counter", increase ? 3 : 1, result));
  });
  EXPECT_EQ(ValueOf(store, "counter"), std::to_string(kThreads / 2 * kRounds * (3 - 1)));
  EXPECT_EQ(store.Stats().curr_items, 1u);
}

// Each writer stores values of one repeated letter, with the value's length
// as its flags, or a counter, with flags kCounterFlags; a reader that sees a
// mix of letters, a length that does not match the flags, or a counter that
// is not all digits has seen a value that was not whole.
constexpr int32_t kCounterFlags = -1;

std::string Pattern(int thread, int round) {
  return std::string(static_cast<size_t>(1 + (thread * 37 + round * 11) % 300), static_cast<char>('A' + thread));
}

bool IsWhole(const ItemValue& item) {
  if (item.value.empty()) return false;
  if (item.flags == kCounterFlags) return item.value.find_first_not_of("0123456789") == std::string_view::npos;
  if (item.value.size() != static_cast<size_t>(item.flags)) return false;
  return item.value.find_first_not_of(item.value.front()) == std::string_view::npos;
}

TEST(StoreConcurrency, ReadersSeeOnlyWholeValues) {
  constexpr int kRounds = 3000;
  const std::string keys[] = {"a", "b", "c", "d"};
  ItemStore store;
  std::atomic<int> broken{0};
  RunTogether([&](int t) {
    std::string result;
    for (int i = 0; i < kRounds; ++i) {
      const std::string& key = keys[static_cast<size_t>(t + i) % std::size(keys)];
      switch ((t + i) % 8) {
        case 0:
          store.DeleteItem(key);
          break;
        case 1:
          protocol::CountItem(store, true, key, 1, result);
          break;
        case 2: {
          const std::string value = Pattern(t, i);
          Store(store, key, value, static_cast<int32_t>(value.size()));
          break;
        }
        case 3:
          Store(store, key, "0", kCounterFlags);
          break;
        default:
          store.GetItem(key, [&broken](const ItemValue& item) {
            if (!IsWhole(item)) broken.fetch_add(1);
          });
      }
    }
  });
  EXPECT_EQ(broken.load(), 0);
  EXPECT_LE(store.Stats().curr_items, std::size(keys));
}

// Appends and prepends rewrite the value under the shard's lock from what
// is there at that moment, so none is lost, however they interleave.
TEST(StoreConcurrency, NoAppendIsLost) {
  constexpr int kRounds = 300;
  ItemStore store;
  ASSERT_TRUE(Store(store, "joined", "|", 0));
  RunTogether([&store](int t) {
    const char letter = static_cast<char>('a' + t);
    for (int i = 0; i < kRounds; ++i) {
      PendingItem item = PendingItem::Make("joined", 1);
      ASSERT_TRUE(item);
      item.Value()[0] = letter;
      const auto verb =
          i % 2 == 0 ? protocol::memcached::StorageVerb::kAppend : protocol::memcached::StorageVerb::kPrepend;
      ASSERT_EQ(protocol::memcached::Store(store, std::move(item), {verb, 0, 0}),
                protocol::memcached::StorageOutcome::kStored);
    }
  });
  const std::string value = ValueOf(store, "joined");
  ASSERT_EQ(value.size(), 1u + kThreads * kRounds);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(std::count(value.begin(), value.end(), static_cast<char>('a' + t)), kRounds) << t;
  }
}

TEST(StoreConcurrency, OneAddWinsPerKey) {
  constexpr int kKeys = 200;
  ItemStore store;
  std::atomic<int> stored{0};
  RunTogether([&](int t) {
    for (int k = 0; k < kKeys; ++k) {
      if (Store(store, "key:" + std::to_string(k), "v", t, Condition::kIfAbsent)) stored.fetch_add(1);
    }
  });
  EXPECT_EQ(stored.load(), kKeys);
  EXPECT_EQ(store.Stats().curr_items, static_cast<size_t>(kKeys));
}

// Readers raise the use and the last access under the shared lock while
// claimers take the win mark under the writer lock: per stale key exactly
// one claim sees it free, and no reader's write loses a mark.
TEST(StoreConcurrency, OneClaimTakesEachWin) {
  constexpr int kKeys = 200;
  ItemStore store;
  for (int k = 0; k < kKeys; ++k) {
    const std::string key = "key:" + std::to_string(k);
    ASSERT_TRUE(Store(store, key, "v", 0));
    store.EditItem(key, [](const ItemValue&, ItemEdit& edit) { edit.marks.stale = true; });
  }
  std::atomic<int> wins{0};
  RunTogether([&](int t) {
    for (int k = 0; k < kKeys; ++k) {
      const std::string key = "key:" + std::to_string(k);
      if (t % 2 == 0) {
        store.GetItem(key, [](const ItemValue&) {});
        continue;
      }
      store.EditItem(key, [&wins](const ItemValue&, ItemEdit& edit) {
        edit.note_use = true;
        if (edit.marks.win_taken) return;
        edit.marks.win_taken = true;
        wins.fetch_add(1);
      });
    }
  });
  EXPECT_EQ(wins.load(), kKeys);
  for (int k = 0; k < kKeys; ++k) {
    store.EditItem("key:" + std::to_string(k), [](const ItemValue& item, ItemEdit&) {
      EXPECT_TRUE(item.marks.stale && item.marks.win_taken && item.marks.fetched);
    });
  }
}

TEST(StoreConcurrency, GrowthKeepsEveryItemReachable) {
  constexpr int kKeysPerThread = 4000;
  ItemStore store;
  RunTogether([&store](int t) {
    for (int i = 0; i < kKeysPerThread; ++i) {
      const std::string key = std::to_string(t) + ":" + std::to_string(i);
      ASSERT_TRUE(Store(store, key, key, i));
      const std::string earlier = std::to_string(t) + ":" + std::to_string(i / 2);
      // Readied while other threads grow the tables the hints point into.
      const std::string_view batch[] = {earlier, key, "absent"};
      store.Prefetch(batch);
      ASSERT_EQ(ValueOf(store, earlier), earlier);
    }
  });
  EXPECT_EQ(store.Stats().curr_items, static_cast<size_t>(kThreads * kKeysPerThread));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kKeysPerThread; ++i) {
      const std::string key = std::to_string(t) + ":" + std::to_string(i);
      ASSERT_EQ(ValueOf(store, key), key);
    }
  }
}

// Stores, touches, gets and shares under a limit that forces eviction all
// the time: values small and large (shared by reference) stay whole for
// readers, a shared value stays whole after its item is evicted, and once
// every reference is gone the store holds no more than its limit.
TEST(StoreConcurrency, TightLimitEvictsSafely) {
  constexpr int kRounds = 3000;
  constexpr int kKeys = 256;
  ItemStore store;
  store.SetMemoryLimit(store.Stats().held_bytes + 256 * 1024);
  std::atomic<int> broken{0};
  std::atomic<int> stored{0};
  std::atomic<int> refused_otherwise{0};
  RunTogether([&](int t) {
    std::vector<SharedValue> kept;
    for (int i = 0; i < kRounds; ++i) {
      const std::string key = "key:" + std::to_string((t * 71 + i * 13) % kKeys);
      if ((t + i) % 3 == 0) {
        const int size = (t + i) % 5 == 0 ? 5000 + i % 3000 : 1 + (t * 37 + i * 11) % 300;
        const std::string value(static_cast<size_t>(size), static_cast<char>('A' + t));
        PendingItem item = PendingItem::Make(key, static_cast<uint32_t>(size));
        value.copy(item.Value(), value.size());
        // Refusal is right only when the values held by references alone fill the limit.
        const StoreOutcome outcome = store.Store(std::move(item), {Condition::kAlways, kNever, size});
        if (outcome == StoreOutcome::kStored) stored.fetch_add(1);
        if (outcome != StoreOutcome::kStored && outcome != StoreOutcome::kNoMemory) refused_otherwise.fetch_add(1);
        continue;
      }
      if ((t + i) % 7 == 1) {
        // A first expiry moves the item into a copy with room for one.
        store.TouchItem(key, platform::Now() + 1.0);
        continue;
      }
      store.GetItem(key, [&](const ItemValue& item) {
        if (!IsWhole(item)) broken.fetch_add(1);
        if (SharedValue shared = item.Share()) kept.push_back(std::move(shared));
      });
      if (kept.size() > 1) {
        for (const SharedValue& shared : kept) {
          const std::string_view bytes = shared.Bytes();
          if (bytes.find_first_not_of(bytes.front()) != std::string_view::npos) broken.fetch_add(1);
        }
        kept.clear();
      }
    }
  });
  const StoreStats stats = store.Stats();
  EXPECT_EQ(broken.load(), 0);
  EXPECT_GT(stored.load(), kThreads * kRounds / 3 / 2);
  EXPECT_EQ(refused_otherwise.load(), 0);
  EXPECT_GT(stats.evictions, 0u);
  EXPECT_LE(stats.held_bytes, stats.limit_bytes);
}

// A handful of keys, so that every thread works the same few items: writers
// replace them, others delete them, the tight limit evicts them, while
// readers look them up and a walker reads whole buckets. Every value read
// is whole.
TEST(StoreConcurrency, ReadsRaceWritesAndEvictionOfTheSameKeys) {
  constexpr int kRounds = 4000;
  const std::string keys[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
  ItemStore store;
  store.SetMemoryLimit(store.Stats().held_bytes + 8 * 1024);
  std::atomic<int> broken{0};
  std::atomic<int> read{0};
  RunTogether([&](int t) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string& key = keys[static_cast<size_t>(t * 3 + i) % std::size(keys)];
      switch (t % 4) {
        case 0: {
          const std::string value = Pattern(t, i);
          Store(store, key, value, static_cast<int32_t>(value.size()));
          break;
        }
        case 1:
          if (i % 2 == 0) {
            store.DeleteItem(key);
          } else {
            Store(store, key, std::string(2000, static_cast<char>('a' + t)), 2000);
          }
          break;
        case 2:
          if (t == 2 && i % 16 == 0) {
            WalkCursor cursor;
            while (!cursor.done) {
              store.VisitSome(cursor, 4, [&](const WalkedItem& item) {
                if (!IsWhole(item.value)) broken.fetch_add(1);
              });
            }
            break;
          }
          [[fallthrough]];
        default:
          store.GetItem(key, [&](const ItemValue& item) {
            read.fetch_add(1);
            if (!IsWhole(item)) broken.fetch_add(1);
          });
      }
    }
  });
  const StoreStats stats = store.Stats();
  EXPECT_EQ(broken.load(), 0);
  EXPECT_GT(read.load(), 0);
  EXPECT_GT(stats.evictions, 0u);
  EXPECT_LE(stats.held_bytes, stats.limit_bytes);
}

// A slot whose first bytes hold the size it was asked for.
void FreeSizedSlot(unsigned char* slot) {
  size_t size = 0;
  std::memcpy(&size, slot, sizeof(size));
  detail::FreeSlot(slot, size);
}

// Small values under one set of keys, then larger ones under another, with
// readers throughout, under a limit that evicts all the time: blocks that
// the small ones leave half used are drained while other threads store,
// read and share from them, readers see only whole values, and the blocks
// end within the limit's share of idle room.
TEST(StoreConcurrency, DrainingBlocksWhileSizesShiftIsSafe) {
  constexpr int kRounds = 3000;
  ItemStore store;
  store.SetMemoryLimit(store.Stats().held_bytes + (1 << 20));
  std::atomic<int> broken{0};
  RunTogether([&](int t) {
    SharedValue kept;
    for (int i = 0; i < kRounds; ++i) {
      const bool later = i >= kRounds / 2;
      const std::string key = (later ? "b:" : "a:") + std::to_string((t * 7919 + i * 31) % 4000);
      if (t % 4 == 0) {
        store.GetItem(key, [&](const ItemValue& item) {
          if (!IsWhole(item)) broken.fetch_add(1);
          if (SharedValue shared = item.Share()) kept = std::move(shared);
        });
        continue;
      }
      const size_t size = later ? 4000 + static_cast<size_t>(i % 7) * 300 : 50 + static_cast<size_t>(i % 5) * 20;
      PendingItem item = PendingItem::Make(key, static_cast<uint32_t>(size));
      if (!item) continue;
      std::memset(item.Value(), 'A' + t, size);
      store.Store(std::move(item), {Condition::kAlways, kNever, static_cast<int32_t>(size)});
    }
    if (kept && kept.Bytes().find_first_not_of(kept.Bytes().front()) != std::string_view::npos) broken.fetch_add(1);
  });
  EXPECT_EQ(broken.load(), 0);
  const StoreStats stats = store.Stats();
  EXPECT_LE(stats.held_bytes, stats.limit_bytes);
  EXPECT_LE(detail::IdleBlockBytes(), stats.limit_bytes / 50);
}

// Slots made on one thread and freed on another, a few classes at a time,
// so that blocks empty, go back and are made again for other classes while
// other threads use their neighbours.
TEST(StoreConcurrency, SlotsPassedBetweenThreadsStayWhole) {
  constexpr int kRounds = 4000;
  constexpr int kSlotsPerHandOver = 8;
  std::vector<std::atomic<unsigned char*>> mailboxes(kThreads);
  std::atomic<int> broken{0};
  RunTogether([&](int t) {
    std::vector<unsigned char*> mine;
    for (int i = 0; i < kRounds; ++i) {
      const size_t size = 8 + static_cast<size_t>(t * 131 + (i / 500) * 257) % (detail::kLargestSlot - 8);
      auto* slot = static_cast<unsigned char*>(detail::AllocateSlot(size));
      if (slot == nullptr) continue;
      std::memcpy(slot, &size, sizeof(size));
      std::memset(slot + sizeof(size), t, size - sizeof(size));
      mine.push_back(slot);
      if (mine.size() < kSlotsPerHandOver) continue;
      // Each goes to a mailbox; what the mailbox held is checked and freed.
      for (unsigned char* handed : mine) {
        unsigned char* taken = mailboxes[static_cast<size_t>((t + i) % kThreads)].exchange(handed);
        if (taken == nullptr) continue;
        size_t taken_size = 0;
        std::memcpy(&taken_size, taken, sizeof(taken_size));
        if (detail::SlotSize(taken) < taken_size) broken.fetch_add(1);
        const unsigned char owner = taken[sizeof(taken_size)];
        if (std::count(taken + sizeof(taken_size), taken + taken_size, owner) !=
            static_cast<long>(taken_size - sizeof(taken_size))) {
          broken.fetch_add(1);
        }
        detail::FreeSlot(taken, taken_size);
      }
      mine.clear();
    }
    for (unsigned char* slot : mine) FreeSizedSlot(slot);
  });
  for (std::atomic<unsigned char*>& mailbox : mailboxes) {
    if (unsigned char* slot = mailbox.load()) FreeSizedSlot(slot);
  }
  EXPECT_EQ(broken.load(), 0);
}

// The class figures read while threads store, replace and delete items of
// many sizes (some on another thread than made them) and then end: once
// they have, every class's count is its items', exactly.
TEST(StoreConcurrency, ClassFiguresReadDuringStoresEndExact) {
  constexpr int kRounds = 1500;
  const auto counted = [] {
    uint64_t items = 0;
    for (const SizeClass& size_class : SizeClasses()) items += size_class.used_slots;
    return items;
  };
  const uint64_t before = counted();
  ItemStore store;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) (void)counted();
  });
  RunTogether([&store](int t) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string key = "k" + std::to_string((t * kRounds + i) % 4000);
      if (i % 5 == 4) {
        store.DeleteItem(key);
      } else {
        Store(store, key, std::string(static_cast<size_t>((i * 37 + t) % 3000), 'v'), 0);
      }
    }
  });
  stop.store(true);
  reader.join();
  EXPECT_EQ(counted() - before, store.Stats().curr_items);
}

}  // namespace
}  // namespace karvel::store
