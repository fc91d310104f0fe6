// The store's blocks: slots of 8-byte classes that never overlap, and
// blocks that go back for other classes once their last slot is freed.
#include "store/slab.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace karvel::store::detail {
namespace {

constexpr uintptr_t kPage = 64 * 1024;

uintptr_t PageOf(const void* slot) { return reinterpret_cast<uintptr_t>(slot) & ~(kPage - 1); }

SlabClassFigures FiguresOf(uint32_t slot_size) {
  for (const SlabClassFigures& figures : SlabFigures()) {
    if (figures.slot_size == slot_size) return figures;
  }
  return {};
}

// Slots are their size rounded to 4 bytes up to 256 bytes, to 8 up to 560,
// to 16 above, and at least 20 bytes.
size_t RoundedSlot(size_t size) {
  if (size <= 256) return std::max<size_t>(20, (size + 3) / 4 * 4);
  if (size <= 560) return (size + 7) / 8 * 8;
  return (size - 560 + 15) / 16 * 16 + 560;
}

TEST(Slab, SlotsAreTheirSizeRoundedToTheirClassAndNeverOverlap) {
  std::vector<std::pair<unsigned char*, size_t>> slots;
  for (size_t size = 1; size <= kLargestSlot; size += 37) {
    for (int copy = 0; copy < 3; ++copy) {
      auto* slot = static_cast<unsigned char*>(AllocateSlot(size));
      ASSERT_NE(slot, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(slot) % 4, 0u);
      EXPECT_EQ(SlotSize(slot), RoundedSlot(size)) << size;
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

// Three blocks of one class filled then emptied (the thread's own free
// slots given back too): two go back (the third stays for the class), and
// the next blocks made, of another class, take their place.
TEST(Slab, AnEmptiedBlockGoesBackAndServesAnotherClass) {
  constexpr size_t kFirst = 896;
  constexpr size_t kOther = 912;
  std::vector<void*> slots;
  std::set<uintptr_t> pages;
  while (pages.size() < 3) {
    slots.push_back(AllocateSlot(kFirst));
    ASSERT_NE(slots.back(), nullptr);
    pages.insert(PageOf(slots.back()));
  }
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

}  // namespace
}  // namespace karvel::store::detail
