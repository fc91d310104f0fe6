// The memcached dialect's rules over the store: its storage verbs with cas,
// 64-bit counting and the item size limit; and the store operations it uses
// as they are: get-and-touch, live-only delete and touch, flush_all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/karvel/store_rules.h"
#include "protocol/memcached/item_limits.h"
#include "protocol/memcached/store_rules.h"
#include "store/item_store.h"
#include "store_items.h"

namespace karvel::store {
namespace {

using platform::TDayTime;
using protocol::memcached::ArithmeticOutcome;
using protocol::memcached::StorageOutcome;
using protocol::memcached::StorageVerb;
using test_support::kSecond;
using test_support::kStart;
using test_support::MakeItem;
using test_support::test_now;
using test_support::TestClock;

// Exercises memcached rules by driving a real in-memory ItemStore with a hand-set clock and
// comparing what is left in it. Requests mostly go in through the fixture's Put, which runs the
// memcached Store rule, and come back through Get, which copies one item's status, bytes, flags
// and cas. Counting, checked deletes, touches and flushes are called directly on the same store.
// Time moves only when a test assigns test_now, so expiry and delayed flushes happen at exact
// moments. The wider tests loop over case tables whose rows are independent, because each round
// first resets the key it uses.
constexpr TDayTime kNever = 0.0;

// A copy of one lookup. The defaults matter: when the store has no live item to show, value stays
// empty and cas stays 0, and the tests rely on both to mean "nothing live here".
struct Seen {
  LookupStatus status = LookupStatus::kNoItem;
  std::string value;
  int32_t flags = 0;
  uint64_t cas = 0;
};

// GoogleTest builds a new fixture for each test, so no test sees items, flushes or counters left
// by another.
class MemcachedStoreTest : public ::testing::Test {
 protected:
  // The clock value lives outside the fixture and several tests move it forward, so it has to be
  // put back before each test.
  void SetUp() override { test_now = kStart; }

  // The defaults make a plain request: no flags, no expiry, and cas 0, which asks for no cas
  // check. The outcome is returned unchecked, so a caller that needs the item for later steps
  // wraps the call in ASSERT_EQ.
  StorageOutcome Put(StorageVerb verb, std::string_view key, std::string_view value, int32_t flags = 0,
                     TDayTime expire = kNever, uint64_t cas = 0) {
    return protocol::memcached::Store(store_, MakeItem(key, value), {verb, expire, flags, cas});
  }

  // The bytes are copied inside the callback, so the result stays valid after later stores or
  // deletes change the item.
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

// kExpired is not the same as kNone: the item has been stored, but its expiry had already passed.
enum class Before { kNone, kLive, kExpired };

// One row is a starting state, a verb and the expected result. The stored value is "old" and the
// request's value "new", so "oldnew" shows an append and "newold" a prepend.
struct VerbCase {
  const char* name;
  Before before;
  StorageVerb verb;
  bool cas_matches;  // kCas: whether the request carries the item's cas
  StorageOutcome outcome;
  const char* after;  // the key's live value afterwards, "" for none
};

TEST_F(MemcachedStoreTest, VerbsFollowMemcached) {
  const VerbCase cases[] = {
      {"set new", Before::kNone, StorageVerb::kSet, false, StorageOutcome::kStored, "new"},
      {"set over live", Before::kLive, StorageVerb::kSet, false, StorageOutcome::kStored, "new"},
      {"add new", Before::kNone, StorageVerb::kAdd, false, StorageOutcome::kStored, "new"},
      {"add over live", Before::kLive, StorageVerb::kAdd, false, StorageOutcome::kNotStored, "old"},
      {"add over expired", Before::kExpired, StorageVerb::kAdd, false, StorageOutcome::kStored, "new"},
      {"replace absent", Before::kNone, StorageVerb::kReplace, false, StorageOutcome::kNotStored, ""},
      {"replace expired", Before::kExpired, StorageVerb::kReplace, false, StorageOutcome::kNotStored, ""},
      {"replace live", Before::kLive, StorageVerb::kReplace, false, StorageOutcome::kStored, "new"},
      {"append absent", Before::kNone, StorageVerb::kAppend, false, StorageOutcome::kNotStored, ""},
      {"append expired", Before::kExpired, StorageVerb::kAppend, false, StorageOutcome::kNotStored, ""},
      {"append live", Before::kLive, StorageVerb::kAppend, false, StorageOutcome::kStored, "oldnew"},
      {"prepend absent", Before::kNone, StorageVerb::kPrepend, false, StorageOutcome::kNotStored, ""},
      {"prepend live", Before::kLive, StorageVerb::kPrepend, false, StorageOutcome::kStored, "newold"},
      {"append with its cas", Before::kLive, StorageVerb::kAppend, true, StorageOutcome::kStored, "oldnew"},
      {"cas absent", Before::kNone, StorageVerb::kCas, false, StorageOutcome::kNotFound, ""},
      {"cas expired", Before::kExpired, StorageVerb::kCas, true, StorageOutcome::kNotFound, ""},
      {"cas other value", Before::kLive, StorageVerb::kCas, false, StorageOutcome::kExists, "old"},
      {"cas same value", Before::kLive, StorageVerb::kCas, true, StorageOutcome::kStored, "new"},
  };
  for (const VerbCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row left. The status is ignored because the key may well be absent,
    // as it is in the first round.
    store_.DeleteItem("k");
    uint64_t old_cas = 0;
    if (c.before != Before::kNone) {
      // An expiry one second in the past is accepted by the store, so the item is expired from the
      // start and the clock need not move.
      const TDayTime expire = c.before == Before::kExpired ? kStart - kSecond : kNever;
      ASSERT_EQ(Put(StorageVerb::kSet, "k", "old", 7, expire), StorageOutcome::kStored);
      // For an expired item this reads 0, since Get finds nothing live; only a live item must have
      // a non-zero cas.
      old_cas = Get("k").cas;
      if (c.before == Before::kLive) {
        ASSERT_NE(old_cas, 0u);
      }
    }
    // Only a cas or a checked append or prepend carries one.
    const bool carries_cas = c.verb == StorageVerb::kCas || c.cas_matches;
    // Zero sends no check, old_cas is a match, and old_cas + 1 is a sure mismatch. In "cas absent"
    // old_cas is 0, so the request carries 1; in "cas expired" it carries 0 and must still answer
    // kNotFound.
    const uint64_t request_cas = !carries_cas ? 0 : c.cas_matches ? old_cas : old_cas + 1;
    EXPECT_EQ(Put(c.verb, "k", "new", 9, kNever, request_cas), c.outcome);
    const Seen seen = Get("k");
    EXPECT_EQ(seen.value, c.after);
    // A stored value must get a new cas. Where nothing was live before, old_cas is 0, so the same
    // check proves that the new item's cas is not zero.
    if (c.outcome == StorageOutcome::kStored) {
      EXPECT_NE(seen.cas, old_cas);
    } else if (c.before == Before::kLive) {
      // A refused verb must leave the live item's cas alone, or clients holding it would fail
      // their next cas for no reason.
      EXPECT_EQ(seen.cas, old_cas);
    }
  }
}

// The binary protocol's checked forms: each acts only on the item whose cas
// it names, and reports the cas it gave.
TEST_F(MemcachedStoreTest, CheckedAppendCountAndDeleteActOnlyOnTheirCas) {
  ASSERT_EQ(Put(StorageVerb::kSet, "k", "5"), StorageOutcome::kStored);
  // Each step below uses the cas the step before it gave, so the order matters: "5" becomes "50"
  // by the append, then 51 by the count, and is then deleted. Adding 1 to the current cas gives
  // the wrong one.
  const uint64_t cas = Get("k").cas;
  EXPECT_EQ(Put(StorageVerb::kAppend, "k", "0", 0, kNever, cas + 1), StorageOutcome::kExists);
  EXPECT_EQ(Put(StorageVerb::kPrepend, "k", "0", 0, kNever, cas + 1), StorageOutcome::kExists);
  uint64_t stored_cas = 0;
  // Called without Put because only the direct call takes the pointer through which the new cas is
  // reported.
  EXPECT_EQ(protocol::memcached::Store(store_, MakeItem("k", "0"), {StorageVerb::kAppend, kNever, 0, cas}, &stored_cas),
            StorageOutcome::kStored);
  EXPECT_EQ(Get("k").value, "50");
  EXPECT_EQ(Get("k").cas, stored_cas);

  uint64_t result = 0;
  uint64_t counted_cas = 0;
  // The wrong cas is tried first and the value read back, so a count that answered kExists but
  // still wrote would show as "51".
  EXPECT_EQ(protocol::memcached::IncrDecr(store_, true, "k", 1, result, stored_cas + 1, &counted_cas),
            ArithmeticOutcome::kExists);
  EXPECT_EQ(Get("k").value, "50");
  EXPECT_EQ(protocol::memcached::IncrDecr(store_, true, "k", 1, result, stored_cas, &counted_cas),
            ArithmeticOutcome::kDone);
  EXPECT_EQ(result, 51u);
  EXPECT_EQ(Get("k").cas, counted_cas);
  EXPECT_NE(counted_cas, stored_cas);

  EXPECT_EQ(protocol::memcached::DeleteItem(store_, "k", counted_cas + 1),
            protocol::memcached::DeletionOutcome::kExists);
  EXPECT_EQ(Get("k").status, LookupStatus::kOk);
  EXPECT_EQ(protocol::memcached::DeleteItem(store_, "k", counted_cas), protocol::memcached::DeletionOutcome::kDeleted);
  EXPECT_EQ(Get("k").status, LookupStatus::kNoItem);
  // The same cas once more: with the item gone the answer is kNotFound, not kExists, as there is
  // no other version to conflict with.
  EXPECT_EQ(protocol::memcached::DeleteItem(store_, "k", counted_cas), protocol::memcached::DeletionOutcome::kNotFound);
}

// Both joins send flags and an expiry of their own, which must be ignored. Had either kNever been
// taken over, the item would still be live at 11 seconds, past its original expiry at 10.
TEST_F(MemcachedStoreTest, AppendAndPrependKeepFlagsAndExpiry) {
  ASSERT_EQ(Put(StorageVerb::kSet, "k", "mid", 42, kStart + 10 * kSecond), StorageOutcome::kStored);
  ASSERT_EQ(Put(StorageVerb::kAppend, "k", ">>", 1, kNever), StorageOutcome::kStored);
  ASSERT_EQ(Put(StorageVerb::kPrepend, "k", "<<", 2, kNever), StorageOutcome::kStored);
  EXPECT_EQ(Get("k").value, "<<mid>>");
  EXPECT_EQ(Get("k").flags, 42);
  test_now = kStart + 11 * kSecond;
  EXPECT_EQ(Get("k").status, LookupStatus::kExpired);
}

TEST_F(MemcachedStoreTest, EveryChangeGivesANewCasAndTouchKeepsIt) {
  std::vector<uint64_t> seen;
  // Records the cas after each change; the value goes "1", "1", "2", "20", "5", "6".
  const auto note = [&] { seen.push_back(Get("n").cas); };
  ASSERT_EQ(Put(StorageVerb::kSet, "n", "1"), StorageOutcome::kStored);
  note();
  // Storing identical bytes still counts as a change and must give a new cas.
  ASSERT_EQ(Put(StorageVerb::kSet, "n", "1"), StorageOutcome::kStored);
  note();
  uint64_t counted = 0;
  ASSERT_EQ(protocol::memcached::IncrDecr(store_, true, "n", 1, counted), ArithmeticOutcome::kDone);
  note();
  ASSERT_EQ(Put(StorageVerb::kAppend, "n", "0"), StorageOutcome::kStored);
  note();
  // This and the CountItem call below come from outside the memcached rules. They must renew the
  // cas too, or a memcached client could overwrite a change made by another dialect.
  ASSERT_EQ(store_.ReplaceValue(MakeItem("n", "5")), StoreOutcome::kStored);
  note();
  std::string text;
  ASSERT_TRUE(protocol::CountItem(store_, true, "n", 1, text));
  note();
  // Compares each cas with all earlier ones, not just its neighbour, so a value that came back
  // later would be caught. No order between them is required.
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_NE(seen[i], 0u);
    for (size_t j = 0; j < i; ++j) EXPECT_NE(seen[i], seen[j]) << i << " " << j;
  }

  const uint64_t before = Get("n").cas;
  // The item has no expiry yet, so this touch gives it one and the next takes it away again;
  // neither may change the cas.
  EXPECT_EQ(store_.TouchItem("n", kStart + 100 * kSecond), LookupStatus::kOk);
  uint64_t touched_cas = 0;
  EXPECT_EQ(store_.GetAndTouch("n", kNever, [&](const ItemValue& item) { touched_cas = item.cas; }), LookupStatus::kOk);
  EXPECT_EQ(touched_cas, before);
  EXPECT_EQ(Get("n").cas, before);
}

// result is the number reported to the caller and after the exact bytes left in the item, padding
// included. For rows that are not kDone, result is not compared.
struct CountCase {
  const char* name;
  const char* stored;
  bool increase;
  uint64_t delta;
  ArithmeticOutcome outcome;
  uint64_t result;
  const char* after;
};

// Worked rows: 18446744073709551615 plus 2 passes 2^64 and wraps to 1, which is padded to the old
// 20 characters. 10 minus 11 stops at 0 instead of wrapping. 99 plus 1 needs a third digit, so the
// value grows to "100". "10 ab" counts from 10, and its 5 characters are overwritten by "11" and
// three spaces. 18446744073709551616 is 2^64 itself and is refused.
TEST_F(MemcachedStoreTest, CountsAs64BitUnsigned) {
  const CountCase cases[] = {
      {"incr", "10", true, 5, ArithmeticOutcome::kDone, 15, "15"},
      // A result no longer than the value is written over it, padded with spaces.
      {"decr", "10", false, 3, ArithmeticOutcome::kDone, 7, "7 "},
      {"decr stops at zero", "10", false, 11, ArithmeticOutcome::kDone, 0, "0 "},
      {"incr wraps", "18446744073709551615", true, 2, ArithmeticOutcome::kDone, 1, "1                   "},
      {"largest value", "18446744073709551614", true, 1, ArithmeticOutcome::kDone, 18446744073709551615u,
       "18446744073709551615"},
      {"grows", "99", true, 1, ArithmeticOutcome::kDone, 100, "100"},
      {"shrinks", "100", false, 1, ArithmeticOutcome::kDone, 99, "99 "},
      {"leading zeros", "007", true, 0, ArithmeticOutcome::kDone, 7, "7  "},
      {"21 digits with leading zeros", "000000000000000000001", true, 1, ArithmeticOutcome::kDone, 2,
       "2                    "},
      {"leading white space", " \t1", true, 1, ArithmeticOutcome::kDone, 2, "2  "},
      {"a plus sign", "+4", true, 1, ArithmeticOutcome::kDone, 5, "5 "},
      {"words after a space are not read", "10 ab", true, 1, ArithmeticOutcome::kDone, 11, "11   "},
      {"too large", "18446744073709551616", true, 1, ArithmeticOutcome::kNotANumber, 0, "18446744073709551616"},
      {"negative", "-1", true, 1, ArithmeticOutcome::kNotANumber, 0, "-1"},
      {"letters", "12a", true, 1, ArithmeticOutcome::kNotANumber, 0, "12a"},
      {"spaces only", "  ", true, 1, ArithmeticOutcome::kNotANumber, 0, "  "},
      {"empty", "", true, 1, ArithmeticOutcome::kNotANumber, 0, ""},
  };
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A set replaces whatever the last row left, and flags 3 must survive both a count and a
    // refusal.
    ASSERT_EQ(Put(StorageVerb::kSet, "n", c.stored, 3), StorageOutcome::kStored);
    uint64_t result = 0;
    EXPECT_EQ(protocol::memcached::IncrDecr(store_, c.increase, "n", c.delta, result), c.outcome);
    if (c.outcome == ArithmeticOutcome::kDone) {
      EXPECT_EQ(result, c.result);
    }
    EXPECT_EQ(Get("n").value, c.after);
    EXPECT_EQ(Get("n").flags, 3);
  }
  uint64_t result = 0;
  EXPECT_EQ(protocol::memcached::IncrDecr(store_, true, "absent", 1, result), ArithmeticOutcome::kNotFound);
  // The expired "5" is a valid number, so kNotFound can only come from its expiry.
  ASSERT_EQ(Put(StorageVerb::kSet, "old", "5", 0, kStart - kSecond), StorageOutcome::kStored);
  EXPECT_EQ(protocol::memcached::IncrDecr(store_, true, "old", 1, result), ArithmeticOutcome::kNotFound);
}

TEST_F(MemcachedStoreTest, GetAndTouchSetsExpiryOfLiveItemsOnly) {
  // The first expiry is at 1 second and the touch moves it to 100, so being live at 50 and expired
  // at 101 proves that the new time replaced the old one.
  ASSERT_EQ(Put(StorageVerb::kSet, "k", "v", 0, kStart + kSecond), StorageOutcome::kStored);
  std::string value;
  EXPECT_EQ(store_.GetAndTouch("k", kStart + 100 * kSecond, [&](const ItemValue& item) { value.assign(item.value); }),
            LookupStatus::kOk);
  EXPECT_EQ(value, "v");
  test_now = kStart + 50 * kSecond;
  EXPECT_EQ(Get("k").status, LookupStatus::kOk);
  test_now = kStart + 101 * kSecond;
  bool visited = false;
  // An expired item is neither shown to the callback nor revived by the kNever it is given, and
  // its status stays distinct from that of a key that was never stored.
  EXPECT_EQ(store_.GetAndTouch("k", kNever, [&](const ItemValue&) { visited = true; }), LookupStatus::kExpired);
  EXPECT_FALSE(visited);
  EXPECT_EQ(store_.GetAndTouch("absent", kNever, [&](const ItemValue&) { visited = true; }), LookupStatus::kNoItem);
}

TEST_F(MemcachedStoreTest, LiveOnlyDeleteAndTouchTreatExpiredAsAbsent) {
  ASSERT_EQ(Put(StorageVerb::kSet, "a", "v", 0, kStart - kSecond), StorageOutcome::kStored);
  ASSERT_EQ(Put(StorageVerb::kSet, "b", "v", 0, kStart - kSecond), StorageOutcome::kStored);
  // Had this touch acted, kNever would have brought the item back to life; the lookup after it
  // shows the item still there and still expired.
  EXPECT_EQ(store_.TouchItem("a", kNever, Liveness::kLiveOnly), LookupStatus::kNoItem);
  EXPECT_EQ(Get("a").status, LookupStatus::kExpired);
  // Reports the expired item as absent but does remove it, as the status changes from kExpired to
  // kNoItem. Under kAny, deleting the equally expired "b" counts as a success.
  EXPECT_EQ(store_.DeleteItem("a", Liveness::kLiveOnly), LookupStatus::kNoItem);
  EXPECT_EQ(Get("a").status, LookupStatus::kNoItem);
  EXPECT_EQ(store_.DeleteItem("b", Liveness::kAny), LookupStatus::kOk);
}

TEST_F(MemcachedStoreTest, FlushAllRemovesOnlyWhatWasStoredBefore) {
  ASSERT_EQ(Put(StorageVerb::kSet, "old", "v"), StorageOutcome::kStored);
  // The clock stands still throughout this test, so the items before and after the flush share one
  // time. The flush must tell them apart by order, not by the clock alone.
  store_.FlushAll(kStart);
  EXPECT_EQ(Get("old").status, LookupStatus::kExpired);
  // An add succeeds only where nothing live exists, so a flushed item must count as absent for the
  // storage verbs too.
  EXPECT_EQ(Put(StorageVerb::kAdd, "old", "again"), StorageOutcome::kStored);
  ASSERT_EQ(Put(StorageVerb::kSet, "new", "v"), StorageOutcome::kStored);
  EXPECT_EQ(Get("old").value, "again");
  EXPECT_EQ(Get("new").value, "v");
  EXPECT_EQ(store_.FindItem("new"), LookupStatus::kOk);
}

TEST_F(MemcachedStoreTest, DelayedFlushTakesEffectAtItsTime) {
  ASSERT_EQ(Put(StorageVerb::kSet, "before", "v"), StorageOutcome::kStored);
  // What counts is the flush time, not the moment of the command: "meanwhile" is stored 5 seconds
  // after this call and still goes at 10.
  store_.FlushAll(kStart + 10 * kSecond);
  test_now = kStart + 5 * kSecond;
  ASSERT_EQ(Put(StorageVerb::kSet, "meanwhile", "v"), StorageOutcome::kStored);
  EXPECT_EQ(Get("before").status, LookupStatus::kOk);
  EXPECT_EQ(Get("meanwhile").status, LookupStatus::kOk);
  // The flush holds from exactly its time on, yet "after", stored at that same instant, survives
  // it.
  test_now = kStart + 10 * kSecond;
  EXPECT_EQ(Get("before").status, LookupStatus::kExpired);
  EXPECT_EQ(Get("meanwhile").status, LookupStatus::kExpired);
  ASSERT_EQ(Put(StorageVerb::kSet, "after", "v"), StorageOutcome::kStored);
  test_now = kStart + 20 * kSecond;
  EXPECT_EQ(Get("after").status, LookupStatus::kOk);
  EXPECT_EQ(Get("before").status, LookupStatus::kExpired);
}

TEST_F(MemcachedStoreTest, ALaterFlushReplacesAPendingOne) {
  ASSERT_EQ(Put(StorageVerb::kSet, "k", "v"), StorageOutcome::kStored);
  store_.FlushAll(kStart + 10 * kSecond);
  store_.FlushAll(kStart + 100 * kSecond);
  // Being live at 50 seconds shows that the flush set for 10 was dropped, not kept beside the
  // later one.
  test_now = kStart + 50 * kSecond;
  EXPECT_EQ(Get("k").status, LookupStatus::kOk);
  test_now = kStart + 100 * kSecond;
  EXPECT_EQ(Get("k").status, LookupStatus::kExpired);
}

// The largest value memcached stores under key "key": 1 MiB less its 56
// bytes of header, the key and its end byte, the value's CR LF, and 4 bytes
// for non-zero flags.
constexpr size_t kLargestValue = 1048576 - 56 - 4 - 2;
// In numbers, 1048514 bytes without flags and 1048510 with them, both for a 3-byte key; a longer
// key leaves less room.
constexpr size_t kLargestFlaggedValue = kLargestValue - 4;

TEST_F(MemcachedStoreTest, ItemSizeLimitHoldsOnEveryStoragePath) {
  using protocol::memcached::FitsItemLimit;
  using protocol::memcached::kItemSizeLimit;
  EXPECT_TRUE(FitsItemLimit(kItemSizeLimit, 3, kLargestValue, 0));
  EXPECT_FALSE(FitsItemLimit(kItemSizeLimit, 3, kLargestValue + 1, 0));
  EXPECT_TRUE(FitsItemLimit(kItemSizeLimit, 3, kLargestFlaggedValue, 1));
  EXPECT_FALSE(FitsItemLimit(kItemSizeLimit, 3, kLargestFlaggedValue + 1, 0xFFFFFFFF));

  const std::string key = "key";
  ASSERT_EQ(Put(StorageVerb::kSet, key, "old"), StorageOutcome::kStored);
  // kSet comes first and has its own branch, since it alone loses the old value. The verbs after
  // it need "old" in place to show that their refusal leaves it untouched.
  for (const StorageVerb verb : {StorageVerb::kSet, StorageVerb::kAdd, StorageVerb::kReplace, StorageVerb::kCas,
                                 StorageVerb::kAppend, StorageVerb::kPrepend}) {
    SCOPED_TRACE(static_cast<int>(verb));
    // Sending the current cas keeps a mismatch from hiding the size check. An add over a live item
    // must also answer kTooLarge here, not kNotStored.
    EXPECT_EQ(Put(verb, key, std::string(kLargestValue + 1, 'v'), 0, kNever, Get(key).cas), StorageOutcome::kTooLarge);
    // At 1048511 bytes this value would fit without flags; the 4 bytes for flags 7 push it over.
    EXPECT_EQ(Put(verb, key, std::string(kLargestFlaggedValue + 1, 'v'), 7, kNever, Get(key).cas),
              StorageOutcome::kTooLarge);
    if (verb == StorageVerb::kSet) {
      // A refused set takes the value it meant to replace with it.
      EXPECT_EQ(Get(key).status, LookupStatus::kNoItem);
      ASSERT_EQ(Put(StorageVerb::kSet, key, "old"), StorageOutcome::kStored);
      continue;
    }
    EXPECT_EQ(Get(key).value, "old");
  }
  EXPECT_EQ(Put(StorageVerb::kSet, key, std::string(kLargestValue, 'v')), StorageOutcome::kStored);
  EXPECT_EQ(Put(StorageVerb::kSet, key, std::string(kLargestFlaggedValue, 'v'), 7), StorageOutcome::kStored);
  // The KARVEL dialect's stores know no item size limit.
  EXPECT_EQ(store_.Store(MakeItem(key, std::string(3 * kLargestValue, 'v')), {}), StoreOutcome::kStored);
}

// Here stored and added each fit the limit on their own and only their sum may not, which is why
// the refusal is kNotStored and not the kTooLarge given to oversized request data.
struct JoinCase {
  const char* name;
  StorageVerb verb;
  int32_t flags;  // the stored item's; the limit counts them, whatever the appending line's are
  size_t stored;
  size_t added;
  StorageOutcome outcome;
};

// An append or prepend whose result would pass the limit is refused and
// leaves the item as it was, as memcached answers it.
TEST_F(MemcachedStoreTest, AppendAndPrependStopAtTheItemSizeLimit) {
  // "prepend one past" joins 1048415 and 100 bytes into 1048515, one above 1048514. "flags count"
  // joins 1048501 and 10 into 1048511, which would fit without flags but is one above the flagged
  // limit of 1048510.
  const JoinCase cases[] = {
      {"append up to the limit", StorageVerb::kAppend, 0, kLargestValue - 100, 100, StorageOutcome::kStored},
      {"append one past", StorageVerb::kAppend, 0, kLargestValue, 1, StorageOutcome::kNotStored},
      {"prepend up to the limit", StorageVerb::kPrepend, 0, kLargestValue - 1, 1, StorageOutcome::kStored},
      {"prepend one past", StorageVerb::kPrepend, 0, kLargestValue - 99, 100, StorageOutcome::kNotStored},
      {"flags count", StorageVerb::kAppend, 5, kLargestFlaggedValue - 9, 10, StorageOutcome::kNotStored},
      {"flags up to the limit", StorageVerb::kAppend, 5, kLargestFlaggedValue - 10, 10, StorageOutcome::kStored},
      {"nothing added at the limit", StorageVerb::kAppend, 0, kLargestValue, 0, StorageOutcome::kStored},
      {"900 KB and 200 KB", StorageVerb::kAppend, 0, 900000, 200000, StorageOutcome::kNotStored},
  };
  for (const JoinCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stored(c.stored, 's');
    ASSERT_EQ(Put(StorageVerb::kSet, "key", stored, c.flags), StorageOutcome::kStored);
    const uint64_t cas = Get("key").cas;
    // The request's flags 9 match no row's stored flags, so taking them over by mistake would show
    // in the check below.
    EXPECT_EQ(Put(c.verb, "key", std::string(c.added, 'a'), 9), c.outcome);
    const Seen seen = Get("key");
    EXPECT_EQ(seen.flags, c.flags);
    if (c.outcome == StorageOutcome::kStored) {
      EXPECT_EQ(seen.value.size(), c.stored + c.added);
    } else {
      // A refused join must leave both bytes and cas unchanged, so a client's earlier cas still
      // works.
      EXPECT_EQ(seen.value, stored);
      EXPECT_EQ(seen.cas, cas);
    }
  }
}

TEST_F(MemcachedStoreTest, StatsCountItemsAndTheirBytes) {
  ASSERT_EQ(Put(StorageVerb::kSet, "a", "12345"), StorageOutcome::kStored);
  ASSERT_EQ(Put(StorageVerb::kSet, "bb", "1"), StorageOutcome::kStored);
  // Overwriting "a" must replace its share of the totals: two items remain, with 1 + 3 bytes for
  // "a" and 2 + 1 for "bb", 7 in all.
  ASSERT_EQ(Put(StorageVerb::kSet, "a", "123"), StorageOutcome::kStored);
  StoreStats stats = store_.Stats();
  EXPECT_EQ(stats.curr_items, 2u);
  EXPECT_EQ(stats.key_value_bytes, (1u + 3u) + (2u + 1u));
  // No limit has been set on this store, which reads as 0.
  EXPECT_EQ(stats.limit_bytes, 0u);
  EXPECT_GT(stats.held_bytes, 0u);
  EXPECT_EQ(stats.evictions, 0u);
  store_.DeleteItem("a");
  // Stats returns a snapshot, so it is taken again after the delete, which leaves just the 3 bytes
  // of "bb".
  stats = store_.Stats();
  EXPECT_EQ(stats.curr_items, 1u);
  EXPECT_EQ(stats.key_value_bytes, 3u);
}

}  // namespace
}  // namespace karvel::store
