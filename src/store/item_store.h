// The item store: every item clients have stored, indexed by key in a hash
// table split into shards by key hash, each shard under its own reader/writer
// lock. Called by the protocol's storage, retrieval, arithmetic and touch
// commands. Thread-safe: every operation takes one shard's lock for its whole
// work on that shard and releases it before it returns; items are allocated
// before a lock is taken and freed after it is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/clock.h"

namespace karvel::store {

inline constexpr int kOk = 0;        // success
inline constexpr int kNoItem = -1;   // no item of that key
inline constexpr int kNotLive = -2;  // found but expired (lookups), or value not a number (IncDecItem)

// Keys longer than this are cut to it.
inline constexpr size_t kMaxKeyLength = 255;

namespace detail {
struct Item;
struct Shard;
// Gives up one reference to the item; the last one frees it.
struct ItemFree {
  void operator()(Item* item) const noexcept;
};
using OwnedItem = std::unique_ptr<Item, ItemFree>;
}  // namespace detail

// Values of at least this size can be shared instead of copied: their item
// carries a reference count, so a reply can send straight from the item's
// memory after the lock is released, even when the item is deleted or
// replaced meanwhile. Smaller items carry no count.
inline constexpr uint32_t kShareableValueSize = 4096;

// A shared value: keeps its item's memory valid and unchanged while it lives.
class SharedValue {
 public:
  SharedValue() = default;
  std::string_view Bytes() const;
  explicit operator bool() const { return item_ != nullptr; }

 private:
  friend struct ItemValue;
  explicit SharedValue(detail::Item* item) : item_(item) {}
  detail::OwnedItem item_;
};

struct ItemValue {
  std::string_view value;
  int32_t flags;
  // Only for values of at least kShareableValueSize; call under the visit.
  SharedValue Share() const;
  const detail::Item* item = nullptr;
};

// An item that is not yet in the store: one allocation holding key and value
// space. Move-only; frees its memory when destroyed without being stored.
class PendingItem {
 public:
  static PendingItem Make(std::string_view key, uint32_t value_size);  // empty when allocation fails
  PendingItem() = default;
  PendingItem(PendingItem&& other) noexcept;
  PendingItem& operator=(PendingItem&& other) noexcept;
  ~PendingItem();
  explicit operator bool() const;
  char* Value();  // value_size writable bytes, not zero-filled
  uint32_t ValueSize() const;
  std::string_view Key() const;

 private:
  friend class ItemStore;
  explicit PendingItem(detail::OwnedItem item);

  detail::OwnedItem item_;
};

enum class StoreMode {
  kReplaceAny,  // set, cas, and replace of a key that had no live item: any item of the key is replaced
  kUnlessLive,  // add: refused (returns false, item released) when a live item of the key exists; an expired one is replaced
};

class ItemStore {
 public:
  using Clock = platform::TDayTime (*)();
  explicit ItemStore(Clock now = platform::Now);
  ~ItemStore();  // frees everything
  ItemStore(const ItemStore&) = delete;
  ItemStore& operator=(const ItemStore&) = delete;

  int FindItem(std::string_view key) const;  // kOk, kNotLive (expired), kNoItem
  int DeleteItem(std::string_view key);      // kOk (expired ones too), kNoItem
  // Calls visit(const ItemValue&) under the read lock only for a live item;
  // returns kOk, kNotLive, kNoItem. The value is valid only inside visit.
  template <class Visit>
  int GetItem(std::string_view key, Visit&& visit) const;
  // kOk, kNotLive, kNoItem; result = new value text
  int IncDecItem(bool increase, std::string_view key, int32_t delta, std::string& result);
  int TouchItem(std::string_view key, platform::TDayTime expire);  // kOk (revives expired items), kNoItem
  bool AddItem(PendingItem item, platform::TDayTime expire, int32_t flags, StoreMode mode);  // stored?
  // Replace in place: new value, same flags and expiry; kOk or kNoItem (item released).
  int ReplaceItemData(PendingItem item);
  size_t ItemCount() const;

 private:
  using ValueVisitor = void (*)(void* visit, const ItemValue& value);

  int VisitLiveItem(std::string_view key, ValueVisitor call, void* visit) const;
  bool IsExpired(const detail::Item& item) const;
  detail::Shard& ShardFor(size_t hash) const;

  Clock now_;
  std::unique_ptr<detail::Shard[]> shards_;
};

template <class Visit>
int ItemStore::GetItem(std::string_view key, Visit&& visit) const {
  using VisitType = std::remove_reference_t<Visit>;
  const ValueVisitor call = [](void* context, const ItemValue& value) {
    (*static_cast<VisitType*>(context))(value);
  };
  return VisitLiveItem(key, call, const_cast<void*>(static_cast<const void*>(std::addressof(visit))));
}

ItemStore& TheStore();  // the process-wide store

// Makes every item allocation fail while set, so that callers' handling of
// exhausted memory can be exercised. Process-wide, thread-safe.
void SetAllocationFailureForTesting(bool fail);

}  // namespace karvel::store
