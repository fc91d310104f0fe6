// Item memory in blocks the store owns: slots of size classes carved from
// blocks of 64 KiB pages, which come from 64 MiB chunks mapped straight from
// the system. Classes up to 1 KiB lie 4 to 16 bytes apart (about 1.5% of a
// slot); larger ones, up to kLargestSlot, about 1/16 apart, each sized to
// share out its whole block. A small item pays neither the allocator's per-block word nor its 16-byte
// rounding, and no item mixes with the allocator's per-thread pools, whose
// free memory a memory limit cannot see. A block whose last slot is freed
// gives its pages back to the system, and its place goes to the next block of
// its size, of whatever class, unless it is its class's only block with room.
// Under a memory limit, room that items of one size left behind in blocks
// only partly used comes back by draining: the sparsest blocks take no new
// slot until their items are gone, and are then dropped.
//
// Owns the classes, the blocks, the chunks and their page maps, and the
// tally of each class's items (large items in their own allocation too, as
// one more class). Called by store/item (making and freeing items), by the
// store's front (draining), store/eviction (counting removals) and
// store/size_classes (the stats). Thread-safe: each class under its own lock, the chunks under
// one more, taken only to make or drop a block; each thread keeps a few free
// slots of each small class it uses, so that most stores and frees of small
// items take no shared lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/memory.h"

namespace karvel::store::detail {

// Items above this size take their own allocation straight from the system,
// exact and given back whole when freed.
inline constexpr size_t kLargestSlot = platform::kSystemBlockSize;

// Blocks are made of pages of kBlockPageBytes, the first kBlockHeaderBytes
// of a block its header. A block of a class above kLargestSmallSlot holds at
// least kSlotsPerLargeBlock slots (every class in use keeps a block with
// room, so that room stays small), in up to kPageChoice pages more than
// that takes when they fit its slots closer.
inline constexpr size_t kBlockPageBytes = size_t{64} * 1024;
inline constexpr size_t kBlockHeaderBytes = 64;
inline constexpr size_t kSlotsPerLargeBlock = 2;
inline constexpr size_t kPageChoice = 5;
constexpr size_t PagesFor(size_t slots, size_t slot_size) {
  return (slots * slot_size + kBlockHeaderBytes + kBlockPageBytes - 1) / kBlockPageBytes;
}

// The class sizes. Items are 4-byte aligned. Up to kLargestSmallSlot,
// classes are 4 bytes apart up to kFineSlotsEnd, 8 up to kMiddleSlotsEnd and
// 16 above, so that rounding costs a slot about the same share, 1.5%, at
// every size (finer classes for larger slots would leave more blocks partly
// used under a memory limit than the rounding saves: sets of 300 to 70,000
// bytes through an 8 MiB limit held 1.9 MB more with 4-byte classes all the
// way). No item is smaller than kSmallestSlot: a header of 14 bytes and a
// key of at least one, rounded to the alignment.
inline constexpr size_t kSlotGrain = 4;
inline constexpr size_t kSmallestSlot = 16;
inline constexpr size_t kFineSlotsEnd = 256;
inline constexpr size_t kMiddleSlotsEnd = 560;
inline constexpr size_t kLargestSmallSlot = 1024;
constexpr size_t NextSmallClassSize(size_t size) {
  if (size < kFineSlotsEnd) return size + kSlotGrain;
  return size + (size < kMiddleSlotsEnd ? 2 * kSlotGrain : 4 * kSlotGrain);
}

// Above kLargestSmallSlot, up to kLargestSlot, each class aims 1/16 above
// the one before, in whole 8 bytes, and then takes the block, of the sizes
// allowed, whose slots come closest above that aim when they share out the
// whole block. Room left past a block's last slot costs its slots as much
// as their rounding does: with it, classes 1/16 apart cost an item 4.7% of
// its size on average over sizes spread evenly on a log scale from 1 KiB to
// 60 KiB, and a 4,020-byte item 4,274 bytes; sized to their blocks, 4.0%,
// and 4,033 bytes. Finer classes would need more class numbers than
// clients can reach (below).
struct LargeClass {
  size_t slot_size = 0;
  size_t pages = 0;
};
constexpr LargeClass NextLargeClass(size_t size) {
  constexpr size_t kLargeGrain = 8;
  constexpr size_t kLargeStep = 16;
  const size_t aim = std::min(kLargestSlot, (size + size / kLargeStep + kLargeGrain - 1) / kLargeGrain * kLargeGrain);
  const size_t fewest = PagesFor(kSlotsPerLargeBlock, aim);
  LargeClass filled;
  LargeClass cheapest{aim, fewest};
  for (size_t pages = fewest; pages <= fewest + kPageChoice; ++pages) {
    const size_t room = pages * kBlockPageBytes - kBlockHeaderBytes;
    const size_t slots = room / aim;
    const size_t slot_size = std::min(kLargestSlot, room / slots / kLargeGrain * kLargeGrain);
    if (filled.pages == 0 || slot_size < filled.slot_size) filled = {slot_size, pages};
    const size_t cheapest_slots = (cheapest.pages * kBlockPageBytes - kBlockHeaderBytes) / aim;
    if (pages * cheapest_slots < cheapest.pages * slots) cheapest.pages = pages;
  }
  // The largest slots come few to a block, and a block they fill may lie
  // well past the aim: then the aim itself, in the block where it costs least.
  return filled.slot_size <= aim + aim / kLargeStep ? filled : cheapest;
}
inline constexpr size_t kSmallClassCount = [] {
  size_t count = 1;
  for (size_t size = kSmallestSlot; size < kLargestSmallSlot; size = NextSmallClassSize(size)) ++count;
  return count;
}();

// The classes by number, from 0: the slot classes smallest first, then one
// for the items too large for a slot, which take their own allocation.
inline constexpr size_t kSlotClassCount = [] {
  size_t count = kSmallClassCount;
  for (size_t size = kLargestSmallSlot; size < kLargestSlot; size = NextLargeClass(size).slot_size) ++count;
  return count;
}();
inline constexpr size_t kOwnAllocationClass = kSlotClassCount;
inline constexpr size_t kItemClassCount = kSlotClassCount + 1;
// Clients list keys class by class, asking for class numbers below 200 (PHP's
// getAllKeys): the dialect numbers classes from 1, the own allocations last,
// so that every class stays within their reach.
static_assert(kItemClassCount < 200);

// A slot of at least `size` bytes, 4-byte aligned; nullptr when the size is
// above kLargestSlot or the system has no memory. The slot counts as holding
// `size` bytes until it is freed.
void* AllocateSlot(size_t size) noexcept;
// Only for a slot from AllocateSlot, with the size it was asked for.
void FreeSlot(void* slot, size_t size) noexcept;
// The class of a slot from AllocateSlot.
size_t ClassOfSlot(const void* slot) noexcept;
// The bytes of the slot's class.
size_t SlotSize(const void* slot) noexcept;
// What the slot costs: its size and its share of its block's header and of
// the room past the block's last slot.
size_t SlotCost(const void* slot) noexcept;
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

// Bytes that blocks hold beyond the slots handed out and one block of room
// for each class that has blocks: what items of sizes no longer stored left
// behind. Reads two counters.
uint64_t IdleBlockBytes() noexcept;
// How much of the idle room a store under `limit` bytes should drain now: 0
// while the idle room is within its share of the limit.
uint64_t BytesToDrain(uint64_t limit) noexcept;

// Marks the sparsest blocks (a class's block being filled aside) whose room
// adds up to at least `bytes`, so that they hand out no slot until they
// empty and are dropped, or until the next drain starts; every thread gives
// back the free slots it keeps at its next slot. Gives false, marking none,
// when another drain is under way or no block qualifies; otherwise the
// caller removes the items of the marked blocks (SlotIsDraining) and calls
// FinishDrain.
bool StartDrain(uint64_t bytes) noexcept;
// Whether the slot's block is marked. A slot freed in a marked block goes
// straight back to it, so that the block empties and is dropped at once.
bool SlotIsDraining(const void* slot) noexcept;
// Ends the caller's drain; blocks still marked stay so until the next one.
void FinishDrain() noexcept;

// The chunks the blocks came from, for the process's orderly end: the
// kernel takes a large store's pages back on one thread as the process
// exits, while ReleaseChunk, run for different chunks on several threads at
// once, gives them back in parallel (1.3 GB in 0.06 s on 8 threads against
// 0.17 s at exit). The released chunk reads as zeros: nothing may use the
// store once the first chunk is released.
size_t ChunkCount() noexcept;
void ReleaseChunk(size_t index) noexcept;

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
