// The store's background walk for dead items: every dead item is reached
// while tables grow under it, no live item is lost, and the shards a pass
// passes over still hold no dead item.
#include <gtest/gtest.h>

#include <string>

#include "store/item_store.h"
#include "store_items.h"

namespace karvel::store {
namespace {

using platform::TDayTime;
using test_support::kSecond;
using test_support::kStart;
using test_support::test_now;
using test_support::TestClock;

class ReclaimTest : public ::testing::Test {
 protected:
  void SetUp() override { test_now = kStart; }

  void Store(const std::string& key, TDayTime expire = platform::kNeverExpires) {
    PendingItem item = PendingItem::Make(key, 3);
    ASSERT_TRUE(item);
    std::string_view("abc").copy(item.Value(), 3);
    ASSERT_EQ(store_.Store(std::move(item), {Condition::kAlways, expire, 0}), StoreOutcome::kStored);
  }
  bool Has(const std::string& key) const { return store_.FindItem(key) == LookupStatus::kOk; }
  uint64_t Count() const { return store_.Stats().curr_items; }

  // One whole pass, one bucket a step; between steps, during(step) may
  // change the store. Gives the items removed.
  template <class During>
  size_t Pass(During during) {
    ReclaimCursor cursor;
    size_t removed = 0;
    for (size_t step = 0;; ++step) {
      const ReclaimStep done = store_.ReclaimSome(cursor, 1);
      removed += done.removed;
      cursor = done.next;
      if (done.wrapped) return removed;
      during(step);
    }
  }
  size_t Pass() {
    return Pass([](size_t) {});
  }

  // Small tables, so that the walk sees them double.
  ItemStore store_{TestClock, StoreShape{.shard_bits = 2, .initial_buckets_per_shard = 1}};
};

TEST_F(ReclaimTest, ReachesEveryDeadItemWhileTablesGrow) {
  for (int i = 0; i < 200; ++i) Store("old:" + std::to_string(i), i % 2 == 0 ? kStart + kSecond : 0);
  test_now = kStart + 2 * kSecond;
  int grown = 0;
  const size_t removed = Pass([&](size_t) { Store("new:" + std::to_string(grown++)); });
  EXPECT_EQ(removed, 100u);
  for (int i = 1; i < 200; i += 2) EXPECT_TRUE(Has("old:" + std::to_string(i))) << i;
  for (int i = 0; i < grown; ++i) EXPECT_TRUE(Has("new:" + std::to_string(i))) << i;
  EXPECT_EQ(Count(), 100u + static_cast<uint64_t>(grown));
  EXPECT_EQ(store_.Stats().reclaimed, 100u);
}

TEST_F(ReclaimTest, FlushedItemsGoAndLaterOnesStay) {
  for (int i = 0; i < 100; ++i) Store("before:" + std::to_string(i));
  store_.FlushAll(kStart);
  for (int i = 0; i < 10; ++i) Store("after:" + std::to_string(i));
  EXPECT_EQ(Pass(), 100u);
  EXPECT_EQ(Count(), 10u);
  EXPECT_EQ(Pass(), 0u);
  EXPECT_EQ(Count(), 10u);
}

// A pass learns each shard's earliest expiry anew, so that later passes can
// pass over shards with nothing dead: an expiry set during the pass, in a
// part already walked, must still count.
TEST_F(ReclaimTest, ExpiriesSetDuringAPassAreReachedLater) {
  for (int i = 0; i < 50; ++i) Store("dead:" + std::to_string(i), kStart + kSecond);
  test_now = kStart + 2 * kSecond;
  int late = 0;
  EXPECT_EQ(Pass([&](size_t) { Store("late:" + std::to_string(late++), kStart + 10 * kSecond); }), 50u);
  for (int i = 0; i < 50; ++i) Store("live:" + std::to_string(i));
  EXPECT_EQ(Pass(), 0u);
  test_now = kStart + 11 * kSecond;
  EXPECT_EQ(Pass(), static_cast<size_t>(late));
  EXPECT_EQ(Count(), 50u);
}

TEST_F(ReclaimTest, TouchedItemsAreReachedLater) {
  for (int i = 0; i < 20; ++i) Store("k:" + std::to_string(i));
  EXPECT_EQ(Pass(), 0u);
  ASSERT_EQ(store_.TouchItem("k:3", kStart + kSecond), LookupStatus::kOk);
  test_now = kStart + 2 * kSecond;
  EXPECT_EQ(Pass(), 1u);
  EXPECT_FALSE(Has("k:3"));
  EXPECT_EQ(Count(), 19u);
}

}  // namespace
}  // namespace karvel::store
