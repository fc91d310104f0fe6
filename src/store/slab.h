// Item memory in blocks the store owns: slots of size classes 4 bytes apart
// (8 and 16 for larger slots)
// carved from blocks of 64 KiB pages, which come from 64 MiB chunks mapped
// straight from the system. A small item pays neither the allocator's
// per-block word nor its 16-byte rounding, and never more than the
// allocator would. A block whose last slot is freed gives its pages back to the
// system, and its place goes to the next block of its size, of whatever
// class, unless it is its class's only block with room. Owns the classes,
// the blocks, the chunks and their page maps, and the tally of each class's
// items (large items in their own allocation too, as one more class).
// Called by store/item (making and freeing items), store/eviction (counting
// removals) and store/size_classes (the stats). Thread-safe: each class under its own
// lock, the chunks under one more, taken only to make or drop a block; each
// thread keeps a few free slots of each class it uses, so that most stores
// and frees take no shared lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace karvel::store::detail {

// Items above this size take their own allocation: the allocator's 8 to 24
// bytes are little to them, while finer classes of larger slots would leave
// more memory in blocks half used than they save.
inline constexpr size_t kLargestSlot = 1024;

// Slot classes are 4 bytes apart up to kFineSlotsEnd, 8 apart up to
// kMiddleSlotsEnd and 16 apart above it: rounding costs a slot about the same
// share, 1.5%, at every size.
// No item is smaller than kSmallestSlot: a header of 17 bytes and a key of
// at least one.
inline constexpr size_t kSmallestSlot = 20;
inline constexpr size_t kFineSlotsEnd = 256;
inline constexpr size_t kMiddleSlotsEnd = 560;

// The classes by number, from 0: the slot classes smallest first, then one
// for the items too large for a slot, which take their own allocation.
inline constexpr size_t kSlotClassCount = (kFineSlotsEnd - kSmallestSlot) / 4 + 1 +
                                          (kMiddleSlotsEnd - kFineSlotsEnd) / 8 + (kLargestSlot - kMiddleSlotsEnd) / 16;
inline constexpr size_t kOwnAllocationClass = kSlotClassCount;
inline constexpr size_t kItemClassCount = kSlotClassCount + 1;

// A slot of at least `size` bytes, 4-byte aligned; nullptr when the size is
// above kLargestSlot or the system has no memory. The slot counts as holding
// `size` bytes until it is freed.
void* AllocateSlot(size_t size) noexcept;
// Only for a slot from AllocateSlot, with the size it was asked for.
void FreeSlot(void* slot, size_t size) noexcept;
// The class of a slot from AllocateSlot.
size_t ClassOfSlot(const void* slot) noexcept;
// The bytes of the slot's class: what the slot costs.
size_t SlotSize(const void* slot) noexcept;
// The free slots this thread keeps go back to their blocks.
void ReturnCachedSlots() noexcept;

// An item too large for a slot, counted beside the classes when its own
// allocation is made and when it is freed: `requested` as asked of the
// allocator, `footprint` what the allocator holds for it.
void CountOwnAllocation(size_t requested, size_t footprint) noexcept;
void UncountOwnAllocation(size_t requested, size_t footprint) noexcept;

// An item of the class taken out by the store to make room (dead: expired
// or flushed), as memcached counts its removals per class.
void CountClassRemoval(size_t cls, bool dead, bool fetched) noexcept;

// What the classes' items did since the process started, each figure summed
// over every thread; a thread counts its own without a shared write.
struct ClassTally {
  uint64_t items = 0;            // slots (or own allocations) holding an item, pending ones too
  uint64_t requested_bytes = 0;  // what those items asked for
  uint64_t held_bytes = 0;       // own allocations: what the allocator holds for them
  uint64_t evicted = 0;
  uint64_t evicted_unfetched = 0;
  uint64_t reclaimed = 0;
  uint64_t expired_unfetched = 0;
};

// One size class, over every pool.
struct SlabClassFigures {
  uint32_t cls = 0;
  uint32_t slot_size = 0;
  uint64_t slots_per_block = 0;
  uint64_t block_bytes = 0;
  uint64_t blocks = 0;
  uint64_t used_slots = 0;      // in items, or kept free by a thread
  uint64_t uncarved_slots = 0;  // in blocks with room, never handed out yet
};
// The classes that hold blocks, smallest first.
std::vector<SlabClassFigures> SlabFigures();
// Every class's tally, by number: consistent within each thread's part, and
// with the classes' blocks only while nothing is stored or freed.
std::vector<ClassTally> ClassTallies();

}  // namespace karvel::store::detail
