// Bounded memory: what the store counts against its limit, which items make
// room for new ones, and limits that change at run time.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <string>
#include <vector>

#include "protocol/memcached/store_rules.h"
#include "store/item_store.h"
#include "store/slab.h"
#include "store_items.h"

namespace karvel::store {
namespace {

using platform::TDayTime;
using test_support::kSecond;
using test_support::kStart;
using test_support::MakeItem;
using test_support::test_now;
using test_support::TestClock;

constexpr TDayTime kNever = 0.0;

std::string KeyOf(int i) { return "key:" + std::to_string(1000 + i); }

class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override { test_now = kStart; }

  StoreOutcome Store(std::string_view key, std::string_view value, TDayTime expire = kNever) {
    return store_.Store(MakeItem(key, value), {Condition::kAlways, expire, 0});
  }
  bool Has(std::string_view key) const { return store_.FindItem(key) == LookupStatus::kOk; }
  void Fetch(std::string_view key) const {
    store_.GetItem(key, [](const ItemValue&) {});
  }
  uint64_t Held() const { return store_.Stats().held_bytes; }

  // What one item of this key length and value size costs, learnt by storing one.
  uint64_t FootprintOf(std::string_view value) {
    const uint64_t before = Held();
    EXPECT_EQ(Store("probe:0000", value), StoreOutcome::kStored);
    const uint64_t footprint = Held() - before;
    store_.DeleteItem("probe:0000");
    return footprint;
  }

  ItemStore store_{TestClock};
};

// What the allocator holds for a block: its usable size and the size word
// glibc keeps in front of it.
size_t AllocatorHolds(const void* block) { return malloc_usable_size(const_cast<void*>(block)) + sizeof(size_t); }

TEST_F(MemoryTest, CountsWhatTheAllocatorHolds) {
  const uint64_t empty = Held();
  EXPECT_GE(empty, 256u * 16u * sizeof(void*));  // the index counts too
  const size_t sizes[] = {0, 1, 24, 100, 1000, 4095, 4096, 10000, 100000};
  for (const size_t size : sizes) {
    SCOPED_TRACE(size);
    const uint64_t before = Held();
    ASSERT_EQ(Store("key", std::string(size, 'v')), StoreOutcome::kStored);
    const void* block = nullptr;
    store_.GetItem("key", [&block](const ItemValue& item) { block = item.item; });
    // Items up to 64 KiB take a slot of the store's blocks and count it with
    // its share of the block; larger ones their own allocation, whole pages
    // straight from the system.
    // Key and the smallest header (no flags, no expiry), wider from 32 KiB on.
    const size_t item_bytes = size + 3 + (size < 32768 ? 14 : 18);
    EXPECT_GE(Held() - before, item_bytes);
    if (item_bytes + 4 <= store::detail::kLargestSlot) {  // a shareable value's count
      EXPECT_EQ(Held() - before, store::detail::SlotCost(block));
      EXPECT_LT(Held() - before, item_bytes + std::max<size_t>(24, item_bytes / 8 + 8));
    } else {
      EXPECT_EQ(Held() - before, AllocatorHolds(block));
      EXPECT_LT(Held() - before, item_bytes + 4096 + 40);
    }
    EXPECT_EQ(store_.DeleteItem("key"), LookupStatus::kOk);
    EXPECT_EQ(Held(), empty);
  }
}

// Items stored without an expiry have no room for one; a touch that gives
// them one moves them into a copy with room, keeping value, flags and cas,
// while a reply still sending the old copy keeps it whole.
TEST_F(MemoryTest, AnItemWithoutExpiryTakesOneWhenTouched) {
  const std::string big(4996, 'b');
  ASSERT_EQ(store_.Store(MakeItem("k", big), {Condition::kAlways, kNever, 7}), StoreOutcome::kStored);
  const uint64_t without_room = Held();
  uint64_t cas = 0;
  SharedValue sending;
  const void* old_item = nullptr;
  store_.GetItem("k", [&](const ItemValue& item) {
    cas = item.cas;
    sending = item.Share();
    old_item = item.item;
  });
  const size_t old_slot = store::detail::SlotCost(old_item);
  EXPECT_EQ(store_.TouchItem("k", kStart + 10 * kSecond), LookupStatus::kOk);
  EXPECT_EQ(sending.Bytes(), big);
  sending = SharedValue();
  const void* new_item = nullptr;
  store_.GetItem("k", [&](const ItemValue& item) { new_item = item.item; });
  EXPECT_NE(new_item, old_item);
  // The copy is counted for its own slot, the old one's slot no more.
  EXPECT_EQ(Held() + old_slot, without_room + store::detail::SlotCost(new_item));
  EXPECT_GE(store::detail::SlotSize(new_item), big.size() + 1 + 17 + sizeof(int32_t) + sizeof(TDayTime));
  std::string value;
  int32_t flags = 0;
  uint64_t touched_cas = 0;
  store_.GetItem("k", [&](const ItemValue& item) {
    value.assign(item.value);
    flags = item.flags;
    touched_cas = item.cas;
  });
  EXPECT_EQ(value, big);
  EXPECT_EQ(flags, 7);
  EXPECT_EQ(touched_cas, cas);
  test_now = kStart + 11 * kSecond;
  EXPECT_EQ(store_.FindItem("k"), LookupStatus::kExpired);

  ASSERT_EQ(Store("g", "value"), StoreOutcome::kStored);
  EXPECT_EQ(store_.GetAndTouch("g", test_now + kSecond, [&](const ItemValue& item) { value.assign(item.value); }),
            LookupStatus::kOk);
  EXPECT_EQ(value, "value");
  EXPECT_EQ(store_.ReplaceValue(MakeItem("g", "other")), StoreOutcome::kStored);
  test_now += 2 * kSecond;
  EXPECT_EQ(store_.FindItem("g"), LookupStatus::kExpired);
  EXPECT_EQ(store_.Stats().curr_items, 2u);
}

TEST_F(MemoryTest, ASharedValueCountsUntilItsLastReferenceGoes) {
  const uint64_t empty = Held();
  ASSERT_EQ(Store("big", std::string(50000, 'b')), StoreOutcome::kStored);
  const uint64_t with_item = Held();
  SharedValue shared;
  store_.GetItem("big", [&shared](const ItemValue& item) { shared = item.Share(); });
  ASSERT_TRUE(shared);
  EXPECT_EQ(store_.DeleteItem("big"), LookupStatus::kOk);
  EXPECT_EQ(Held(), with_item);
  EXPECT_EQ(shared.Bytes(), std::string(50000, 'b'));
  shared = SharedValue();
  EXPECT_EQ(Held(), empty);
}

// A store full of small items that then gets only larger ones under other
// keys: the blocks the small ones leave half used come back for the large
// ones, so that the blocks stay within the limit and its share of idle
// room, and the large items fill what the limit holds, not what the old
// size left free.
TEST_F(MemoryTest, RoomLeftByOneSizeServesTheNext) {
  constexpr uint64_t kLimit = 4 << 20;
  store_.SetMemoryLimit(Held() + kLimit);
  const std::string small(100, 's');
  const std::string large(3000, 'l');
  // Measured while nothing has to go to make room for the probe.
  const uint64_t large_footprint = FootprintOf(large);
  for (int i = 0; i < 2 * static_cast<int>(kLimit / 128); ++i)
    ASSERT_EQ(Store("a:" + std::to_string(i), small), StoreOutcome::kStored);
  int stored = 0;
  for (; stored < 2 * static_cast<int>(kLimit / large_footprint); ++stored) {
    ASSERT_EQ(Store("b:" + std::to_string(stored), large), StoreOutcome::kStored);
    // Asked for once, as a cache-aside client asks: the small items, never
    // asked for, are what eviction takes.
    Fetch("b:" + std::to_string(stored));
    ASSERT_LE(Held(), store_.Stats().limit_bytes);
    ASSERT_LE(store::detail::IdleBlockBytes(), kLimit / 50) << stored;
  }
  int large_kept = 0;
  for (int i = 0; i < stored; ++i) large_kept += Has("b:" + std::to_string(i)) ? 1 : 0;
  EXPECT_GE(large_kept, static_cast<int>(kLimit / large_footprint * 9 / 10));
}

TEST_F(MemoryTest, TheClockEvictsItemsThatWereNotAskedFor) {
  const std::string value(200, 'v');
  const uint64_t footprint = FootprintOf(value);
  constexpr int kFits = 100;
  store_.SetMemoryLimit(Held() + kFits * footprint);
  for (int i = 0; i < kFits; ++i) ASSERT_EQ(Store(KeyOf(i), value), StoreOutcome::kStored);
  ASSERT_EQ(store_.Stats().evictions, 0u);
  // A fixed trace: the first 30 keys are asked for, the rest never; then 60
  // new keys are stored, which pushes out 60 of the 70 cold ones.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 30; ++i) Fetch(KeyOf(i));
  }
  for (int i = kFits; i < kFits + 60; ++i) ASSERT_EQ(Store(KeyOf(i), value), StoreOutcome::kStored);
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(Has(KeyOf(i))) << i;
  uint64_t present = 0;
  for (int i = 0; i < kFits + 60; ++i) present += Has(KeyOf(i));
  const StoreStats stats = store_.Stats();
  EXPECT_LE(stats.held_bytes, stats.limit_bytes);
  EXPECT_EQ(stats.curr_items, present);
  EXPECT_EQ(stats.evictions, kFits + 60 - present);
  EXPECT_GE(stats.evictions, 60u);
  EXPECT_EQ(stats.evicted_unfetched, stats.evictions);
  EXPECT_EQ(stats.reclaimed, 0u);
}

// Keys stored once and never asked for (a scan) go before the items that
// were asked for, however many of them pass through.
TEST_F(MemoryTest, AScanOfNewKeysLeavesTheItemsThatWereAskedFor) {
  const std::string value(100, 'v');
  constexpr int kFits = 20000;
  constexpr int kAskedFor = 5000;
  store_.SetMemoryLimit(Held() + kFits * FootprintOf(value) + (kFits / 2) * sizeof(void*));
  for (int i = 0; i < kFits; ++i) ASSERT_EQ(Store(KeyOf(i), value), StoreOutcome::kStored);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kAskedFor; ++i) Fetch(KeyOf(i));
  }
  for (int i = kFits; i < 3 * kFits; ++i) ASSERT_EQ(Store(KeyOf(i), value), StoreOutcome::kStored);
  int kept = 0;
  for (int i = 0; i < kAskedFor; ++i) kept += Has(KeyOf(i));
  EXPECT_EQ(kept, kAskedFor);
  EXPECT_GE(store_.Stats().evictions, static_cast<uint64_t>(2 * kFits - kAskedFor));
}

// A key evicted and soon stored again was wanted after all: it starts with
// credit and outlives keys stored only once.
TEST_F(MemoryTest, AKeyStoredAgainSoonAfterItsEvictionStaysLonger) {
  const std::string value(100, 'v');
  constexpr int kFits = 4000;
  store_.SetMemoryLimit(Held() + kFits * FootprintOf(value) + (kFits / 2) * sizeof(void*));
  for (int i = 0; i < 2 * kFits; ++i) ASSERT_EQ(Store(KeyOf(i), value), StoreOutcome::kStored);
  std::vector<int> returning;
  for (int i = 0; i < kFits && returning.size() < 500; ++i) {
    if (!Has(KeyOf(i))) returning.push_back(i);
  }
  ASSERT_EQ(returning.size(), 500u);
  for (const int i : returning) ASSERT_EQ(Store(KeyOf(i), value), StoreOutcome::kStored);
  // Twice the cache's worth: probation lets the unasked keys of the first
  // fill go before these, oldest first.
  for (int i = 2 * kFits; i < 4 * kFits; ++i) ASSERT_EQ(Store(KeyOf(i), value), StoreOutcome::kStored);
  int kept = 0;
  for (const int i : returning) kept += Has(KeyOf(i));
  int once_kept = 0;
  for (int i = 2 * kFits; i < 2 * kFits + 500; ++i) once_kept += Has(KeyOf(i));
  EXPECT_GT(kept, 400);
  EXPECT_LT(once_kept, kept / 2);
}

TEST_F(MemoryTest, ExpiredItemsGoBeforeLiveOnes) {
  const std::string value(200, 'v');
  const uint64_t footprint = FootprintOf(value);
  // Room for the 20 expiries, which take the items into the next class.
  store_.SetMemoryLimit(Held() + 100 * footprint + 20 * sizeof(TDayTime));
  for (int i = 0; i < 80; ++i) ASSERT_EQ(Store(KeyOf(i), value), StoreOutcome::kStored);
  for (int i = 80; i < 100; ++i) ASSERT_EQ(Store(KeyOf(i), value, kStart + 10 * kSecond), StoreOutcome::kStored);
  test_now = kStart + 11 * kSecond;
  for (int i = 100; i < 110; ++i) ASSERT_EQ(Store(KeyOf(i), value), StoreOutcome::kStored);
  for (int i = 0; i < 80; ++i) EXPECT_TRUE(Has(KeyOf(i))) << i;
  const StoreStats stats = store_.Stats();
  EXPECT_EQ(stats.evictions, 0u);
  EXPECT_GE(stats.reclaimed, 10u);
  EXPECT_EQ(stats.expired_unfetched, stats.reclaimed);
}

TEST_F(MemoryTest, FlushedItemsGoBeforeLiveOnes) {
  const std::string value(200, 'v');
  const uint64_t footprint = FootprintOf(value);
  store_.SetMemoryLimit(Held() + 100 * footprint);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(Store(KeyOf(i), value), StoreOutcome::kStored);
  store_.FlushAll(kStart);
  for (int i = 50; i < 150; ++i) ASSERT_EQ(Store(KeyOf(i), value), StoreOutcome::kStored);
  for (int i = 50; i < 150; ++i) EXPECT_TRUE(Has(KeyOf(i))) << i;
  EXPECT_EQ(store_.Stats().evictions, 0u);
  EXPECT_EQ(store_.Stats().reclaimed, 50u);
}

TEST_F(MemoryTest, AnItemLargerThanTheLimitIsRefusedAndEvictsNothing) {
  const std::string value(200, 'v');
  store_.SetMemoryLimit(Held() + 50 * FootprintOf(value));
  for (int i = 0; i < 40; ++i) ASSERT_EQ(Store(KeyOf(i), value), StoreOutcome::kStored);
  const std::string huge(store_.Stats().limit_bytes + 1, 'h');
  EXPECT_EQ(Store("huge", huge), StoreOutcome::kTooLarge);
  EXPECT_EQ(
      protocol::memcached::Store(store_, MakeItem("huge", huge), {protocol::memcached::StorageVerb::kSet, kNever, 0}),
      protocol::memcached::StorageOutcome::kTooLarge);
  EXPECT_EQ(store_.Stats().curr_items, 40u);
  EXPECT_EQ(store_.Stats().evictions, 0u);
  EXPECT_FALSE(Has("huge"));
}

TEST_F(MemoryTest, AnItemThatFitsTheLimitPushesOutWhateverItNeeds) {
  const std::string big(30000, 'b');
  store_.SetMemoryLimit(Held() + FootprintOf(big) + 1000);
  ASSERT_EQ(Store("first", big), StoreOutcome::kStored);
  Fetch("first");
  ASSERT_EQ(Store("second", big), StoreOutcome::kStored);
  EXPECT_FALSE(Has("first"));
  EXPECT_TRUE(Has("second"));
}

TEST_F(MemoryTest, LimitChangesAtRunTime) {
  const std::string value(500, 'v');
  const uint64_t footprint = FootprintOf(value);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(Store(KeyOf(i), value), StoreOutcome::kStored);
  const uint64_t full = Held();
  const uint64_t lower = full - 100 * footprint;
  store_.SetMemoryLimit(lower);
  StoreStats stats = store_.Stats();
  EXPECT_LE(stats.held_bytes, lower);
  EXPECT_EQ(stats.limit_bytes, lower);
  EXPECT_GE(stats.evictions, 100u);
  EXPECT_LE(stats.curr_items, 100u);

  ASSERT_EQ(Store("one more", value), StoreOutcome::kStored);
  EXPECT_LE(Held(), lower);

  store_.SetMemoryLimit(0);
  const uint64_t evictions = store_.Stats().evictions;
  for (int i = 200; i < 400; ++i) ASSERT_EQ(Store(KeyOf(i), value), StoreOutcome::kStored);
  EXPECT_EQ(store_.Stats().evictions, evictions);
  EXPECT_GT(Held(), full);
}

}  // namespace
}  // namespace karvel::store
