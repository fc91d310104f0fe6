// The store's support for memcached's meta commands: the stale and win marks
// on an item, edits under the write lock (invalidate, compare-and-delete),
// invalidating stores, vivified items, and counting with a cas.
#include <gtest/gtest.h>

#include <string>

#include "store/item_store.h"

namespace karvel::store {
namespace {

PendingItem MakeItem(std::string_view key, std::string_view value) {
  PendingItem item = PendingItem::Make(key, static_cast<uint32_t>(value.size()));
  if (item) value.copy(item.Value(), value.size());
  return item;
}

class MetaStoreTest : public ::testing::Test {
 protected:
  uint64_t Put(std::string_view key, std::string_view value, McRequest request = {McVerb::kSet, 0, 0, 0}) {
    uint64_t cas = 0;
    outcome_ = store_.StoreMemcached(MakeItem(key, value), request, &cas);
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
  McOutcome outcome_ = McOutcome::kStored;
  LookupStatus status_ = LookupStatus::kOk;
};

TEST_F(MetaStoreTest, MarksStartClearAndAFetchIsSeenByTheNextVisit) {
  Put("k", "v");
  ItemValue first{};
  store_.GetItem("k", [&](const ItemValue& item) { first = item; });
  EXPECT_FALSE(first.marks.fetched || first.marks.stale || first.marks.win_taken);
  EXPECT_TRUE(Peek("k").marks.fetched);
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

TEST_F(MetaStoreTest, APlainStoreEndsStalenessAndCountingKeepsIt) {
  Put("n", "10");
  Invalidate("n");
  uint64_t result = 0;
  ItemValue after{};
  EXPECT_EQ(store_.CountMemcached(true, "n", 1, result, 0, &after), CountOutcome::kDone);
  EXPECT_EQ(result, 11u);
  EXPECT_TRUE(Peek("n").marks.stale);
  EXPECT_EQ(Peek("n").cas, after.cas);
  Put("n", "5");
  EXPECT_FALSE(Peek("n").marks.stale);
}

TEST_F(MetaStoreTest, CountingComparesTheCasWhenGiven) {
  const uint64_t cas = Put("n", "1");
  uint64_t result = 0;
  EXPECT_EQ(store_.CountMemcached(true, "n", 1, result, cas + 1), CountOutcome::kExists);
  EXPECT_EQ(Peek("n").value, "1");
  EXPECT_EQ(store_.CountMemcached(true, "n", 1, result, cas), CountOutcome::kDone);
  EXPECT_EQ(result, 2u);
}

// An invalidating store with an older cas goes in stale and keeps the win
// mark of the item it replaces; the current cas stores a plain item; a newer
// one is refused.
TEST_F(MetaStoreTest, InvalidatingStoresFollowTheCas) {
  const uint64_t old_cas = Put("k", "v");
  const uint64_t current = Invalidate("k");
  store_.EditItem("k", [](const ItemValue&, ItemEdit& edit) { edit.marks.win_taken = true; });
  Put("k", "x", {McVerb::kCas, 0, 0, old_cas});
  EXPECT_EQ(outcome_, McOutcome::kExists);
  Put("k", "y", {McVerb::kCas, 0, 0, old_cas, false, true});
  EXPECT_EQ(outcome_, McOutcome::kStored);
  ItemValue seen = Peek("k");
  EXPECT_EQ(seen.value, "y");
  EXPECT_TRUE(seen.marks.stale && seen.marks.win_taken);
  Put("k", "z", {McVerb::kCas, 0, 0, seen.cas + 1000, false, true});
  EXPECT_EQ(outcome_, McOutcome::kExists);
  Put("k", "w", {McVerb::kCas, 0, 0, seen.cas, false, true});
  EXPECT_EQ(outcome_, McOutcome::kStored);
  EXPECT_FALSE(Peek("k").marks.stale);
  EXPECT_NE(current, old_cas);
}

TEST_F(MetaStoreTest, ReplaceAndAppendCompareTheCasWhenAsked) {
  const uint64_t cas = Put("k", "a");
  Put("k", "b", {McVerb::kAppend, 0, 0, cas + 1, true});
  EXPECT_EQ(outcome_, McOutcome::kExists);
  Put("k", "b", {McVerb::kReplace, 0, 0, cas + 1, true});
  EXPECT_EQ(outcome_, McOutcome::kExists);
  Put("k", "b", {McVerb::kAppend, 0, 0, cas, true});
  EXPECT_EQ(outcome_, McOutcome::kStored);
  EXPECT_EQ(Peek("k").value, "ab");
}

TEST_F(MetaStoreTest, AVivifiedItemStartsWithItsWinHandedOut) {
  McRequest vivify{McVerb::kAdd, 0, 0, 0};
  vivify.win_taken = true;
  Put("k", "", vivify);
  EXPECT_EQ(outcome_, McOutcome::kStored);
  EXPECT_TRUE(Peek("k").marks.win_taken);
  Put("k", "v");
  EXPECT_FALSE(Peek("k").marks.win_taken);
}

TEST_F(MetaStoreTest, ARefusedPlainSetRemovesTheOldValueOtherVerbsKeepIt) {
  store_.SetItemSizeLimit(1000);
  Put("k", "v");
  Put("k", std::string(2000, 'x'), {McVerb::kReplace, 0, 0, 0});
  EXPECT_EQ(outcome_, McOutcome::kTooLarge);
  EXPECT_EQ(Peek("k").value, "v");
  Put("k", std::string(2000, 'x'));
  EXPECT_EQ(outcome_, McOutcome::kTooLarge);
  Peek("k");
  EXPECT_EQ(status_, LookupStatus::kNoItem);
}

}  // namespace
}  // namespace karvel::store
