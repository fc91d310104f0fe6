/*
 * Checks single-store behaviour of ItemStore: conditional stores, lookups, expiry, touching,
 * counting, rewrites, cas checks, shared values, and what stays intact when memory cannot be had.
 * Time comes from test_now through TestClock, so a test expires items by moving that variable
 * instead of waiting. The store, the clock and the allocation-failure switch all outlive a single
 * test, so the fixture puts them back: the store when the fixture object is built, the clock in
 * SetUp, the switch in TearDown. The last test checks the Reset that this sharing depends on, by
 * comparing snapshots taken before and after heavy use.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "protocol/karvel/store_rules.h"
#include "store/item_store.h"
#include "store_fixture.h"
#include "store_items.h"

namespace karvel::store {
namespace {

using platform::TDayTime;
using test_support::kStart;
using test_support::test_now;
using test_support::TestClock;

constexpr TDayTime kNever = platform::kNeverExpires;

// Status and visited are kept apart so that a test can tell that an expired item is reported as
// such without its value being shown to the visitor.
struct Fetched {
  LookupStatus status;
  bool visited;
  std::string value;
  int32_t flags;
};

// gtest builds a new fixture object for each test, so store_ is bound to a reset store before
// SetUp runs. A test that needs a special table shape builds its own ItemStore instead.
class StoreTest : public ::testing::Test {
 protected:
  // Tests move the clock as far as 1e9; without this the next test would start at whatever time
  // the last one left.
  void SetUp() override { test_now = kStart; }
  // The switch belongs to no store object, and a failed ASSERT leaves a test early, so it is
  // cleared here rather than trusted to the end of the test body.
  void TearDown() override { SetAllocationFailureForTesting(false); }

  // Folds every outcome but kStored into false: an unmet condition and a failed allocation look
  // the same here. Tests that must tell them apart call store_.Store directly.
  bool Store(std::string_view key, std::string_view value, int32_t flags = 0, TDayTime expire = kNever,
             Condition condition = Condition::kAlways) {
    return store_.Store(MakeItem(key, value), {condition, expire, flags}) == StoreOutcome::kStored;
  }

  // Gives an empty item when Make fails, as it does for a key above kLongestKey or while
  // allocation failure is on.
  static PendingItem MakeItem(std::string_view key, std::string_view value) {
    PendingItem item = PendingItem::Make(key, static_cast<uint32_t>(value.size()));
    // The test on item matters: after a failed Make there is no value memory to copy into.
    if (item) value.copy(item.Value(), value.size());
    return item;
  }

  // Copies the value during the visit, so that the result stays valid whatever the test does to
  // the item afterwards.
  Fetched Get(std::string_view key) const {
    Fetched fetched{LookupStatus::kNoItem, false, "", 0};
    fetched.status = store_.GetItem(key, [&fetched](const ItemValue& item) {
      fetched.visited = true;
      fetched.value.assign(item.value);
      fetched.flags = item.flags;
    });
    return fetched;
  }

  // One small store for every test, reset before each: a test that passes
  // only on a newly built store shows a Reset that leaves something behind.
  static test_support::StoreFixture& Fixture() {
    // Built on first use and kept for the rest of the process; tests must not keep state in it
    // that they expect to find again.
    static test_support::StoreFixture fixture(TestClock);
    return fixture;
  }

  ItemStore& store_ = Fixture().Fresh();
};

// A round trip with bytes that a text protocol or a C string would trip over, and with negative
// flags.
TEST_F(StoreTest, StoresGetsAndDeletesByKey) {
  // The explicit length 6 keeps the zero byte and the c after it; without it the string would end
  // after b, at 4 bytes.
  const std::string binary("a\r\nb\0c", 6);
  EXPECT_EQ(store_.FindItem("k"), LookupStatus::kNoItem);
  ASSERT_TRUE(Store("k", binary, -1));
  EXPECT_EQ(store_.FindItem("k"), LookupStatus::kOk);
  const Fetched fetched = Get("k");
  EXPECT_EQ(fetched.status, LookupStatus::kOk);
  EXPECT_EQ(fetched.value, binary);
  EXPECT_EQ(fetched.flags, -1);
  EXPECT_EQ(store_.Stats().curr_items, 1u);

  EXPECT_EQ(store_.DeleteItem("k"), LookupStatus::kOk);
  EXPECT_EQ(store_.FindItem("k"), LookupStatus::kNoItem);
  EXPECT_EQ(store_.DeleteItem("k"), LookupStatus::kNoItem);
  EXPECT_EQ(store_.Stats().curr_items, 0u);

  // A deleted key must be free for a new item, not blocked by what the delete left in the index.
  ASSERT_TRUE(Store("k", "again"));
  EXPECT_EQ(Get("k").value, "again");
}

TEST_F(StoreTest, AbsentKeyChangesNothing) {
  // Starts non-empty so that the check below proves a failed count clears the result text.
  std::string result = "stale";
  EXPECT_FALSE(Get("absent").visited);
  EXPECT_EQ(Get("absent").status, LookupStatus::kNoItem);
  EXPECT_EQ(store_.TouchItem("absent", 5000.0), LookupStatus::kNoItem);
  EXPECT_FALSE(protocol::CountItem(store_, true, "absent", 1, result));
  EXPECT_EQ(result, "");
  EXPECT_EQ(store_.ReplaceValue(MakeItem("absent", "x")), StoreOutcome::kNoItem);
  EXPECT_EQ(store_.DeleteItem("absent"), LookupStatus::kNoItem);
  EXPECT_EQ(store_.Stats().curr_items, 0u);
}

struct ExpiryCase {
  TDayTime expire;
  TDayTime now;
  LookupStatus status;
};

// Times are in days, so the last case is one second past the expiry: at exactly 2000.0 the item
// still lives, at 2000.0 + 1/86400 it is expired. An expire of 0.0 acts like kNever.
TEST_F(StoreTest, ExpiresOnlyStrictlyAfterExpireTime) {
  const ExpiryCase cases[] = {
      {kNever, 1e9, LookupStatus::kOk},
      {0.0, 1e9, LookupStatus::kOk},
      {2000.0, 1999.0, LookupStatus::kOk},
      {2000.0, 2000.0, LookupStatus::kOk},
      {2000.0, 2000.0 + 1.0 / 86400.0, LookupStatus::kExpired},
  };
  for (const ExpiryCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "expire " << c.expire << " now " << c.now);
    // The case before left the clock at its own time; each item is stored at kStart again.
    test_now = kStart;
    ASSERT_TRUE(Store("k", "v", 0, c.expire));
    test_now = c.now;
    EXPECT_EQ(store_.FindItem("k"), c.status);
    const Fetched fetched = Get("k");
    EXPECT_EQ(fetched.status, c.status);
    EXPECT_EQ(fetched.visited, c.status == LookupStatus::kOk);
    // Lookups report an expired item but do not remove it: it still counts in curr_items, and
    // DeleteItem still finds it and answers kOk.
    EXPECT_EQ(store_.Stats().curr_items, 1u);
    EXPECT_EQ(store_.DeleteItem("k"), LookupStatus::kOk);
  }
}

TEST_F(StoreTest, TouchRetimesLiveAndExpiredItems) {
  ASSERT_TRUE(Store("k", "v", 0, 1500.0));
  test_now = 2000.0;
  ASSERT_EQ(store_.FindItem("k"), LookupStatus::kExpired);
  EXPECT_EQ(store_.TouchItem("k", 3000.0), LookupStatus::kOk);
  EXPECT_EQ(Get("k").value, "v");
  EXPECT_EQ(store_.TouchItem("k", 1900.0), LookupStatus::kOk);
  EXPECT_EQ(store_.FindItem("k"), LookupStatus::kExpired);
  EXPECT_EQ(store_.TouchItem("k", 0.0), LookupStatus::kOk);
  test_now = 1e9;
  EXPECT_EQ(store_.FindItem("k"), LookupStatus::kOk);
}

struct CountCase {
  const char* name;
  std::string stored;
  bool increase;
  int32_t delta;
  bool counted;
  std::string after;  // the value stored afterwards; also the result text on success
};

// The KARVEL dialect's counting, which runs through the store's rewrite.
TEST_F(StoreTest, KarvelCountingReadsTheNumberTextRule) {
  // Numbers are 32-bit and wrap: 2147483647 + 1 gives -2147483648, and $FFFFFFFF reads as -1, so
  // adding 1 gives 0. Codes up to 32 are trimmed at both ends, while 0x7f and 0xa0 are not and
  // make the text no number. A zero byte ends the text: "12\0xyz" counts as 12 and becomes 13, but
  // a leading one leaves no digits. The literal "\0" "5" is split because "\05" would be a single
  // octal escape.
  const CountCase cases[] = {
      {"add", "10", true, 5, true, "15"},
      {"subtract below zero", "10", false, 20, true, "-10"},
      {"negative delta", "10", true, -3, true, "7"},
      {"wraps at the top", "2147483647", true, 1, true, "-2147483648"},
      {"wraps at the bottom", "-2147483648", false, 1, true, "2147483647"},
      {"trims spaces", " 7 ", true, 1, true, "8"},
      {"does not trim DEL", "\t\r\n7\x01\x7f", true, 1, false, "\t\r\n7\x01\x7f"},
      {"trims up to code 32", "\x01\x1f 7\r\n", true, 1, true, "8"},
      {"keeps high bytes", "7\xa0", true, 1, false, "7\xa0"},
      {"plus sign", "+7", true, 1, true, "8"},
      {"hex", "$1A", true, 1, true, "27"},
      {"hex lower case", "$ff", false, 0, true, "255"},
      {"hex two's complement", "$FFFFFFFF", true, 1, true, "0"},
      {"trailing letter", "7a", true, 1, false, "7a"},
      {"inner space", "1 2", true, 1, false, "1 2"},
      {"empty", "", true, 1, false, ""},
      {"only spaces", "   ", true, 1, false, "   "},
      {"out of range", "2147483648", true, 1, false, "2147483648"},
      {"grows", "99", true, 1, true, "100"},
      {"shrinks", "100", false, 1, true, "99"},
      {"drops leading zeros", "007", true, 0, true, "7"},
      {"stops at zero byte", std::string("12\0xyz", 6), true, 1, true, "13"},
      {"zero byte first",
       std::string("\0"
                   "5",
                   2),
       true, 1, false,
       std::string("\0"
                   "5",
                   2)},
  };
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The same key is overwritten for each case, and flags of 9 let the check below show that
    // counting carries them over.
    ASSERT_TRUE(Store("n", c.stored, 9, 5000.0));
    std::string result = "stale";
    EXPECT_EQ(protocol::CountItem(store_, c.increase, "n", c.delta, result), c.counted);
    EXPECT_EQ(result, c.counted ? c.after : "");
    const Fetched fetched = Get("n");
    // For a refused case, after equals stored, so this also checks that a failed count leaves the
    // bytes untouched.
    EXPECT_EQ(fetched.value, c.after);
    EXPECT_EQ(fetched.flags, 9);
  }
}

// Unlike a lookup, counting does not care whether the item has expired: at 2000.0, past its expiry
// of 1500.0, 10 still becomes 11.
TEST_F(StoreTest, KarvelCountingCountsExpiredItemsAndKeepsTheirExpiry) {
  ASSERT_TRUE(Store("n", "10", 3, 1500.0));
  test_now = 2000.0;
  std::string result;
  EXPECT_TRUE(protocol::CountItem(store_, true, "n", 1, result));
  EXPECT_EQ(result, "11");
  EXPECT_EQ(store_.FindItem("n"), LookupStatus::kExpired);
  // Turning the clock back before 1500.0 makes the new value readable, and the kExpired answer
  // above shows that the rewrite did not extend the expiry.
  test_now = 1400.0;
  const Fetched fetched = Get("n");
  EXPECT_EQ(fetched.value, "11");
  EXPECT_EQ(fetched.flags, 3);
  EXPECT_EQ(store_.Stats().curr_items, 1u);
}

TEST_F(StoreTest, KeysMatchByteForByte) {
  // Neighbours that a sloppy compare would merge: another case, a prefix, longer keys and a
  // control byte. The empty key is an ordinary key for Store, although InsertRecords refuses it.
  const char* keys[] = {"key", "Key", "ke", "keys", "", "key\x01"};
  for (const char* key : keys) ASSERT_TRUE(Store(key, std::string("value of ") + key));
  EXPECT_EQ(store_.Stats().curr_items, std::size(keys));
  for (const char* key : keys) EXPECT_EQ(Get(key).value, std::string("value of ") + key) << key;
  EXPECT_EQ(store_.DeleteItem("key"), LookupStatus::kOk);
  EXPECT_EQ(store_.FindItem("key"), LookupStatus::kNoItem);
  EXPECT_EQ(store_.FindItem("Key"), LookupStatus::kOk);
  EXPECT_EQ(store_.FindItem("keys"), LookupStatus::kOk);
}

// A key that no item can hold must be answered as absent by a lookup, not cut to the longest
// length and matched.
TEST_F(StoreTest, KeysLongerThanAnItemHoldsAreRefused) {
  const std::string longest(kLongestKey, 'x');
  ASSERT_TRUE(Store(longest, "v"));
  EXPECT_EQ(Get(longest).value, "v");
  EXPECT_FALSE(MakeItem(longest + "y", "v"));
  EXPECT_EQ(store_.FindItem(longest + "y"), LookupStatus::kNoItem);
  // One byte shorter but otherwise the same bytes, so that only the length tells the two keys
  // apart.
  EXPECT_EQ(store_.FindItem(longest.substr(1)), LookupStatus::kNoItem);
}

TEST_F(StoreTest, AddItemKeepsKeysUnique) {
  ASSERT_TRUE(Store("k", "first", 1, 2000.0));
  ASSERT_TRUE(Store("k", "second", 2, kNever, Condition::kAlways));
  EXPECT_EQ(store_.Stats().curr_items, 1u);
  test_now = 1e9;
  EXPECT_EQ(Get("k").value, "second");
  EXPECT_EQ(Get("k").flags, 2);
}

TEST_F(StoreTest, AddUnlessLiveIsRefusedOnlyByALiveItem) {
  EXPECT_TRUE(Store("k", "first", 1, 2000.0, Condition::kIfAbsent));
  EXPECT_FALSE(Store("k", "refused", 2, kNever, Condition::kIfAbsent));
  EXPECT_EQ(Get("k").value, "first");
  EXPECT_EQ(Get("k").flags, 1);

  // Past the expiry of 2000.0 the old item counts as absent. It is still in the store, though, so
  // the new one must take its place rather than stand beside it, and the count stays 1.
  test_now = 3000.0;
  EXPECT_TRUE(Store("k", "after expiry", 3, kNever, Condition::kIfAbsent));
  EXPECT_EQ(Get("k").value, "after expiry");
  EXPECT_EQ(store_.Stats().curr_items, 1u);
}

// ReplaceValue takes just the value from the new item; flags 7 and expiry 1500.0 come from the old
// one, which is why the key is expired at 1600.0.
TEST_F(StoreTest, ReplaceValueKeepsFlagsAndExpiry) {
  ASSERT_TRUE(Store("k", "old", 7, 1500.0));
  EXPECT_EQ(store_.ReplaceValue(MakeItem("k", "a longer new value")), StoreOutcome::kStored);
  const Fetched fetched = Get("k");
  EXPECT_EQ(fetched.value, "a longer new value");
  EXPECT_EQ(fetched.flags, 7);
  EXPECT_EQ(store_.Stats().curr_items, 1u);
  test_now = 1600.0;
  EXPECT_EQ(store_.FindItem("k"), LookupStatus::kExpired);

  ASSERT_EQ(store_.DeleteItem("k"), LookupStatus::kOk);
  // With no item to take flags and expiry from, nothing is stored.
  EXPECT_EQ(store_.ReplaceValue(MakeItem("k", "late")), StoreOutcome::kNoItem);
  EXPECT_EQ(store_.Stats().curr_items, 0u);
}

TEST_F(StoreTest, ASharedValueOutlivesItsItem) {
  // Exactly the smallest size that can be shared, which pins the boundary as inclusive.
  const std::string large(kShareableValueSize, 'L');
  ASSERT_TRUE(Store("big", large));
  ASSERT_TRUE(Store("small", "s"));
  SharedValue shared;
  // Starts true, so a visit that never ran would fail the check.
  bool small_shared = true;
  store_.GetItem("big", [&shared](const ItemValue& item) { shared = item.Share(); });
  store_.GetItem("small", [&small_shared](const ItemValue& item) { small_shared = static_cast<bool>(item.Share()); });
  EXPECT_FALSE(small_shared);
  ASSERT_TRUE(shared);
  // Both a replacement and a delete follow, and the bytes held by shared must survive each.
  ASSERT_TRUE(Store("big", std::string(kShareableValueSize + 1, 'M')));
  EXPECT_EQ(store_.DeleteItem("big"), LookupStatus::kOk);
  EXPECT_EQ(shared.Bytes(), large);
}

TEST_F(StoreTest, PendingItemOwnsItsMemoryUntilStored) {
  PendingItem item = MakeItem("k", "abc");
  ASSERT_TRUE(item);
  EXPECT_EQ(item.Key(), "k");
  EXPECT_EQ(item.ValueSize(), 3u);
  // The move hands over ownership, and the source must then test false.
  PendingItem moved = std::move(item);
  EXPECT_FALSE(item);
  ASSERT_TRUE(moved);
  EXPECT_EQ(store_.Store(std::move(moved), {}), StoreOutcome::kStored);
  EXPECT_EQ(Get("k").value, "abc");
}

TEST_F(StoreTest, AllocationFailureLeavesItemsAsTheyWere) {
  ASSERT_TRUE(Store("n", "41", 5));
  SetAllocationFailureForTesting(true);
  EXPECT_FALSE(PendingItem::Make("other", 10));
  // MakeItem gives an empty item here, so this also checks that the store turns an empty item
  // down.
  EXPECT_FALSE(Store("other", "value"));
  std::string result = "stale";
  // Refused even though 42 is no longer than 41: the old value must stay whole.
  EXPECT_FALSE(protocol::CountItem(store_, true, "n", 1, result));
  EXPECT_EQ(result, "");
  EXPECT_EQ(Get("n").value, "41");
  EXPECT_EQ(Get("n").flags, 5);
  EXPECT_EQ(store_.Stats().curr_items, 1u);

  SetAllocationFailureForTesting(false);
  EXPECT_TRUE(protocol::CountItem(store_, true, "n", 1, result));
  EXPECT_EQ(result, "42");
}

// An index that cannot grow takes new keys until its last slot, then
// refuses them as out of memory, keeps what it holds, and counts back every
// byte it did not keep.
TEST_F(StoreTest, AShardWhoseIndexCannotGrowRefusesNewKeysOnceFull) {
  // One bucket per shard, so that 40 keys are more than the index can take without growing.
  ItemStore store(TestClock, StoreShape{.shard_bits = 1, .initial_buckets_per_shard = 1});
  // Taken before anything is stored, as the mark that held_bytes must return to at the end.
  const uint64_t empty = store.Stats().held_bytes;
  std::vector<PendingItem> items;
  // All items, and the replacement, are made before the switch goes on, since Make itself would
  // fail afterwards and the index would never be the thing that runs out.
  for (int i = 0; i < 40; ++i) items.push_back(MakeItem("key:" + std::to_string(i), "v"));
  PendingItem replacement = MakeItem("key:0", "replaced");
  SetAllocationFailureForTesting(true);
  std::vector<std::string> stored;
  for (size_t i = 0; i < items.size(); ++i) {
    const StoreOutcome outcome = store.Store(std::move(items[i]), {Condition::kAlways, kNever, 0});
    ASSERT_TRUE(outcome == StoreOutcome::kStored || outcome == StoreOutcome::kNoMemory) << i;
    if (outcome == StoreOutcome::kStored) stored.push_back("key:" + std::to_string(i));
  }
  ASSERT_EQ(stored.front(), "key:0");
  // Replacing a key already present needs no new slot, so it succeeds even when new keys are
  // refused.
  EXPECT_EQ(store.Store(std::move(replacement), {Condition::kAlways, kNever, 0}), StoreOutcome::kStored);
  SetAllocationFailureForTesting(false);
  EXPECT_LT(stored.size(), 40u);
  EXPECT_EQ(store.Stats().curr_items, stored.size());
  for (const std::string& key : stored) EXPECT_EQ(store.FindItem(key), LookupStatus::kOk) << key;
  for (const std::string& key : stored) EXPECT_EQ(store.DeleteItem(key), LookupStatus::kOk) << key;
  // Any bytes counted for a refused item and not taken back would show up here.
  EXPECT_EQ(store.Stats().held_bytes, empty);
}

TEST_F(StoreTest, ManyKeysAreAllFoundAgainAfterGrowth) {
  constexpr int kCount = 200000;
  // The flags carry the key's number, so an item found under the wrong key shows in them as well
  // as in its value.
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(Store("key:" + std::to_string(i), "value " + std::to_string(i), i));
  EXPECT_EQ(store_.Stats().curr_items, static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    const Fetched fetched = Get("key:" + std::to_string(i));
    ASSERT_EQ(fetched.value, "value " + std::to_string(i));
    ASSERT_EQ(fetched.flags, i);
  }
  // Deleting every other key checks that the gaps left behind do not hide the keys that remain.
  for (int i = 0; i < kCount; i += 2) ASSERT_EQ(store_.DeleteItem("key:" + std::to_string(i)), LookupStatus::kOk);
  EXPECT_EQ(store_.Stats().curr_items, static_cast<size_t>(kCount / 2));
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(store_.FindItem("key:" + std::to_string(i)), i % 2 == 0 ? LookupStatus::kNoItem : LookupStatus::kOk) << i;
  }
}

// A rewrite that measures a new length each time it is asked: the store
// must start over whenever the length seen under the write lock is not the
// one its item was made for, and write only a length it allocated.
struct Lengthening {
  std::vector<uint32_t> lengths;  // what Measure answers, one per call; then refuses
  size_t calls = 0;
  // Ignores the item and hands out the next length; once the list is used up it refuses without
  // moving calls, and the store answers kRefused.
  std::optional<uint32_t> Measure(const ItemValue&) {
    if (calls == lengths.size()) return std::nullopt;
    return lengths[calls++];
  }
  // Fills the value with the first character of the current one, so it needs an earlier answer
  // from Measure and a current value that is not empty.
  void Write(const ItemValue& current, char* value) const {
    std::fill_n(value, lengths[calls - 1], current.value.front());
  }
};

TEST_F(StoreTest, RewriteStartsOverWhenTheLengthChangesAndKeepsTheItemWhenRefused) {
  ASSERT_TRUE(Store("k", "x", 4, 2000.0));
  uint64_t cas_before = 0;
  store_.GetItem("k", [&](const ItemValue& item) { cas_before = item.cas; });

  // With no lengths the first question is refused; with just {3} the refusal comes at the second,
  // after a length was already given. Either way the old value must stay.
  Lengthening refusing{{}};
  EXPECT_EQ(store_.RewriteItem("k", Liveness::kLiveOnly, refusing), StoreOutcome::kRefused);
  Lengthening refused_late{{3}};
  EXPECT_EQ(store_.RewriteItem("k", Liveness::kLiveOnly, refused_late), StoreOutcome::kRefused);
  EXPECT_EQ(Get("k").value, "x");

  // 3 is answered first, then 5 under the lock, which does not fit an item made for 3, so the
  // store starts over; 5 and 5 then agree and five characters are written. That makes four calls.
  Lengthening changing{{3, 5, 5, 5}};
  EXPECT_EQ(store_.RewriteItem("k", Liveness::kLiveOnly, changing), StoreOutcome::kStored);
  EXPECT_EQ(changing.calls, 4u);
  const Fetched fetched = Get("k");
  EXPECT_EQ(fetched.value, "xxxxx");
  EXPECT_EQ(fetched.flags, 4);
  uint64_t cas_after = 0;
  store_.GetItem("k", [&](const ItemValue& item) { cas_after = item.cas; });
  EXPECT_NE(cas_after, cas_before);

  test_now = 2001.0;
  // The list has just enough for one rewrite, so the second call succeeds only if the kLiveOnly
  // attempt on the expired item asked for no length.
  Lengthening late{{1, 1}};
  EXPECT_EQ(store_.RewriteItem("k", Liveness::kLiveOnly, late), StoreOutcome::kNoItem);
  EXPECT_EQ(store_.RewriteItem("k", Liveness::kAny, late), StoreOutcome::kStored);
  // kAny lets the rewrite reach an expired item but does not bring it back to life.
  EXPECT_EQ(store_.FindItem("k"), LookupStatus::kExpired);
}

// A rewrite or a delete that names a cas acts only on the item that has it,
// and a store or a rewrite tells the cas it gave.
TEST_F(StoreTest, CasCheckedRewriteAndDeleteActOnlyOnTheirItem) {
  uint64_t stored_cas = 0;
  ASSERT_EQ(store_.Store(MakeItem("k", "x"), {}, &stored_cas), StoreOutcome::kStored);
  uint64_t seen_cas = 0;
  store_.GetItem("k", [&](const ItemValue& item) { seen_cas = item.cas; });
  EXPECT_EQ(seen_cas, stored_cas);
  // kAnyCas means no check, so an item given that value could not be named by its cas.
  EXPECT_NE(stored_cas, kAnyCas);

  Lengthening other{{3}};
  EXPECT_EQ(store_.RewriteItem("k", Liveness::kLiveOnly, other, stored_cas + 1), StoreOutcome::kCasDiffers);
  // The cas is compared before Measure is asked, so a mismatch costs no call.
  EXPECT_EQ(other.calls, 0u);
  EXPECT_EQ(Get("k").value, "x");
  Lengthening same{{3, 3}};
  uint64_t rewritten_cas = 0;
  EXPECT_EQ(store_.RewriteItem("k", Liveness::kLiveOnly, same, stored_cas, &rewritten_cas), StoreOutcome::kStored);
  EXPECT_EQ(Get("k").value, "xxx");
  store_.GetItem("k", [&](const ItemValue& item) { seen_cas = item.cas; });
  EXPECT_EQ(seen_cas, rewritten_cas);
  EXPECT_NE(rewritten_cas, stored_cas);

  // The rewrite gave the item a new cas, so the one from the store no longer names it.
  EXPECT_EQ(store_.DeleteIfCas("k", stored_cas), DeleteOutcome::kCasDiffers);
  EXPECT_EQ(Get("k").status, LookupStatus::kOk);
  EXPECT_EQ(store_.DeleteIfCas("k", rewritten_cas), DeleteOutcome::kDeleted);
  EXPECT_EQ(Get("k").status, LookupStatus::kNoItem);
  EXPECT_EQ(store_.DeleteIfCas("k", rewritten_cas), DeleteOutcome::kNoItem);

  ASSERT_TRUE(Store("k", "x", 0, kStart + 1.0));
  store_.GetItem("k", [&](const ItemValue& item) { seen_cas = item.cas; });
  test_now = kStart + 2.0;
  // DeleteIfCas treats an expired item as absent even with the right cas, while DeleteItem removes
  // one and answers kOk.
  EXPECT_EQ(store_.DeleteIfCas("k", seen_cas), DeleteOutcome::kNoItem);
}

struct Snapshot {
  StoreStats stats;
  uint64_t first_cas = 0;
  bool flushed_later = false;  // whether an item stored now is gone at time 2000
};

// Stores a probe item and leaves it in the store, so the stats are read before it. The clock must
// be at kStart on entry and is put back there at the end.
Snapshot TakeSnapshot(ItemStore& store) {
  Snapshot snapshot;
  snapshot.stats = store.Stats();
  PendingItem item = PendingItem::Make("probe", 1);
  item.Value()[0] = 'p';
  EXPECT_EQ(store.Store(std::move(item), {}), StoreOutcome::kStored);
  store.GetItem("probe", [&](const ItemValue& value) { snapshot.first_cas = value.cas; });
  // Past the 1800.0 at which the test below schedules a flush, so a flush that survived a Reset
  // would take the probe away.
  test_now = 2000.0;
  snapshot.flushed_later = store.FindItem("probe") != LookupStatus::kOk;
  test_now = kStart;
  return snapshot;
}

// Everything a store's past could leave behind: grown tables and rings,
// ghosts and counters from evictions, a pending flush, a memory limit, cas
// values handed out.
TEST_F(StoreTest, ResetReturnsTheStoreToItsStateOfConstruction) {
  // The Store helper writes through store_, so the loop below counts on Fresh handing out the same
  // object again.
  ItemStore& store = Fixture().Fresh();
  const Snapshot built = TakeSnapshot(store);
  EXPECT_EQ(built.stats.curr_items, 0u);
  EXPECT_FALSE(built.flushed_later);

  // 5000 values of 100 bytes are 500000 bytes, far above the 65536 allowed, so the loop must evict
  // while every store still succeeds.
  store.SetMemoryLimit(store.Stats().held_bytes + 64 * 1024);
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(Store("key:" + std::to_string(i), std::string(100, 'v'), 0, 1500.0));
  store.FlushAll(1800.0);
  ASSERT_GT(store.Stats().evictions, 0u);

  store.Reset();
  const Snapshot reset = TakeSnapshot(store);
  EXPECT_EQ(reset.stats.curr_items, 0u);
  EXPECT_EQ(reset.stats.held_bytes, built.stats.held_bytes);
  EXPECT_EQ(reset.stats.limit_bytes, 0u);
  EXPECT_EQ(reset.stats.evictions, 0u);
  EXPECT_EQ(reset.stats.evicted_unfetched, 0u);
  EXPECT_EQ(reset.stats.key_value_bytes, 0u);
  // Each snapshot's probe is the first item stored after a reset, so equal values show that the
  // cas counter starts over too.
  EXPECT_EQ(reset.first_cas, built.first_cas);
  EXPECT_FALSE(reset.flushed_later);
}

}  // namespace
}  // namespace karvel::store
