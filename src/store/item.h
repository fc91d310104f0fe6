// An item of the store: one allocation holding its key, its value and what
// the store keeps about it. Owns the item layout and its accessors (used by
// the store's modules only, in namespace detail), the item on its way in
// (PendingItem, filled by the protocol before it is stored), the view a
// reader gets under the store's lock (ItemValue) and the value a reply keeps
// after the lock is released (SharedValue). The accessors are inline: every
// lookup walks items through them.
//
// Thread-safety: an item is written only by the thread that owns it (a
// pending item) or under its shard's writer lock; the use byte and the last
// access alone are also written under the reader lock, hence atomically; a
// shareable item's reference count is atomic.
#pragma once

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include "platform/clock.h"
#include "platform/memory.h"

namespace karvel::store {

// An item keeps its key's length in one byte: PendingItem::Make refuses a
// longer key, and no lookup of one finds anything.
inline constexpr size_t kLongestKey = std::numeric_limits<unsigned char>::max();

// Values of at least this size can be shared instead of copied: their item
// carries a reference count, so a reply can send straight from the item's
// memory after the lock is released, even when the item is deleted, replaced
// or evicted meanwhile. Smaller items carry no count.
inline constexpr uint32_t kShareableValueSize = 4096;

// Where the store reads the time: platform::Now, or a test's own clock.
using Clock = platform::TDayTime (*)();

// Marks a dialect may keep on an item beside its value: whether it was ever
// fetched (kept by the store itself), whether it is stale, and whether the
// one right to refresh it has been handed out. A new value of a key starts
// without them unless its store names them.
struct ItemMarks {
  bool fetched = false;
  bool stale = false;
  bool win_taken = false;
};

// An expiry of kNeverExpires, or any moment at or before the clock's start
// (0), never comes.
inline bool Expires(platform::TDayTime expire) { return expire > 0 && expire != platform::kNeverExpires; }

namespace detail {

// One allocation per item (a slot of the store's blocks, store/slab, or
// for large items their own), 4-byte aligned, laid out as bytes so that an
// item spends room only on what it has:
//   0  the second of its last access (32 bits, aligned for atomic access)
//   4  use byte: the eviction clock's counter, whether it was ever fetched,
//      whether it is on probation, the stale and win marks, and two bits set
//      when the item is made and never changed (room for flags, room for an
//      expiry), which share the byte so that the header stays 14 bytes
//   5  key length
//   6  value length: 2 bytes below 2^15; a set top bit makes the item wide,
//      with a 4-byte length here and a full 8-byte cas
//   8  cas: 6 bytes (at 10, 8 bytes in a wide item); once the item has left
//      the index, the link of a chain of removed items waiting for release
//   then the flags (4 bytes, only when they are not zero), the expiry (8
//   bytes, only in items made with room for one: most items never expire),
//   the key bytes, the value bytes, and for shareable values a reference
//   count after them.
// The smallest header is 14 bytes: the 2 bytes of cas that no counter of
// this store reaches in practice, and the byte a shape of its own would
// take, move a typical small item (a 10-byte key, a 32-byte value) down a
// whole 4-byte slot class. Cas values of 48 bits or more (loaded from a
// snapshot, or handed out after one) live in wide items. No hash is kept:
// rehashing recomputes it, which costs less than the memory a stored hash
// would take from every item.
struct Item;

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

// The use byte: the low bits count hits since the clock last passed, up to
// kMaxUse; a new item starts at kInsertUse. The clock lowers the count by one
// per pass and evicts an item it finds at zero.
inline constexpr uint8_t kUseMask = 0x03;
inline constexpr uint8_t kMaxUse = 3;
inline constexpr uint8_t kInsertUse = 0;
inline constexpr uint8_t kGhostUse = 1;  // a key stored again soon after its eviction
inline constexpr uint8_t kFetched = 0x04;
inline constexpr uint8_t kOnProbation = 0x08;
// Written only under the shard's writer lock, so that readers raising the
// use count under the shared lock never race them.
inline constexpr uint8_t kStale = 0x20;
inline constexpr uint8_t kWinTaken = 0x40;
inline constexpr uint8_t kMarks = kStale | kWinTaken;

// The shape: what the item has room for, fixed when it is made. Flags and
// expiry room are bits of the use byte (kShapeBits, which every write of it
// keeps); wideness is the value length's top bit.
inline constexpr uint8_t kWide = 0x01;
inline constexpr uint8_t kHasFlags = 0x10;
inline constexpr uint8_t kExpireRoom = 0x80;
inline constexpr uint8_t kShapeBits = kHasFlags | kExpireRoom;

inline constexpr size_t kAccessOffset = 0;
inline constexpr size_t kUseOffset = 4;
inline constexpr size_t kKeyLengthOffset = 5;
inline constexpr size_t kValueLengthOffset = 6;
inline constexpr uint16_t kWideMark = 0x8000;
// Values below this length keep it in 2 bytes.
inline constexpr uint32_t kNarrowValueLimit = kWideMark;
// Cas values below this fit a narrow item's 6 bytes.
inline constexpr uint64_t kNarrowCasLimit = uint64_t{1} << 48;
inline constexpr size_t kNarrowCasBytes = 6;
inline constexpr size_t kItemAlignment = alignof(uint32_t);

inline unsigned char* BytesOf(Item& item) { return reinterpret_cast<unsigned char*>(&item); }
inline const unsigned char* BytesOf(const Item& item) { return reinterpret_cast<const unsigned char*>(&item); }

// Readers raise the use byte under the shared lock, so every access to it is
// atomic.
inline std::atomic_ref<unsigned char> UseOf(const Item& item) {
  return std::atomic_ref<unsigned char>(BytesOf(const_cast<Item&>(item))[kUseOffset]);
}

// Readers note an access under the shared lock, so it too is atomic.
inline std::atomic_ref<uint32_t> AccessOf(const Item& item) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(BytesOf(const_cast<Item&>(item)) + kAccessOffset));
}

// Seconds on the cheap monotonic counter: the last access needs no wall
// clock, only the seconds between two moments.
inline uint32_t SecondsNow() { return static_cast<uint32_t>(platform::TicksToNs(platform::Ticks()) / 1000000000); }

inline uint32_t IdleSeconds(const Item& item, uint32_t now_seconds) {
  const uint32_t access = AccessOf(item).load(std::memory_order_relaxed);
  return now_seconds > access ? now_seconds - access : 0;
}

inline unsigned char UseBits(const Item& item) { return UseOf(item).load(std::memory_order_relaxed); }
// The shape bits of the byte stay as they are, whatever `bits` holds.
inline void SetUseBits(const Item& item, unsigned char bits) {
  const std::atomic_ref<unsigned char> use = UseOf(item);
  const auto shape = static_cast<unsigned char>(use.load(std::memory_order_relaxed) & kShapeBits);
  use.store(static_cast<unsigned char>((bits & ~kShapeBits) | shape), std::memory_order_relaxed);
}

inline uint16_t ValueLengthWord(const Item& item) {
  uint16_t word = 0;
  std::memcpy(&word, BytesOf(item) + kValueLengthOffset, sizeof(word));
  return word;
}
inline bool IsWide(const Item& item) { return (ValueLengthWord(item) & kWideMark) != 0; }

// The shape bits of the use byte are read with it, atomically, since
// readers may rewrite the byte (with the same shape) meanwhile.
inline unsigned char ShapeOf(const Item& item) {
  return static_cast<unsigned char>((UseBits(item) & kShapeBits) | (IsWide(item) ? kWide : 0));
}
inline bool HasExpireRoom(const Item& item) { return (UseBits(item) & kExpireRoom) != 0; }
inline bool HasFlagsRoom(const Item& item) { return (UseBits(item) & kHasFlags) != 0; }
inline bool IsOnProbation(const Item& item) { return (UseBits(item) & kOnProbation) != 0; }
inline bool WasFetched(const Item& item) { return (UseBits(item) & kFetched) != 0; }
inline unsigned char UseCount(const Item& item) { return UseBits(item) & kUseMask; }

inline size_t CasOffset(unsigned char shape) { return (shape & kWide) != 0 ? 10 : 8; }
inline size_t CasBytes(unsigned char shape) { return (shape & kWide) != 0 ? sizeof(uint64_t) : kNarrowCasBytes; }
inline size_t FlagsOffset(unsigned char shape) { return CasOffset(shape) + CasBytes(shape); }
inline size_t ExpireOffset(unsigned char shape) { return FlagsOffset(shape) + ((shape & kHasFlags) != 0 ? 4 : 0); }
// Everything before the key.
inline size_t HeaderBytes(unsigned char shape) {
  return ExpireOffset(shape) + ((shape & kExpireRoom) != 0 ? sizeof(platform::TDayTime) : 0);
}

inline bool CasFits(const Item& item, uint64_t cas) { return IsWide(item) || cas < kNarrowCasLimit; }

// Fixed-size copies only: every lookup reads the cas, and a copy of a
// length known only at run time would be a call.
inline uint64_t CasOf(const Item& item) {
  const unsigned char* const bytes = BytesOf(item);
  if (IsWide(item)) {
    uint64_t cas = 0;
    std::memcpy(&cas, bytes + CasOffset(kWide), sizeof(cas));
    return cas;
  }
  uint32_t low = 0;
  uint16_t high = 0;
  std::memcpy(&low, bytes + CasOffset(0), sizeof(low));
  std::memcpy(&high, bytes + CasOffset(0) + sizeof(low), sizeof(high));
  return low | (uint64_t{high} << 32);
}
inline void WriteNarrow(unsigned char* at, uint64_t word) {
  const auto low = static_cast<uint32_t>(word);
  const auto high = static_cast<uint16_t>(word >> 32);
  std::memcpy(at, &low, sizeof(low));
  std::memcpy(at + sizeof(low), &high, sizeof(high));
}
// Only a cas the item Fits.
inline void SetCas(Item& item, uint64_t cas) {
  assert(CasFits(item, cas));
  if (IsWide(item)) {
    std::memcpy(BytesOf(item) + CasOffset(kWide), &cas, sizeof(cas));
  } else {
    WriteNarrow(BytesOf(item) + CasOffset(0), cas);
  }
}

// Items removed from the index wait for release after the lock in a chain
// through the bytes of their cas, which no one reads any more; a user-space
// address fits in a narrow cas.
inline Item* ChainNext(const Item& item) {
  const unsigned char* const at = BytesOf(item) + CasOffset(ShapeOf(item));
  uint32_t low = 0;
  uint16_t high = 0;
  std::memcpy(&low, at, sizeof(low));
  std::memcpy(&high, at + sizeof(low), sizeof(high));
  const uintptr_t address = low | (uintptr_t{high} << 32);
  Item* next = nullptr;
  std::memcpy(static_cast<void*>(&next), &address, sizeof(address));
  return next;
}
inline void SetChainNext(Item& item, Item* next) {
  assert(reinterpret_cast<uintptr_t>(next) >> (8 * kNarrowCasBytes) == 0);
  WriteNarrow(BytesOf(item) + CasOffset(ShapeOf(item)), reinterpret_cast<uintptr_t>(next));
}

// A wide length keeps the low 15 bits in the first word (beside the mark)
// and the rest in the second.
inline uint32_t ValueSize(const Item& item) {
  const uint16_t word = ValueLengthWord(item);
  if ((word & kWideMark) == 0) return word;
  uint16_t high = 0;
  std::memcpy(&high, BytesOf(item) + kValueLengthOffset + sizeof(word), sizeof(high));
  return (word & ~uint32_t{kWideMark}) | (uint32_t{high} << 15);
}

inline int32_t FlagsOf(const Item& item) {
  int32_t flags = 0;
  if (HasFlagsRoom(item)) std::memcpy(&flags, BytesOf(item) + FlagsOffset(ShapeOf(item)), sizeof(flags));
  return flags;
}

// An item without room for an expiry never expires.
inline platform::TDayTime ExpireOf(const Item& item) {
  platform::TDayTime expire = 0;
  if (HasExpireRoom(item)) std::memcpy(&expire, BytesOf(item) + ExpireOffset(ShapeOf(item)), sizeof(expire));
  return expire;
}

// Whether the item can take this expiry and these flags as it is.
inline bool Fits(const Item& item, platform::TDayTime expire, int32_t flags = 0) {
  return (!Expires(expire) || HasExpireRoom(item)) && (flags == 0 || HasFlagsRoom(item));
}

// Only for an item that Fits the expiry; a never-coming one is kept as 0.
inline void SetExpire(Item& item, platform::TDayTime expire) {
  const platform::TDayTime kept = Expires(expire) ? expire : 0;
  if (HasExpireRoom(item)) std::memcpy(BytesOf(item) + ExpireOffset(ShapeOf(item)), &kept, sizeof(kept));
}

// Only for an item that Fits the flags.
inline void SetFlags(Item& item, int32_t flags) {
  if (HasFlagsRoom(item)) std::memcpy(BytesOf(item) + FlagsOffset(ShapeOf(item)), &flags, sizeof(flags));
}

inline size_t KeyLength(const Item& item) { return BytesOf(item)[kKeyLengthOffset]; }

inline size_t KeyOffset(const Item& item) { return HeaderBytes(ShapeOf(item)); }

inline std::string_view KeyOf(const Item& item) {
  return {reinterpret_cast<const char*>(BytesOf(item) + KeyOffset(item)), KeyLength(item)};
}

inline char* ValueBytes(Item& item) {
  return reinterpret_cast<char*>(BytesOf(item) + KeyOffset(item) + KeyLength(item));
}

inline std::string_view ValueOf(const Item& item) {
  return {reinterpret_cast<const char*>(BytesOf(item) + KeyOffset(item) + KeyLength(item)), ValueSize(item)};
}

inline uint64_t KeyValueBytes(const Item& item) { return KeyLength(item) + ValueSize(item); }

inline bool IsShareable(uint32_t value_size) { return value_size >= kShareableValueSize; }

// The bytes the item's memory costs: its slot in the store's blocks, or its
// own allocation's footprint.
int64_t Footprint(const Item& item);

// The item's size class, as store/slab numbers them.
size_t SizeClassOf(const Item& item);

// Flushed (below the floor) or expired; now is read only for items that can
// expire at all.
inline bool IsDeadAt(const Item& item, uint64_t floor, Clock now) {
  if (CasOf(item) < floor) return true;
  const platform::TDayTime expire = ExpireOf(item);
  return expire > 0 && now() > expire;
}

// A hit raises the count and notes the second of access; each is written
// only when that changes it, so an item hit again and again is read, not
// written, but for once a second.
inline void NoteUse(const Item& item, uint32_t now_seconds) {
  const unsigned char seen = UseBits(item);
  const unsigned char count = seen & kUseMask;
  const auto raised = static_cast<unsigned char>((count < kMaxUse ? seen + 1 : seen) | kFetched);
  if (raised != seen) SetUseBits(item, raised);
  const std::atomic_ref<uint32_t> access = AccessOf(item);
  if (access.load(std::memory_order_relaxed) != now_seconds) access.store(now_seconds, std::memory_order_relaxed);
}

inline ItemMarks MarksOf(const Item& item) {
  const unsigned char use = UseBits(item);
  return ItemMarks{(use & kFetched) != 0, (use & kStale) != 0, (use & kWinTaken) != 0};
}

// Under the writer lock only; the fetched mark is the store's own and stays.
inline void SetMarks(const Item& item, bool stale, bool win_taken) {
  const auto kept = static_cast<unsigned char>(UseBits(item) & ~kMarks);
  SetUseBits(item, static_cast<unsigned char>(kept | (stale ? kStale : 0) | (win_taken ? kWinTaken : 0)));
}

// A new value of a key keeps the count its predecessor earned.
inline void InheritUse(Item& fresh, const Item& current) {
  SetUseBits(fresh, static_cast<unsigned char>(UseBits(current) & (kUseMask | kOnProbation)));
}

// What an item is made with room for, beside its key and value.
struct ItemRoom {
  bool expire = false;
  bool flags = false;
  bool wide_cas = false;
};

// A new item with its key and room for value_size bytes, and for an expiry,
// flags or a wide cas when asked; nothing when allocation fails or the value
// is longer than 2^31 - 1 bytes. The key must be no longer than kLongestKey.
// Once any item was made with room for a wide cas, every new item is made
// wide: a store's counter then hands out only wide cas values.
OwnedItem MakeItem(std::string_view key, uint32_t value_size, ItemRoom room = {});

// The same key, value and flags in an item with the room it has and the
// room asked for besides. Its cas, expiry, use and last access are the
// caller's to set.
OwnedItem CopyWithRoom(const Item& item, ItemRoom room);

// The item as it is, cas aside, in a wide item (for a cas that does not
// fit it); nothing when allocation fails.
OwnedItem WideCopy(const Item& item);

// Whether SetAllocationFailureForTesting is on: items and index buckets are
// then not allocated.
bool AllocationFailsForTesting();

// A reference more to a shareable item.
void AddReference(const Item& item);

}  // namespace detail

// A shared value: keeps its item's memory valid and unchanged while it lives.
class SharedValue {
 public:
  SharedValue() = default;
  std::string_view Bytes() const { return item_ ? detail::ValueOf(*item_) : std::string_view(); }
  explicit operator bool() const { return item_ != nullptr; }

 private:
  friend struct ItemValue;
  explicit SharedValue(detail::OwnedItem item) : item_(std::move(item)) {}
  detail::OwnedItem item_;
};

struct ItemValue {
  std::string_view value;
  int32_t flags;  // memcached prints these bits as uint32
  uint64_t cas;   // new on every change, kept by touch; never 0
  // Only for values of at least kShareableValueSize; call under the visit.
  SharedValue Share() const;
  const detail::Item* item = nullptr;
  detail::Account* account = nullptr;  // set by the store
  platform::TDayTime expire = 0;       // 0 never
  uint32_t idle_seconds = 0;           // since its last access before this visit
  ItemMarks marks;                     // as they were before this visit
  uint64_t footprint = 0;              // EditItem only: the bytes the allocator holds for the item
};

// An item that is not yet in the store: one allocation holding key and value
// space. Move-only; frees its memory when destroyed without being stored.
class PendingItem {
 public:
  // Empty when allocation fails or the key is longer than kLongestKey. An
  // item that will be stored with an expiry or with flags is made with room
  // for them, so that storing it copies nothing.
  static PendingItem Make(std::string_view key, uint32_t value_size, bool expire_room = false, bool flags_room = false);
  PendingItem() = default;
  PendingItem(PendingItem&& other) noexcept = default;
  PendingItem& operator=(PendingItem&& other) noexcept = default;
  ~PendingItem() = default;
  explicit operator bool() const { return item_ != nullptr; }
  char* Value() { return detail::ValueBytes(*item_); }  // ValueSize() writable bytes, not zero-filled
  uint32_t ValueSize() const { return detail::ValueSize(*item_); }
  std::string_view Key() const { return detail::KeyOf(*item_); }

 private:
  friend class ItemStore;
  explicit PendingItem(detail::OwnedItem item) : item_(std::move(item)) {}

  detail::OwnedItem item_;
};

// Makes every item and index allocation fail while set, so that callers'
// handling of exhausted memory can be exercised. Process-wide, thread-safe.
void SetAllocationFailureForTesting(bool fail);

}  // namespace karvel::store
