/*
 * Joins two snapshots, block figures read class by class and item tallies summed over the threads,
 * into one row per class in use. SizeClasses walks the slot classes by index, then builds the own
 * allocations' row from the tally alone. No state is kept between calls.
 */
#include "store/size_classes.h"

#include <algorithm>

#include "store/slab.h"

namespace karvel::store {
namespace {

uint32_t NumberOf(size_t cls) { return static_cast<uint32_t>(cls + 1); }

// Leaves held_bytes to the caller: slot classes derive it from their blocks, own allocations from
// the tally.
void TakeTally(const detail::ClassTally& tally, SizeClass& size_class) {
  size_class.used_slots = tally.items;
  size_class.requested_bytes = tally.requested_bytes;
  size_class.evicted = tally.evicted;
  size_class.evicted_unfetched = tally.evicted_unfetched;
  size_class.reclaimed = tally.reclaimed;
  size_class.expired_unfetched = tally.expired_unfetched;
}

// Removal counts only grow, so an emptied class stays listed. The unfetched counts need no test,
// as they rise only along with evicted or reclaimed.
bool InUse(const SizeClass& size_class) {
  return size_class.blocks != 0 || size_class.used_slots != 0 || size_class.evicted != 0 || size_class.reclaimed != 0;
}

}  // namespace

static_assert(kLastSizeClassNumber == detail::kOwnAllocationClass + 1);

std::vector<SizeClass> SizeClasses() {
  const std::vector<detail::SlabClassFigures> slabs = detail::SlabFigures();
  const std::vector<detail::ClassTally> tallies = detail::ClassTallies();
  std::vector<SizeClass> classes;
  auto slab = slabs.begin();
  for (size_t cls = 0; cls < detail::kSlotClassCount; ++cls) {
    SizeClass size_class;
    size_class.number = NumberOf(cls);
    TakeTally(tallies[cls], size_class);
    // SlabFigures omits classes without blocks but ascends, so one cursor suffices: with blocks in
    // classes 0 and 3 only, 1 and 2 keep zeros.
    if (slab != slabs.end() && slab->cls == cls) {
      size_class.slot_size = slab->slot_size;
      size_class.slots_per_block = slab->slots_per_block;
      size_class.blocks = slab->blocks;
      size_class.total_slots = slab->blocks * slab->slots_per_block;
      size_class.uncarved_slots = slab->uncarved_slots;
      size_class.held_bytes = slab->blocks * slab->block_bytes;
      ++slab;
    }
    // The tally and the blocks are read apart: a store in between must not
    // show more slots used than there are.
    size_class.used_slots = std::min(size_class.used_slots, size_class.total_slots);
    // Cannot wrap after the clamp: 11 tallied in 10 slots gives 10 used, 0 free.
    size_class.free_slots = size_class.total_slots - size_class.used_slots;
    if (InUse(size_class)) classes.push_back(size_class);
  }
  SizeClass own;
  own.number = kLastSizeClassNumber;
  own.own_allocation = true;
  TakeTally(tallies[detail::kOwnAllocationClass], own);
  own.slots_per_block = 1;
  // Three items make three blocks of one slot, so free_slots stays 0.
  own.blocks = own.total_slots = own.used_slots;
  own.held_bytes = tallies[detail::kOwnAllocationClass].held_bytes;
  if (InUse(own)) classes.push_back(own);
  return classes;
}

uint32_t SizeClassNumber(const ItemValue& item) { return NumberOf(detail::SizeClassOf(*item.item)); }

}  // namespace karvel::store
