// A shard's index on small tables filled to the last slot: keys past their
// home bucket, keys that share a home and a tag, removals that must leave
// misses as cheap as before, and walks in hash order across growth and the
// wrap from the last bucket to the first.
#include "store/shard_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace karvel::store::detail {
namespace {

class ShardTableTest : public ::testing::Test {
 protected:
  void TearDown() override { FreeAll(); }

  void Build(size_t bucket_count) {
    FreeAll();
    table_ = Table{};
    table_.buckets = MakeBuckets(bucket_count);
    ASSERT_TRUE(table_.buckets);
    table_.bucket_count = bucket_count;
  }
  void Put(const std::string& key) {
    OwnedItem item = MakeItem(key, 1);
    ASSERT_TRUE(item);
    Place place = FindPlace(table_, HashKey(key), key);
    ASSERT_EQ(place.item, nullptr) << key;
    OwnedItem displaced;
    LinkInPlace(table_, place, std::move(item), displaced);
  }
  const Item* Find(const std::string& key) const { return FindPlace(table_, HashKey(key), key).item; }
  void Remove(const std::string& key) {
    const Place place = FindPlace(table_, HashKey(key), key);
    ASSERT_NE(place.item, nullptr) << key;
    OwnedItem(Unlink(table_, place)).reset();
  }
  void Grow() {
    const size_t count = GrownBucketCount(table_.bucket_count);
    Buckets grown = MakeBuckets(count);
    ASSERT_TRUE(grown);
    MoveInto(table_, grown, count);
  }
  // Each key shown by a walk of steps of one bucket, and how often.
  std::map<std::string, int> WalkAll(bool grow_between_steps) {
    std::map<std::string, int> seen;
    uint64_t from = 0;
    for (int steps = 0; from < kWalkEnd && steps < 10000; ++steps) {
      from = WalkHomes(table_, from, 1, [&](const Place& place) { ++seen[std::string(KeyOf(*place.item))]; });
      if (grow_between_steps && steps % 2 == 0) Grow();
    }
    return seen;
  }
  void FreeAll() {
    if (!table_.buckets) return;
    for (Item* item = TakeAll(table_); item != nullptr;) {
      Item* const next = ChainNext(*item);
      OwnedItem(item).reset();
      item = next;
    }
  }

  Table table_;
};

std::vector<std::string> Keys(size_t count, const std::string& prefix = "key") {
  std::vector<std::string> keys;
  for (size_t i = 0; i < count; ++i) keys.push_back(prefix + std::to_string(i));
  return keys;
}

TEST_F(ShardTableTest, AFullTableFindsEveryKeyAndEmptiedForgetsWhatWentPast) {
  Build(3);
  const std::vector<std::string> keys = Keys(3 * kSlotsPerBucket, "k");
  for (const std::string& key : keys) Put(key);
  EXPECT_TRUE(IsFull(table_));
  size_t went_past = 0;
  for (size_t b = 0; b < table_.bucket_count; ++b) went_past += table_.buckets[b].passed;
  ASSERT_GT(went_past, 0u);  // some keys live past their home bucket
  for (const std::string& key : keys) EXPECT_NE(Find(key), nullptr) << key;
  EXPECT_EQ(Find("absent"), nullptr);

  for (size_t i = 0; i < keys.size(); i += 3) Remove(keys[i]);
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(Find(keys[i]) != nullptr, i % 3 != 0) << keys[i];
  for (size_t i = 0; i < keys.size(); i += 3) Put(keys[i]);  // into the freed slots, wherever they are
  for (const std::string& key : keys) EXPECT_NE(Find(key), nullptr) << key;

  for (const std::string& key : keys) Remove(key);
  EXPECT_EQ(table_.item_count, 0u);
  EXPECT_EQ(table_.key_value_bytes, 0u);
  for (size_t b = 0; b < table_.bucket_count; ++b) EXPECT_EQ(table_.buckets[b].passed, 0) << b;
}

TEST_F(ShardTableTest, KeysSharingHomeAndTagAreToldApartByTheirKey) {
  Build(1);
  std::map<unsigned char, std::vector<std::string>> by_tag;
  std::vector<std::string> twins;
  for (int i = 0; twins.empty(); ++i) {
    const std::string key = "t" + std::to_string(i);
    std::vector<std::string>& same = by_tag[TagOf(HashKey(key))];
    same.push_back(key);
    if (same.size() == 3) twins = same;
  }
  for (const std::string& key : twins) Put(key);
  for (const std::string& key : twins) {
    const Item* const found = Find(key);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(KeyOf(*found), key);
  }
  Remove(twins[1]);
  EXPECT_EQ(Find(twins[1]), nullptr);
  EXPECT_NE(Find(twins[0]), nullptr);
  EXPECT_NE(Find(twins[2]), nullptr);
}

TEST_F(ShardTableTest, AWalkShowsEachItemOnceAcrossGrowthAndTheWrap) {
  struct Case {
    size_t buckets;
    size_t items;
    bool grow;
  };
  // Full tables have items of the last bucket wrapped into the first.
  for (const Case c :
       {Case{1, 9, false}, Case{2, 18, false}, Case{5, 45, false}, Case{5, 40, true}, Case{2, 18, true}}) {
    SCOPED_TRACE(testing::Message() << c.buckets << " buckets, " << c.items << " items, grow " << c.grow);
    Build(c.buckets);
    const std::vector<std::string> keys = Keys(c.items);
    for (const std::string& key : keys) Put(key);
    const std::map<std::string, int> seen = WalkAll(c.grow);
    EXPECT_EQ(seen.size(), keys.size());
    for (const auto& [key, times] : seen) EXPECT_EQ(times, 1) << key;
    for (const std::string& key : keys) EXPECT_NE(Find(key), nullptr) << key;
  }
}

size_t BucketsFromHome(const Table& table, size_t home, size_t bucket) {
  return bucket >= home ? bucket - home : bucket + table.bucket_count - home;
}

// What the passed counts and slot distances must be, found again from the
// keys: each item counts in every bucket from its home to its own.
void ExpectCountsAndDistancesTrue(const Table& table) {
  std::vector<int> passed(table.bucket_count, 0);
  for (size_t b = 0; b < table.bucket_count; ++b) {
    for (unsigned slot = 0; slot < kSlotsPerBucket; ++slot) {
      if (table.buckets[b].tags[slot] == kFreeTag) continue;
      const size_t home = HomeOf(table, HashKey(KeyOf(*ItemAt(table.buckets[b], slot))));
      const size_t distance = BucketsFromHome(table, home, b);
      ASSERT_EQ(DistanceAt(table.buckets[b], slot), std::min<size_t>(distance, kMostDistance)) << b << "/" << slot;
      for (size_t at = home; at != b; at = NextBucket(table, at)) ++passed[at];
    }
  }
  for (size_t b = 0; b < table.bucket_count; ++b) ASSERT_EQ(table.buckets[b].passed, passed[b]) << b;
}

// Buckets a miss reads on average, over every home.
double MissWalk(const Table& table) {
  size_t read = 0;
  for (size_t home = 0; home < table.bucket_count; ++home) {
    size_t at = home;
    for (++read; table.buckets[at].passed != 0; at = NextBucket(table, at)) ++read;
  }
  return static_cast<double>(read) / static_cast<double>(table.bucket_count);
}

// A memory limit's steady state: every new key takes the place of a random
// old one, eight times the table over, at the load where the table grows.
// Removals move the items that went past a freed slot back into it, so the
// runs a miss walks stay as short as after a fresh fill; left where they
// were, they lengthened to ten buckets a miss on this table.
TEST_F(ShardTableTest, ChurnAtTheGrowthLoadKeepsEveryKeyAndMissesShort) {
  Build(64);
  std::vector<std::string> present;
  size_t next_key = 0;
  while (!IsCrowdedAt(present.size() + 1, table_.bucket_count)) {
    present.push_back("c" + std::to_string(next_key++));
    Put(present.back());
  }
  const double fresh = MissWalk(table_);
  std::mt19937 random(23);
  for (size_t step = 0; step < 8 * present.size(); ++step) {
    std::string& victim = present[random() % present.size()];
    Remove(victim);
    victim = "c" + std::to_string(next_key++);
    Put(victim);
    if (step % 512 == 0) ExpectCountsAndDistancesTrue(table_);
  }
  ExpectCountsAndDistancesTrue(table_);
  for (const std::string& key : present) ASSERT_NE(Find(key), nullptr) << key;
  for (size_t i = 0; i < 100; ++i) EXPECT_EQ(Find("absent" + std::to_string(i)), nullptr);
  EXPECT_LT(MissWalk(table_), 2 * fresh + 1) << "fresh fill: " << fresh;
}

// A walk that empties slot after slot leaves the items it has not yet seen
// where they are, so it meets each one once.
TEST_F(ShardTableTest, AWalkThatRemovesAsItGoesMeetsEveryItemOnce) {
  Build(4);
  for (const std::string& key : Keys(4 * kSlotsPerBucket)) Put(key);
  size_t removed = 0;
  for (size_t b = 0; b < table_.bucket_count; ++b) {
    for (unsigned slot = 0; slot < kSlotsPerBucket; ++slot) {
      if (table_.buckets[b].tags[slot] == kFreeTag) continue;
      OwnedItem(UnlinkInWalk(table_, PlaceAt(table_, b, slot))).reset();
      ++removed;
    }
  }
  EXPECT_EQ(removed, 4 * kSlotsPerBucket);
  EXPECT_EQ(table_.item_count, 0u);
}

// The in-place compare loads words that overlap for some lengths: a key
// differing in any one byte, at every length around the word sizes, is
// another key.
TEST(SameKey, EveryByteCountsAtEveryLength) {
  for (size_t length = 0; length <= 20; ++length) {
    const std::string key(length, 'k');
    EXPECT_TRUE(SameKey(key, std::string(length, 'k'))) << length;
    EXPECT_FALSE(SameKey(key, std::string(length + 1, 'k'))) << length;
    for (size_t at = 0; at < length; ++at) {
      std::string other = key;
      other[at] = 'x';
      EXPECT_FALSE(SameKey(key, other)) << length << " at " << at;
    }
  }
}

// Growing from an allocator's block into pages of their own: every key is
// found at each size, a mapped table's count fills its last page, and its
// footprint is exactly its pages.
TEST_F(ShardTableTest, GrowthIntoMappedPagesKeepsEveryKeyAndFillsTheLastPage) {
  Build(kLeastMappedBuckets / 2);
  const std::vector<std::string> keys = Keys(kLeastMappedBuckets * kSlotsPerBucket);
  size_t put = 0;
  while (table_.bucket_count < 2 * kLeastMappedBuckets) {
    for (; !IsCrowded(table_) && put < keys.size(); ++put) Put(keys[put]);
    Grow();
    for (size_t i = 0; i < put; ++i) ASSERT_NE(Find(keys[i]), nullptr) << keys[i] << " of " << table_.bucket_count;
    if (!IsMapped(table_.bucket_count)) continue;
    EXPECT_EQ((table_.bucket_count + 1) * sizeof(Bucket) % platform::PageBytes(), 0u) << table_.bucket_count;
    EXPECT_EQ(BucketsFootprint(table_.buckets), (table_.bucket_count + 1) * sizeof(Bucket));
  }
  EXPECT_EQ(table_.item_count, put);
}

}  // namespace
}  // namespace karvel::store::detail
