#include "store/item_store.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "platform/memory.h"
#include "text/number_text.h"

namespace karvel::store {
namespace detail {

// One allocation per item: this header, then the second of its last access
// (32 bits, written by a hit at most once a second), a use byte (the
// eviction clock's counter, whether the item was ever fetched, whether it is
// on probation, whether it has room for an expiry, and the meta commands'
// stale and win marks), one byte of key length,
// the expiry (only in items that have room for one: most items never
// expire, and the 8 bytes would take them into the allocator's next size),
// the key bytes and the value bytes, and for shareable values a reference
// count after them. No hash is kept: rehashing recomputes it, which costs
// less than the memory a stored hash would take from every item.
struct Item {
  Item* next;
  uint64_t cas;
  uint32_t value_size;
  int32_t flags;
};

constexpr size_t kGhostBits = 16384;
constexpr size_t kGhostWords = kGhostBits / 64;

struct BlockFree {
  void operator()(void* block) const noexcept { platform::FreeBlock(block); }
};
using Buckets = std::unique_ptr<Item*[], BlockFree>;
using Hashes = std::unique_ptr<size_t[], BlockFree>;

// A power-of-two array of bucket chains. Aligned so that threads working on
// neighbouring shards do not share cache lines.
struct alignas(64) Shard {
  platform::SharedMutex mutex;
  Buckets buckets GUARDED_BY(mutex);
  size_t bucket_mask GUARDED_BY(mutex) = 0;
  size_t item_count GUARDED_BY(mutex) = 0;
  uint64_t key_value_bytes GUARDED_BY(mutex) = 0;
  size_t hand GUARDED_BY(mutex) = 0;  // the next bucket the eviction clock looks at
  // No item here expires before this; lowered when an item's expiry is set,
  // made exact again when the shard is cleaned of expired items.
  platform::TDayTime earliest_expiry GUARDED_BY(mutex) = std::numeric_limits<double>::infinity();
  uint64_t cleaned_floor GUARDED_BY(mutex) = 0;  // the flush floor of its last cleaning
  // New items on probation, oldest first, by key hash: under a limit a new
  // key stays here until it is asked for, or is evicted first when the
  // probation holds more than its share of the shard.
  Hashes probation GUARDED_BY(mutex);
  size_t probation_capacity GUARDED_BY(mutex) = 0;
  size_t probation_head GUARDED_BY(mutex) = 0;
  size_t probation_size GUARDED_BY(mutex) = 0;
  // Hashes of keys lately evicted, one bit each, in two generations: a key
  // stored again soon after its eviction was wanted after all.
  uint64_t ghosts[2][kGhostWords] GUARDED_BY(mutex) = {};
  size_t ghost_generation GUARDED_BY(mutex) = 0;
  size_t ghost_count GUARDED_BY(mutex) = 0;  // evictions in the current generation
  uint64_t evictions GUARDED_BY(mutex) = 0;
  uint64_t reclaimed GUARDED_BY(mutex) = 0;
  uint64_t expired_unfetched GUARDED_BY(mutex) = 0;
  uint64_t evicted_unfetched GUARDED_BY(mutex) = 0;
};

}  // namespace detail

namespace {

using detail::Account;
using detail::Buckets;
using detail::Hashes;
using detail::Item;
using detail::ItemFree;
using detail::kGhostBits;
using detail::kGhostWords;
using detail::OwnedItem;
using detail::Shard;
using platform::TDayTime;

constexpr int kShardBits = 8;
constexpr size_t kShardCount = size_t{1} << kShardBits;
constexpr size_t kInitialBucketCount = 16;
constexpr TDayTime kNoExpiry = std::numeric_limits<double>::infinity();

// The use byte: the low bits count hits since the clock last passed, up to
// kMaxUse; a new item starts at kInsertUse. The clock lowers the count by one
// per pass and evicts an item it finds at zero.
constexpr uint8_t kUseMask = 0x03;
constexpr uint8_t kMaxUse = 3;
constexpr uint8_t kInsertUse = 0;
constexpr uint8_t kGhostUse = 1;  // a key stored again soon after its eviction
constexpr uint8_t kFetched = 0x04;
constexpr uint8_t kOnProbation = 0x08;
constexpr uint8_t kExpireRoom = 0x10;  // set when the item is made, never changed
// The meta commands' marks. Written only under the shard's write lock, so
// that readers raising the use count under the shared lock never race them.
constexpr uint8_t kStale = 0x20;
constexpr uint8_t kWinTaken = 0x40;
constexpr uint8_t kMetaMarks = kStale | kWinTaken;
// Probation may keep one item in kProbationShare of a shard's items before
// eviction takes from it first (5%: measured with hitratio against 20%, 10%
// and 2.5%), and its ring has a slot per kBucketsPerProbationSlot buckets.
constexpr size_t kProbationShare = 20;
constexpr size_t kBucketsPerProbationSlot = 4;

// Buckets the clock looks at per visit to a shard, so that one eviction
// holds a shard's lock only briefly and visits spread over the shards.
constexpr size_t kSweepBuckets = 8;
constexpr size_t kSweepProbation = 16;

// memcached's item header with its cas field, and the two bytes of line end
// it keeps after every value.
constexpr size_t kMemcachedHeader = 56;
constexpr size_t kMemcachedLineEnd = 2;

std::atomic<bool> allocation_failure{false};

// cas values are handed to each thread in chunks, so that stores do not all
// write one shared counter.
constexpr uint64_t kCasChunk = 1024;
std::atomic<uint64_t> cas_counter{1};

unsigned char* Tail(Item& item) { return reinterpret_cast<unsigned char*>(&item) + sizeof(Item); }
const unsigned char* Tail(const Item& item) { return reinterpret_cast<const unsigned char*>(&item) + sizeof(Item); }

constexpr size_t kAccessOffset = 0;  // aligned for its atomic access: Item's size is a multiple of 8
constexpr size_t kUseOffset = 4;
constexpr size_t kKeyLengthOffset = 5;
constexpr size_t kExpireOffset = 6;
static_assert(sizeof(Item) % alignof(uint32_t) == 0);

// Readers raise the use byte under the shared lock, so every access to it is
// atomic.
std::atomic_ref<unsigned char> UseOf(const Item& item) {
  return std::atomic_ref<unsigned char>(Tail(const_cast<Item&>(item))[kUseOffset]);
}

// Readers note an access under the shared lock, so it too is atomic.
std::atomic_ref<uint32_t> AccessOf(const Item& item) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(Tail(const_cast<Item&>(item)) + kAccessOffset));
}

// Seconds on the cheap monotonic counter: last access needs no wall clock.
uint32_t SecondsNow() { return static_cast<uint32_t>(platform::TicksToNs(platform::Ticks()) / 1000000000); }

bool HasExpireRoom(const Item& item) { return (UseOf(item).load(std::memory_order_relaxed) & kExpireRoom) != 0; }

size_t ExpireRoom(bool room) { return room ? sizeof(TDayTime) : 0; }

size_t KeyOffset(const Item& item) { return kExpireOffset + ExpireRoom(HasExpireRoom(item)); }

// An item without room for an expiry never expires.
TDayTime ExpireOf(const Item& item) {
  TDayTime expire = 0;
  if (HasExpireRoom(item)) std::memcpy(&expire, Tail(item) + kExpireOffset, sizeof(expire));
  return expire;
}

// Whether the item can take this expiry as it is.
bool Fits(const Item& item, TDayTime expire) { return expire <= 0 || HasExpireRoom(item); }

// Only for an item that Fits the expiry.
void SetExpire(Item& item, TDayTime expire) {
  if (HasExpireRoom(item)) std::memcpy(Tail(item) + kExpireOffset, &expire, sizeof(expire));
}

size_t KeyLength(const Item& item) { return Tail(item)[kKeyLengthOffset]; }

std::string_view KeyOf(const Item& item) {
  return {reinterpret_cast<const char*>(Tail(item) + KeyOffset(item)), KeyLength(item)};
}

char* ValueBytes(Item& item) { return reinterpret_cast<char*>(Tail(item) + KeyOffset(item) + KeyLength(item)); }

std::string_view ValueOf(const Item& item) {
  return {reinterpret_cast<const char*>(Tail(item) + KeyOffset(item) + KeyLength(item)), item.value_size};
}

uint64_t KeyValueBytes(const Item& item) { return KeyLength(item) + item.value_size; }

bool IsShareable(uint32_t value_size) { return value_size >= kShareableValueSize; }

size_t CountOffset(size_t key_length, uint32_t value_size, bool room) {
  const size_t end = sizeof(Item) + kExpireOffset + ExpireRoom(room) + key_length + value_size;
  return (end + alignof(std::atomic<uint32_t>) - 1) / alignof(std::atomic<uint32_t>) * alignof(std::atomic<uint32_t>);
}

size_t AllocationSize(size_t key_length, uint32_t value_size, bool room) {
  if (!IsShareable(value_size)) return sizeof(Item) + kExpireOffset + ExpireRoom(room) + key_length + value_size;
  return CountOffset(key_length, value_size, room) + sizeof(std::atomic<uint32_t>);
}

std::atomic<uint32_t>& ReferenceCount(const Item& item) {
  auto* base = reinterpret_cast<unsigned char*>(const_cast<Item*>(&item));
  return *reinterpret_cast<std::atomic<uint32_t>*>(base +
                                                   CountOffset(KeyLength(item), item.value_size, HasExpireRoom(item)));
}

int64_t Footprint(const Item& item) { return static_cast<int64_t>(platform::BlockFootprint(&item)); }

// A hit raises the count and notes the second of access; each is written
// only when that changes it, so an item hit again and again is read, not
// written, but for once a second.
void NoteUse(const Item& item, uint32_t now_seconds) {
  std::atomic_ref<unsigned char> use = UseOf(item);
  const unsigned char seen = use.load(std::memory_order_relaxed);
  const unsigned char count = seen & kUseMask;
  const auto raised = static_cast<unsigned char>((count < kMaxUse ? seen + 1 : seen) | kFetched);
  if (raised != seen) use.store(raised, std::memory_order_relaxed);
  std::atomic_ref<uint32_t> access = AccessOf(item);
  if (access.load(std::memory_order_relaxed) != now_seconds) access.store(now_seconds, std::memory_order_relaxed);
}

MetaMarks MarksOf(const Item& item) {
  const unsigned char use = UseOf(item).load(std::memory_order_relaxed);
  return MetaMarks{(use & kFetched) != 0, (use & kStale) != 0, (use & kWinTaken) != 0};
}

// Under the write lock only.
void SetMarks(Item& item, bool stale, bool win_taken) {
  std::atomic_ref<unsigned char> use = UseOf(item);
  const auto kept = static_cast<unsigned char>(use.load(std::memory_order_relaxed) & ~kMetaMarks);
  use.store(static_cast<unsigned char>(kept | (stale ? kStale : 0) | (win_taken ? kWinTaken : 0)),
            std::memory_order_relaxed);
}

// A new value of a key keeps the count its predecessor earned.
void InheritUse(Item& fresh, const Item& current) {
  const unsigned char own = UseOf(fresh).load(std::memory_order_relaxed) & kExpireRoom;
  const unsigned char earned = UseOf(current).load(std::memory_order_relaxed) & (kUseMask | kOnProbation);
  UseOf(fresh).store(static_cast<unsigned char>(own | earned), std::memory_order_relaxed);
}

std::string_view BoundedKey(std::string_view key) { return key.substr(0, kMaxKeyLength); }

size_t HashKey(std::string_view key) { return std::hash<std::string_view>{}(key); }

// Shards are picked by the top bits of the hash and buckets by the low bits,
// so the two choices stay independent.
size_t ShardIndex(size_t hash) { return hash >> (std::numeric_limits<size_t>::digits - kShardBits); }

size_t BucketCount(const Shard& shard) REQUIRES_SHARED(shard.mutex) { return shard.bucket_mask + 1; }

// Two items per bucket on average before the table doubles: chains stay short
// and the index costs 4 to 8 bytes per item.
bool IsCrowded(const Shard& shard) REQUIRES_SHARED(shard.mutex) { return shard.item_count > 2 * BucketCount(shard); }

// The link that points at the item of the key, or the empty link at the end
// of its chain.
Item** FindLink(Shard& shard, size_t hash, std::string_view key) REQUIRES_SHARED(shard.mutex) {
  Item** link = &shard.buckets[hash & shard.bucket_mask];
  while (*link != nullptr && KeyOf(**link) != key) link = &(*link)->next;
  return link;
}

// Puts fresh where *link points; the item it displaces goes to displaced, to
// be released once the lock is released.
void LinkInPlace(Shard& shard, Item** link, OwnedItem fresh, OwnedItem& displaced) REQUIRES(shard.mutex) {
  Item* const current = *link;
  if (current != nullptr) {
    shard.key_value_bytes -= KeyValueBytes(*current);
  } else {
    ++shard.item_count;
  }
  shard.key_value_bytes += KeyValueBytes(*fresh);
  AccessOf(*fresh).store(SecondsNow(), std::memory_order_relaxed);
  fresh->next = current == nullptr ? nullptr : current->next;
  displaced.reset(current);
  *link = fresh.release();
}

// Takes the item out of its chain; the caller releases it after the lock.
Item* Unlink(Shard& shard, Item** link) REQUIRES(shard.mutex) {
  Item* const item = *link;
  *link = item->next;
  --shard.item_count;
  shard.key_value_bytes -= KeyValueBytes(*item);
  return item;
}

Buckets MakeBuckets(size_t bucket_count) {
  Buckets buckets(static_cast<Item**>(platform::AllocateBlock(bucket_count * sizeof(Item*))));
  if (buckets) std::fill_n(buckets.get(), bucket_count, nullptr);
  return buckets;
}

void LowerTo(std::atomic<TDayTime>& earliest, TDayTime moment) {
  TDayTime seen = earliest.load(std::memory_order_relaxed);
  while (moment < seen && !earliest.compare_exchange_weak(seen, moment, std::memory_order_relaxed)) {
  }
}

bool IsTrimmedFromNumber(char c) { return static_cast<unsigned char>(c) <= 32; }

// The value up to its first zero byte, without control characters and
// spaces at either end, read by the shared number text rule.
std::optional<int32_t> ReadInt32(const Item& item) {
  std::string_view text = ValueOf(item);
  text = text.substr(0, text.find('\0'));
  while (!text.empty() && IsTrimmedFromNumber(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsTrimmedFromNumber(text.back())) text.remove_suffix(1);
  return text::ParseInt32(text);
}

bool IsNumberSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// memcached's reading of a counter: white space, an optional "+", decimal
// digits below 2^64, then the end or white space (whatever follows that is
// not looked at).
std::optional<uint64_t> ReadUint64(const Item& item) {
  std::string_view text = ValueOf(item);
  while (!text.empty() && IsNumberSpace(text.front())) text.remove_prefix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  uint64_t value = 0;
  size_t digits = 0;
  for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
    const auto digit = static_cast<uint64_t>(text[digits] - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (digits == 0) return std::nullopt;
  if (digits < text.size() && !IsNumberSpace(text[digits])) return std::nullopt;
  return value;
}

// A counted value as text, short enough that it never needs the heap.
struct NumberText {
  char bytes[24];
  size_t size = 0;
  size_t padded = 0;  // the value's length when trailing spaces fill it up
  std::string_view View() const { return {bytes, size}; }
  size_t Length() const { return std::max(size, padded); }
  void CopyTo(char* value) const {
    View().copy(value, size);
    std::fill(value + size, value + Length(), ' ');
  }
};

NumberText TextOf(std::string_view digits) {
  NumberText text;
  text.size = digits.copy(text.bytes, sizeof(text.bytes));
  return text;
}

NumberText TextOf(uint64_t value) {
  NumberText text;
  char reversed[24];
  size_t size = 0;
  do {
    reversed[size++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (size_t i = 0; i < size; ++i) text.bytes[i] = reversed[size - 1 - i];
  text.size = size;
  return text;
}

// Counting wraps at the ends of the signed 32-bit range; unsigned arithmetic
// gives that without overflow.
int32_t CountInt32(bool increase, int32_t value, int32_t delta) {
  const uint32_t bits = static_cast<uint32_t>(value);
  const uint32_t step = static_cast<uint32_t>(delta);
  return static_cast<int32_t>(increase ? bits + step : bits - step);
}

uint64_t CountUint64(bool increase, uint64_t value, uint64_t delta) {
  if (increase) return value + delta;
  return delta > value ? 0 : value - delta;
}

// An invalidating store with an older cas goes in, and its item is stale.
McOutcome CompareCas(const McRequest& request, const Item& live, bool& stale) {
  if (live.cas == request.cas_expected) return McOutcome::kStored;
  stale = request.invalidate && request.cas_expected < live.cas;
  return stale ? McOutcome::kStored : McOutcome::kExists;
}

McOutcome Decide(const McRequest& request, const Item* live, bool& stale) {
  switch (request.verb) {
    case McVerb::kAdd:
      return live == nullptr ? McOutcome::kStored : McOutcome::kNotStored;
    case McVerb::kReplace:
    case McVerb::kAppend:
    case McVerb::kPrepend:
      if (live == nullptr) return McOutcome::kNotStored;
      return request.compare_cas ? CompareCas(request, *live, stale) : McOutcome::kStored;
    case McVerb::kCas:
      if (live == nullptr) return McOutcome::kNotFound;
      return CompareCas(request, *live, stale);
    case McVerb::kSet:
      break;
  }
  return McOutcome::kStored;
}

// The ghost bit of a key: hash bits that pick neither the shard nor, for
// any table this size, the bucket.
size_t GhostBit(size_t hash) { return (hash >> 24) % kGhostBits; }

bool IsGhost(const Shard& shard, size_t hash) REQUIRES_SHARED(shard.mutex) {
  const size_t bit = GhostBit(hash);
  const uint64_t mask = uint64_t{1} << (bit % 64);
  return ((shard.ghosts[0][bit / 64] | shard.ghosts[1][bit / 64]) & mask) != 0;
}

// A generation lasts as many evictions as the shard holds items, so the
// ghosts remember about one cache's worth of evicted keys.
void RememberEvicted(Shard& shard, const Item& item) REQUIRES(shard.mutex) {
  const size_t limit = std::clamp<size_t>(shard.item_count, 64, kGhostBits / 8);
  if (++shard.ghost_count > limit) {
    shard.ghost_generation ^= 1;
    std::fill_n(shard.ghosts[shard.ghost_generation], kGhostWords, 0);
    shard.ghost_count = 1;
  }
  const size_t bit = GhostBit(HashKey(KeyOf(item)));
  shard.ghosts[shard.ghost_generation][bit / 64] |= uint64_t{1} << (bit % 64);
}

size_t ProbationCapacity(size_t bucket_count) { return std::max<size_t>(8, bucket_count / kBucketsPerProbationSlot); }

Hashes MakeProbation(size_t bucket_count) {
  return Hashes(static_cast<size_t*>(platform::AllocateBlock(ProbationCapacity(bucket_count) * sizeof(size_t))));
}

// The link to the item of this hash that is on probation, or nullptr when
// it has gone meanwhile.
Item** FindOnProbation(Shard& shard, size_t hash) REQUIRES(shard.mutex) {
  Item** link = &shard.buckets[hash & shard.bucket_mask];
  for (; *link != nullptr; link = &(*link)->next) {
    if ((UseOf(**link).load(std::memory_order_relaxed) & kOnProbation) != 0 && HashKey(KeyOf(**link)) == hash) {
      return link;
    }
  }
  return nullptr;
}

// The oldest probation entry, taken out of the ring: its item's link, or
// nullptr when the item has gone.
Item** TakeOldestOnProbation(Shard& shard) REQUIRES(shard.mutex) {
  const size_t hash = shard.probation[shard.probation_head];
  shard.probation_head = (shard.probation_head + 1) % shard.probation_capacity;
  --shard.probation_size;
  return FindOnProbation(shard, hash);
}

void EndProbation(Item& item) {
  std::atomic_ref<unsigned char> use = UseOf(item);
  use.store(static_cast<unsigned char>(use.load(std::memory_order_relaxed) & ~kOnProbation), std::memory_order_relaxed);
}

// Puts a new item on probation; when the ring is full its oldest entry
// leaves probation for the clock.
void StartProbation(Shard& shard, Item& item, size_t hash) REQUIRES(shard.mutex) {
  if (!shard.probation) return;
  if (shard.probation_size == shard.probation_capacity) {
    if (Item** oldest = TakeOldestOnProbation(shard)) EndProbation(**oldest);
  }
  shard.probation[(shard.probation_head + shard.probation_size) % shard.probation_capacity] = hash;
  ++shard.probation_size;
  std::atomic_ref<unsigned char> use = UseOf(item);
  use.store(static_cast<unsigned char>(use.load(std::memory_order_relaxed) | kOnProbation), std::memory_order_relaxed);
}

bool ProbationIsOverItsShare(const Shard& shard) REQUIRES_SHARED(shard.mutex) {
  return shard.probation_size > 0 && shard.probation_size * kProbationShare >= shard.item_count;
}

// Flushed (below the floor) or expired; now is read only for items that can
// expire at all.
bool IsDeadAt(const Item& item, uint64_t floor, ItemStore::Clock now) {
  if (item.cas < floor) return true;
  const TDayTime expire = ExpireOf(item);
  return expire > 0 && now() > expire;
}

void NoteExpiry(Shard& shard, TDayTime expire, std::atomic<TDayTime>& earliest) REQUIRES(shard.mutex) {
  if (expire <= 0 || expire >= shard.earliest_expiry) return;
  shard.earliest_expiry = expire;
  LowerTo(earliest, expire);
}

void CountRemoval(Shard& shard, const Item& item, bool dead) REQUIRES(shard.mutex) {
  const bool fetched = (UseOf(item).load(std::memory_order_relaxed) & kFetched) != 0;
  if (dead) {
    ++shard.reclaimed;
    if (!fetched) ++shard.expired_unfetched;
  } else {
    ++shard.evictions;
    if (!fetched) ++shard.evicted_unfetched;
  }
}

// Takes the item out for eviction: counted, remembered as a ghost when it
// was live, and chained to the victims that are released after the lock.
void Evict(Shard& shard, Item** link, bool dead, Item*& victims, uint64_t& freed) REQUIRES(shard.mutex) {
  Item& item = **link;
  CountRemoval(shard, item, dead);
  if (!dead) RememberEvicted(shard, item);
  freed += static_cast<uint64_t>(Footprint(item));
  Unlink(shard, link);
  item.next = victims;
  victims = &item;
}

// Evictions take from probation first while it holds more than its share
// of the shard: its oldest item goes unless it was asked for, in which case
// it joins the clock. Then the clock over a few buckets from the shard's
// hand: dead items go at once, live ones lose one count, and those already
// at zero are evicted; items on probation are left to it. Whole buckets
// only, so that the hand never passes an item twice in one round. Returns
// the removed items chained through next.
Item* SweepShard(Shard& shard, uint64_t need, uint64_t floor, ItemStore::Clock now) REQUIRES(shard.mutex) {
  Item* victims = nullptr;
  uint64_t freed = 0;
  for (size_t taken = 0; taken < kSweepProbation && freed < need && ProbationIsOverItsShare(shard); ++taken) {
    Item** link = TakeOldestOnProbation(shard);
    if (link == nullptr) continue;
    const bool dead = IsDeadAt(**link, floor, now);
    if (!dead && (UseOf(**link).load(std::memory_order_relaxed) & kUseMask) != 0) {
      EndProbation(**link);
      continue;
    }
    Evict(shard, link, dead, victims, freed);
  }
  for (size_t visited = 0; visited < kSweepBuckets && freed < need; ++visited) {
    Item** link = &shard.buckets[shard.hand];
    while (*link != nullptr) {
      Item& item = **link;
      std::atomic_ref<unsigned char> use = UseOf(item);
      const unsigned char seen = use.load(std::memory_order_relaxed);
      const bool dead = IsDeadAt(item, floor, now);
      if (!dead && (seen & kOnProbation) != 0) {
        link = &item.next;
        continue;
      }
      if (!dead && (seen & kUseMask) != 0) {
        use.store(static_cast<unsigned char>(seen - 1), std::memory_order_relaxed);
        link = &item.next;
        continue;
      }
      Evict(shard, link, dead, victims, freed);
    }
    shard.hand = (shard.hand + 1) & shard.bucket_mask;
  }
  return victims;
}

// Removes every dead item of the shard and learns its earliest expiry anew.
Item* CleanShard(Shard& shard, uint64_t floor, ItemStore::Clock now) REQUIRES(shard.mutex) {
  Item* victims = nullptr;
  TDayTime earliest = kNoExpiry;
  for (size_t b = 0; b < BucketCount(shard); ++b) {
    Item** link = &shard.buckets[b];
    while (*link != nullptr) {
      Item& item = **link;
      if (!IsDeadAt(item, floor, now)) {
        if (ExpireOf(item) > 0) earliest = std::min(earliest, ExpireOf(item));
        link = &item.next;
        continue;
      }
      CountRemoval(shard, item, true);
      Unlink(shard, link);
      item.next = victims;
      victims = &item;
    }
  }
  shard.earliest_expiry = earliest;
  shard.cleaned_floor = floor;
  return victims;
}

// A new item with its key and room for value_size bytes, and for an expiry
// when asked; nothing when allocation fails.
OwnedItem MakeItem(std::string_view key, uint32_t value_size, bool expire_room) {
  if (allocation_failure.load(std::memory_order_relaxed)) return OwnedItem();
  void* memory = platform::AllocateBlock(AllocationSize(key.size(), value_size, expire_room));
  if (memory == nullptr) return OwnedItem();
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

// The same key and value in an item with room for an expiry.
OwnedItem CopyWithExpireRoom(const Item& item) {
  OwnedItem copy = MakeItem(KeyOf(item), item.value_size, true);
  if (copy) ValueOf(item).copy(ValueBytes(*copy), item.value_size);
  return copy;
}

size_t MemcachedItemSize(size_t key_length, size_t value_size) {
  return kMemcachedHeader + key_length + 1 + value_size + kMemcachedLineEnd;
}

// What a visit is shown: the marks and idle time as they were before it.
ItemValue ValueFor(const Item& item, Account* account, uint32_t now_seconds) {
  const uint32_t access = AccessOf(item).load(std::memory_order_relaxed);
  return ItemValue{ValueOf(item),
                   item.flags,
                   item.cas,
                   &item,
                   account,
                   ExpireOf(item),
                   now_seconds > access ? now_seconds - access : 0,
                   MarksOf(item)};
}

}  // namespace

void detail::ItemFree::operator()(Item* item) const noexcept {
  if (IsShareable(item->value_size) && ReferenceCount(*item).fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (account != nullptr) account->fetch_sub(Footprint(*item), std::memory_order_relaxed);
  platform::FreeBlock(item);
}

SharedValue ItemValue::Share() const {
  if (item == nullptr || !IsShareable(item->value_size)) return {};
  ReferenceCount(*item).fetch_add(1, std::memory_order_relaxed);
  return SharedValue(OwnedItem(const_cast<Item*>(item), ItemFree{account}));
}

std::string_view SharedValue::Bytes() const { return item_ ? ValueOf(*item_) : std::string_view(); }

PendingItem::PendingItem(OwnedItem item) : item_(std::move(item)) {}
PendingItem::PendingItem(PendingItem&& other) noexcept = default;
PendingItem& PendingItem::operator=(PendingItem&& other) noexcept = default;
PendingItem::~PendingItem() = default;

PendingItem PendingItem::Make(std::string_view key, uint32_t value_size) {
  return PendingItem(MakeItem(BoundedKey(key), value_size, false));
}

PendingItem::operator bool() const { return item_ != nullptr; }

char* PendingItem::Value() { return ValueBytes(*item_); }

uint32_t PendingItem::ValueSize() const { return item_->value_size; }

std::string_view PendingItem::Key() const { return KeyOf(*item_); }

// Construction happens at start-up: an index that cannot be allocated then
// is the one failure the store reports by throwing.
ItemStore::ItemStore(Clock now) : now_(now), shards_(new Shard[kShardCount]), earliest_expiry_(kNoExpiry) {
  for (size_t i = 0; i < kShardCount; ++i) {
    Shard& shard = shards_[i];
    platform::WriterLock lock(shard.mutex);
    shard.buckets = MakeBuckets(kInitialBucketCount);
    if (!shard.buckets) throw std::bad_alloc();
    shard.bucket_mask = kInitialBucketCount - 1;
    shard.probation = MakeProbation(kInitialBucketCount);
    if (!shard.probation) throw std::bad_alloc();
    shard.probation_capacity = ProbationCapacity(kInitialBucketCount);
    held_.fetch_add(static_cast<int64_t>(platform::BlockFootprint(shard.buckets.get()) +
                                         platform::BlockFootprint(shard.probation.get())),
                    std::memory_order_relaxed);
  }
}

ItemStore::~ItemStore() {
  for (size_t i = 0; i < kShardCount; ++i) {
    Shard& shard = shards_[i];
    platform::WriterLock lock(shard.mutex);
    for (size_t b = 0; b < BucketCount(shard); ++b) {
      OwnedItem item(shard.buckets[b]);
      while (item) item.reset(item->next);
    }
  }
}

Shard& ItemStore::ShardFor(size_t hash) const { return shards_[ShardIndex(hash)]; }

OwnedItem ItemStore::Owned(Item* item) { return OwnedItem(item, ItemFree{&held_}); }

bool ItemStore::IsDead(const Item& item, uint64_t floor) const { return IsDeadAt(item, floor, now_); }

// The one load every lookup pays for flushes; a pending delayed flush takes
// the slow path.
uint64_t ItemStore::LiveFloor() const {
  const uint64_t word = flush_word_.load(std::memory_order_relaxed);
  if ((word & 1) == 0) return word >> 1;
  return StartDueFlush();
}

// The first operation that finds a delayed flush due makes it the floor, so
// that every item stored before that moment is gone; no store can come in
// between, since every store reads the floor first.
uint64_t ItemStore::StartDueFlush() const {
  if (now_() < pending_flush_at_.load(std::memory_order_relaxed)) {
    return flush_word_.load(std::memory_order_relaxed) >> 1;
  }
  platform::MutexLock lock(flush_mutex_);
  uint64_t word = flush_word_.load(std::memory_order_relaxed);
  if ((word & 1) != 0 && now_() >= pending_flush_at_.load(std::memory_order_relaxed)) {
    word = cas_counter.load(std::memory_order_relaxed) << 1;
    flush_word_.store(word, std::memory_order_release);
    LowerTo(earliest_expiry_, -kNoExpiry);
  }
  return word >> 1;
}

// Every chunk handed out before a flush lies below its floor, and every
// later one at or above it; a thread whose chunk a flush left behind takes a
// new one.
uint64_t ItemStore::NextCas() const {
  thread_local uint64_t next = 0;
  thread_local uint64_t end = 0;
  if (next == end || next < LiveFloor()) {
    next = cas_counter.fetch_add(kCasChunk, std::memory_order_relaxed);
    end = next + kCasChunk;
  }
  return next++;
}

void ItemStore::FlushAll(TDayTime at) {
  platform::MutexLock lock(flush_mutex_);
  if (at <= now_()) {
    flush_word_.store(cas_counter.load(std::memory_order_relaxed) << 1, std::memory_order_release);
    LowerTo(earliest_expiry_, -kNoExpiry);
    return;
  }
  pending_flush_at_.store(at, std::memory_order_relaxed);
  flush_word_.store(flush_word_.load(std::memory_order_relaxed) | 1, std::memory_order_release);
}

void ItemStore::SetItemSizeLimit(size_t bytes) { item_size_limit_.store(bytes, std::memory_order_relaxed); }

// A compact allocator keeps what it holds close to what the store counts:
// sets of 100 B to 100 KiB through a 256 MiB limit left the process at
// 443 MB resident after 5 GB with glibc's pool per worker; with one pool at
// 286 MB after 15 GB, and with large values straight from the system too at
// 278 MB.
void ItemStore::SetMemoryLimit(uint64_t bytes) {
  limit_.store(bytes, std::memory_order_relaxed);
  if (bytes == 0) return;
  platform::KeepAllocatorCompact();
  FitWithin(bytes);
}

LookupStatus ItemStore::FindItem(std::string_view key) const {
  key = BoundedKey(key);
  const size_t hash = HashKey(key);
  Shard& shard = ShardFor(hash);
  const uint64_t floor = LiveFloor();
  platform::ReaderLock lock(shard.mutex);
  const Item* item = *FindLink(shard, hash, key);
  if (item == nullptr) return LookupStatus::kNoItem;
  return IsDead(*item, floor) ? LookupStatus::kExpired : LookupStatus::kOk;
}

LookupStatus ItemStore::VisitLiveItem(std::string_view key, ValueVisitor call, void* visit) const {
  key = BoundedKey(key);
  const size_t hash = HashKey(key);
  Shard& shard = ShardFor(hash);
  const uint64_t floor = LiveFloor();
  platform::ReaderLock lock(shard.mutex);
  const Item* item = *FindLink(shard, hash, key);
  if (item == nullptr) return LookupStatus::kNoItem;
  if (IsDead(*item, floor)) return LookupStatus::kExpired;
  const uint32_t now_seconds = SecondsNow();
  const ItemValue value = ValueFor(*item, &held_, now_seconds);
  NoteUse(*item, now_seconds);
  call(visit, value);
  return LookupStatus::kOk;
}

LookupStatus ItemStore::EditLiveItem(std::string_view key, EditVisitor call, void* visit) {
  key = BoundedKey(key);
  const size_t hash = HashKey(key);
  Shard& shard = ShardFor(hash);
  const uint64_t floor = LiveFloor();
  OwnedItem removed = Owned(nullptr);
  platform::WriterLock lock(shard.mutex);
  Item** link = FindLink(shard, hash, key);
  if (*link == nullptr) return LookupStatus::kNoItem;
  Item& item = **link;
  if (IsDead(item, floor)) return LookupStatus::kExpired;
  const uint32_t now_seconds = SecondsNow();
  ItemValue value = ValueFor(item, &held_, now_seconds);
  value.footprint = static_cast<uint64_t>(Footprint(item));
  ItemEdit edit;
  edit.marks = value.marks;
  call(visit, value, edit);
  if (edit.remove) {
    removed.reset(Unlink(shard, link));
    return LookupStatus::kOk;
  }
  if (edit.note_use) NoteUse(item, now_seconds);
  SetMarks(item, edit.marks.stale, edit.marks.win_taken);
  if (edit.renew_cas) item.cas = NextCas();
  return LookupStatus::kOk;
}

LookupStatus ItemStore::TouchAndVisit(std::string_view key, TDayTime expire, ValueVisitor call, void* visit) {
  return Touch(key, expire, Liveness::kLiveOnly, LookupStatus::kExpired, call, visit);
}

LookupStatus ItemStore::DeleteItem(std::string_view key, Liveness which) {
  key = BoundedKey(key);
  const size_t hash = HashKey(key);
  Shard& shard = ShardFor(hash);
  const uint64_t floor = LiveFloor();
  OwnedItem removed = Owned(nullptr);
  platform::WriterLock lock(shard.mutex);
  Item** link = FindLink(shard, hash, key);
  if (*link == nullptr) return LookupStatus::kNoItem;
  const bool dead = IsDead(**link, floor);
  removed.reset(Unlink(shard, link));
  return which == Liveness::kLiveOnly && dead ? LookupStatus::kNoItem : LookupStatus::kOk;
}

LookupStatus ItemStore::TouchItem(std::string_view key, TDayTime expire, Liveness which) {
  return Touch(key, expire, which, LookupStatus::kNoItem, nullptr, nullptr);
}

// Sets the expiry of the key's item, then calls visit (when given) as
// GetItem does. An item without room for an expiry is replaced by a copy
// with room, allocated outside the lock, that keeps its cas, flags, value
// and use; when the item changed meanwhile, the copy is made again.
LookupStatus ItemStore::Touch(std::string_view key, TDayTime expire, Liveness which, LookupStatus if_dead,
                              ValueVisitor call, void* visit) {
  key = BoundedKey(key);
  const size_t hash = HashKey(key);
  Shard& shard = ShardFor(hash);
  OwnedItem roomy;
  uint64_t roomy_cas = 0;
  for (;;) {
    const uint64_t floor = LiveFloor();
    OwnedItem displaced = Owned(nullptr);
    uint32_t value_size = 0;
    {
      platform::WriterLock lock(shard.mutex);
      Item** link = FindLink(shard, hash, key);
      Item* item = *link;
      const bool absent = item == nullptr;
      const bool dead = !absent && which == Liveness::kLiveOnly && IsDead(*item, floor);
      if (absent || dead) {
        if (roomy) Unadmit(*roomy);
        return absent ? LookupStatus::kNoItem : if_dead;
      }
      if (!Fits(*item, expire) && roomy && item->cas == roomy_cas && item->value_size == roomy->value_size) {
        ValueOf(*item).copy(ValueBytes(*roomy), item->value_size);
        roomy->flags = item->flags;
        roomy->cas = item->cas;
        UseOf(*roomy).store(UseOf(*item).load(std::memory_order_relaxed) | kExpireRoom, std::memory_order_relaxed);
        LinkInPlace(shard, link, std::exchange(roomy, OwnedItem()), displaced);
        item = *link;
      }
      if (Fits(*item, expire)) {
        SetExpire(*item, expire);
        NoteExpiry(shard, expire, earliest_expiry_);
        if (roomy) Unadmit(*roomy);
        if (call != nullptr) {
          const uint32_t now_seconds = SecondsNow();
          const ItemValue value = ValueFor(*item, &held_, now_seconds);
          NoteUse(*item, now_seconds);
          call(visit, value);
        }
        return LookupStatus::kOk;
      }
      roomy_cas = item->cas;
      value_size = item->value_size;
    }
    if (roomy) Unadmit(*roomy);
    roomy = MakeItem(key, value_size, true);
    if (!roomy) return LookupStatus::kNoMemory;
    if (Admit(*roomy) != McOutcome::kStored) return LookupStatus::kNoMemory;
  }
}

// The new value's length is learnt under the read lock, its item allocated
// without a lock, and the count made again under the write lock, since
// another thread may have counted in between. Only when that changes the
// number of digits does the allocation start over.
template <class Count>
CountOutcome ItemStore::CountWith(std::string_view key, Liveness which, Count count, std::string& text,
                                  ItemValue* after) {
  key = BoundedKey(key);
  const size_t hash = HashKey(key);
  Shard& shard = ShardFor(hash);
  for (;;) {
    uint64_t floor = LiveFloor();
    std::optional<NumberText> seen;
    bool expire_room = false;
    {
      platform::ReaderLock lock(shard.mutex);
      const Item* item = *FindLink(shard, hash, key);
      if (item == nullptr || (which == Liveness::kLiveOnly && IsDead(*item, floor))) return CountOutcome::kNotFound;
      seen = count(*item);
      expire_room = ExpireOf(*item) > 0;
    }
    if (!seen) return CountOutcome::kNotANumber;
    PendingItem fresh(MakeItem(key, static_cast<uint32_t>(seen->Length()), expire_room));
    if (!fresh) return CountOutcome::kNoMemory;
    if (Admit(*fresh.item_) != McOutcome::kStored) return CountOutcome::kNoMemory;

    OwnedItem displaced = Owned(nullptr);
    std::optional<NumberText> counted;
    floor = LiveFloor();
    {
      platform::WriterLock lock(shard.mutex);
      Item** link = FindLink(shard, hash, key);
      const bool absent = *link == nullptr || (which == Liveness::kLiveOnly && IsDead(**link, floor));
      if (!absent) counted = count(**link);
      if (absent || !counted || counted->Length() != fresh.ValueSize() || !Fits(*fresh.item_, ExpireOf(**link))) {
        Unadmit(*fresh.item_);
        if (absent) return CountOutcome::kNotFound;
        if (!counted) return CountOutcome::kNotANumber;
        continue;
      }
      counted->CopyTo(fresh.Value());
      SetExpire(*fresh.item_, ExpireOf(**link));
      fresh.item_->flags = (*link)->flags;
      fresh.item_->cas = NextCas();
      InheritUse(*fresh.item_, **link);
      // Counting changes a value in place: a stale item stays stale.
      const MetaMarks marks = MarksOf(**link);
      SetMarks(*fresh.item_, marks.stale, marks.win_taken);
      if (after != nullptr) {
        after->cas = fresh.item_->cas;
        after->expire = ExpireOf(*fresh.item_);
      }
      LinkInPlace(shard, link, std::move(fresh.item_), displaced);
    }
    text.assign(counted->View());
    return CountOutcome::kDone;
  }
}

CountOutcome ItemStore::IncDecItem(bool increase, std::string_view key, int32_t delta, std::string& result) {
  result.clear();
  const auto count = [increase, delta](const Item& item) -> std::optional<NumberText> {
    const std::optional<int32_t> value = ReadInt32(item);
    if (!value) return std::nullopt;
    return TextOf(text::FormatInt32(CountInt32(increase, *value, delta)));
  };
  return CountWith(key, Liveness::kAny, count, result);
}

CountOutcome ItemStore::CountMemcached(bool increase, std::string_view key, uint64_t delta, uint64_t& result,
                                       uint64_t cas_expected, ItemValue* after) {
  bool other_cas = false;
  const auto count = [increase, delta, cas_expected, &result,
                      &other_cas](const Item& item) -> std::optional<NumberText> {
    other_cas = cas_expected != 0 && item.cas != cas_expected;
    if (other_cas) return std::nullopt;
    const std::optional<uint64_t> value = ReadUint64(item);
    if (!value) return std::nullopt;
    result = CountUint64(increase, *value, delta);
    // A result no longer than the value is written over it, padded with
    // spaces to the value's length, as memcached does.
    NumberText text = TextOf(result);
    if (text.size <= item.value_size) text.padded = item.value_size;
    return text;
  };
  std::string text;
  const CountOutcome outcome = CountWith(key, Liveness::kLiveOnly, count, text, after);
  return outcome == CountOutcome::kNotANumber && other_cas ? CountOutcome::kExists : outcome;
}

McOutcome ItemStore::AddItem(PendingItem item, TDayTime expire, int32_t flags, StoreMode mode) {
  if (!item) return McOutcome::kNoMemory;
  const McVerb verb = mode == StoreMode::kUnlessLive ? McVerb::kAdd : McVerb::kSet;
  return Link(std::move(item.item_), McRequest{verb, expire, flags});
}

// An old item with an expiry needs a new one with room for it: the first
// try under the lock finds out, and the second goes with a copy that has
// room.
McOutcome ItemStore::ReplaceItemData(PendingItem item) {
  if (!item) return McOutcome::kNoMemory;
  for (;;) {
    const McOutcome admitted = Admit(*item.item_);
    if (admitted != McOutcome::kStored) return admitted;
    const std::string_view key = item.Key();
    const size_t hash = HashKey(key);
    Shard& shard = ShardFor(hash);
    OwnedItem displaced = Owned(nullptr);
    {
      platform::WriterLock lock(shard.mutex);
      Item** link = FindLink(shard, hash, key);
      if (*link == nullptr) {
        Unadmit(*item.item_);
        return McOutcome::kNotStored;
      }
      if (Fits(*item.item_, ExpireOf(**link))) {
        SetExpire(*item.item_, ExpireOf(**link));
        item.item_->flags = (*link)->flags;
        item.item_->cas = NextCas();
        InheritUse(*item.item_, **link);
        LinkInPlace(shard, link, std::move(item.item_), displaced);
        return McOutcome::kStored;
      }
      Unadmit(*item.item_);
    }
    OwnedItem roomy = CopyWithExpireRoom(*item.item_);
    if (!roomy) return McOutcome::kNoMemory;
    item.item_ = std::move(roomy);
  }
}

McOutcome ItemStore::StoreMemcached(PendingItem item, const McRequest& request, uint64_t* stored_cas) {
  if (!item) return McOutcome::kNoMemory;
  const size_t size_limit = item_size_limit_.load(std::memory_order_relaxed);
  if (size_limit != 0 && MemcachedItemSize(item.Key().size(), item.ValueSize()) > size_limit) {
    if (request.verb == McVerb::kSet) DeleteItem(item.Key(), Liveness::kLiveOnly);
    return McOutcome::kTooLarge;
  }
  if (request.verb == McVerb::kAppend || request.verb == McVerb::kPrepend) {
    return Combine(std::move(item), request, stored_cas);
  }
  return Link(std::move(item.item_), request, stored_cas);
}

McOutcome ItemStore::Link(OwnedItem fresh, const McRequest& request, uint64_t* stored_cas) {
  // A plain set that cannot go in takes the value it meant to replace with it.
  const auto refused = [&](McOutcome outcome) {
    if (request.verb == McVerb::kSet) DeleteItem(KeyOf(*fresh), Liveness::kLiveOnly);
    return outcome;
  };
  if (!Fits(*fresh, request.expire)) {
    OwnedItem roomy = CopyWithExpireRoom(*fresh);
    if (!roomy) return refused(McOutcome::kNoMemory);
    fresh = std::move(roomy);
  }
  const McOutcome admitted = Admit(*fresh);
  if (admitted != McOutcome::kStored) return refused(admitted);
  SetExpire(*fresh, request.expire);
  fresh->flags = request.flags;
  const std::string_view key = KeyOf(*fresh);
  const size_t hash = HashKey(key);
  Shard& shard = ShardFor(hash);
  const uint64_t floor = LiveFloor();
  OwnedItem displaced = Owned(nullptr);
  size_t crowded_bucket_count = 0;
  {
    platform::WriterLock lock(shard.mutex);
    Item** link = FindLink(shard, hash, key);
    const Item* live = *link != nullptr && !IsDead(**link, floor) ? *link : nullptr;
    bool stale = false;
    const McOutcome outcome = Decide(request, live, stale);
    if (outcome != McOutcome::kStored) {
      Unadmit(*fresh);
      return outcome;
    }
    fresh->cas = NextCas();
    if (stored_cas != nullptr) *stored_cas = fresh->cas;
    if (live != nullptr) {
      InheritUse(*fresh, *live);
      if (stale) SetMarks(*fresh, true, MarksOf(*live).win_taken);
    } else if (IsGhost(shard, hash)) {
      UseOf(*fresh).store(UseOf(*fresh).load(std::memory_order_relaxed) | kGhostUse, std::memory_order_relaxed);
    } else if (limit_.load(std::memory_order_relaxed) != 0) {
      StartProbation(shard, *fresh, hash);
    }
    if (request.win_taken) SetMarks(*fresh, false, true);
    NoteExpiry(shard, request.expire, earliest_expiry_);
    LinkInPlace(shard, link, std::move(fresh), displaced);
    if (IsCrowded(shard)) crowded_bucket_count = BucketCount(shard);
  }
  if (crowded_bucket_count != 0) GrowShard(shard, crowded_bucket_count);
  return McOutcome::kStored;
}

// The old value's size is learnt under the read lock and the combined item
// allocated without a lock; under the write lock the old item must still be
// the one seen (same cas), else it starts over.
McOutcome ItemStore::Combine(PendingItem item, const McRequest& request, uint64_t* stored_cas) {
  const std::string_view key = item.Key();
  const size_t hash = HashKey(key);
  Shard& shard = ShardFor(hash);
  const size_t size_limit = item_size_limit_.load(std::memory_order_relaxed);
  for (;;) {
    uint64_t floor = LiveFloor();
    uint64_t seen_cas = 0;
    bool expire_room = false;
    size_t combined_size = item.ValueSize();
    {
      platform::ReaderLock lock(shard.mutex);
      const Item* current = *FindLink(shard, hash, key);
      if (current == nullptr || IsDead(*current, floor)) return McOutcome::kNotStored;
      if (request.compare_cas && current->cas != request.cas_expected) return McOutcome::kExists;
      seen_cas = current->cas;
      expire_room = ExpireOf(*current) > 0;
      combined_size += current->value_size;
    }
    if (combined_size > std::numeric_limits<uint32_t>::max()) return McOutcome::kTooLarge;
    if (size_limit != 0 && MemcachedItemSize(key.size(), combined_size) > size_limit) return McOutcome::kTooLarge;
    PendingItem combined(MakeItem(key, static_cast<uint32_t>(combined_size), expire_room));
    if (!combined) return McOutcome::kNoMemory;
    const McOutcome admitted = Admit(*combined.item_);
    if (admitted != McOutcome::kStored) return admitted;

    OwnedItem displaced = Owned(nullptr);
    floor = LiveFloor();
    platform::WriterLock lock(shard.mutex);
    Item** link = FindLink(shard, hash, key);
    Item* const current = *link;
    if (current == nullptr || IsDead(*current, floor) || current->cas != seen_cas ||
        !Fits(*combined.item_, ExpireOf(*current))) {
      Unadmit(*combined.item_);
      if (current != nullptr && !IsDead(*current, floor)) continue;
      return McOutcome::kNotStored;
    }
    const std::string_view old_value = ValueOf(*current);
    const std::string_view added(item.Value(), item.ValueSize());
    char* out = combined.Value();
    if (request.verb == McVerb::kPrepend) {
      out = std::copy(added.begin(), added.end(), out);
      std::copy(old_value.begin(), old_value.end(), out);
    } else {
      out = std::copy(old_value.begin(), old_value.end(), out);
      std::copy(added.begin(), added.end(), out);
    }
    SetExpire(*combined.item_, ExpireOf(*current));
    combined.item_->flags = current->flags;
    combined.item_->cas = NextCas();
    if (stored_cas != nullptr) *stored_cas = combined.item_->cas;
    InheritUse(*combined.item_, *current);
    LinkInPlace(shard, link, std::move(combined.item_), displaced);
    return McOutcome::kStored;
  }
}

// Doubles a shard's bucket array. The new array is allocated, and the old one
// freed, outside the lock; a shard that another thread has grown meanwhile is
// left alone. A failed allocation leaves the shard crowded but working.
void ItemStore::GrowShard(Shard& shard, size_t seen_bucket_count) {
  const size_t bucket_count = seen_bucket_count * 2;
  Buckets buckets = MakeBuckets(bucket_count);
  Hashes probation = MakeProbation(bucket_count);
  if (!buckets || !probation) return;
  const auto footprint =
      static_cast<int64_t>(platform::BlockFootprint(buckets.get()) + platform::BlockFootprint(probation.get()));
  {
    platform::WriterLock lock(shard.mutex);
    if (BucketCount(shard) != seen_bucket_count) return;
    for (size_t i = 0; i < seen_bucket_count; ++i) {
      Item* item = shard.buckets[i];
      while (item != nullptr) {
        Item* const next = item->next;
        Item*& bucket = buckets[HashKey(KeyOf(*item)) & (bucket_count - 1)];
        item->next = bucket;
        bucket = item;
        item = next;
      }
    }
    for (size_t i = 0; i < shard.probation_size; ++i) {
      probation[i] = shard.probation[(shard.probation_head + i) % shard.probation_capacity];
    }
    shard.buckets.swap(buckets);
    shard.bucket_mask = bucket_count - 1;
    shard.hand &= shard.bucket_mask;
    shard.probation.swap(probation);
    shard.probation_capacity = ProbationCapacity(bucket_count);
    shard.probation_head = 0;
  }
  held_.fetch_add(footprint - static_cast<int64_t>(platform::BlockFootprint(buckets.get()) +
                                                   platform::BlockFootprint(probation.get())),
                  std::memory_order_relaxed);
}

// The bytes are counted before the item goes in, so that concurrent stores
// each make room for their own item and the total never runs past the limit
// by more than what is being stored at that moment.
McOutcome ItemStore::Admit(const Item& item) {
  const int64_t footprint = Footprint(item);
  const uint64_t limit = limit_.load(std::memory_order_relaxed);
  if (limit != 0 && static_cast<uint64_t>(footprint) > limit) return McOutcome::kTooLarge;
  held_.fetch_add(footprint, std::memory_order_relaxed);
  if (limit == 0 || FitWithin(limit)) return McOutcome::kStored;
  held_.fetch_sub(footprint, std::memory_order_relaxed);
  return McOutcome::kNoMemory;
}

void ItemStore::Unadmit(const Item& item) { held_.fetch_sub(Footprint(item), std::memory_order_relaxed); }

// Expired items go first, when any can be there; then the clock, one shard
// visit at a time, until the held bytes fit. False when a whole round of
// shards held no item at all: nothing is left to evict.
bool ItemStore::FitWithin(uint64_t limit) {
  bool cleaned = false;
  size_t empty_in_a_row = 0;
  for (;;) {
    const auto held = static_cast<uint64_t>(std::max<int64_t>(0, held_.load(std::memory_order_relaxed)));
    if (held <= limit) return true;
    if (!cleaned && earliest_expiry_.load(std::memory_order_relaxed) <= now_()) {
      cleaned = true;
      ReclaimExpired();
      continue;
    }
    if (empty_in_a_row == kShardCount) return false;
    empty_in_a_row = SweepNextShard(held - limit) ? 0 : empty_in_a_row + 1;
  }
}

// Releases a chain of unlinked items (linked through next) after the lock.
void ItemStore::Release(Item* chain) {
  while (chain != nullptr) {
    Item* const next = chain->next;
    Owned(chain).reset();
    chain = next;
  }
}

// Visits the shard after the one the last visit took; returns whether it
// held any item.
bool ItemStore::SweepNextShard(uint64_t need) {
  Shard& shard = shards_[sweep_shard_.fetch_add(1, std::memory_order_relaxed) % kShardCount];
  Item* victims = nullptr;
  {
    platform::WriterLock lock(shard.mutex);
    if (shard.item_count == 0) return false;
    victims = SweepShard(shard, need, LiveFloor(), now_);
  }
  Release(victims);
  return true;
}

// Cleans every shard that may hold an expired or flushed item, and learns
// the exact earliest expiry again. One cleaning at a time; stores that set
// an expiry meanwhile lower the earliest moment themselves.
void ItemStore::ReclaimExpired() {
  platform::MutexLock pass(reclaim_mutex_);
  earliest_expiry_.store(kNoExpiry, std::memory_order_relaxed);
  TDayTime earliest = kNoExpiry;
  for (size_t i = 0; i < kShardCount; ++i) {
    Shard& shard = shards_[i];
    Item* victims = nullptr;
    {
      const uint64_t floor = LiveFloor();
      const TDayTime now = now_();
      platform::WriterLock lock(shard.mutex);
      if (shard.earliest_expiry <= now || shard.cleaned_floor < floor) {
        victims = CleanShard(shard, floor, now_);
      }
      earliest = std::min(earliest, shard.earliest_expiry);
    }
    Release(victims);
  }
  LowerTo(earliest_expiry_, earliest);
}

size_t ItemStore::ItemCount() const {
  size_t count = 0;
  for (size_t i = 0; i < kShardCount; ++i) {
    platform::ReaderLock lock(shards_[i].mutex);
    count += shards_[i].item_count;
  }
  return count;
}

StoreStats ItemStore::Stats() const {
  StoreStats stats;
  for (size_t i = 0; i < kShardCount; ++i) {
    Shard& shard = shards_[i];
    platform::ReaderLock lock(shard.mutex);
    stats.curr_items += shard.item_count;
    stats.key_value_bytes += shard.key_value_bytes;
    stats.evictions += shard.evictions;
    stats.reclaimed += shard.reclaimed;
    stats.expired_unfetched += shard.expired_unfetched;
    stats.evicted_unfetched += shard.evicted_unfetched;
  }
  stats.held_bytes = static_cast<uint64_t>(std::max<int64_t>(0, held_.load(std::memory_order_relaxed)));
  stats.limit_bytes = limit_.load(std::memory_order_relaxed);
  return stats;
}

// Never destroyed: connection threads may still be using the store while the
// process ends, and the operating system takes its memory back at once.
ItemStore& TheStore() {
  static ItemStore* const store = new ItemStore();
  return *store;
}

void SetAllocationFailureForTesting(bool fail) { allocation_failure.store(fail, std::memory_order_relaxed); }

}  // namespace karvel::store
