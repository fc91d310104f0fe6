// Loading records into the store in batches, as a warm file's load does:
// each record's outcome is what InsertRecord alone would give, a later
// record of a key replaces an earlier one, and tables sized ahead of a load
// keep every item findable.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "store/item_store.h"

namespace karvel::store {
namespace {

// key and value must outlive the record.
ItemRecord Record(std::string_view key, std::string_view value, uint64_t cas) {
  ItemRecord record;
  record.key = key;
  record.value = value;
  record.cas = cas;
  return record;
}

std::string ValueOf(const ItemStore& store, const std::string& key) {
  std::string value = "(none)";
  store.GetItem(key, [&](const ItemValue& item) { value = std::string(item.value); });
  return value;
}

TEST(StoreRecords, BatchGivesEachRecordItsOwnOutcomeInOrder) {
  ItemStore store(platform::Now, StoreShape{.shard_bits = 2, .initial_buckets_per_shard = 2});
  const std::string long_key(kLongestKey + 1, 'k');
  std::vector<std::string> keys;
  std::vector<std::string> values;
  for (size_t i = 0; i < 40; ++i) {
    keys.push_back("key" + std::to_string(i));
    values.push_back("first" + keys.back());
  }
  std::vector<ItemRecord> records;
  for (size_t i = 0; i < 40; ++i) records.push_back(Record(keys[i], values[i], 10 + i));
  records.push_back(Record(keys[3], "second", 5));  // the later record of a key wins, whatever its cas
  records.push_back(Record("", "x", 7));
  records.push_back(Record(long_key, "x", 8));
  std::vector<StoreOutcome> outcomes(records.size(), StoreOutcome::kNoItem);

  store.InsertRecords(records, outcomes);

  for (size_t i = 0; i < 41; ++i) EXPECT_EQ(outcomes[i], StoreOutcome::kStored) << i;
  EXPECT_EQ(outcomes[41], StoreOutcome::kRefused);
  EXPECT_EQ(outcomes[42], StoreOutcome::kRefused);
  EXPECT_EQ(store.Stats().curr_items, 40u);
  EXPECT_EQ(ValueOf(store, keys[3]), "second");
  EXPECT_EQ(ValueOf(store, keys[39]), "firstkey39");
  // The cas counter moved above the highest record's.
  PendingItem item = PendingItem::Make("fresh", 1);
  ASSERT_TRUE(item);
  uint64_t given = 0;
  ASSERT_EQ(store.Store(std::move(item), StoreRequest{}, &given), StoreOutcome::kStored);
  EXPECT_GT(given, 49u);
}

// Under a limit the batch cannot take whole, what fits goes in and the rest
// is refused one by one, nothing evicted for it. Tables large enough from the
// start, so that only items count against the limit.
TEST(StoreRecords, UnderALimitWhatFitsGoesInAndNothingIsEvicted) {
  ItemStore store(platform::Now, StoreShape{.shard_bits = 2, .initial_buckets_per_shard = 128});
  const std::string value(1000, 'v');
  const std::string huge(1 << 20, 'h');
  std::vector<std::string> keys;
  for (size_t i = 0; i < 200; ++i) keys.push_back("key" + std::to_string(i));
  store.SetMemoryLimit(store.Stats().held_bytes + 50 * 1024);
  ASSERT_EQ(store.InsertRecord(Record("resident", value, 1)), StoreOutcome::kStored);
  std::vector<ItemRecord> records;
  for (const std::string& key : keys) records.push_back(Record(key, value, 2));
  records.push_back(Record("huge", huge, 3));
  std::vector<StoreOutcome> outcomes(records.size());

  store.InsertRecords(records, outcomes);

  size_t stored = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    ASSERT_TRUE(outcomes[i] == StoreOutcome::kStored || outcomes[i] == StoreOutcome::kNoMemory) << i;
    if (outcomes[i] == StoreOutcome::kStored) ++stored;
    EXPECT_EQ(ValueOf(store, keys[i]), outcomes[i] == StoreOutcome::kStored ? value : "(none)") << i;
  }
  EXPECT_EQ(outcomes.back(), StoreOutcome::kTooLarge);
  EXPECT_GT(stored, 10u);
  EXPECT_LT(stored, keys.size());
  EXPECT_EQ(ValueOf(store, "resident"), value);
  EXPECT_LE(store.Stats().held_bytes, store.Stats().limit_bytes);
}

// Tables grown many times over in one step, with items in them, still find
// every key, and a walk shows each once.
TEST(StoreRecords, TablesSizedAheadKeepEveryItem) {
  ItemStore store(platform::Now, StoreShape{.shard_bits = 2, .initial_buckets_per_shard = 2});
  std::vector<std::string> keys;
  for (size_t i = 0; i < 300; ++i) keys.push_back("key" + std::to_string(i));
  for (size_t i = 0; i < 100; ++i) ASSERT_EQ(store.InsertRecord(Record(keys[i], keys[i], 1)), StoreOutcome::kStored);
  const uint64_t held = store.Stats().held_bytes;

  store.ExpectItems(100000);

  EXPECT_GT(store.Stats().held_bytes, held + 4 * 100000 / 2) << "the index arrays are counted";
  for (size_t i = 100; i < 300; ++i) ASSERT_EQ(store.InsertRecord(Record(keys[i], keys[i], 1)), StoreOutcome::kStored);
  for (const std::string& key : keys) EXPECT_EQ(ValueOf(store, key), key);
  std::map<std::string, int> seen;
  WalkCursor cursor;
  while (!cursor.done) store.VisitSome(cursor, 7, [&](const WalkedItem& item) { ++seen[std::string(item.key)]; });
  EXPECT_EQ(seen.size(), keys.size());
  for (const auto& [key, times] : seen) EXPECT_EQ(times, 1) << key;
}

// Items keep a cas of up to 48 bits in their header and a wider one in a
// wider header: a snapshot's cas comes back exact at either side of the
// line, every cas handed out after it lies above it, and an item made before
// it takes a new one without losing its value or flags. Last in the file: a
// wide cas makes every later item of the process wide.
TEST(StoreRecords, CasValuesOfEveryWidthSurviveAndNewOnesGoAboveThem) {
  ItemStore store(platform::Now, StoreShape{.shard_bits = 2, .initial_buckets_per_shard = 2});
  const uint64_t empty = store.Stats().held_bytes;
  PendingItem replacement = PendingItem::Make("below", 3);
  ASSERT_TRUE(replacement);
  std::memcpy(replacement.Value(), "new", 3);
  PendingItem early = PendingItem::Make("early", 2);
  ASSERT_TRUE(early);
  std::memcpy(early.Value(), "ev", 2);
  ASSERT_EQ(store.Store(std::move(early), StoreRequest{.flags = 7}), StoreOutcome::kStored);
  const uint64_t kLine = uint64_t{1} << 48;
  const std::vector<std::pair<std::string, uint64_t>> cases = {
      {"below", kLine - 1}, {"at", kLine}, {"high", uint64_t{1} << 62}, {"long", kLine + 5}};
  const std::string long_value(40000, 'l');
  std::vector<ItemRecord> records;
  for (const auto& [key, cas] : cases) records.push_back(Record(key, key == "long" ? long_value : key, cas));
  std::vector<StoreOutcome> outcomes(records.size(), StoreOutcome::kNoItem);
  store.InsertRecords(records, outcomes);
  for (const auto& [key, cas] : cases) {
    SCOPED_TRACE(key);
    uint64_t seen = 0;
    store.GetItem(key, [&seen](const ItemValue& item) { seen = item.cas; });
    EXPECT_EQ(seen, cas) << key;
  }
  EXPECT_EQ(ValueOf(store, "long"), long_value);

  // A thread of its own, since each thread hands out the rest of the cas
  // chunk it already took.
  uint64_t given = 0;
  std::thread([&store, &given, &replacement] {
    ASSERT_EQ(store.ReplaceValue(std::move(replacement)), StoreOutcome::kStored);
    PendingItem fresh = PendingItem::Make("fresh", 1);
    ASSERT_TRUE(fresh);
    ASSERT_EQ(store.Store(std::move(fresh), StoreRequest{}, &given), StoreOutcome::kStored);
    ASSERT_EQ(store.EditItem("early", [](const ItemValue&, ItemEdit& edit) { edit.renew_cas = true; }),
              LookupStatus::kOk);
  }).join();
  EXPECT_GT(given, uint64_t{1} << 62);
  uint64_t renewed = 0;
  int32_t flags = 0;
  std::string value;
  store.GetItem("early", [&](const ItemValue& item) {
    renewed = item.cas;
    flags = item.flags;
    value = std::string(item.value);
  });
  EXPECT_GT(renewed, given);
  EXPECT_EQ(flags, 7);
  EXPECT_EQ(value, "ev");
  EXPECT_EQ(ValueOf(store, "below"), "new");
  for (const char* key : {"early", "below", "at", "high", "long", "fresh"}) {
    EXPECT_EQ(store.DeleteItem(key), LookupStatus::kOk) << key;
  }
  EXPECT_EQ(store.Stats().curr_items, 0u);
  EXPECT_EQ(store.Stats().held_bytes, empty);
}

}  // namespace
}  // namespace karvel::store
