// The eviction policy on small hand-made traces: one table of four buckets
// (nine slots each), its probation ring and ghosts, keys stored, asked for
// and swept in an order the test chooses.
#include "store/eviction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store_items.h"

namespace karvel::store::detail {
namespace {

constexpr size_t kBuckets = 4;
constexpr uint64_t kOneItem = 1;  // any item frees at least a byte: a sweep that needs this stops after one eviction
constexpr uint64_t kEverything = ~uint64_t{0};

using test_support::kStart;
using test_support::test_now;
using test_support::TestClock;

void FreeChain(Item* chain) {
  while (chain != nullptr) {
    Item* const next = ChainNext(*chain);
    OwnedItem(chain).reset();
    chain = next;
  }
}

class EvictionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_now = kStart;
    UseTable(kBuckets);
  }
  // An empty table of this many buckets, with a fresh policy.
  void UseTable(size_t buckets) {
    if (table_.buckets) FreeChain(TakeAll(table_));
    table_.buckets = MakeBuckets(buckets);
    table_.bucket_count = buckets;
    EvictionArrays arrays = MakeEvictionArrays(buckets, GhostBitsFor(buckets, true));
    ResetEviction(eviction_, arrays, buckets);
  }
  void TearDown() override { FreeChain(TakeAll(table_)); }

  // A new key, as the store puts one in; under a limit unless told otherwise.
  void Put(const std::string& key, bool limited = true, platform::TDayTime expire = 0, uint64_t cas = 1) {
    OwnedItem item = MakeItem(key, 1, ItemRoom{expire > 0, false});
    ASSERT_TRUE(item);
    SetExpire(*item, expire);
    SetCas(*item, cas);
    const size_t hash = HashKey(key);
    Place place = FindPlace(table_, hash, key);
    ASSERT_EQ(place.item, nullptr);
    NoteNewKey(table_, eviction_, *item, hash, limited);
    OwnedItem displaced;
    LinkInPlace(table_, place, std::move(item), displaced);
  }
  const Item* Find(const std::string& key) { return FindPlace(table_, HashKey(key), key).item; }
  void Ask(const std::string& key, int times = 1) {
    for (int i = 0; i < times; ++i) NoteUse(*Find(key), SecondsNow());
  }
  // The keys a sweep removed, in the order it removed them.
  std::vector<std::string> Sweep(uint64_t need) {
    std::vector<std::string> removed;
    Item* victims = detail::Sweep(table_, eviction_, need, 0, TestClock);
    for (const Item* item = victims; item != nullptr; item = ChainNext(*item))
      removed.insert(removed.begin(), std::string(KeyOf(*item)));
    FreeChain(victims);
    return removed;
  }

  Table table_;
  Eviction eviction_;
};

TEST_F(EvictionTest, ProbationGivesUpItsOldestUnaskedKeyFirst) {
  for (const char* key : {"k0", "k1", "k2", "k3", "k4"}) Put(key);
  Ask("k0");
  EXPECT_EQ(Sweep(kOneItem), std::vector<std::string>{"k1"});
  ASSERT_NE(Find("k0"), nullptr);
  EXPECT_FALSE(IsOnProbation(*Find("k0")));  // asked for: it joined the clock
  EXPECT_EQ(eviction_.evictions, 1u);
  EXPECT_EQ(eviction_.evicted_unfetched, 1u);
  EXPECT_EQ(Sweep(kOneItem), std::vector<std::string>{"k2"});
}

// The ring of a small table holds 32 keys; the one that overflows it joins
// the clock with its count cleared, like a key asked for on probation.
TEST_F(EvictionTest, AFullRingSendsItsOldestKeyToTheClock) {
  Put("k0");
  Ask("k0", 2);
  for (int i = 1; i < 33; ++i) Put("k" + std::to_string(i));
  EXPECT_FALSE(IsOnProbation(*Find("k0")));
  EXPECT_EQ(UseCount(*Find("k0")), 0);
  EXPECT_TRUE(IsOnProbation(*Find("k1")));
  EXPECT_EQ(eviction_.probation_size, 32u);
}

// A key asked for on probation leaves it at zero, however often it was
// asked for, and the visit that moved it evicts nothing more: the clock
// would find it first in a shard where everything else is as cold.
TEST_F(EvictionTest, AKeyLeavingProbationStartsAtZeroAndEndsTheVisit) {
  UseTable(2);  // one sweep of the clock looks at all but two of its slots
  for (int i = 0; i < 9; ++i) Put("cold" + std::to_string(i), false);
  Put("hot");
  Ask("hot", 3);
  EXPECT_TRUE(Sweep(kOneItem).empty());
  ASSERT_NE(Find("hot"), nullptr);
  EXPECT_FALSE(IsOnProbation(*Find("hot")));
  EXPECT_EQ(UseCount(*Find("hot")), 0);
  EXPECT_FALSE(Sweep(kOneItem).empty());  // the next visit goes to the clock
}

// Without a limit nothing goes on probation, and the clock alone decides: a
// pass lowers each use count by one and evicts what it finds at zero; one
// sweep looks at sixteen slots, nearly twice round a table of one bucket.
TEST_F(EvictionTest, TheClockSparesAnItemOncePerUseItEarned) {
  UseTable(1);
  for (const char* key : {"cold", "warm", "hot"}) Put(key, false);
  Ask("warm");
  Ask("hot", 3);
  const std::vector<std::string> removed = Sweep(kEverything);
  EXPECT_EQ(removed.size(), 2u);
  EXPECT_EQ(Find("cold"), nullptr);
  EXPECT_EQ(Find("warm"), nullptr);
  ASSERT_NE(Find("hot"), nullptr);
  EXPECT_EQ(UseCount(*Find("hot")), 1);
  EXPECT_EQ(eviction_.evictions, 2u);
  EXPECT_EQ(eviction_.evicted_unfetched, 1u);  // only cold was never fetched
}

TEST_F(EvictionTest, AKeyStoredSoonAfterItsEvictionSkipsProbation) {
  Put("again");
  Put("other");
  ASSERT_EQ(Sweep(kOneItem), std::vector<std::string>{"again"});
  Put("again");
  EXPECT_FALSE(IsOnProbation(*Find("again")));
  EXPECT_EQ(UseCount(*Find("again")), kGhostUse);
  Put("new");
  EXPECT_TRUE(IsOnProbation(*Find("new")));
}

// Each generation of ghosts lasts as many evictions as the shard holds
// items: a key evicted more than two generations ago is new again.
TEST_F(EvictionTest, GhostsForgetAKeyAfterTwoShardsWorthOfEvictions) {
  for (const char* key : {"gone", "a", "b", "c"}) Put(key);
  ASSERT_EQ(Sweep(kOneItem), std::vector<std::string>{"gone"});
  for (int i = 0; i < 8; ++i) {
    Put("n" + std::to_string(i));
    ASSERT_EQ(Sweep(kOneItem).size(), 1u);
  }
  Put("gone");
  EXPECT_TRUE(IsOnProbation(*Find("gone")));
}

// A shard of many items remembers a whole shard's worth of evictions: the
// first of 9,000 keys evicted from 12,000 items are still ghosts at the end.
TEST_F(EvictionTest, AShardOfManyItemsRemembersAShardsWorthOfEvictions) {
  UseTable(2000);
  for (int i = 0; i < 12000; ++i) Put("held" + std::to_string(i));
  std::vector<std::string> evicted;
  for (int i = 0; i < 9000; ++i) {
    Put("new" + std::to_string(i));
    const std::vector<std::string> removed = Sweep(kOneItem);
    ASSERT_EQ(removed.size(), 1u);
    evicted.push_back(removed.front());
  }
  size_t remembered = 0;
  for (size_t i = 0; i < 500; ++i) {
    Put(evicted[i]);
    if (!IsOnProbation(*Find(evicted[i]))) ++remembered;
  }
  EXPECT_EQ(remembered, 500u);
}

// The ghosts move with the table when it grows, into more bits each.
TEST_F(EvictionTest, GhostsOutliveTheTablesGrowth) {
  for (const char* key : {"gone", "a", "b", "c"}) Put(key);
  ASSERT_EQ(Sweep(kOneItem), std::vector<std::string>{"gone"});
  constexpr size_t kGrown = 4000;
  EvictionArrays arrays = MakeEvictionArrays(kGrown, GhostBitsFor(kGrown, true));
  ASSERT_GT(arrays.ghost_bits, eviction_.ghost_bits);
  Buckets buckets = MakeBuckets(kGrown);
  MoveInto(table_, buckets, kGrown);
  ResizeEviction(eviction_, arrays, kGrown, kBuckets);
  Put("gone");
  EXPECT_FALSE(IsOnProbation(*Find("gone")));
  EXPECT_EQ(UseCount(*Find("gone")), kGhostUse);
  Put("new");
  EXPECT_TRUE(IsOnProbation(*Find("new")));
}

TEST_F(EvictionTest, DeadItemsGoFirstAndAreCountedAsReclaimed) {
  Put("expired", true, 999.0, 5);
  Put("flushed", true, 0, 1);
  Put("live", true, 2000.0, 5);
  Put("forever", true, 0, 5);
  platform::TDayTime earliest = 0;
  Item* dead = RemoveDead(table_, eviction_, 2, TestClock, earliest);
  std::vector<std::string> removed;
  for (const Item* item = dead; item != nullptr; item = ChainNext(*item)) removed.emplace_back(KeyOf(*item));
  FreeChain(dead);
  EXPECT_EQ(removed.size(), 2u);
  EXPECT_EQ(Find("expired"), nullptr);
  EXPECT_EQ(Find("flushed"), nullptr);
  EXPECT_EQ(earliest, 2000.0);
  EXPECT_EQ(eviction_.reclaimed, 2u);
  EXPECT_EQ(eviction_.expired_unfetched, 2u);
  EXPECT_EQ(eviction_.evictions, 0u);
  EXPECT_EQ(table_.item_count, 2u);
}

}  // namespace
}  // namespace karvel::store::detail
