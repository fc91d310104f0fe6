#include "store/shard_table.h"

#include <algorithm>

namespace karvel::store::detail {

// A bucket is one link, a pointer as large as any object pointer.
Buckets MakeBuckets(size_t bucket_count) {
  Buckets buckets(static_cast<Item**>(platform::AllocateBlock(bucket_count * sizeof(void*))));
  if (buckets) std::fill_n(buckets.get(), bucket_count, nullptr);
  return buckets;
}

void MoveInto(Table& table, Buckets& buckets) { MoveIntoSized(table, buckets, BucketCount(table) * 2); }

void MoveIntoSized(Table& table, Buckets& buckets, size_t bucket_count) {
  const size_t old_count = BucketCount(table);
  for (size_t i = 0; i < old_count; ++i) {
    Item* item = table.buckets[i];
    while (item != nullptr) {
      Item* const next = item->next;
      Item*& bucket = buckets[HashKey(KeyOf(*item)) & (bucket_count - 1)];
      item->next = bucket;
      bucket = item;
      item = next;
    }
  }
  table.buckets.swap(buckets);
  table.bucket_mask = bucket_count - 1;
}

size_t BucketsToHold(size_t items, size_t least) {
  size_t count = std::bit_ceil(std::max<size_t>(least, 1));
  while (IsCrowdedAt(items, count)) count *= 2;
  return count;
}

Item* TakeAll(Table& table) {
  Item* taken = nullptr;
  for (size_t b = 0; b < BucketCount(table); ++b) {
    Item* item = table.buckets[b];
    table.buckets[b] = nullptr;
    while (item != nullptr) {
      Item* const next = item->next;
      item->next = taken;
      taken = item;
      item = next;
    }
  }
  table.item_count = 0;
  table.key_value_bytes = 0;
  return taken;
}

}  // namespace karvel::store::detail
