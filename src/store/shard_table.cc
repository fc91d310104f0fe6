#include "store/shard_table.h"

#include <algorithm>

#include "platform/memory.h"

namespace karvel::store::detail {
namespace {

void NotePassed(Bucket& bucket) {
  if (bucket.passed != kPassedSaturated) ++bucket.passed;
}

void ForgetPassed(Bucket& bucket) {
  if (bucket.passed != kPassedSaturated) --bucket.passed;
}

// The first free slot from home on; every full bucket on the way counts the
// item as gone past it.
void Insert(Table& table, size_t home, unsigned char tag, const Item* item) {
  assert(!IsFull(table));
  size_t distance = 0;
  for (size_t at = home;; at = NextBucket(table, at), ++distance) {
    Bucket& bucket = table.buckets[at];
    for (unsigned slot = 0; slot < kSlotsPerBucket; ++slot) {
      if (bucket.tags[slot] != kFreeTag) continue;
      SetTagAt(bucket, slot, tag);
      SetItemAt(bucket, slot, item, distance);
      return;
    }
    NotePassed(bucket);
  }
}

void FreeSlot(Bucket& bucket, unsigned slot) {
  SetTagAt(bucket, slot, kFreeTag);
  SetItemAt(bucket, slot, nullptr, 0);
}

// How many buckets past its home the item in (bucket, slot) lies: what the
// slot notes, or, when that is kMostDistance or more, what its key says.
size_t DistanceFromHome(const Table& table, size_t bucket, unsigned slot) {
  const unsigned noted = DistanceAt(table.buckets[bucket], slot);
  if (noted < kMostDistance) return noted;
  const size_t home = HomeOf(table, HashKey(KeyOf(*ItemAt(table.buckets[bucket], slot))));
  return bucket >= home ? bucket - home : bucket + table.bucket_count - home;
}

// A slot in the `ahead`th bucket after the hole whose item went past the
// hole's bucket, and that item's distance from home; kSlotsPerBucket when
// there is none.
unsigned SlotThatWentPast(const Table& table, size_t bucket, size_t ahead, size_t& distance) {
  const Bucket& line = table.buckets[bucket];
  for (unsigned slot = 0; slot < kSlotsPerBucket; ++slot) {
    if (line.tags[slot] == kFreeTag || DistanceAt(line, slot) < ahead) continue;
    distance = DistanceFromHome(table, bucket, slot);
    return slot;
  }
  return kSlotsPerBucket;
}

// Fills the freed (hole, slot) with the first item from the buckets after
// it that went past it, which then counts as past none of the buckets it
// has left behind; its own slot is the next hole. Only the kMostDistance
// buckets after a hole are searched: a fill that keeps runs short leaves
// farther items rare, and one left where it is stays found.
void CloseGap(Table& table, size_t hole, unsigned hole_slot) {
  while (table.buckets[hole].passed != 0) {
    size_t at = hole;
    size_t distance = 0;
    unsigned slot = kSlotsPerBucket;
    size_t ahead = 1;
    for (; ahead <= kMostDistance && ahead < table.bucket_count; ++ahead) {
      at = NextBucket(table, at);
      slot = SlotThatWentPast(table, at, ahead, distance);
      if (slot != kSlotsPerBucket || table.buckets[at].passed == 0) break;
    }
    if (slot == kSlotsPerBucket) return;
    Bucket& from = table.buckets[at];
    Bucket& into = table.buckets[hole];
    SetTagAt(into, hole_slot, from.tags[slot]);
    SetItemAt(into, hole_slot, ItemAt(from, slot), distance - ahead);
    FreeSlot(from, slot);
    for (size_t b = hole; b != at; b = NextBucket(table, b)) ForgetPassed(table.buckets[b]);
    hole = at;
    hole_slot = slot;
  }
}

// What the buckets' memory came from, kept in the two words before them: the
// allocator's plain blocks cost the same each time, where aligned ones vary
// with the padding the allocator happens to need; mapped pages (mapped 0
// for a block) go back to the system whole when a table grows out of them,
// where freed blocks of that size would stay resident in the allocator's
// pools, about a third of the index again after a fill.
struct BucketsOrigin {
  void* raw;
  size_t mapped;
};
BucketsOrigin& OriginOf(Bucket* buckets) { return *(reinterpret_cast<BucketsOrigin*>(buckets) - 1); }

// In front of mapped buckets: one bucket's room, which keeps them aligned.
constexpr size_t kMappedLead = sizeof(Bucket);

}  // namespace

void BucketsFree::operator()(Bucket* buckets) const noexcept {
  const BucketsOrigin origin = OriginOf(buckets);
  if (origin.mapped != 0) {
    platform::UnmapPages(origin.raw, origin.mapped);
  } else {
    platform::FreeBlock(origin.raw);
  }
}

Buckets MakeBuckets(size_t bucket_count) {
  if (AllocationFailsForTesting()) return Buckets();
  const size_t bytes = bucket_count * sizeof(Bucket);
  if (IsMapped(bucket_count)) {
    const size_t mapped = MappedBytes(bucket_count);
    void* const raw = platform::MapPages(mapped);
    if (raw == nullptr) return Buckets();
    auto* const aligned = reinterpret_cast<Bucket*>(static_cast<unsigned char*>(raw) + kMappedLead);
    OriginOf(aligned) = BucketsOrigin{raw, mapped};
    return Buckets(aligned);
  }
  void* const raw = platform::AllocateBlock(bytes + alignof(Bucket) + sizeof(void*));
  if (raw == nullptr) return Buckets();
  // Blocks are at least pointer-aligned, so there is room for the origin.
  const size_t past_origin = (reinterpret_cast<uintptr_t>(raw) + sizeof(BucketsOrigin)) % alignof(Bucket);
  const size_t offset = sizeof(BucketsOrigin) + (past_origin == 0 ? 0 : alignof(Bucket) - past_origin);
  auto* const aligned = reinterpret_cast<Bucket*>(static_cast<unsigned char*>(raw) + offset);
  std::memset(static_cast<void*>(aligned), 0, bytes);
  OriginOf(aligned) = BucketsOrigin{raw, 0};
  return Buckets(aligned);
}

size_t BucketsFootprint(const Buckets& buckets) {
  const BucketsOrigin origin = OriginOf(buckets.get());
  return origin.mapped != 0 ? origin.mapped : platform::BlockFootprint(origin.raw);
}

void LinkInPlace(Table& table, Place& place, OwnedItem fresh, OwnedItem& displaced) {
  if (place.item != nullptr) {
    assert(table.key_value_bytes >= KeyValueBytes(*place.item));
    table.key_value_bytes -= KeyValueBytes(*place.item);
    displaced.reset(place.item);
    Bucket& bucket = table.buckets[place.bucket];
    SetItemAt(bucket, place.slot, fresh.get(), DistanceAt(bucket, place.slot));
  } else {
    Insert(table, place.home, place.tag, fresh.get());
    ++table.item_count;
  }
  table.key_value_bytes += KeyValueBytes(*fresh);
  place.item = fresh.release();
}

Item* UnlinkInWalk(Table& table, const Place& place) {
  Item* const item = place.item;
  assert(table.item_count > 0 && table.key_value_bytes >= KeyValueBytes(*item));
  FreeSlot(table.buckets[place.bucket], place.slot);
  for (size_t at = place.home; at != place.bucket; at = NextBucket(table, at)) ForgetPassed(table.buckets[at]);
  --table.item_count;
  table.key_value_bytes -= KeyValueBytes(*item);
  return item;
}

Item* Unlink(Table& table, const Place& place) {
  Item* const item = UnlinkInWalk(table, place);
  CloseGap(table, place.bucket, place.slot);
  return item;
}

Place PlaceAt(const Table& table, size_t bucket, unsigned slot) {
  const Bucket& line = table.buckets[bucket];
  Item* const item = ItemAt(line, slot);
  return Place{HomeOf(table, HashKey(KeyOf(*item))), bucket, slot, line.tags[slot], item};
}

void MoveInto(Table& table, Buckets& buckets, size_t bucket_count) {
  assert(bucket_count > table.bucket_count);
  Table grown;
  grown.buckets.swap(buckets);
  grown.bucket_count = bucket_count;
  for (size_t b = 0; b < table.bucket_count; ++b) {
    const Bucket& bucket = table.buckets[b];
    for (unsigned slot = 0; slot < kSlotsPerBucket; ++slot) {
      if (bucket.tags[slot] == kFreeTag) continue;
      Item* const item = ItemAt(bucket, slot);
      Insert(grown, HomeOf(grown, HashKey(KeyOf(*item))), bucket.tags[slot], item);
      ++grown.item_count;
    }
  }
  assert(grown.item_count == table.item_count);
  table.buckets.swap(grown.buckets);
  buckets = std::move(grown.buckets);
  table.bucket_count = bucket_count;
}

size_t BucketsToHold(size_t items, size_t least) {
  size_t count = std::max<size_t>(least, 1);
  while (IsCrowdedAt(items, count)) count = GrownBucketCount(count);
  return count;
}

Item* TakeAll(Table& table) {
  Item* taken = nullptr;
  for (size_t b = 0; b < table.bucket_count; ++b) {
    Bucket& bucket = table.buckets[b];
    for (unsigned slot = 0; slot < kSlotsPerBucket; ++slot) {
      if (bucket.tags[slot] == kFreeTag) continue;
      Item* const item = ItemAt(bucket, slot);
      SetChainNext(*item, taken);
      taken = item;
    }
    bucket = Bucket{};
  }
  table.item_count = 0;
  table.key_value_bytes = 0;
  return taken;
}

}  // namespace karvel::store::detail
