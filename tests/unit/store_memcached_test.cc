// The store operations the memcached dialect needs: its storage verbs with
// cas, 64-bit counting, get-and-touch, flush_all and the item-size limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/item_store.h"

namespace karvel::store {
namespace {

using platform::TDayTime;

constexpr TDayTime kStart = 1000.0;
constexpr TDayTime kNever = 0.0;
constexpr TDayTime kSecond = 1.0 / 86400.0;

TDayTime test_now = kStart;
TDayTime TestClock() { return test_now; }

PendingItem MakeItem(std::string_view key, std::string_view value) {
  PendingItem item = PendingItem::Make(key, static_cast<uint32_t>(value.size()));
  if (item) value.copy(item.Value(), value.size());
  return item;
}

struct Seen {
  LookupStatus status = LookupStatus::kNoItem;
  std::string value;
  int32_t flags = 0;
  uint64_t cas = 0;
};

class MemcachedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { test_now = kStart; }

  McOutcome Put(McVerb verb, std::string_view key, std::string_view value, int32_t flags = 0, TDayTime expire = kNever,
                uint64_t cas = 0) {
    return store_.StoreMemcached(MakeItem(key, value), McRequest{verb, expire, flags, cas});
  }

  Seen Get(std::string_view key) const {
    Seen seen;
    seen.status = store_.GetItem(key, [&seen](const ItemValue& item) {
      seen.value.assign(item.value);
      seen.flags = item.flags;
      seen.cas = item.cas;
    });
    return seen;
  }

  ItemStore store_{TestClock};
};

enum class Before { kNone, kLive, kExpired };

struct VerbCase {
  const char* name;
  Before before;
  McVerb verb;
  bool cas_matches;  // kCas: whether the request carries the item's cas
  McOutcome outcome;
  const char* after;  // the key's live value afterwards, "" for none
};

TEST_F(MemcachedStoreTest, VerbsFollowMemcached) {
  const VerbCase cases[] = {
      {"set new", Before::kNone, McVerb::kSet, false, McOutcome::kStored, "new"},
      {"set over live", Before::kLive, McVerb::kSet, false, McOutcome::kStored, "new"},
      {"add new", Before::kNone, McVerb::kAdd, false, McOutcome::kStored, "new"},
      {"add over live", Before::kLive, McVerb::kAdd, false, McOutcome::kNotStored, "old"},
      {"add over expired", Before::kExpired, McVerb::kAdd, false, McOutcome::kStored, "new"},
      {"replace absent", Before::kNone, McVerb::kReplace, false, McOutcome::kNotStored, ""},
      {"replace expired", Before::kExpired, McVerb::kReplace, false, McOutcome::kNotStored, ""},
      {"replace live", Before::kLive, McVerb::kReplace, false, McOutcome::kStored, "new"},
      {"append absent", Before::kNone, McVerb::kAppend, false, McOutcome::kNotStored, ""},
      {"append expired", Before::kExpired, McVerb::kAppend, false, McOutcome::kNotStored, ""},
      {"append live", Before::kLive, McVerb::kAppend, false, McOutcome::kStored, "oldnew"},
      {"prepend absent", Before::kNone, McVerb::kPrepend, false, McOutcome::kNotStored, ""},
      {"prepend live", Before::kLive, McVerb::kPrepend, false, McOutcome::kStored, "newold"},
      {"cas absent", Before::kNone, McVerb::kCas, false, McOutcome::kNotFound, ""},
      {"cas expired", Before::kExpired, McVerb::kCas, true, McOutcome::kNotFound, ""},
      {"cas other value", Before::kLive, McVerb::kCas, false, McOutcome::kExists, "old"},
      {"cas same value", Before::kLive, McVerb::kCas, true, McOutcome::kStored, "new"},
  };
  for (const VerbCase& c : cases) {
    SCOPED_TRACE(c.name);
    store_.DeleteItem("k");
    uint64_t old_cas = 0;
    if (c.before != Before::kNone) {
      const TDayTime expire = c.before == Before::kExpired ? kStart - kSecond : kNever;
      ASSERT_EQ(Put(McVerb::kSet, "k", "old", 7, expire), McOutcome::kStored);
      old_cas = Get("k").cas;
      if (c.before == Before::kLive) {
        ASSERT_NE(old_cas, 0u);
      }
    }
    const uint64_t request_cas = c.cas_matches ? old_cas : old_cas + 1;
    EXPECT_EQ(Put(c.verb, "k", "new", 9, kNever, request_cas), c.outcome);
    const Seen seen = Get("k");
    EXPECT_EQ(seen.value, c.after);
    if (c.outcome == McOutcome::kStored) {
      EXPECT_NE(seen.cas, old_cas);
    } else if (c.before == Before::kLive) {
      EXPECT_EQ(seen.cas, old_cas);
    }
  }
}

TEST_F(MemcachedStoreTest, AppendAndPrependKeepFlagsAndExpiry) {
  ASSERT_EQ(Put(McVerb::kSet, "k", "mid", 42, kStart + 10 * kSecond), McOutcome::kStored);
  ASSERT_EQ(Put(McVerb::kAppend, "k", ">>", 1, kNever), McOutcome::kStored);
  ASSERT_EQ(Put(McVerb::kPrepend, "k", "<<", 2, kNever), McOutcome::kStored);
  EXPECT_EQ(Get("k").value, "<<mid>>");
  EXPECT_EQ(Get("k").flags, 42);
  test_now = kStart + 11 * kSecond;
  EXPECT_EQ(Get("k").status, LookupStatus::kExpired);
}

TEST_F(MemcachedStoreTest, EveryChangeGivesANewCasAndTouchKeepsIt) {
  std::vector<uint64_t> seen;
  const auto note = [&] { seen.push_back(Get("n").cas); };
  ASSERT_EQ(Put(McVerb::kSet, "n", "1"), McOutcome::kStored);
  note();
  ASSERT_EQ(Put(McVerb::kSet, "n", "1"), McOutcome::kStored);
  note();
  uint64_t counted = 0;
  ASSERT_EQ(store_.CountMemcached(true, "n", 1, counted), CountOutcome::kDone);
  note();
  ASSERT_EQ(Put(McVerb::kAppend, "n", "0"), McOutcome::kStored);
  note();
  ASSERT_EQ(store_.ReplaceItemData(MakeItem("n", "5")), McOutcome::kStored);
  note();
  std::string text;
  ASSERT_EQ(store_.IncDecItem(true, "n", 1, text), CountOutcome::kDone);
  note();
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_NE(seen[i], 0u);
    for (size_t j = 0; j < i; ++j) EXPECT_NE(seen[i], seen[j]) << i << " " << j;
  }

  const uint64_t before = Get("n").cas;
  EXPECT_EQ(store_.TouchItem("n", kStart + 100 * kSecond), LookupStatus::kOk);
  uint64_t touched_cas = 0;
  EXPECT_EQ(store_.GetAndTouch("n", kNever, [&](const ItemValue& item) { touched_cas = item.cas; }), LookupStatus::kOk);
  EXPECT_EQ(touched_cas, before);
  EXPECT_EQ(Get("n").cas, before);
}

struct CountCase {
  const char* name;
  const char* stored;
  bool increase;
  uint64_t delta;
  CountOutcome outcome;
  uint64_t result;
  const char* after;
};

TEST_F(MemcachedStoreTest, CountsAs64BitUnsigned) {
  const CountCase cases[] = {
      {"incr", "10", true, 5, CountOutcome::kDone, 15, "15"},
      // A result no longer than the value is written over it, padded with spaces.
      {"decr", "10", false, 3, CountOutcome::kDone, 7, "7 "},
      {"decr stops at zero", "10", false, 11, CountOutcome::kDone, 0, "0 "},
      {"incr wraps", "18446744073709551615", true, 2, CountOutcome::kDone, 1, "1                   "},
      {"largest value", "18446744073709551614", true, 1, CountOutcome::kDone, 18446744073709551615u,
       "18446744073709551615"},
      {"grows", "99", true, 1, CountOutcome::kDone, 100, "100"},
      {"shrinks", "100", false, 1, CountOutcome::kDone, 99, "99 "},
      {"leading zeros", "007", true, 0, CountOutcome::kDone, 7, "7  "},
      {"21 digits with leading zeros", "000000000000000000001", true, 1, CountOutcome::kDone, 2,
       "2                    "},
      {"leading white space", " \t1", true, 1, CountOutcome::kDone, 2, "2  "},
      {"a plus sign", "+4", true, 1, CountOutcome::kDone, 5, "5 "},
      {"words after a space are not read", "10 ab", true, 1, CountOutcome::kDone, 11, "11   "},
      {"too large", "18446744073709551616", true, 1, CountOutcome::kNotANumber, 0, "18446744073709551616"},
      {"negative", "-1", true, 1, CountOutcome::kNotANumber, 0, "-1"},
      {"letters", "12a", true, 1, CountOutcome::kNotANumber, 0, "12a"},
      {"spaces only", "  ", true, 1, CountOutcome::kNotANumber, 0, "  "},
      {"empty", "", true, 1, CountOutcome::kNotANumber, 0, ""},
  };
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Put(McVerb::kSet, "n", c.stored, 3), McOutcome::kStored);
    uint64_t result = 0;
    EXPECT_EQ(store_.CountMemcached(c.increase, "n", c.delta, result), c.outcome);
    if (c.outcome == CountOutcome::kDone) {
      EXPECT_EQ(result, c.result);
    }
    EXPECT_EQ(Get("n").value, c.after);
    EXPECT_EQ(Get("n").flags, 3);
  }
  uint64_t result = 0;
  EXPECT_EQ(store_.CountMemcached(true, "absent", 1, result), CountOutcome::kNotFound);
  ASSERT_EQ(Put(McVerb::kSet, "old", "5", 0, kStart - kSecond), McOutcome::kStored);
  EXPECT_EQ(store_.CountMemcached(true, "old", 1, result), CountOutcome::kNotFound);
}

TEST_F(MemcachedStoreTest, GetAndTouchSetsExpiryOfLiveItemsOnly) {
  ASSERT_EQ(Put(McVerb::kSet, "k", "v", 0, kStart + kSecond), McOutcome::kStored);
  std::string value;
  EXPECT_EQ(store_.GetAndTouch("k", kStart + 100 * kSecond, [&](const ItemValue& item) { value.assign(item.value); }),
            LookupStatus::kOk);
  EXPECT_EQ(value, "v");
  test_now = kStart + 50 * kSecond;
  EXPECT_EQ(Get("k").status, LookupStatus::kOk);
  test_now = kStart + 101 * kSecond;
  bool visited = false;
  EXPECT_EQ(store_.GetAndTouch("k", kNever, [&](const ItemValue&) { visited = true; }), LookupStatus::kExpired);
  EXPECT_FALSE(visited);
  EXPECT_EQ(store_.GetAndTouch("absent", kNever, [&](const ItemValue&) { visited = true; }), LookupStatus::kNoItem);
}

TEST_F(MemcachedStoreTest, LiveOnlyDeleteAndTouchTreatExpiredAsAbsent) {
  ASSERT_EQ(Put(McVerb::kSet, "a", "v", 0, kStart - kSecond), McOutcome::kStored);
  ASSERT_EQ(Put(McVerb::kSet, "b", "v", 0, kStart - kSecond), McOutcome::kStored);
  EXPECT_EQ(store_.TouchItem("a", kNever, Liveness::kLiveOnly), LookupStatus::kNoItem);
  EXPECT_EQ(Get("a").status, LookupStatus::kExpired);
  EXPECT_EQ(store_.DeleteItem("a", Liveness::kLiveOnly), LookupStatus::kNoItem);
  EXPECT_EQ(Get("a").status, LookupStatus::kNoItem);
  EXPECT_EQ(store_.DeleteItem("b", Liveness::kAny), LookupStatus::kOk);
}

TEST_F(MemcachedStoreTest, FlushAllRemovesOnlyWhatWasStoredBefore) {
  ASSERT_EQ(Put(McVerb::kSet, "old", "v"), McOutcome::kStored);
  store_.FlushAll(kStart);
  EXPECT_EQ(Get("old").status, LookupStatus::kExpired);
  EXPECT_EQ(Put(McVerb::kAdd, "old", "again"), McOutcome::kStored);
  ASSERT_EQ(Put(McVerb::kSet, "new", "v"), McOutcome::kStored);
  EXPECT_EQ(Get("old").value, "again");
  EXPECT_EQ(Get("new").value, "v");
  EXPECT_EQ(store_.FindItem("new"), LookupStatus::kOk);
}

TEST_F(MemcachedStoreTest, DelayedFlushTakesEffectAtItsTime) {
  ASSERT_EQ(Put(McVerb::kSet, "before", "v"), McOutcome::kStored);
  store_.FlushAll(kStart + 10 * kSecond);
  test_now = kStart + 5 * kSecond;
  ASSERT_EQ(Put(McVerb::kSet, "meanwhile", "v"), McOutcome::kStored);
  EXPECT_EQ(Get("before").status, LookupStatus::kOk);
  EXPECT_EQ(Get("meanwhile").status, LookupStatus::kOk);
  test_now = kStart + 10 * kSecond;
  EXPECT_EQ(Get("before").status, LookupStatus::kExpired);
  EXPECT_EQ(Get("meanwhile").status, LookupStatus::kExpired);
  ASSERT_EQ(Put(McVerb::kSet, "after", "v"), McOutcome::kStored);
  test_now = kStart + 20 * kSecond;
  EXPECT_EQ(Get("after").status, LookupStatus::kOk);
  EXPECT_EQ(Get("before").status, LookupStatus::kExpired);
}

TEST_F(MemcachedStoreTest, ALaterFlushReplacesAPendingOne) {
  ASSERT_EQ(Put(McVerb::kSet, "k", "v"), McOutcome::kStored);
  store_.FlushAll(kStart + 10 * kSecond);
  store_.FlushAll(kStart + 100 * kSecond);
  test_now = kStart + 50 * kSecond;
  EXPECT_EQ(Get("k").status, LookupStatus::kOk);
  test_now = kStart + 100 * kSecond;
  EXPECT_EQ(Get("k").status, LookupStatus::kExpired);
}

TEST_F(MemcachedStoreTest, ItemSizeLimitCountsHeaderKeyAndValue) {
  store_.SetItemSizeLimit(1000);
  const std::string key = "key";  // 56 + 3 + 1 + value + 2 must be at most 1000
  EXPECT_EQ(Put(McVerb::kSet, key, std::string(938, 'v')), McOutcome::kStored);
  EXPECT_EQ(Put(McVerb::kSet, key, std::string(939, 'v')), McOutcome::kTooLarge);
  EXPECT_EQ(Get(key).status, LookupStatus::kNoItem);  // a refused set takes the old value with it
  ASSERT_EQ(Put(McVerb::kSet, key, std::string(900, 'v')), McOutcome::kStored);
  EXPECT_EQ(Put(McVerb::kAppend, key, std::string(39, 'v')), McOutcome::kTooLarge);
  EXPECT_EQ(Put(McVerb::kAppend, key, std::string(38, 'v')), McOutcome::kStored);
  // The KARVEL dialect's stores know no item-size limit.
  EXPECT_EQ(store_.AddItem(MakeItem(key, std::string(5000, 'v')), kNever, 0, StoreMode::kReplaceAny),
            McOutcome::kStored);
  store_.SetItemSizeLimit(0);
  EXPECT_EQ(Put(McVerb::kSet, key, std::string(100000, 'v')), McOutcome::kStored);
}

TEST_F(MemcachedStoreTest, StatsCountItemsAndTheirBytes) {
  ASSERT_EQ(Put(McVerb::kSet, "a", "12345"), McOutcome::kStored);
  ASSERT_EQ(Put(McVerb::kSet, "bb", "1"), McOutcome::kStored);
  ASSERT_EQ(Put(McVerb::kSet, "a", "123"), McOutcome::kStored);
  StoreStats stats = store_.Stats();
  EXPECT_EQ(stats.curr_items, 2u);
  EXPECT_EQ(stats.key_value_bytes, (1u + 3u) + (2u + 1u));
  EXPECT_EQ(stats.limit_bytes, 0u);
  EXPECT_GT(stats.held_bytes, 0u);
  EXPECT_EQ(stats.evictions, 0u);
  store_.DeleteItem("a");
  stats = store_.Stats();
  EXPECT_EQ(stats.curr_items, 1u);
  EXPECT_EQ(stats.key_value_bytes, 3u);
}

}  // namespace
}  // namespace karvel::store
