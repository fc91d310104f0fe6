// The store's item marks and edits under the writer lock, the stores and
// rewrites that carry or check them, and the memcached rules the meta
// commands build on them: invalidating and vivifying stores, cas-checked
// append, counting and delete, and a refused plain set taking the old value.
#include <gtest/gtest.h>

#include <string>

#include "protocol/memcached/item_limits.h"
#include "protocol/memcached/store_rules.h"
#include "store/item_store.h"
#include "store_items.h"

namespace karvel::store {
namespace {

using protocol::memcached::ArithmeticOutcome;
using protocol::memcached::DeletionOutcome;
using protocol::memcached::StorageOutcome;
using protocol::memcached::StorageRequest;
using protocol::memcached::StorageVerb;
using test_support::MakeItem;

class MetaStoreTest : public ::testing::Test {
 protected:
  uint64_t Put(std::string_view key, std::string_view value, StorageRequest request = {StorageVerb::kSet, 0, 0, 0}) {
    uint64_t cas = 0;
    outcome_ = protocol::memcached::Store(store_, MakeItem(key, value), request, &cas);
    return cas;
  }

  ItemValue Peek(std::string_view key) {
    ItemValue seen{};
    status_ = store_.EditItem(key, [&](const ItemValue& item, ItemEdit&) { seen = item; });
    return seen;
  }

  // Marks the item stale with a new cas, as an invalidation does.
  uint64_t Invalidate(std::string_view key) {
    store_.EditItem(key, [](const ItemValue&, ItemEdit& edit) {
      edit.marks.stale = true;
      edit.marks.win_taken = false;
      edit.renew_cas = true;
    });
    return Peek(key).cas;
  }

  ItemStore store_;
  StorageOutcome outcome_ = StorageOutcome::kStored;
  LookupStatus status_ = LookupStatus::kOk;
};

TEST_F(MetaStoreTest, MarksStartClearAndAFetchIsSeenByTheNextVisit) {
  const uint64_t cas = Put("k", "v");
  EXPECT_EQ(Peek("k").cas, cas);
  ItemValue first{};
  store_.GetItem("k", [&](const ItemValue& item) { first = item; });
  EXPECT_FALSE(first.marks.fetched || first.marks.stale || first.marks.win_taken);
  EXPECT_TRUE(Peek("k").marks.fetched);
  EXPECT_GT(Peek("k").footprint, 0u);
  Put("k", "w");  // a new store is not fetched
  EXPECT_FALSE(Peek("k").marks.fetched);
  EXPECT_FALSE(Peek("k").marks.fetched);  // an edit without note_use is no fetch
}

TEST_F(MetaStoreTest, AnEditKeepsMarksRenewsTheCasOrRemoves) {
  const uint64_t stored = Put("k", "v");
  const uint64_t invalidated = Invalidate("k");
  EXPECT_NE(invalidated, stored);
  const ItemValue seen = Peek("k");
  EXPECT_TRUE(seen.marks.stale);
  EXPECT_EQ(seen.value, "v");
  store_.EditItem("k", [](const ItemValue&, ItemEdit& edit) { edit.remove = true; });
  Peek("k");
  EXPECT_EQ(status_, LookupStatus::kNoItem);
}

// Counting changes the value in place: the marks stay. An append, like a
// plain store, makes a new value and ends them, as memcached does.
TEST_F(MetaStoreTest, RewritesKeepMarksAndAPlainStoreEndsThem) {
  Put("n", "10");
  Invalidate("n");
  uint64_t result = 0;
  uint64_t cas = 0;
  EXPECT_EQ(protocol::memcached::IncrDecr(store_, true, "n", 1, result, kAnyCas, &cas), ArithmeticOutcome::kDone);
  EXPECT_EQ(result, 11u);
  EXPECT_TRUE(Peek("n").marks.stale);
  EXPECT_EQ(Peek("n").cas, cas);
  Put("n", "1", {StorageVerb::kAppend, 0, 0, 0});
  EXPECT_FALSE(Peek("n").marks.stale);
  Invalidate("n");
  Put("n", "5");
  EXPECT_FALSE(Peek("n").marks.stale);
}

// A cas of 0 names none (every item has a cas above 0): counting and
// appending check nothing, a delete deletes.
TEST_F(MetaStoreTest, CountingAppendingAndDeletingCheckTheCasWhenGiven) {
  uint64_t cas = Put("n", "1");
  uint64_t result = 0;
  EXPECT_EQ(protocol::memcached::IncrDecr(store_, true, "n", 1, result, cas + 1), ArithmeticOutcome::kExists);
  EXPECT_EQ(Peek("n").value, "1");
  uint64_t counted = 0;
  EXPECT_EQ(protocol::memcached::IncrDecr(store_, true, "n", 1, result, cas, &counted), ArithmeticOutcome::kDone);
  EXPECT_EQ(result, 2u);
  cas = counted;
  Put("n", "0", {StorageVerb::kAppend, 0, 0, cas + 1});
  EXPECT_EQ(outcome_, StorageOutcome::kExists);
  cas = Put("n", "0", {StorageVerb::kAppend, 0, 0, cas});
  EXPECT_EQ(outcome_, StorageOutcome::kStored);
  EXPECT_EQ(Peek("n").value, "20");
  EXPECT_EQ(Peek("n").cas, cas);
  EXPECT_EQ(protocol::memcached::DeleteItem(store_, "n", cas + 1), DeletionOutcome::kExists);
  EXPECT_EQ(protocol::memcached::DeleteItem(store_, "n", cas), DeletionOutcome::kDeleted);
  EXPECT_EQ(protocol::memcached::DeleteItem(store_, "n", cas), DeletionOutcome::kNotFound);
}

// An invalidating store with an older cas goes in stale and keeps the win
// mark of the item it replaces; the current cas stores a plain item; a newer
// one is refused.
TEST_F(MetaStoreTest, InvalidatingStoresFollowTheCas) {
  const uint64_t old_cas = Put("k", "v");
  Invalidate("k");
  store_.EditItem("k", [](const ItemValue&, ItemEdit& edit) { edit.marks.win_taken = true; });
  Put("k", "x", {StorageVerb::kCas, 0, 0, old_cas});
  EXPECT_EQ(outcome_, StorageOutcome::kExists);
  Put("k", "y", {StorageVerb::kCas, 0, 0, old_cas, true});
  EXPECT_EQ(outcome_, StorageOutcome::kStored);
  const ItemValue seen = Peek("k");
  EXPECT_EQ(seen.value, "y");
  EXPECT_TRUE(seen.marks.stale && seen.marks.win_taken);
  Put("k", "z", {StorageVerb::kCas, 0, 0, seen.cas + 1000, true});
  EXPECT_EQ(outcome_, StorageOutcome::kExists);
  Put("k", "w", {StorageVerb::kCas, 0, 0, seen.cas, true});
  EXPECT_EQ(outcome_, StorageOutcome::kStored);
  EXPECT_FALSE(Peek("k").marks.stale);
}

TEST_F(MetaStoreTest, AVivifiedItemStartsWithItsWinHandedOutAndItsFetchCounted) {
  StorageRequest vivify{StorageVerb::kAdd, 0, 0, 0};
  vivify.vivified = true;
  Put("k", "", vivify);
  EXPECT_EQ(outcome_, StorageOutcome::kStored);
  EXPECT_TRUE(Peek("k").marks.win_taken);
  EXPECT_TRUE(Peek("k").marks.fetched);  // the fetch that created it
  Put("k", "v");
  EXPECT_FALSE(Peek("k").marks.win_taken);
}

// Refused as too large by the item limit or by the memory limit, or for
// lack of memory (here for the room its expiry needs): a set takes the old
// value away, the other verbs leave it.
TEST_F(MetaStoreTest, ARefusedPlainSetRemovesTheOldValueOtherVerbsKeepIt) {
  const std::string too_long(protocol::memcached::kItemSizeLimit, 'x');
  const std::string big(64 * 1024, 'x');
  struct Case {
    const char* name;
    StorageVerb verb;
    std::string_view value;
    uint64_t memory_limit;
    bool no_memory;
    StorageOutcome outcome;
    bool old_value_stays;
    bool set_with_cas = false;
  };
  const Case cases[] = {
      {"set over the item limit", StorageVerb::kSet, too_long, 0, false, StorageOutcome::kTooLarge, false},
      {"set over the memory limit", StorageVerb::kSet, big, 32 * 1024, false, StorageOutcome::kTooLarge, false},
      {"replace over the item limit", StorageVerb::kReplace, too_long, 0, false, StorageOutcome::kTooLarge, true},
      {"append over the item limit", StorageVerb::kAppend, too_long, 0, false, StorageOutcome::kTooLarge, true},
      {"cas over the memory limit", StorageVerb::kCas, big, 32 * 1024, false, StorageOutcome::kTooLarge, true},
      {"set with a cas over the item limit", StorageVerb::kCas, too_long, 0, false, StorageOutcome::kTooLarge, false,
       true},
      {"set without memory", StorageVerb::kSet, "w", 0, true, StorageOutcome::kNoMemory, false},
      {"add without memory", StorageVerb::kAdd, "w", 0, true, StorageOutcome::kNoMemory, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ItemStore store(platform::Now, StoreShape{1, 4});  // an index far below the memory limit
    uint64_t cas = 0;
    ASSERT_EQ(protocol::memcached::Store(store, MakeItem("k", "v"), {StorageVerb::kSet, 0, 0, 0}, &cas),
              StorageOutcome::kStored);
    store.SetMemoryLimit(c.memory_limit);
    PendingItem item = MakeItem("k", c.value);
    SetAllocationFailureForTesting(c.no_memory);
    const platform::TDayTime expire = c.no_memory ? platform::Now() + 1 : 0;
    StorageRequest request{c.verb, expire, 0, cas};
    request.set_with_cas = c.set_with_cas;
    const StorageOutcome outcome = protocol::memcached::Store(store, std::move(item), request);
    SetAllocationFailureForTesting(false);
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(store.FindItem("k") == LookupStatus::kOk, c.old_value_stays);
  }
}

}  // namespace
}  // namespace karvel::store
