// The store's item memory by size class, as the memcached dialect's stats
// and key listings show it: each slot class of store/slab, then one class
// for the items too large for a slot, which take their own allocation.
// Classes are numbered from 1 in slot-size order, the own allocations last,
// and a class keeps its number whether it is in use or not. The figures are
// the process's: the slabs serve every store, and the server has one.
// Called by the memcached dialect's stats and listings, from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "store/item.h"
#include "store/slab.h"

namespace karvel::store {

struct SizeClass {
  uint32_t number = 0;
  bool own_allocation = false;  // items too large for a slot, each in an allocation of its own
  uint64_t slot_size = 0;       // 0 for own allocations
  uint64_t slots_per_block = 0;
  uint64_t blocks = 0;  // own allocations: one per item
  uint64_t total_slots = 0;
  uint64_t used_slots = 0;       // holding an item (one still on its way in, too)
  uint64_t free_slots = 0;       // in the class's blocks, or kept by a thread for its next items
  uint64_t uncarved_slots = 0;   // free slots never handed out yet
  uint64_t held_bytes = 0;       // the class's blocks, or what the allocator holds for its items
  uint64_t requested_bytes = 0;  // what the items asked for: header, key, value
  uint64_t evicted = 0;
  uint64_t evicted_unfetched = 0;
  uint64_t reclaimed = 0;
  uint64_t expired_unfetched = 0;
};

// The highest class number: that of the own allocations.
inline constexpr uint32_t kLastSizeClassNumber = detail::kItemClassCount;

// Every class that holds memory or items, or has removed any, by number.
std::vector<SizeClass> SizeClasses();

// The class of an item a visit or walk shows.
uint32_t SizeClassNumber(const ItemValue& item);

}  // namespace karvel::store
