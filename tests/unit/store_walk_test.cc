// The store's walk over every item: each key that stays through the walk is
// shown exactly once while tables double underneath it, and dead items are
// not shown.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "store/item_store.h"

namespace karvel::store {
namespace {

void Put(ItemStore& store, const std::string& key, platform::TDayTime expire = platform::kNeverExpires) {
  PendingItem item = PendingItem::Make(key, 1);
  ASSERT_TRUE(item);
  item.Value()[0] = 'v';
  StoreRequest request;
  request.expire = expire;
  ASSERT_EQ(store.Store(std::move(item), request), StoreOutcome::kStored);
}

// Small tables that start at two buckets, so a few hundred stores double
// each shard's table many times over during the walk.
TEST(StoreWalk, EveryLastingKeyOnceWhileTablesGrowAndKeysGo) {
  ItemStore store(platform::Now, StoreShape{.shard_bits = 2, .initial_buckets_per_shard = 2});
  constexpr int kLasting = 300;
  for (int i = 0; i < kLasting; ++i) Put(store, "lasting" + std::to_string(i));
  for (int i = 0; i < 200; ++i) Put(store, "doomed" + std::to_string(i));

  std::map<std::string, int> seen;
  WalkCursor cursor;
  int round = 0;
  while (!cursor.done) {
    store.VisitSome(cursor, 5, [&](const WalkedItem& item) { ++seen[std::string(item.key)]; });
    for (int i = 0; i < 40; ++i) Put(store, "new" + std::to_string(round * 40 + i));
    if (round < 200) store.DeleteItem("doomed" + std::to_string(round));
    ++round;
    ASSERT_LT(round, 100000);
  }
  for (int i = 0; i < kLasting; ++i) EXPECT_EQ(seen["lasting" + std::to_string(i)], 1) << i;
  for (const auto& [key, times] : seen) EXPECT_EQ(times, 1) << key;
  EXPECT_GT(round, 10);
}

TEST(StoreWalk, ShowsLiveItemsOnlyWithTheirValues) {
  ItemStore store(platform::Now, StoreShape{.shard_bits = 1, .initial_buckets_per_shard = 4});
  Put(store, "live");
  Put(store, "gone", platform::Now() - 1.0);
  std::map<std::string, std::string> seen;
  WalkCursor cursor;
  while (!cursor.done) {
    store.VisitSome(cursor, 100, [&](const WalkedItem& item) { seen[std::string(item.key)] = item.value.value; });
  }
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"live", "v"}}));

  store.FlushAll(platform::Now());
  WalkCursor after_flush;
  size_t shown = 0;
  while (!after_flush.done) shown += store.VisitSome(after_flush, 100, [](const WalkedItem&) {});
  EXPECT_EQ(shown, 0U);
}

}  // namespace
}  // namespace karvel::store
