#include "store/item_store.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "platform/locks.h"
#include "store/number_text.h"

namespace karvel::store {
namespace detail {

// One allocation per item: this header, then one byte of key length, the key
// bytes and the value bytes, and for shareable values a reference count
// after them. No hash is kept: rehashing recomputes it, which costs less than
// the memory a stored hash would take from every item.
struct Item {
  Item* next;
  platform::TDayTime expire;
  uint32_t value_size;
  int32_t flags;
};

// A power-of-two array of bucket chains. Aligned so that threads working on
// neighbouring shards do not share cache lines.
struct alignas(64) Shard {
  platform::SharedMutex mutex;
  std::unique_ptr<Item*[]> buckets GUARDED_BY(mutex);
  size_t bucket_mask GUARDED_BY(mutex) = 0;
  size_t item_count GUARDED_BY(mutex) = 0;
};

}  // namespace detail

namespace {

using detail::Item;
using detail::OwnedItem;
using detail::Shard;

constexpr int kShardBits = 8;
constexpr size_t kShardCount = size_t{1} << kShardBits;
constexpr size_t kInitialBucketCount = 16;

std::atomic<bool> allocation_failure{false};

unsigned char* Tail(Item& item) { return reinterpret_cast<unsigned char*>(&item) + sizeof(Item); }
const unsigned char* Tail(const Item& item) { return reinterpret_cast<const unsigned char*>(&item) + sizeof(Item); }

size_t KeyLength(const Item& item) { return Tail(item)[0]; }

std::string_view KeyOf(const Item& item) {
  return {reinterpret_cast<const char*>(Tail(item) + 1), KeyLength(item)};
}

char* ValueBytes(Item& item) { return reinterpret_cast<char*>(Tail(item) + 1 + KeyLength(item)); }

std::string_view ValueOf(const Item& item) {
  return {reinterpret_cast<const char*>(Tail(item) + 1 + KeyLength(item)), item.value_size};
}

bool IsShareable(uint32_t value_size) { return value_size >= kShareableValueSize; }

size_t CountOffset(size_t key_length, uint32_t value_size) {
  const size_t end = sizeof(Item) + 1 + key_length + value_size;
  return (end + alignof(std::atomic<uint32_t>) - 1) / alignof(std::atomic<uint32_t>) * alignof(std::atomic<uint32_t>);
}

size_t AllocationSize(size_t key_length, uint32_t value_size) {
  if (!IsShareable(value_size)) return sizeof(Item) + 1 + key_length + value_size;
  return CountOffset(key_length, value_size) + sizeof(std::atomic<uint32_t>);
}

std::atomic<uint32_t>& ReferenceCount(const Item& item) {
  auto* base = reinterpret_cast<unsigned char*>(const_cast<Item*>(&item));
  return *reinterpret_cast<std::atomic<uint32_t>*>(base + CountOffset(KeyLength(item), item.value_size));
}

std::string_view BoundedKey(std::string_view key) { return key.substr(0, kMaxKeyLength); }

size_t HashKey(std::string_view key) { return std::hash<std::string_view>{}(key); }

// Shards are picked by the top bits of the hash and buckets by the low bits,
// so the two choices stay independent.
size_t ShardIndex(size_t hash) { return hash >> (std::numeric_limits<size_t>::digits - kShardBits); }

size_t BucketCount(const Shard& shard) REQUIRES_SHARED(shard.mutex) { return shard.bucket_mask + 1; }

bool IsCrowded(const Shard& shard) REQUIRES_SHARED(shard.mutex) { return shard.item_count > BucketCount(shard); }

// The link that points at the item of the key, or the empty link at the end
// of its chain.
Item** FindLink(Shard& shard, size_t hash, std::string_view key) REQUIRES_SHARED(shard.mutex) {
  Item** link = &shard.buckets[hash & shard.bucket_mask];
  while (*link != nullptr && KeyOf(**link) != key) link = &(*link)->next;
  return link;
}

// Puts fresh where *link points; the item it displaces goes to displaced, to
// be freed once the lock is released.
void LinkInPlace(Item** link, OwnedItem fresh, OwnedItem& displaced) {
  fresh->next = *link == nullptr ? nullptr : (*link)->next;
  displaced.reset(*link);
  *link = fresh.release();
}

void MakeBuckets(Shard& shard, size_t bucket_count) REQUIRES(shard.mutex) {
  shard.buckets.reset(new Item*[bucket_count]());
  shard.bucket_mask = bucket_count - 1;
}

// Doubles a shard's bucket array. The new array is allocated, and the old one
// freed, outside the lock; a shard that another thread has grown meanwhile is
// left alone. A failed allocation leaves the shard crowded but working.
void GrowShard(Shard& shard, size_t seen_bucket_count) {
  const size_t bucket_count = seen_bucket_count * 2;
  std::unique_ptr<Item*[]> buckets(new (std::nothrow) Item*[bucket_count]());
  if (!buckets) return;
  platform::WriterLock lock(shard.mutex);
  if (BucketCount(shard) != seen_bucket_count) return;
  for (size_t i = 0; i < seen_bucket_count; ++i) {
    Item* item = shard.buckets[i];
    while (item != nullptr) {
      Item* const next = item->next;
      Item*& bucket = buckets[HashKey(KeyOf(*item)) & (bucket_count - 1)];
      item->next = bucket;
      bucket = item;
      item = next;
    }
  }
  shard.buckets.swap(buckets);
  shard.bucket_mask = bucket_count - 1;
}

void FreeChains(Shard& shard) REQUIRES(shard.mutex) {
  for (size_t i = 0; i < BucketCount(shard); ++i) {
    OwnedItem item(shard.buckets[i]);
    while (item) item.reset(item->next);
  }
}

bool IsTrimmedFromNumber(char c) { return static_cast<unsigned char>(c) <= 32; }

// The value up to its first zero byte, without control characters and
// spaces at either end, read by the shared number text rule.
std::optional<int32_t> ReadNumber(const Item& item) {
  std::string_view text = ValueOf(item);
  text = text.substr(0, text.find('\0'));
  while (!text.empty() && IsTrimmedFromNumber(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsTrimmedFromNumber(text.back())) text.remove_suffix(1);
  return ParseInt32(text);
}

// Counting wraps at the ends of the signed 32-bit range; unsigned arithmetic
// gives that without overflow.
std::string CountedText(bool increase, int32_t value, int32_t delta) {
  const uint32_t bits = static_cast<uint32_t>(value);
  const uint32_t step = static_cast<uint32_t>(delta);
  return FormatInt32(static_cast<int32_t>(increase ? bits + step : bits - step));
}

}  // namespace

void detail::ItemFree::operator()(Item* item) const noexcept {
  if (IsShareable(item->value_size) && ReferenceCount(*item).fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::free(item);
}

SharedValue ItemValue::Share() const {
  if (item == nullptr || !IsShareable(item->value_size)) return {};
  ReferenceCount(*item).fetch_add(1, std::memory_order_relaxed);
  return SharedValue(const_cast<Item*>(item));
}

std::string_view SharedValue::Bytes() const { return item_ ? ValueOf(*item_) : std::string_view(); }

PendingItem::PendingItem(OwnedItem item) : item_(std::move(item)) {}
PendingItem::PendingItem(PendingItem&& other) noexcept = default;
PendingItem& PendingItem::operator=(PendingItem&& other) noexcept = default;
PendingItem::~PendingItem() = default;

PendingItem PendingItem::Make(std::string_view key, uint32_t value_size) {
  if (allocation_failure.load(std::memory_order_relaxed)) return {};
  key = BoundedKey(key);
  void* memory = std::malloc(AllocationSize(key.size(), value_size));
  if (memory == nullptr) return {};
  OwnedItem item(new (memory) Item{nullptr, 0.0, value_size, 0});
  Tail(*item)[0] = static_cast<unsigned char>(key.size());
  if (IsShareable(value_size)) new (&ReferenceCount(*item)) std::atomic<uint32_t>(1);
  std::copy(key.begin(), key.end(), Tail(*item) + 1);
  return PendingItem(std::move(item));
}

PendingItem::operator bool() const { return item_ != nullptr; }

char* PendingItem::Value() { return ValueBytes(*item_); }

uint32_t PendingItem::ValueSize() const { return item_->value_size; }

std::string_view PendingItem::Key() const { return KeyOf(*item_); }

ItemStore::ItemStore(Clock now) : now_(now), shards_(new Shard[kShardCount]) {
  for (size_t i = 0; i < kShardCount; ++i) {
    platform::WriterLock lock(shards_[i].mutex);
    MakeBuckets(shards_[i], kInitialBucketCount);
  }
}

ItemStore::~ItemStore() {
  for (size_t i = 0; i < kShardCount; ++i) {
    platform::WriterLock lock(shards_[i].mutex);
    FreeChains(shards_[i]);
  }
}

Shard& ItemStore::ShardFor(size_t hash) const { return shards_[ShardIndex(hash)]; }

// Now is read only for items that can expire at all.
bool ItemStore::IsExpired(const Item& item) const { return item.expire > 0 && now_() > item.expire; }

int ItemStore::FindItem(std::string_view key) const {
  key = BoundedKey(key);
  const size_t hash = HashKey(key);
  Shard& shard = ShardFor(hash);
  platform::ReaderLock lock(shard.mutex);
  const Item* item = *FindLink(shard, hash, key);
  if (item == nullptr) return kNoItem;
  return IsExpired(*item) ? kNotLive : kOk;
}

int ItemStore::VisitLiveItem(std::string_view key, ValueVisitor call, void* visit) const {
  key = BoundedKey(key);
  const size_t hash = HashKey(key);
  Shard& shard = ShardFor(hash);
  platform::ReaderLock lock(shard.mutex);
  const Item* item = *FindLink(shard, hash, key);
  if (item == nullptr) return kNoItem;
  if (IsExpired(*item)) return kNotLive;
  call(visit, ItemValue{ValueOf(*item), item->flags, item});
  return kOk;
}

int ItemStore::DeleteItem(std::string_view key) {
  key = BoundedKey(key);
  const size_t hash = HashKey(key);
  Shard& shard = ShardFor(hash);
  OwnedItem removed;
  platform::WriterLock lock(shard.mutex);
  Item** link = FindLink(shard, hash, key);
  if (*link == nullptr) return kNoItem;
  removed.reset(*link);
  *link = removed->next;
  --shard.item_count;
  return kOk;
}

int ItemStore::TouchItem(std::string_view key, platform::TDayTime expire) {
  key = BoundedKey(key);
  const size_t hash = HashKey(key);
  Shard& shard = ShardFor(hash);
  platform::WriterLock lock(shard.mutex);
  Item* item = *FindLink(shard, hash, key);
  if (item == nullptr) return kNoItem;
  item->expire = expire;
  return kOk;
}

// The new value's length is learnt under the read lock, its item allocated
// without a lock, and the count made again under the write lock, since
// another thread may have counted in between. Only when that changes the
// number of digits does the allocation start over.
int ItemStore::IncDecItem(bool increase, std::string_view key, int32_t delta, std::string& result) {
  result.clear();
  key = BoundedKey(key);
  const size_t hash = HashKey(key);
  Shard& shard = ShardFor(hash);
  for (;;) {
    std::optional<int32_t> seen;
    {
      platform::ReaderLock lock(shard.mutex);
      const Item* item = *FindLink(shard, hash, key);
      if (item == nullptr) return kNoItem;
      seen = ReadNumber(*item);
    }
    if (!seen) return kNotLive;
    PendingItem fresh = PendingItem::Make(key, static_cast<uint32_t>(CountedText(increase, *seen, delta).size()));
    if (!fresh) return kNotLive;

    OwnedItem displaced;
    std::string counted;
    {
      platform::WriterLock lock(shard.mutex);
      Item** link = FindLink(shard, hash, key);
      if (*link == nullptr) return kNoItem;
      const std::optional<int32_t> current = ReadNumber(**link);
      if (!current) return kNotLive;
      counted = CountedText(increase, *current, delta);
      if (counted.size() != fresh.ValueSize()) continue;
      std::copy(counted.begin(), counted.end(), fresh.Value());
      fresh.item_->expire = (*link)->expire;
      fresh.item_->flags = (*link)->flags;
      LinkInPlace(link, std::move(fresh.item_), displaced);
    }
    result = counted;
    return kOk;
  }
}

bool ItemStore::AddItem(PendingItem item, platform::TDayTime expire, int32_t flags, StoreMode mode) {
  if (!item) return false;
  item.item_->expire = expire;
  item.item_->flags = flags;
  const std::string_view key = item.Key();
  const size_t hash = HashKey(key);
  Shard& shard = ShardFor(hash);
  OwnedItem displaced;
  size_t crowded_bucket_count = 0;
  {
    platform::WriterLock lock(shard.mutex);
    Item** link = FindLink(shard, hash, key);
    if (*link != nullptr && mode == StoreMode::kUnlessLive && !IsExpired(**link)) return false;
    LinkInPlace(link, std::move(item.item_), displaced);
    if (!displaced) ++shard.item_count;
    if (IsCrowded(shard)) crowded_bucket_count = BucketCount(shard);
  }
  if (crowded_bucket_count != 0) GrowShard(shard, crowded_bucket_count);
  return true;
}

int ItemStore::ReplaceItemData(PendingItem item) {
  if (!item) return kNoItem;
  const std::string_view key = item.Key();
  const size_t hash = HashKey(key);
  Shard& shard = ShardFor(hash);
  OwnedItem displaced;
  platform::WriterLock lock(shard.mutex);
  Item** link = FindLink(shard, hash, key);
  if (*link == nullptr) return kNoItem;
  item.item_->expire = (*link)->expire;
  item.item_->flags = (*link)->flags;
  LinkInPlace(link, std::move(item.item_), displaced);
  return kOk;
}

size_t ItemStore::ItemCount() const {
  size_t count = 0;
  for (size_t i = 0; i < kShardCount; ++i) {
    platform::ReaderLock lock(shards_[i].mutex);
    count += shards_[i].item_count;
  }
  return count;
}

// Never destroyed: connection threads may still be using the store while the
// process ends, and the operating system takes its memory back at once.
ItemStore& TheStore() {
  static ItemStore* const store = new ItemStore();
  return *store;
}

void SetAllocationFailureForTesting(bool fail) { allocation_failure.store(fail, std::memory_order_relaxed); }

}  // namespace karvel::store
