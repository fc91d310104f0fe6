// The store's blocks: slots of their classes that never overlap, blocks
// that go back for other classes once their last slot is freed, and drains
// that reach the free slots other threads keep.
#include "store/slab.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <latch>
#include <set>
#include <thread>
#include <vector>

namespace karvel::store::detail {
namespace {

constexpr uintptr_t kPage = 64 * 1024;

uintptr_t PageOf(const void* slot) { return reinterpret_cast<uintptr_t>(slot) & ~(kPage - 1); }

// Takes slots of one size until they lie in `blocks` blocks.
void FillBlocks(size_t size, size_t blocks, std::vector<void*>& slots, std::set<uintptr_t>& pages) {
  while (pages.size() < blocks) {
    slots.push_back(AllocateSlot(size));
    ASSERT_NE(slots.back(), nullptr);
    pages.insert(PageOf(slots.back()));
  }
}

SlabClassFigures FiguresOf(uint32_t slot_size) {
  for (const SlabClassFigures& figures : SlabFigures()) {
    if (figures.slot_size == slot_size) return figures;
  }
  return {};
}

// Up to 1 KiB, slots are their size rounded to 4 bytes up to 256 bytes, to
// 8 up to 560, to 16 above, and at least 16 bytes; above 1 KiB, at most 1/16
// more, then up to 1/16 more again where that fills the slot's block, and
// never more than the largest slot.
size_t RoundedSlot(size_t size) {
  if (size <= 256) return std::max<size_t>(16, (size + 3) / 4 * 4);
  if (size <= 560) return (size + 7) / 8 * 8;
  return (size - 560 + 15) / 16 * 16 + 560;
}
size_t LargestSlotFor(size_t size) {
  const size_t aim = size + size / 16 + 8;
  return size <= 1024 ? RoundedSlot(size) : std::min(kLargestSlot, aim + aim / 16);
}

TEST(Slab, SlotsAreTheirSizeRoundedToTheirClassAndNeverOverlap) {
  std::vector<std::pair<unsigned char*, size_t>> slots;
  std::vector<size_t> sizes;
  for (size_t size = 1; size < kLargestSlot; size = size < 1100 ? size + 37 : size * 9 / 8) sizes.push_back(size);
  sizes.push_back(kLargestSlot);
  for (const size_t size : sizes) {
    for (int copy = 0; copy < 3; ++copy) {
      auto* slot = static_cast<unsigned char*>(AllocateSlot(size));
      ASSERT_NE(slot, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(slot) % 4, 0u);
      EXPECT_GE(SlotSize(slot), size);
      EXPECT_LE(SlotSize(slot), LargestSlotFor(size)) << size;
      if (size <= 1024) {
        EXPECT_EQ(SlotSize(slot), RoundedSlot(size)) << size;
      }
      std::memset(slot, static_cast<int>(slots.size() & 0xff), size);
      slots.emplace_back(slot, size);
    }
  }
  for (size_t i = 0; i < slots.size(); ++i) {
    const auto [slot, size] = slots[i];
    EXPECT_EQ(std::count(slot, slot + size, static_cast<unsigned char>(i & 0xff)), static_cast<long>(size)) << i;
    FreeSlot(slot, size);
  }
  EXPECT_EQ(AllocateSlot(kLargestSlot + 1), nullptr);
}

// A slot above 1 KiB costs little more than its size: its block has no room
// past its last slot but the rounding of the slots' share to 8 bytes.
TEST(Slab, LargeSlotsShareOutTheirWholeBlock) {
  for (size_t size = 1100; size < 16384; size = size * 17 / 16) {
    void* slot = AllocateSlot(size);
    ASSERT_NE(slot, nullptr);
    EXPECT_LE(SlotCost(slot), SlotSize(slot) + 8 + 64 / 2) << size;
    FreeSlot(slot, size);
  }
}

// Three blocks of one class filled then emptied (the thread's own free
// slots given back too): two go back (the third stays for the class), and
// the next blocks made, of another class, take their place.
TEST(Slab, AnEmptiedBlockGoesBackAndServesAnotherClass) {
  constexpr size_t kFirst = 896;
  constexpr size_t kOther = 912;
  std::vector<void*> slots;
  std::set<uintptr_t> pages;
  ASSERT_NO_FATAL_FAILURE(FillBlocks(kFirst, 3, slots, pages));
  EXPECT_EQ(FiguresOf(kFirst).blocks, 3u);
  EXPECT_GE(FiguresOf(kFirst).used_slots, slots.size());  // and those the thread keeps
  for (void* slot : slots) FreeSlot(slot, kFirst);
  ReturnCachedSlots();
  EXPECT_EQ(FiguresOf(kFirst).blocks, 1u);
  EXPECT_EQ(FiguresOf(kFirst).used_slots, 0u);

  std::set<uintptr_t> reused;
  std::vector<void*> others;
  while (others.size() < 3 * FiguresOf(kFirst).slots_per_block) {
    others.push_back(AllocateSlot(kOther));
    ASSERT_NE(others.back(), nullptr);
    if (pages.count(PageOf(others.back())) != 0) reused.insert(PageOf(others.back()));
  }
  EXPECT_EQ(reused.size(), 2u);
  for (void* slot : others) FreeSlot(slot, kOther);
}

// Slots count in their class's tally with the bytes asked for, wherever they
// are freed, and stay counted right once the threads that took or freed
// them have ended; own allocations and removals count beside them.
TEST(Slab, TalliesFollowItemsAcrossThreads) {
  constexpr size_t kSize = 203;
  constexpr size_t kSlots = 100;
  std::vector<void*> slots;
  std::thread([&slots] {
    for (size_t i = 0; i < kSlots; ++i) slots.push_back(AllocateSlot(kSize));
  }).join();
  const size_t cls = ClassOfSlot(slots.front());
  const ClassTally taken = ClassTallies()[cls];
  EXPECT_GE(taken.items, kSlots);
  std::thread([&slots] {
    for (size_t i = 0; i < kSlots / 2; ++i) FreeSlot(slots[i], kSize);
  }).join();
  EXPECT_EQ(ClassTallies()[cls].items, taken.items - kSlots / 2);
  for (size_t i = kSlots / 2; i < kSlots; ++i) FreeSlot(slots[i], kSize);
  EXPECT_EQ(ClassTallies()[cls].items, taken.items - kSlots);
  EXPECT_EQ(ClassTallies()[cls].requested_bytes, taken.requested_bytes - kSlots * kSize);

  const ClassTally own = ClassTallies()[kOwnAllocationClass];
  CountOwnAllocation(5000, 5008);
  EXPECT_EQ(ClassTallies()[kOwnAllocationClass].items, own.items + 1);
  EXPECT_EQ(ClassTallies()[kOwnAllocationClass].held_bytes, own.held_bytes + 5008);
  UncountOwnAllocation(5000, 5008);
  EXPECT_EQ(ClassTallies()[kOwnAllocationClass].requested_bytes, own.requested_bytes);

  CountClassRemoval(cls, false, false);
  CountClassRemoval(cls, true, true);
  const ClassTally removed = ClassTallies()[cls];
  EXPECT_EQ(removed.evicted, taken.evicted + 1);
  EXPECT_EQ(removed.evicted_unfetched, taken.evicted_unfetched + 1);
  EXPECT_EQ(removed.reclaimed, taken.reclaimed + 1);
  EXPECT_EQ(removed.expired_unfetched, taken.expired_unfetched);
}

// A sparse block whose last slot another thread keeps free: once a drain
// marks it, that thread gives the slot back at its next slot, even one of a
// large class that it keeps no slot of, and the block goes.
TEST(Slab, ADrainReachesTheSlotsAnotherThreadKeeps) {
  constexpr size_t kSize = 896;  // a class size
  std::vector<void*> slots;
  std::set<uintptr_t> pages;
  ASSERT_NO_FATAL_FAILURE(FillBlocks(kSize, 3, slots, pages));
  const uintptr_t first_page = PageOf(slots.front());
  void* kept_elsewhere = slots.front();
  std::vector<void*> rest;
  for (void* slot : slots) {
    if (slot == kept_elsewhere) continue;
    if (PageOf(slot) == first_page) {
      FreeSlot(slot, kSize);
    } else {
      rest.push_back(slot);
    }
  }
  // A slot freed in the full second block puts that one first, where new
  // slots come from, so that the drain may take the first block.
  FreeSlot(rest.front(), kSize);
  rest.erase(rest.begin());
  ReturnCachedSlots();
  ASSERT_EQ(FiguresOf(kSize).blocks, 3u);

  // The other thread lives on until the blocks are counted: one that ends
  // gives back its slots anyway.
  std::latch kept(1);
  std::latch drain_started(1);
  std::latch large_slot_taken(1);
  std::latch counted(1);
  std::thread other([&] {
    FreeSlot(kept_elsewhere, kSize);
    kept.count_down();
    drain_started.wait();
    FreeSlot(AllocateSlot(20000), 20000);
    large_slot_taken.count_down();
    counted.wait();
  });
  kept.wait();
  const bool started = StartDrain(1);
  drain_started.count_down();
  large_slot_taken.wait();
  const uint64_t blocks = FiguresOf(kSize).blocks;
  counted.count_down();
  other.join();
  ASSERT_TRUE(started);
  FinishDrain();
  EXPECT_EQ(blocks, 2u);
  for (void* slot : rest) FreeSlot(slot, kSize);
}

}  // namespace
}  // namespace karvel::store::detail
