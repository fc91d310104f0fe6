#include "store/item.h"

#include <new>

#include "store/slab.h"

namespace karvel::store {
namespace detail {
namespace {

std::atomic<bool> allocation_failure{false};

size_t CountOffset(size_t key_length, uint32_t value_size, bool room) {
  const size_t end = sizeof(Item) + kExpireOffset + ExpireRoom(room) + key_length + value_size;
  return (end + alignof(std::atomic<uint32_t>) - 1) / alignof(std::atomic<uint32_t>) * alignof(std::atomic<uint32_t>);
}

size_t AllocationSize(size_t key_length, uint32_t value_size, bool room) {
  if (!IsShareable(value_size)) return sizeof(Item) + kExpireOffset + ExpireRoom(room) + key_length + value_size;
  return CountOffset(key_length, value_size, room) + sizeof(std::atomic<uint32_t>);
}

size_t AllocationSizeOf(const Item& item) {
  return AllocationSize(KeyLength(item), item.value_size, HasExpireRoom(item));
}

// Items up to the largest slot live in the store's blocks; larger ones take
// their own allocation straight from the system, exact and given back whole.
bool InBlocks(size_t allocation_size) { return allocation_size <= kLargestSlot; }

std::atomic<uint32_t>& ReferenceCount(const Item& item) {
  auto* base = reinterpret_cast<unsigned char*>(const_cast<Item*>(&item));
  return *reinterpret_cast<std::atomic<uint32_t>*>(base +
                                                   CountOffset(KeyLength(item), item.value_size, HasExpireRoom(item)));
}

}  // namespace

OwnedItem MakeItem(std::string_view key, uint32_t value_size, bool expire_room) {
  if (allocation_failure.load(std::memory_order_relaxed)) return OwnedItem();
  const size_t size = AllocationSize(key.size(), value_size, expire_room);
  void* memory = InBlocks(size) ? AllocateSlot(size) : platform::AllocateBlock(size);
  if (memory == nullptr) return OwnedItem();
  if (!InBlocks(size)) CountOwnAllocation(size, platform::BlockFootprint(memory));
  OwnedItem item(new (memory) Item{nullptr, 0, value_size, 0});
  const uint32_t access = SecondsNow();
  std::memcpy(Tail(*item) + kAccessOffset, &access, sizeof(access));
  Tail(*item)[kUseOffset] = static_cast<unsigned char>(kInsertUse | (expire_room ? kExpireRoom : 0));
  Tail(*item)[kKeyLengthOffset] = static_cast<unsigned char>(key.size());
  SetExpire(*item, 0);
  if (IsShareable(value_size)) new (&ReferenceCount(*item)) std::atomic<uint32_t>(1);
  std::copy(key.begin(), key.end(), Tail(*item) + KeyOffset(*item));
  return item;
}

OwnedItem CopyWithExpireRoom(const Item& item) {
  OwnedItem copy = MakeItem(KeyOf(item), item.value_size, true);
  if (copy) ValueOf(item).copy(ValueBytes(*copy), item.value_size);
  return copy;
}

int64_t Footprint(const Item& item) {
  const size_t size = AllocationSizeOf(item);
  return static_cast<int64_t>(InBlocks(size) ? SlotCost(&item) : platform::BlockFootprint(&item));
}

bool InDrainingBlock(const Item& item) { return InBlocks(AllocationSizeOf(item)) && SlotIsDraining(&item); }

void AddReference(const Item& item) { ReferenceCount(item).fetch_add(1, std::memory_order_relaxed); }

void ItemFree::operator()(Item* item) const noexcept {
  if (IsShareable(item->value_size) && ReferenceCount(*item).fetch_sub(1, std::memory_order_acq_rel) != 1) return;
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

}  // namespace detail

SharedValue ItemValue::Share() const {
  if (item == nullptr || !detail::IsShareable(item->value_size)) return {};
  detail::AddReference(*item);
  return SharedValue(detail::OwnedItem(const_cast<detail::Item*>(item), detail::ItemFree{account}));
}

PendingItem PendingItem::Make(std::string_view key, uint32_t value_size, bool expire_room) {
  if (key.size() > kLongestKey) return {};
  return PendingItem(detail::MakeItem(key, value_size, expire_room));
}

void SetAllocationFailureForTesting(bool fail) { detail::allocation_failure.store(fail, std::memory_order_relaxed); }

}  // namespace karvel::store
