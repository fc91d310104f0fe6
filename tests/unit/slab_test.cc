// The store's blocks: slots of 8-byte classes that never overlap, and
// blocks that go back for other classes once their last slot is freed.
#include "store/slab.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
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

// Slots are their size rounded to 4 bytes up to 256 bytes, to 8 above.
size_t RoundedSlot(size_t size) { return std::max<size_t>(16, size <= 256 ? (size + 3) / 4 * 4 : (size + 7) / 8 * 8); }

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
    FreeSlot(slot);
  }
  EXPECT_EQ(AllocateSlot(kLargestSlot + 1), nullptr);
}

// Three blocks of one class filled then emptied (the thread's own free
// slots given back too): two go back (the third stays for the class), and
// the next blocks made, of another class, take their place.
TEST(Slab, AnEmptiedBlockGoesBackAndServesAnotherClass) {
  constexpr size_t kFirst = 904;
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
  for (void* slot : slots) FreeSlot(slot);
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
  for (void* slot : others) FreeSlot(slot);
}

}  // namespace
}  // namespace karvel::store::detail
