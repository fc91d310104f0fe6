// The hash index of one shard: buckets of one cache line each, holding the
// addresses of up to kSlotsPerBucket items with a byte of each key's hash (a
// tag), in open addressing: a key lives in the first bucket from its home
// that had room when it went in. A lookup compares the tags of one line and
// fetches only the items whose tag matches; a bucket's count of items that
// went past it says whether a lookup goes on to the next bucket, so a miss
// costs one line and no item. Homes are the hash's low 32 bits scaled to the
// bucket count, so a bucket's keys have neighbouring hashes and a walk in
// hash order survives the table growing (see WalkHomes). Owns finding a key,
// putting an item in, taking one out, rebuilding the buckets at a larger
// size, and walking items in hash order. Called by the store's front and by
// eviction, always under the shard's lock (the front's annotations check
// that; the table itself is a plain struct), but for a prefetch's peek at a
// bucket (PeekMatches). Lookups are inline.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/memory.h"
#include "store/item.h"

namespace karvel::store::detail {

inline constexpr size_t kSlotsPerBucket = 9;
inline constexpr size_t kAddressBytes = 6;  // user-space addresses fit in 48 bits
inline constexpr unsigned char kFreeTag = 0;
inline constexpr unsigned char kPassedSaturated = 255;

// 9 addresses of 6 bytes, 9 tags and the count of items that went past: 64
// bytes. A saturated count stays so until the table is rebuilt; lookups then
// go on past the bucket, which costs a line, never an item.
struct alignas(64) Bucket {
  std::array<unsigned char, kSlotsPerBucket * kAddressBytes> addresses;
  std::array<unsigned char, kSlotsPerBucket> tags;
  unsigned char passed;
};
static_assert(sizeof(Bucket) == 64, "a bucket is one cache line");

struct BlockFree {
  void operator()(void* block) const noexcept { platform::FreeBlock(block); }
};

struct BucketsFree {
  void operator()(Bucket* buckets) const noexcept;
};
using Buckets = std::unique_ptr<Bucket[], BucketsFree>;

struct Table {
  Buckets buckets;
  size_t bucket_count = 0;
  size_t item_count = 0;
  uint64_t key_value_bytes = 0;
};

// Where a key is, or would go: its home bucket and tag, and, when it is
// there, the bucket and slot that hold its item.
struct Place {
  size_t home = 0;
  size_t bucket = 0;
  unsigned slot = 0;
  unsigned char tag = kFreeTag;
  Item* item = nullptr;
};

inline size_t HashKey(std::string_view key) { return std::hash<std::string_view>{}(key); }

// Walks measure hash order in the low 32 bits; a shard's walk is done at
// kWalkEnd.
inline constexpr uint64_t kWalkEnd = uint64_t{1} << 32;
inline uint64_t WalkHash(size_t hash) { return static_cast<uint32_t>(hash); }

// Shards take the top bits of the hash and homes the high bits of its low
// 32, tags its lowest 8, which move a home only in tables of more than 2^24
// buckets: the three stay independent, and the low 32 bits alone (what
// probation keeps of a key) find a key's bucket and tag.
inline size_t HomeAmong(size_t bucket_count, size_t hash) { return (WalkHash(hash) * bucket_count) >> 32; }
inline size_t HomeOf(const Table& table, size_t hash) { return HomeAmong(table.bucket_count, hash); }
inline unsigned char TagOf(size_t hash) {
  const auto tag = static_cast<unsigned char>(hash);
  return tag == kFreeTag ? 1 : tag;
}

inline size_t SlotCount(const Table& table) { return table.bucket_count * kSlotsPerBucket; }

inline size_t NextBucket(const Table& table, size_t bucket) {
  return bucket + 1 == table.bucket_count ? 0 : bucket + 1;
}

// An address is its pointer's low bytes: the high ones of a user-space
// pointer are zero on the 64-bit little-endian machines karvel runs on.
static_assert(std::endian::native == std::endian::little && sizeof(void*) == 8, "addresses are a pointer's low bytes");

// Three bits of each slot's six bytes are no address's: the two lowest, as
// items are 4-byte aligned, and the 48th, as user-space addresses lie below
// 2^47. They hold how many buckets past its home the item lies, up to
// kMostDistance (which stands for that many or more), so that a removal can
// tell, without reading items, which later ones may move back into its slot.
inline constexpr unsigned kMostDistance = 7;
inline constexpr uint64_t kLowDistanceBits = kItemAlignment - 1;
inline constexpr unsigned kHighDistanceShift = 8 * kAddressBytes - 1;
inline constexpr uint64_t kAddressBits = ((uint64_t{1} << kHighDistanceShift) - 1) & ~kLowDistanceBits;
static_assert(kItemAlignment == 4, "two low bits of the distance");

inline uint64_t SlotWord(const Bucket& bucket, unsigned slot) {
  uint64_t word = 0;
  std::memcpy(&word, bucket.addresses.data() + slot * kAddressBytes, sizeof(word));
  return word;
}

// One load of eight bytes, the address and what follows it in the line,
// rather than a copy of six: a copy through memory stalls the load of the
// item behind it until the copy's stores have drained.
inline Item* ItemAt(const Bucket& bucket, unsigned slot) {
  return std::bit_cast<Item*>(SlotWord(bucket, slot) & kAddressBits);
}
static_assert(offsetof(Bucket, addresses) + kSlotsPerBucket * kAddressBytes + 2 <= sizeof(Bucket),
              "the last address's load stays in its bucket");

inline unsigned DistanceAt(const Bucket& bucket, unsigned slot) {
  const uint64_t word = SlotWord(bucket, slot);
  return static_cast<unsigned>((word & kLowDistanceBits) | (((word >> kHighDistanceShift) & 1) << 2));
}

// Tags and addresses are stored byte by byte and atomically, so that a
// prefetch may peek at a bucket without the shard's lock (PeekMatches).
inline void SetTagAt(Bucket& bucket, unsigned slot, unsigned char tag) {
  std::atomic_ref<unsigned char>(bucket.tags[slot]).store(tag, std::memory_order_relaxed);
}

// The item's address and its distance from home in buckets, kMostDistance
// for that many or more.
inline void SetItemAt(Bucket& bucket, unsigned slot, const Item* item, size_t distance) {
  const auto address = reinterpret_cast<uintptr_t>(item);
  assert((address & ~kAddressBits) == 0);
  const uint64_t bits = std::min<size_t>(distance, kMostDistance);
  const uint64_t word = address | (bits & kLowDistanceBits) | ((bits >> 2) << kHighDistanceShift);
  unsigned char* const bytes = bucket.addresses.data() + slot * kAddressBytes;
  for (size_t i = 0; i < kAddressBytes; ++i) {
    std::atomic_ref<unsigned char>(bytes[i]).store(static_cast<unsigned char>(word >> (8 * i)),
                                                   std::memory_order_relaxed);
  }
}

// Calls found(item) for each slot of the bucket whose tag is `tag`, reading
// without the shard's lock: the bucket may change meanwhile, so an item
// found may be gone or half an address, and is fit only to be prefetched.
// The bucket's memory must stay allocated throughout (platform::PeekScope).
template <class Found>
inline void PeekMatches(const Bucket& bucket, unsigned char tag, Found&& found) {
  // atomic_ref wants a mutable object even to load from it.
  auto& line = const_cast<Bucket&>(bucket);
  for (unsigned slot = 0; slot < kSlotsPerBucket; ++slot) {
    if (std::atomic_ref<unsigned char>(line.tags[slot]).load(std::memory_order_relaxed) != tag) continue;
    uintptr_t address = 0;
    unsigned char* const bytes = line.addresses.data() + slot * kAddressBytes;
    for (size_t i = 0; i < kAddressBytes; ++i) {
      const unsigned char byte = std::atomic_ref<unsigned char>(bytes[i]).load(std::memory_order_relaxed);
      address |= static_cast<uintptr_t>(byte) << (8 * i);
    }
    found(std::bit_cast<const void*>(address & kAddressBits));
  }
}

// Four out of five slots in use before the table grows, for about 9 bytes
// of index an item: a miss walks on while a bucket's passed count is not
// zero, and the fuller the buckets, the longer those runs. Replaying a real
// trace into 256 shards of 74,000 items in all under a limit, a miss read
// 6.9 buckets on average at nine in ten and 2.7 at four in five while
// removals left gaps behind, 1.4 once they closed them (Unlink).
inline bool IsCrowdedAt(size_t items, size_t bucket_count) { return items * 10 > bucket_count * kSlotsPerBucket * 8; }
inline bool IsCrowded(const Table& table) { return IsCrowdedAt(table.item_count, table.bucket_count); }
inline bool IsFull(const Table& table) { return table.item_count == SlotCount(table); }

// Tables of this many buckets or more take whole pages from the system
// (one bucket's room in front of them), smaller ones an allocator's block.
inline constexpr size_t kLeastMappedBuckets = size_t{16} * 1024 / sizeof(Bucket);
inline bool IsMapped(size_t bucket_count) { return bucket_count >= kLeastMappedBuckets; }
inline size_t MappedBytes(size_t bucket_count) {
  const size_t bytes = (bucket_count + 1) * sizeof(Bucket);
  const size_t page = platform::PageBytes();
  return (bytes + page - 1) / page * page;
}

// An eighth more buckets each time: the index grows with the items instead
// of doubling, so it holds at most a ninth more room than it needs, for
// about eight rehashes of each item over a fill. Mapped tables take the
// rest of their last page too, which would cost as much unused.
inline size_t GrownBucketCount(size_t bucket_count) {
  const size_t grown = bucket_count + std::max<size_t>(1, bucket_count / 8);
  if (!IsMapped(grown)) return grown;
  return MappedBytes(grown) / sizeof(Bucket) - 1;
}

// The place of the first item from the hash's home whose tag is the hash's
// and that `matches`: found when there is one.
template <class Matches>
inline Place FindPlaceWhere(const Table& table, size_t hash, Matches&& matches) {
  Place place;
  place.home = HomeOf(table, hash);
  place.tag = TagOf(hash);
  size_t at = place.home;
  for (size_t probed = 0; probed < table.bucket_count; ++probed, at = NextBucket(table, at)) {
    const Bucket& bucket = table.buckets[at];
    for (unsigned slot = 0; slot < kSlotsPerBucket; ++slot) {
      if (bucket.tags[slot] != place.tag) continue;
      Item* const item = ItemAt(bucket, slot);
      if (!matches(*item)) continue;
      place.bucket = at;
      place.slot = slot;
      place.item = item;
      return place;
    }
    if (bucket.passed == 0) break;
  }
  return place;
}

template <class Word>
inline Word LoadWord(const char* bytes) {
  Word word;
  std::memcpy(&word, bytes, sizeof(word));
  return word;
}

// Keys are mostly short: from 4 to 16 bytes, two overlapping loads a side
// compare them in place, where a call to memcmp would cost more than the
// bytes.
inline bool SameKey(std::string_view stored, std::string_view wanted) {
  const size_t length = stored.size();
  if (length != wanted.size()) return false;
  const char* const a = stored.data();
  const char* const b = wanted.data();
  if (length >= 8 && length <= 16) {
    return LoadWord<uint64_t>(a) == LoadWord<uint64_t>(b) &&
           LoadWord<uint64_t>(a + length - 8) == LoadWord<uint64_t>(b + length - 8);
  }
  if (length >= 4 && length < 8) {
    return LoadWord<uint32_t>(a) == LoadWord<uint32_t>(b) &&
           LoadWord<uint32_t>(a + length - 4) == LoadWord<uint32_t>(b + length - 4);
  }
  return stored == wanted;
}

// The place of the key: found when its item is there.
inline Place FindPlace(const Table& table, size_t hash, std::string_view key) {
  return FindPlaceWhere(table, hash, [key](const Item& item) { return SameKey(KeyOf(item), key); });
}

// Puts fresh at the place: over the item there, whose bytes the table stops
// counting and which goes to displaced to be released after the lock, or
// into the first free slot from the key's home. The table must not be full
// when the key is new.
void LinkInPlace(Table& table, Place& place, OwnedItem fresh, OwnedItem& displaced);

// Takes the found item out; the caller releases it after the lock. An item
// that went past the freed slot's bucket moves back into the slot, another
// into the slot it left, and so on, so that steady removals and stores
// (eviction under a memory limit) leave the runs a miss walks as short as
// a fresh fill does: a slot the caller has passed may receive an item it
// has not yet seen.
Item* Unlink(Table& table, const Place& place);
// Takes the item out and moves no other: for walks over the slots that go
// on past the one they emptied and must see every item once.
Item* UnlinkInWalk(Table& table, const Place& place);

// The place of an item the table holds at (bucket, slot), for removing it:
// its home is found again from its key.
Place PlaceAt(const Table& table, size_t bucket, unsigned slot);

// bucket_count empty buckets; empty when allocation fails.
Buckets MakeBuckets(size_t bucket_count);
size_t BucketsFootprint(const Buckets& buckets);

// Installs buckets, empty and bucket_count long (more than the table has),
// with every item moved into it; the old buckets come back in buckets.
void MoveInto(Table& table, Buckets& buckets, size_t bucket_count);
// The fewest buckets, grown from `least` as the table grows, that hold
// `items` without crowding.
size_t BucketsToHold(size_t items, size_t least);

// Takes every item out, chained through ChainNext, for release after the
// lock.
Item* TakeAll(Table& table);

// The bucket whose homes start at or after walk hash `from`, and the walk
// hash where the homes of bucket `end` start.
inline size_t BucketOfWalkHash(const Table& table, uint64_t from) { return (from * table.bucket_count) >> 32; }
inline uint64_t WalkHashOfBucket(const Table& table, size_t bucket) {
  if (bucket >= table.bucket_count) return kWalkEnd;
  return ((static_cast<uint64_t>(bucket) << 32) + table.bucket_count - 1) / table.bucket_count;
}

// Calls visit(place) for each item whose walk hash is at least `from` and
// whose home is among the `buckets` buckets from there; returns the walk
// hash where the next step starts (kWalkEnd after the last bucket). Since
// homes follow hash order at every table size, the items before the
// returned hash are exactly those walked, however the table grows between
// steps. visit may Unlink the item it is shown.
template <class Visit>
uint64_t WalkHomes(Table& table, uint64_t from, size_t buckets, Visit&& visit) {
  if (from >= kWalkEnd || table.bucket_count == 0) return kWalkEnd;
  const size_t first = BucketOfWalkHash(table, from);
  const size_t end = std::min(table.bucket_count, first + std::max<size_t>(buckets, 1));
  const uint64_t to = WalkHashOfBucket(table, end);
  size_t at = first;
  // The items of the homes walked lie in those buckets and in the ones after
  // them that the last one's items went past into.
  for (size_t scanned = 0; scanned < table.bucket_count; ++scanned, at = NextBucket(table, at)) {
    Bucket& bucket = table.buckets[at];
    for (unsigned slot = 0; slot < kSlotsPerBucket; ++slot) {
      if (bucket.tags[slot] == kFreeTag) continue;
      Item* const item = ItemAt(bucket, slot);
      const size_t hash = HashKey(KeyOf(*item));
      const uint64_t walk_hash = WalkHash(hash);
      if (walk_hash < from || walk_hash >= to) continue;
      visit(Place{HomeOf(table, hash), at, slot, bucket.tags[slot], item});
    }
    if (scanned + 1 >= end - first && bucket.passed == 0) break;
  }
  return to;
}

}  // namespace karvel::store::detail
