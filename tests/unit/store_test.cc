#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "store/item_store.h"

namespace karvel::store {
namespace {

using platform::TDayTime;

constexpr TDayTime kStart = 1000.0;
constexpr TDayTime kNever = -1.0;

TDayTime test_now = kStart;
TDayTime TestClock() { return test_now; }

struct Fetched {
  LookupStatus status;
  bool visited;
  std::string value;
  int32_t flags;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { test_now = kStart; }
  void TearDown() override { SetAllocationFailureForTesting(false); }

  bool Store(std::string_view key, std::string_view value, int32_t flags = 0, TDayTime expire = kNever,
             StoreMode mode = StoreMode::kReplaceAny) {
    return store_.AddItem(MakeItem(key, value), expire, flags, mode) == McOutcome::kStored;
  }

  static PendingItem MakeItem(std::string_view key, std::string_view value) {
    PendingItem item = PendingItem::Make(key, static_cast<uint32_t>(value.size()));
    if (item) value.copy(item.Value(), value.size());
    return item;
  }

  Fetched Get(std::string_view key) const {
    Fetched fetched{LookupStatus::kNoItem, false, "", 0};
    fetched.status = store_.GetItem(key, [&fetched](const ItemValue& item) {
      fetched.visited = true;
      fetched.value.assign(item.value);
      fetched.flags = item.flags;
    });
    return fetched;
  }

  ItemStore store_{TestClock};
};

TEST_F(StoreTest, StoresGetsAndDeletesByKey) {
  const std::string binary("a\r\nb\0c", 6);
  EXPECT_EQ(store_.FindItem("k"), LookupStatus::kNoItem);
  ASSERT_TRUE(Store("k", binary, -1));
  EXPECT_EQ(store_.FindItem("k"), LookupStatus::kOk);
  const Fetched fetched = Get("k");
  EXPECT_EQ(fetched.status, LookupStatus::kOk);
  EXPECT_EQ(fetched.value, binary);
  EXPECT_EQ(fetched.flags, -1);
  EXPECT_EQ(store_.ItemCount(), 1u);

  EXPECT_EQ(store_.DeleteItem("k"), LookupStatus::kOk);
  EXPECT_EQ(store_.FindItem("k"), LookupStatus::kNoItem);
  EXPECT_EQ(store_.DeleteItem("k"), LookupStatus::kNoItem);
  EXPECT_EQ(store_.ItemCount(), 0u);

  ASSERT_TRUE(Store("k", "again"));
  EXPECT_EQ(Get("k").value, "again");
}

TEST_F(StoreTest, AbsentKeyChangesNothing) {
  std::string result = "stale";
  EXPECT_FALSE(Get("absent").visited);
  EXPECT_EQ(Get("absent").status, LookupStatus::kNoItem);
  EXPECT_EQ(store_.TouchItem("absent", 5000.0), LookupStatus::kNoItem);
  EXPECT_EQ(store_.IncDecItem(true, "absent", 1, result), CountOutcome::kNotFound);
  EXPECT_EQ(result, "");
  EXPECT_EQ(store_.ReplaceItemData(MakeItem("absent", "x")), McOutcome::kNotStored);
  EXPECT_EQ(store_.DeleteItem("absent"), LookupStatus::kNoItem);
  EXPECT_EQ(store_.ItemCount(), 0u);
}

struct ExpiryCase {
  TDayTime expire;
  TDayTime now;
  LookupStatus status;
};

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
    test_now = kStart;
    ASSERT_TRUE(Store("k", "v", 0, c.expire));
    test_now = c.now;
    EXPECT_EQ(store_.FindItem("k"), c.status);
    const Fetched fetched = Get("k");
    EXPECT_EQ(fetched.status, c.status);
    EXPECT_EQ(fetched.visited, c.status == LookupStatus::kOk);
    EXPECT_EQ(store_.ItemCount(), 1u);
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
  CountOutcome status;
  std::string after;  // the value stored afterwards; also the result text on success
};

TEST_F(StoreTest, IncDecItemCountsByTheNumberTextRule) {
  const CountCase cases[] = {
      {"add", "10", true, 5, CountOutcome::kDone, "15"},
      {"subtract below zero", "10", false, 20, CountOutcome::kDone, "-10"},
      {"negative delta", "10", true, -3, CountOutcome::kDone, "7"},
      {"wraps at the top", "2147483647", true, 1, CountOutcome::kDone, "-2147483648"},
      {"wraps at the bottom", "-2147483648", false, 1, CountOutcome::kDone, "2147483647"},
      {"trims spaces", " 7 ", true, 1, CountOutcome::kDone, "8"},
      {"does not trim DEL", "\t\r\n7\x01\x7f", true, 1, CountOutcome::kNotANumber, "\t\r\n7\x01\x7f"},
      {"trims up to code 32", "\x01\x1f 7\r\n", true, 1, CountOutcome::kDone, "8"},
      {"keeps high bytes", "7\xa0", true, 1, CountOutcome::kNotANumber, "7\xa0"},
      {"plus sign", "+7", true, 1, CountOutcome::kDone, "8"},
      {"hex", "$1A", true, 1, CountOutcome::kDone, "27"},
      {"hex lower case", "$ff", false, 0, CountOutcome::kDone, "255"},
      {"hex two's complement", "$FFFFFFFF", true, 1, CountOutcome::kDone, "0"},
      {"trailing letter", "7a", true, 1, CountOutcome::kNotANumber, "7a"},
      {"inner space", "1 2", true, 1, CountOutcome::kNotANumber, "1 2"},
      {"empty", "", true, 1, CountOutcome::kNotANumber, ""},
      {"only spaces", "   ", true, 1, CountOutcome::kNotANumber, "   "},
      {"out of range", "2147483648", true, 1, CountOutcome::kNotANumber, "2147483648"},
      {"grows", "99", true, 1, CountOutcome::kDone, "100"},
      {"shrinks", "100", false, 1, CountOutcome::kDone, "99"},
      {"drops leading zeros", "007", true, 0, CountOutcome::kDone, "7"},
      {"stops at zero byte", std::string("12\0xyz", 6), true, 1, CountOutcome::kDone, "13"},
      {"zero byte first",
       std::string("\0"
                   "5",
                   2),
       true, 1, CountOutcome::kNotANumber,
       std::string("\0"
                   "5",
                   2)},
  };
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Store("n", c.stored, 9, 5000.0));
    std::string result = "stale";
    EXPECT_EQ(store_.IncDecItem(c.increase, "n", c.delta, result), c.status);
    EXPECT_EQ(result, c.status == CountOutcome::kDone ? c.after : "");
    const Fetched fetched = Get("n");
    EXPECT_EQ(fetched.value, c.after);
    EXPECT_EQ(fetched.flags, 9);
  }
}

TEST_F(StoreTest, IncDecItemCountsExpiredItemsAndKeepsTheirExpiry) {
  ASSERT_TRUE(Store("n", "10", 3, 1500.0));
  test_now = 2000.0;
  std::string result;
  EXPECT_EQ(store_.IncDecItem(true, "n", 1, result), CountOutcome::kDone);
  EXPECT_EQ(result, "11");
  EXPECT_EQ(store_.FindItem("n"), LookupStatus::kExpired);
  test_now = 1400.0;
  const Fetched fetched = Get("n");
  EXPECT_EQ(fetched.value, "11");
  EXPECT_EQ(fetched.flags, 3);
  EXPECT_EQ(store_.ItemCount(), 1u);
}

TEST_F(StoreTest, KeysMatchByteForByte) {
  const char* keys[] = {"key", "Key", "ke", "keys", "", "key\x01"};
  for (const char* key : keys) ASSERT_TRUE(Store(key, std::string("value of ") + key));
  EXPECT_EQ(store_.ItemCount(), std::size(keys));
  for (const char* key : keys) EXPECT_EQ(Get(key).value, std::string("value of ") + key) << key;
  EXPECT_EQ(store_.DeleteItem("key"), LookupStatus::kOk);
  EXPECT_EQ(store_.FindItem("key"), LookupStatus::kNoItem);
  EXPECT_EQ(store_.FindItem("Key"), LookupStatus::kOk);
  EXPECT_EQ(store_.FindItem("keys"), LookupStatus::kOk);
}

TEST_F(StoreTest, KeysAreCutTo255Bytes) {
  const std::string longest(kMaxKeyLength, 'x');
  const std::string longer = longest + "tail";
  EXPECT_EQ(MakeItem(longer, "v").Key(), longest);
  ASSERT_TRUE(Store(longer, "v"));
  EXPECT_EQ(store_.FindItem(longest), LookupStatus::kOk);
  EXPECT_EQ(store_.FindItem(longest + "other tail"), LookupStatus::kOk);
  EXPECT_EQ(store_.FindItem(longest.substr(1)), LookupStatus::kNoItem);
}

TEST_F(StoreTest, AddItemKeepsKeysUnique) {
  ASSERT_TRUE(Store("k", "first", 1, 2000.0));
  ASSERT_TRUE(Store("k", "second", 2, kNever, StoreMode::kReplaceAny));
  EXPECT_EQ(store_.ItemCount(), 1u);
  test_now = 1e9;
  EXPECT_EQ(Get("k").value, "second");
  EXPECT_EQ(Get("k").flags, 2);
}

TEST_F(StoreTest, AddUnlessLiveIsRefusedOnlyByALiveItem) {
  EXPECT_TRUE(Store("k", "first", 1, 2000.0, StoreMode::kUnlessLive));
  EXPECT_FALSE(Store("k", "refused", 2, kNever, StoreMode::kUnlessLive));
  EXPECT_EQ(Get("k").value, "first");
  EXPECT_EQ(Get("k").flags, 1);

  test_now = 3000.0;
  EXPECT_TRUE(Store("k", "after expiry", 3, kNever, StoreMode::kUnlessLive));
  EXPECT_EQ(Get("k").value, "after expiry");
  EXPECT_EQ(store_.ItemCount(), 1u);
}

TEST_F(StoreTest, ReplaceItemDataKeepsFlagsAndExpiry) {
  ASSERT_TRUE(Store("k", "old", 7, 1500.0));
  EXPECT_EQ(store_.ReplaceItemData(MakeItem("k", "a longer new value")), McOutcome::kStored);
  const Fetched fetched = Get("k");
  EXPECT_EQ(fetched.value, "a longer new value");
  EXPECT_EQ(fetched.flags, 7);
  EXPECT_EQ(store_.ItemCount(), 1u);
  test_now = 1600.0;
  EXPECT_EQ(store_.FindItem("k"), LookupStatus::kExpired);

  ASSERT_EQ(store_.DeleteItem("k"), LookupStatus::kOk);
  EXPECT_EQ(store_.ReplaceItemData(MakeItem("k", "late")), McOutcome::kNotStored);
  EXPECT_EQ(store_.ItemCount(), 0u);
}

TEST_F(StoreTest, ASharedValueOutlivesItsItem) {
  const std::string large(kShareableValueSize, 'L');
  ASSERT_TRUE(Store("big", large));
  ASSERT_TRUE(Store("small", "s"));
  SharedValue shared;
  bool small_shared = true;
  store_.GetItem("big", [&shared](const ItemValue& item) { shared = item.Share(); });
  store_.GetItem("small", [&small_shared](const ItemValue& item) { small_shared = static_cast<bool>(item.Share()); });
  EXPECT_FALSE(small_shared);
  ASSERT_TRUE(shared);
  ASSERT_TRUE(Store("big", std::string(kShareableValueSize + 1, 'M')));
  EXPECT_EQ(store_.DeleteItem("big"), LookupStatus::kOk);
  EXPECT_EQ(shared.Bytes(), large);
}

TEST_F(StoreTest, PendingItemOwnsItsMemoryUntilStored) {
  PendingItem item = MakeItem("k", "abc");
  ASSERT_TRUE(item);
  EXPECT_EQ(item.Key(), "k");
  EXPECT_EQ(item.ValueSize(), 3u);
  PendingItem moved = std::move(item);
  EXPECT_FALSE(item);
  ASSERT_TRUE(moved);
  EXPECT_EQ(store_.AddItem(std::move(moved), kNever, 0, StoreMode::kReplaceAny), McOutcome::kStored);
  EXPECT_EQ(Get("k").value, "abc");
}

TEST_F(StoreTest, AllocationFailureLeavesItemsAsTheyWere) {
  ASSERT_TRUE(Store("n", "41", 5));
  SetAllocationFailureForTesting(true);
  EXPECT_FALSE(PendingItem::Make("other", 10));
  EXPECT_FALSE(Store("other", "value"));
  std::string result = "stale";
  EXPECT_EQ(store_.IncDecItem(true, "n", 1, result), CountOutcome::kNoMemory);
  EXPECT_EQ(result, "");
  EXPECT_EQ(Get("n").value, "41");
  EXPECT_EQ(Get("n").flags, 5);
  EXPECT_EQ(store_.ItemCount(), 1u);

  SetAllocationFailureForTesting(false);
  EXPECT_EQ(store_.IncDecItem(true, "n", 1, result), CountOutcome::kDone);
  EXPECT_EQ(result, "42");
}

TEST_F(StoreTest, ManyKeysAreAllFoundAgainAfterGrowth) {
  constexpr int kCount = 200000;
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(Store("key:" + std::to_string(i), "value " + std::to_string(i), i));
  EXPECT_EQ(store_.ItemCount(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    const Fetched fetched = Get("key:" + std::to_string(i));
    ASSERT_EQ(fetched.value, "value " + std::to_string(i));
    ASSERT_EQ(fetched.flags, i);
  }
  for (int i = 0; i < kCount; i += 2) ASSERT_EQ(store_.DeleteItem("key:" + std::to_string(i)), LookupStatus::kOk);
  EXPECT_EQ(store_.ItemCount(), static_cast<size_t>(kCount / 2));
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(store_.FindItem("key:" + std::to_string(i)), i % 2 == 0 ? LookupStatus::kNoItem : LookupStatus::kOk) << i;
  }
}

}  // namespace
}  // namespace karvel::store
