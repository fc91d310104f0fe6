// Item memory in blocks the store owns: slots of size classes 4 bytes apart
// (8 above 256 bytes)
// carved from blocks of 64 KiB pages, which come from 64 MiB chunks mapped
// straight from the system. A small item pays neither the allocator's
// per-block word nor its 16-byte rounding, and never more than the
// allocator would. A block whose last slot is freed gives its pages back to the
// system, and its place goes to the next block of its size, of whatever
// class, unless it is its class's only block with room. Owns the classes,
// the blocks, the chunks and their page maps. Called by store/item (making
// and freeing items) and by the stats. Thread-safe: each class under its own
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

// A slot of at least `size` bytes, 4-byte aligned; nullptr when the size is
// above kLargestSlot or the system has no memory.
void* AllocateSlot(size_t size) noexcept;
// Only for a slot from AllocateSlot.
void FreeSlot(void* slot) noexcept;
// The bytes of the slot's class: what the slot costs.
size_t SlotSize(const void* slot) noexcept;
// The free slots this thread keeps go back to their blocks.
void ReturnCachedSlots() noexcept;

// One size class, over every pool.
struct SlabClassFigures {
  uint32_t slot_size = 0;
  uint64_t slots_per_block = 0;
  uint64_t blocks = 0;
  uint64_t used_slots = 0;  // in items, or kept free by a thread
};
// The classes that hold blocks, smallest first.
std::vector<SlabClassFigures> SlabFigures();

}  // namespace karvel::store::detail
