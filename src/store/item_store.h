// The item store: every item clients have stored, indexed by key in a hash
// table split into shards by key hash, each shard under its own reader/writer
// lock. Called by the protocol's storage, retrieval, arithmetic, touch and
// flush commands of both dialects. Thread-safe: every operation takes one
// shard's lock at a time and releases it before it returns; items are
// allocated before a lock is taken and freed after it is released.
//
// Memory: with a limit set (SetMemoryLimit), the store counts every byte the
// allocator holds for items and for its index, and makes room for a new
// item before it goes in: expired items first; then new keys on probation
// (the oldest unless it was asked for, while probation holds more than 5% of
// a shard); then items chosen by a clock swept over the hash table, each item
// carrying a small use counter that a hit raises (only when that changes it,
// so a hot item's line is not written on every hit) and the sweep lowers; an
// item whose counter is zero when the sweep reaches it is evicted. A key
// stored again soon after its eviction (remembered by a bit per key hash)
// skips probation. Without a limit nothing is evicted and expired items stay
// until their key is written or deleted.
//
// Out of memory: the store never throws. An allocation that fails is a
// result: PendingItem::Make gives an empty item, which every store operation
// refuses (kNoMemory); operations that allocate on their own (counting,
// append, prepend) report kNoMemory; a hash table that cannot grow keeps
// working with longer chains. Under a limit, a store that cannot make room
// (nothing left to evict) is kNoMemory, and an item larger than the limit is
// kTooLarge without anything evicted for it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/clock.h"
#include "platform/locks.h"

namespace karvel::store {

// Keys longer than this are cut to it.
inline constexpr size_t kMaxKeyLength = 255;

enum class LookupStatus {
  kOk,        // a live item (or, for the operations that ignore expiry, any item)
  kNoItem,    // no item of that key
  kExpired,   // found but expired or flushed
  kNoMemory,  // touch only: no memory for the item's new expiry
};

// Which items an operation acts on.
enum class Liveness {
  kAny,       // expired ones too (the KARVEL dialect's delete and touch)
  kLiveOnly,  // an expired item counts as absent (kNoItem)
};

enum class CountOutcome { kDone, kNotFound, kNotANumber, kNoMemory, kExists };

enum class McVerb { kSet, kAdd, kReplace, kAppend, kPrepend, kCas };
enum class McOutcome { kStored, kNotStored, kExists, kNotFound, kNoMemory, kTooLarge };

namespace detail {
struct Item;
struct Shard;
// The bytes a store holds; items that leave the store while a reply still
// sends from them are taken off only when their last reference goes.
using Account = std::atomic<int64_t>;
// Gives up one reference to the item; the last one frees it and takes its
// bytes off the account, if it has one.
struct ItemFree {
  Account* account = nullptr;
  void operator()(Item* item) const noexcept;
};
using OwnedItem = std::unique_ptr<Item, ItemFree>;
}  // namespace detail

// Values of at least this size can be shared instead of copied: their item
// carries a reference count, so a reply can send straight from the item's
// memory after the lock is released, even when the item is deleted, replaced
// or evicted meanwhile. Smaller items carry no count.
inline constexpr uint32_t kShareableValueSize = 4096;

// A shared value: keeps its item's memory valid and unchanged while it lives.
class SharedValue {
 public:
  SharedValue() = default;
  std::string_view Bytes() const;
  explicit operator bool() const { return item_ != nullptr; }

 private:
  friend struct ItemValue;
  explicit SharedValue(detail::OwnedItem item) : item_(std::move(item)) {}
  detail::OwnedItem item_;
};

// The marks memcached's meta commands read and set on an item: bits of its
// use byte, so that items which never see a meta command pay nothing.
struct MetaMarks {
  bool fetched = false;    // fetched since it was stored (as it was before this visit)
  bool stale = false;      // invalidated: still served, but known to be out of date
  bool win_taken = false;  // one client has already been told to refresh it
};

struct ItemValue {
  std::string_view value;
  int32_t flags;  // memcached prints these bits as uint32
  uint64_t cas;   // new on every change, kept by touch; never 0
  // Only for values of at least kShareableValueSize; call under the visit.
  SharedValue Share() const;
  const detail::Item* item = nullptr;
  detail::Account* account = nullptr;  // set by the store
  platform::TDayTime expire = 0;       // <= 0 never
  uint32_t idle_seconds = 0;           // since its last access before this visit
  MetaMarks marks;
  uint64_t footprint = 0;  // EditItem only: the bytes the allocator holds for the item
};

// What a visit under the write lock (EditItem) does to the item it was shown.
struct ItemEdit {
  MetaMarks marks;         // the item's when the visit starts; what it keeps
  bool note_use = false;   // count the visit as a fetch (use, fetched, last access)
  bool renew_cas = false;  // give the item a new cas
  bool remove = false;     // take the item out of the store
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
  kUnlessLive,  // add: refused (kNotStored, item released) when a live item of the key exists; an expired one is
                // replaced
};

struct McRequest {
  McVerb verb;
  platform::TDayTime expire;  // as AddItem's: <= 0 never; a moment already past means expired at once
  int32_t flags;
  uint64_t cas_expected = 0;  // kCas; the other verbs with compare_cas
  // memcached's meta set: replace, append and prepend compare the cas too;
  // with invalidate, a cas older than the item's stores anyway and marks the
  // new item stale, keeping the old one's win mark.
  bool compare_cas = false;
  bool invalidate = false;
  bool win_taken = false;  // the new item starts with its win handed out (a vivified miss)
};

// Summed over shards; each figure is exact for its shard at the moment it
// was read.
struct StoreStats {
  uint64_t curr_items = 0;
  uint64_t key_value_bytes = 0;  // key + value lengths of the items held
  uint64_t held_bytes = 0;       // what the allocator holds for items and the index
  uint64_t limit_bytes = 0;      // 0 = no limit
  uint64_t evictions = 0;        // live items removed to make room
  uint64_t reclaimed = 0;        // expired items removed to make room
  uint64_t expired_unfetched = 0;
  uint64_t evicted_unfetched = 0;
};

class ItemStore {
 public:
  using Clock = platform::TDayTime (*)();
  explicit ItemStore(Clock now = platform::Now);
  ~ItemStore();  // frees everything
  ItemStore(const ItemStore&) = delete;
  ItemStore& operator=(const ItemStore&) = delete;

  LookupStatus FindItem(std::string_view key) const;  // kOk, kExpired, kNoItem
  // kOk (with kAny: expired ones too), kNoItem
  LookupStatus DeleteItem(std::string_view key, Liveness which = Liveness::kAny);
  // Calls visit(const ItemValue&) under the read lock only for a live item;
  // returns kOk, kExpired, kNoItem. The value is valid only inside visit.
  template <class Visit>
  LookupStatus GetItem(std::string_view key, Visit&& visit) const;
  // The KARVEL dialect's signed 32-bit counting (it counts expired items
  // too); result = new value text. kDone, kNotFound, kNotANumber, kNoMemory.
  CountOutcome IncDecItem(bool increase, std::string_view key, int32_t delta, std::string& result);
  // New expiry, same cas; kOk (with kAny: revives expired items), kNoItem;
  // kNoMemory when an item stored without an expiry cannot be given room for
  // one.
  LookupStatus TouchItem(std::string_view key, platform::TDayTime expire, Liveness which = Liveness::kAny);
  // kStored; kNotStored when mode refuses it; kNoMemory for an empty item or
  // when no room can be made; kTooLarge when it exceeds the memory limit.
  McOutcome AddItem(PendingItem item, platform::TDayTime expire, int32_t flags, StoreMode mode);
  // Replace in place: new value, same flags and expiry, new cas; kStored,
  // kNotStored when no item of the key is there (item released), or as AddItem.
  McOutcome ReplaceItemData(PendingItem item);
  size_t ItemCount() const;

  // memcached semantics: add refused (kNotStored) when a live item exists;
  // replace/append/prepend kNotStored when none; cas: kNotFound when none,
  // kExists when its cas differs; append/prepend keep the old item's flags
  // and expiry. An item over the item-size limit or the memory limit is
  // kTooLarge. A kSet refused as kTooLarge or kNoMemory removes the key's
  // item, so that the value it meant to replace is never read back.
  // stored_cas, when given, receives the new item's cas.
  McOutcome StoreMemcached(PendingItem item, const McRequest& request, uint64_t* stored_cas = nullptr);
  // 64-bit unsigned: incr wraps at 2^64, decr stops at 0. The value is read
  // as memcached reads it: white space, an optional "+", decimal digits below
  // 2^64, then the end or white space. A result no longer than the value is
  // padded with spaces to the value's length.
  // With cas_expected (non-zero), an item of another cas is kExists. after,
  // when given, receives the counted item's cas and expiry. A stale item
  // stays stale.
  CountOutcome CountMemcached(bool increase, std::string_view key, uint64_t delta, uint64_t& result,
                              uint64_t cas_expected = 0, ItemValue* after = nullptr);
  // Calls visit(const ItemValue&, ItemEdit&) for a live item under the write
  // lock, then applies the edit; returns as GetItem. The visit is not a fetch
  // unless it sets note_use.
  template <class Visit>
  LookupStatus EditItem(std::string_view key, Visit&& visit);
  // Sets a live item's expiry, keeps its cas, then calls visit under the
  // write lock; returns as GetItem, or kNoMemory as TouchItem.
  template <class Visit>
  LookupStatus GetAndTouch(std::string_view key, platform::TDayTime expire, Visit&& visit);
  // Items stored before `at` (at <= now: now) are gone for every reader from
  // `at` on; items stored later stay. A later call replaces a pending one.
  void FlushAll(platform::TDayTime at);
  // Bytes of an item as memcached counts them (header with cas, key with its
  // end byte, value with its line end); 0 = no limit. StoreMemcached only.
  void SetItemSizeLimit(size_t bytes);
  // 0 = none. Lowering it evicts at once down to the new limit.
  void SetMemoryLimit(uint64_t bytes);
  StoreStats Stats() const;

 private:
  using ValueVisitor = void (*)(void* visit, const ItemValue& value);
  template <class Visit>
  static ValueVisitor VisitorFor();

  using EditVisitor = void (*)(void* visit, const ItemValue& value, ItemEdit& edit);
  LookupStatus VisitLiveItem(std::string_view key, ValueVisitor call, void* visit) const;
  LookupStatus EditLiveItem(std::string_view key, EditVisitor call, void* visit);
  LookupStatus TouchAndVisit(std::string_view key, platform::TDayTime expire, ValueVisitor call, void* visit);
  LookupStatus Touch(std::string_view key, platform::TDayTime expire, Liveness which, LookupStatus if_dead,
                     ValueVisitor call, void* visit);
  bool IsDead(const detail::Item& item, uint64_t floor) const;
  uint64_t LiveFloor() const;
  uint64_t StartDueFlush() const;
  uint64_t NextCas() const;
  detail::Shard& ShardFor(size_t hash) const;
  detail::OwnedItem Owned(detail::Item* item);
  void Release(detail::Item* chain);

  McOutcome Admit(const detail::Item& item);
  void Unadmit(const detail::Item& item);
  bool FitWithin(uint64_t limit);
  bool SweepNextShard(uint64_t need);
  void ReclaimExpired();
  void GrowShard(detail::Shard& shard, size_t seen_bucket_count);
  McOutcome Link(detail::OwnedItem fresh, const McRequest& request, uint64_t* stored_cas = nullptr);
  McOutcome Combine(PendingItem item, const McRequest& request, uint64_t* stored_cas);
  template <class Count>
  CountOutcome CountWith(std::string_view key, Liveness which, Count count, std::string& text,
                         ItemValue* after = nullptr);

  Clock now_;
  std::unique_ptr<detail::Shard[]> shards_;
  alignas(64) mutable detail::Account held_{0};
  alignas(64) std::atomic<uint64_t> limit_{0};
  std::atomic<size_t> item_size_limit_{0};
  std::atomic<uint32_t> sweep_shard_{0};
  mutable std::atomic<platform::TDayTime> earliest_expiry_;  // no item expires before this
  platform::Mutex reclaim_mutex_;
  // The flush word: the cas floor (items with a smaller cas are gone) shifted
  // left by one, and in the low bit whether a delayed flush is pending.
  alignas(64) mutable std::atomic<uint64_t> flush_word_{0};
  mutable std::atomic<platform::TDayTime> pending_flush_at_{0};
  mutable platform::Mutex flush_mutex_;
};

template <class Visit>
ItemStore::ValueVisitor ItemStore::VisitorFor() {
  using VisitType = std::remove_reference_t<Visit>;
  return [](void* context, const ItemValue& value) { (*static_cast<VisitType*>(context))(value); };
}

template <class Visit>
LookupStatus ItemStore::GetItem(std::string_view key, Visit&& visit) const {
  return VisitLiveItem(key, VisitorFor<Visit>(), const_cast<void*>(static_cast<const void*>(std::addressof(visit))));
}

template <class Visit>
LookupStatus ItemStore::EditItem(std::string_view key, Visit&& visit) {
  using VisitType = std::remove_reference_t<Visit>;
  const EditVisitor call = [](void* context, const ItemValue& value, ItemEdit& edit) {
    (*static_cast<VisitType*>(context))(value, edit);
  };
  return EditLiveItem(key, call, const_cast<void*>(static_cast<const void*>(std::addressof(visit))));
}

template <class Visit>
LookupStatus ItemStore::GetAndTouch(std::string_view key, platform::TDayTime expire, Visit&& visit) {
  return TouchAndVisit(key, expire, VisitorFor<Visit>(),
                       const_cast<void*>(static_cast<const void*>(std::addressof(visit))));
}

ItemStore& TheStore();  // the process-wide store

// Makes every item allocation fail while set, so that callers' handling of
// exhausted memory can be exercised. Process-wide, thread-safe.
void SetAllocationFailureForTesting(bool fail);

}  // namespace karvel::store
