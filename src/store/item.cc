/*
 * Builds, measures, copies and frees items, whose layout follows from a few shape bits fixed at
 * creation. Sizes and offsets are not stored: they are recomputed from the key length, value
 * length and shape in the header, so those must be written before anything else is located. The
 * computed size also decides between a slot and an allocation of the item's own, and freeing must
 * reach the same answer as making did. Values large enough to share end in a reference count,
 * which the deleter lowers before it releases memory.
 */
#include "store/item.h"

#include <new>

#include "store/slab.h"

namespace karvel::store::detail {
namespace {

std::atomic<bool> allocation_failure{false};
// Set once a cas too wide for a narrow item has been given out: from then on
// a store's counter hands out only such values, so every new item is made
// wide rather than copied when it is stored.
std::atomic<bool> wide_cas_given{false};

// A wide length holds 31 bits.
constexpr uint32_t kLongestValue = (uint32_t{1} << 31) - 1;

// A value of 32767 bytes still gets a narrow shape; at 32768 its length would need the bit that
// marks wide items.
unsigned char ShapeFor(uint32_t value_size, ItemRoom room) {
  unsigned char shape = 0;
  if (value_size >= kNarrowValueLimit || room.wide_cas || wide_cas_given.load(std::memory_order_relaxed)) {
    shape |= kWide;
  }
  if (room.flags) shape |= kHasFlags;
  if (room.expire) shape |= kExpireRoom;
  return shape;
}

void WriteValueLength(unsigned char* bytes, uint32_t value_size, unsigned char shape) {
  if ((shape & kWide) == 0) {
    const auto narrow = static_cast<uint16_t>(value_size);
    std::memcpy(bytes + kValueLengthOffset, &narrow, sizeof(narrow));
    return;
  }
  // For 100000 the low word is 1696 with the mark set and the high word is 3, since 3 * 32768 +
  // 1696 = 100000.
  const auto low = static_cast<uint16_t>((value_size & (kWideMark - 1)) | kWideMark);
  const auto high = static_cast<uint16_t>(value_size >> 15);
  std::memcpy(bytes + kValueLengthOffset, &low, sizeof(low));
  std::memcpy(bytes + kValueLengthOffset + sizeof(low), &high, sizeof(high));
}

size_t RoundToAlignment(size_t bytes) { return (bytes + kItemAlignment - 1) / kItemAlignment * kItemAlignment; }

// The count is accessed as a 4-byte atomic, so padding may precede it: a 14-byte header, an
// 11-byte key and 4096 value bytes end at 4121, and the count starts at 4124.
size_t CountOffset(size_t key_length, uint32_t value_size, unsigned char shape) {
  return RoundToAlignment(HeaderBytes(shape) + key_length + value_size);
}

size_t AllocationSize(size_t key_length, uint32_t value_size, unsigned char shape) {
  if (!IsShareable(value_size)) return HeaderBytes(shape) + key_length + value_size;
  return CountOffset(key_length, value_size, shape) + sizeof(std::atomic<uint32_t>);
}

size_t AllocationSizeOf(const Item& item) { return AllocationSize(KeyLength(item), ValueSize(item), ShapeOf(item)); }

// Items up to the largest slot live in the store's blocks; larger ones take
// their own allocation straight from the system, exact and given back whole.
bool InBlocks(size_t allocation_size) { return allocation_size <= kLargestSlot; }

// Only for shareable items: smaller ones have no room for a count, and this address would lie
// outside their data.
std::atomic<uint32_t>& ReferenceCount(const Item& item) {
  auto* base = const_cast<unsigned char*>(BytesOf(item));
  return *reinterpret_cast<std::atomic<uint32_t>*>(base + CountOffset(KeyLength(item), ValueSize(item), ShapeOf(item)));
}

}  // namespace

bool AllocationFailsForTesting() { return allocation_failure.load(std::memory_order_relaxed); }

OwnedItem MakeItem(std::string_view key, uint32_t value_size, ItemRoom room) {
  if (AllocationFailsForTesting() || value_size > kLongestValue) return OwnedItem();
  if (room.wide_cas) wide_cas_given.store(true, std::memory_order_relaxed);
  const unsigned char shape = ShapeFor(value_size, room);
  const size_t size = AllocationSize(key.size(), value_size, shape);
  void* memory = InBlocks(size) ? AllocateSlot(size) : platform::AllocateBlock(size);
  if (memory == nullptr) return OwnedItem();
  if (!InBlocks(size)) CountOwnAllocation(size, platform::BlockFootprint(memory));
  auto* bytes = static_cast<unsigned char*>(memory);
  // Cas, flags and expiry thus start at 0; the value bytes stay uninitialised for the caller to
  // fill.
  std::fill_n(bytes, HeaderBytes(shape), 0);
  // From here an early return would free the memory; with no account set, nothing is deducted for
  // an item not yet charged.
  OwnedItem item(reinterpret_cast<Item*>(bytes));
  const uint32_t access = SecondsNow();
  std::memcpy(bytes + kAccessOffset, &access, sizeof(access));
  // Written directly because SetUseBits would keep the zeroed shape bits instead of these.
  bytes[kUseOffset] = static_cast<unsigned char>(kInsertUse | (shape & kShapeBits));
  bytes[kKeyLengthOffset] = static_cast<unsigned char>(key.size());
  WriteValueLength(bytes, value_size, shape);
  // Both lengths and the shape must already be in the header, since the count's address is
  // computed from them.
  if (IsShareable(value_size)) new (&ReferenceCount(*item)) std::atomic<uint32_t>(1);
  std::copy(key.begin(), key.end(), bytes + KeyOffset(*item));
  return item;
}

OwnedItem CopyWithRoom(const Item& item, ItemRoom room) {
  // Room is only ever added, so the flags copied below always fit.
  const ItemRoom both{room.expire || HasExpireRoom(item), room.flags || HasFlagsRoom(item),
                      room.wide_cas || IsWide(item)};
  OwnedItem copy = MakeItem(KeyOf(item), ValueSize(item), both);
  if (!copy) return copy;
  ValueOf(item).copy(ValueBytes(*copy), ValueSize(item));
  SetFlags(*copy, FlagsOf(item));
  return copy;
}

int64_t Footprint(const Item& item) {
  const size_t size = AllocationSizeOf(item);
  return static_cast<int64_t>(InBlocks(size) ? SlotCost(&item) : platform::BlockFootprint(&item));
}

OwnedItem WideCopy(const Item& item) {
  OwnedItem copy = CopyWithRoom(item, ItemRoom{false, false, true});
  if (!copy) return copy;
  SetExpire(*copy, ExpireOf(item));
  // The copy keeps its own shape bits here, which matters when it was given more room than the
  // source.
  SetUseBits(*copy, UseBits(item));
  AccessOf(*copy).store(AccessOf(item).load(std::memory_order_relaxed), std::memory_order_relaxed);
  return copy;
}

// The size is tested first, as an item with its own allocation has no slot to ask about.
bool InDrainingBlock(const Item& item) { return InBlocks(AllocationSizeOf(item)) && SlotIsDraining(&item); }

void AddReference(const Item& item) { ReferenceCount(item).fetch_add(1, std::memory_order_relaxed); }

void ItemFree::operator()(Item* item) const noexcept {
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
  // Acquire-release ordering makes other holders' earlier accesses happen before the free.
  if (IsShareable(ValueSize(*item)) && ReferenceCount(*item).fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Footprint reads the item's header, so the deduction has to come before the memory is released.
  if (account != nullptr) account->fetch_sub(Footprint(*item), std::memory_order_relaxed);
  const size_t size = AllocationSizeOf(*item);
  if (InBlocks(size)) {
    FreeSlot(item, size);
  } else {
    UncountOwnAllocation(size, platform::BlockFootprint(item));
    platform::FreeBlock(item);
  }
}

size_t SizeClassOf(const Item& item) {
  return InBlocks(AllocationSizeOf(item)) ? ClassOfSlot(&item) : kOwnAllocationClass;
}

}  // namespace karvel::store::detail

namespace karvel::store {

SharedValue ItemValue::Share() const {
  if (item == nullptr || !detail::IsShareable(detail::ValueSize(*item))) return {};
  detail::AddReference(*item);
  // The handle owns the reference just added and carries the account, so whichever owner lets go
  // last deducts the bytes.
  return SharedValue(detail::OwnedItem(const_cast<detail::Item*>(item), detail::ItemFree{account}));
}

PendingItem PendingItem::Make(std::string_view key, uint32_t value_size, bool expire_room, bool flags_room) {
  // A 256-byte key would be recorded with length 0 in the one-byte field.
  if (key.size() > kLongestKey) return {};
  return PendingItem(detail::MakeItem(key, value_size, detail::ItemRoom{expire_room, flags_room}));
}

void SetAllocationFailureForTesting(bool fail) { detail::allocation_failure.store(fail, std::memory_order_relaxed); }

}  // namespace karvel::store
