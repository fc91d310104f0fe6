// The hash index of one shard: a power-of-two array of bucket chains with
// the count and bytes of the items it holds. Owns finding a key's link,
// linking an item in, unlinking one, and moving every chain into a larger
// array. Called by the store's front and by eviction, always under the
// shard's lock (the front's annotations check that; the table itself is a
// plain struct). Lookups run through FindLink, hence inline.
#pragma once

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/memory.h"
#include "store/item.h"

namespace karvel::store::detail {

struct BlockFree {
  void operator()(void* block) const noexcept { platform::FreeBlock(block); }
};
using Buckets = std::unique_ptr<Item*[], BlockFree>;

struct Table {
  Buckets buckets;
  size_t bucket_mask = 0;
  size_t item_count = 0;
  uint64_t key_value_bytes = 0;
};

inline size_t HashKey(std::string_view key) { return std::hash<std::string_view>{}(key); }

inline size_t BucketCount(const Table& table) { return table.bucket_mask + 1; }

// log2 of the bucket count.
inline unsigned TableBits(const Table& table) { return static_cast<unsigned>(std::bit_width(table.bucket_mask)); }

// The bucket a walk visits at `position` of a table of 2^bits buckets: the
// position's bits reversed. Walked in this order, the buckets before a
// position stay exactly the ones before twice it once the table doubles.
// Both walks of the store go in this order: the one over every item and the
// background one for dead items.
inline size_t BucketAtWalkPosition(uint64_t position, unsigned bits) {
  size_t bucket = 0;
  for (unsigned i = 0; i < bits; ++i) bucket |= static_cast<size_t>((position >> i) & 1) << (bits - 1 - i);
  return bucket;
}

// Two items per bucket on average before the table doubles: chains stay short
// and the index costs 4 to 8 bytes per item.
inline bool IsCrowdedAt(size_t items, size_t bucket_count) { return items > 2 * bucket_count; }
inline bool IsCrowded(const Table& table) { return IsCrowdedAt(table.item_count, BucketCount(table)); }

// The link that points at the item of the key, or the empty link at the end
// of its chain.
inline Item** FindLink(Table& table, size_t hash, std::string_view key) {
  Item** link = &table.buckets[hash & table.bucket_mask];
  while (*link != nullptr && KeyOf(**link) != key) link = &(*link)->next;
  return link;
}

// Puts fresh where *link points; the item it displaces goes to displaced, to
// be released once the lock is released.
inline void LinkInPlace(Table& table, Item** link, OwnedItem fresh, OwnedItem& displaced) {
  Item* const current = *link;
  if (current != nullptr) {
    assert(table.key_value_bytes >= KeyValueBytes(*current));
    table.key_value_bytes -= KeyValueBytes(*current);
  } else {
    ++table.item_count;
  }
  table.key_value_bytes += KeyValueBytes(*fresh);
  fresh->next = current == nullptr ? nullptr : current->next;
  displaced.reset(current);
  *link = fresh.release();
}

// Takes the item out of its chain; the caller releases it after the lock.
inline Item* Unlink(Table& table, Item** link) {
  Item* const item = *link;
  assert(table.item_count > 0 && table.key_value_bytes >= KeyValueBytes(*item));
  *link = item->next;
  --table.item_count;
  table.key_value_bytes -= KeyValueBytes(*item);
  return item;
}

// An array of empty chains; empty when allocation fails.
Buckets MakeBuckets(size_t bucket_count);

// Installs buckets, an empty array twice the table's size, with every item
// moved into it; the old array comes back in buckets.
void MoveInto(Table& table, Buckets& buckets);
// The same for an empty array of bucket_count buckets, a power of two at
// least the table's size.
void MoveIntoSized(Table& table, Buckets& buckets, size_t bucket_count);
// The fewest buckets, a power of two and at least `least`, that hold
// `items` without crowding.
size_t BucketsToHold(size_t items, size_t least);

// Unlinks every item, chained through next, for release after the lock.
Item* TakeAll(Table& table);

}  // namespace karvel::store::detail
