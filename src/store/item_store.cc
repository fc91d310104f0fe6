#include "store/item_store.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "platform/memory.h"
#include "platform/read_mostly_mutex.h"
#include "store/eviction.h"
#include "store/shard_table.h"
#include "store/slab.h"

namespace karvel::store {
namespace detail {

// Aligned so that threads working on neighbouring shards do not share cache
// lines.
struct alignas(64) Shard {
  platform::ReadMostlyMutex mutex;
  Table table GUARDED_BY(mutex);
  Eviction eviction GUARDED_BY(mutex);
  // No item here expires before this; lowered when an item's expiry is set,
  // made exact again when the shard is cleaned of dead items.
  platform::TDayTime earliest_expiry GUARDED_BY(mutex) = platform::kNeverExpires;
  uint64_t cleaned_floor GUARDED_BY(mutex) = 0;  // the flush floor of its last cleaning
  // A background walk's pass over the shard: open from its first bucket to
  // its last; the earliest expiry of what it kept and of what stores set
  // meanwhile, and the flush floor at its start, become the shard's when it
  // closes.
  bool pass_open GUARDED_BY(mutex) = false;
  platform::TDayTime pass_earliest GUARDED_BY(mutex) = platform::kNeverExpires;
  uint64_t pass_floor GUARDED_BY(mutex) = 0;
};

// A shard's buckets and their count as of its table's last change, peeked
// at without the lock to aim prefetches (PublishTable, PeekedBucket). They
// sit apart from the shards, whose lines every store writes, so that a
// prefetch finds them in its own cache: they change only when a table grows.
struct TableHint {
  std::atomic<const Bucket*> buckets{nullptr};
  std::atomic<size_t> bucket_count{0};
};

}  // namespace detail

namespace {

using detail::Admission;
using detail::Bucket;
using detail::Buckets;
using detail::EvictionArrays;
using detail::Item;
using detail::OwnedItem;
using detail::Place;
using detail::Shard;
using detail::TableHint;
using platform::kNeverExpires;
using platform::TDayTime;

constexpr uint64_t kCasChunk = 1024;

// Every store, and every Reset of one, starts a new epoch of cas chunks.
std::atomic<uint64_t> next_epoch{1};

void LowerTo(std::atomic<TDayTime>& earliest, TDayTime moment) {
  TDayTime seen = earliest.load(std::memory_order_relaxed);
  while (moment < seen && !earliest.compare_exchange_weak(seen, moment, std::memory_order_relaxed)) {
  }
}

void NoteExpiry(Shard& shard, TDayTime expire, std::atomic<TDayTime>& earliest) REQUIRES(shard.mutex) {
  if (!Expires(expire)) return;
  shard.pass_earliest = std::min(shard.pass_earliest, expire);
  if (expire >= shard.earliest_expiry) return;
  shard.earliest_expiry = expire;
  LowerTo(earliest, expire);
}

// stale: the request stores over a newer cas, so its item goes in stale.
StoreOutcome Decide(const StoreRequest& request, const Item* live, bool& stale) {
  switch (request.condition) {
    case Condition::kIfAbsent:
      return live == nullptr ? StoreOutcome::kStored : StoreOutcome::kItemExists;
    case Condition::kIfLive:
      return live == nullptr ? StoreOutcome::kNoItem : StoreOutcome::kStored;
    case Condition::kIfCasMatches:
      if (live == nullptr) return StoreOutcome::kNoItem;
      if (detail::CasOf(*live) == request.cas) return StoreOutcome::kStored;
      stale = request.older_cas_stores_stale && request.cas < detail::CasOf(*live);
      return stale ? StoreOutcome::kStored : StoreOutcome::kCasDiffers;
    case Condition::kAlways:
      break;
  }
  return StoreOutcome::kStored;
}

int64_t ArraysFootprint(const Buckets& buckets, const EvictionArrays& arrays) {
  return static_cast<int64_t>(detail::BucketsFootprint(buckets) + detail::EvictionArraysFootprint(arrays));
}

// The arrays for a table grown from seen_bucket_count buckets. The ghosts
// are made anew only when the growth changes their size: a block of them at
// every growth, freed at the next, left the allocator's memory in pieces
// (4 bytes more an item at a million items without a limit).
EvictionArrays ArraysForGrowth(size_t bucket_count, size_t seen_bucket_count, bool limited) {
  const size_t ghost_bits = detail::GhostBitsFor(bucket_count, limited);
  const bool same = ghost_bits == detail::GhostBitsFor(seen_bucket_count, limited);
  return detail::MakeEvictionArrays(bucket_count, same ? 0 : ghost_bits);
}

// Frees items that no account counts any more.
void FreeUncounted(Item* chain) {
  while (chain != nullptr) {
    Item* const next = detail::ChainNext(*chain);
    OwnedItem(chain).reset();
    chain = next;
  }
}

bool MayHoldDead(const Shard& shard, uint64_t floor, TDayTime now) REQUIRES_SHARED(shard.mutex) {
  return shard.table.item_count != 0 && (shard.earliest_expiry <= now || shard.cleaned_floor < floor);
}

// A cas of 48 bits or more needs a wide item. The copy is counted as it is
// made, past any limit: it is made under the shard's lock, where nothing can
// be evicted, and only after a snapshot brought such a cas. The item was
// admitted; when its deleter does not give its bytes back, they go back
// here. False when the copy cannot be allocated.
bool FitCas(OwnedItem& item, uint64_t cas, detail::MemoryAccount& account) {
  if (detail::CasFits(*item, cas)) return true;
  OwnedItem wide = detail::WideCopy(*item);
  if (!wide) {
    if (item.get_deleter().account == nullptr) account.Release(detail::Footprint(*item));
    return false;
  }
  account.Add(detail::Footprint(*wide));
  if (item.get_deleter().account == nullptr) account.Release(detail::Footprint(*item));
  wide.get_deleter() = item.get_deleter();
  item = std::move(wide);
  return true;
}

// A new cas the found item cannot hold puts a wide copy in its place; when
// that cannot be made, the item goes, so that no client holds a cas that
// still matches the changed item.
bool RenewCas(Shard& shard, Place& place, uint64_t cas, detail::MemoryAccount& account, OwnedItem& displaced)
    REQUIRES(shard.mutex) {
  if (!detail::CasFits(*place.item, cas)) {
    OwnedItem wide = detail::WideCopy(*place.item);
    if (!wide) {
      displaced.reset(Unlink(shard.table, place));
      return false;
    }
    account.Add(detail::Footprint(*wide));
    wide.get_deleter().account = &account.Bytes();
    LinkInPlace(shard.table, place, std::move(wide), displaced);
  }
  detail::SetCas(*place.item, cas);
  return true;
}

// fresh, which Fits them, takes the place of the found item with its
// expiry, flags and earned use, and the given new cas; false when the cas
// needs a wide copy that cannot be made.
bool TakeOver(Shard& shard, Place& place, OwnedItem fresh, uint64_t cas, detail::MemoryAccount& account,
              OwnedItem& displaced) REQUIRES(shard.mutex) {
  if (!FitCas(fresh, cas, account)) return false;
  const Item& current = *place.item;
  SetExpire(*fresh, detail::ExpireOf(current));
  detail::SetFlags(*fresh, detail::FlagsOf(current));
  detail::SetCas(*fresh, cas);
  InheritUse(*fresh, current);
  LinkInPlace(shard.table, place, std::move(fresh), displaced);
  return true;
}

// One drain at a time: a store that needs room while another drains waits
// for it, since the clock would otherwise evict items whose slots only add
// to the idle room while the walk goes on.
platform::Mutex& DrainMutex() {
  static auto* const mutex = new platform::Mutex();
  return *mutex;
}

int64_t FootprintOfChain(const Item* chain) {
  int64_t bytes = 0;
  for (; chain != nullptr; chain = detail::ChainNext(*chain)) bytes += detail::Footprint(*chain);
  return bytes;
}

// Tables only grow while the store serves (Reset runs alone), and the
// pointer is published before the count and peeked at after it: a peek
// that sees a count sees its array or a later, larger one, so its bucket
// lies inside whatever array it reads. An array that stops being published
// is freed only after the peeks that may have seen it (RetireBuckets).
void PublishTable(const Shard& shard, TableHint& hint) REQUIRES(shard.mutex) {
  hint.buckets.store(shard.table.buckets.get(), std::memory_order_seq_cst);
  hint.bucket_count.store(shard.table.bucket_count, std::memory_order_seq_cst);
}

void RetireBuckets(Buckets& buckets) {
  platform::AwaitPeeks();
  buckets.reset();
}

// The key's home bucket in the shard's published table; none before the
// first table. Only inside a platform::PeekScope may the bucket be read.
const Bucket* PeekedBucket(const TableHint& hint, size_t hash) {
  const size_t bucket_count = hint.bucket_count.load(std::memory_order_seq_cst);
  const Bucket* const buckets = hint.buckets.load(std::memory_order_seq_cst);
  if (bucket_count == 0) return nullptr;
  return buckets + detail::HomeAmong(bucket_count, hash);
}

// An item's first two lines hold its header, its key and the start of its
// value, wherever in a line it begins.
void PrefetchItem(const void* item) {
  const auto* const bytes = static_cast<const char*>(item);
  __builtin_prefetch(bytes);
  __builtin_prefetch(bytes + 63);
}

// The room an item needs for the expiry and flags it will take.
detail::ItemRoom RoomFor(TDayTime expire, int32_t flags) { return detail::ItemRoom{Expires(expire), flags != 0}; }

}  // namespace

// Makes room for an admission: expired items first, when any can be there;
// then the clock, one shard visit at a time. Gives up (false) when a whole
// round of shards held no item at all: nothing is left to evict.
class ItemStore::RoomMaker {
 public:
  explicit RoomMaker(ItemStore& store) : store_(store) {}

  bool operator()(uint64_t excess) {
    if (!drained_) {
      drained_ = true;
      if (DrainIdleBlocks()) return true;
    }
    if (!cleaned_ && store_.earliest_expiry_.load(std::memory_order_relaxed) <= store_.now_()) {
      cleaned_ = true;
      store_.ReclaimExpired();
      return true;
    }
    if (empty_in_a_row_ == store_.ShardCount()) return false;
    empty_in_a_row_ = store_.SweepNextShard(excess) ? 0 : empty_in_a_row_ + 1;
    return true;
  }

 private:
  // Room that items of sizes no longer stored left in blocks comes back
  // before anything is evicted by the clock: the sparsest blocks lose their
  // items and go back to the system, for any size to use.
  bool DrainIdleBlocks() {
    const uint64_t limit = store_.account_.Limit();
    if (detail::BytesToDrain(limit) == 0) return false;
    platform::MutexLock one_at_a_time(DrainMutex());
    // A drain that ended while this one waited may have left nothing to do.
    if (!detail::StartDrain(detail::BytesToDrain(limit))) return true;
    // A block empties only once the walk has passed every shard that holds
    // one of its items: the bytes released on the way stay counted until
    // the walk ends, so that other stores do not take new blocks meanwhile.
    int64_t held_back = 0;
    for (size_t i = 0; i < store_.ShardCount(); ++i) {
      Shard& shard = store_.shards_[i];
      Item* victims = nullptr;
      {
        platform::WriterLock lock(shard.mutex);
        victims = detail::RemoveDraining(shard.table, shard.eviction);
      }
      const int64_t bytes = FootprintOfChain(victims);
      store_.account_.Add(bytes);
      held_back += bytes;
      store_.Release(victims);
    }
    detail::FinishDrain();
    store_.account_.Add(-held_back);
    return true;
  }

  ItemStore& store_;
  bool drained_ = false;
  bool cleaned_ = false;
  size_t empty_in_a_row_ = 0;
};

// Construction happens at start-up: an index that cannot be allocated then
// is the one failure the store reports by throwing.
ItemStore::ItemStore(Clock now, StoreShape shape)
    : now_(now),
      shape_(shape),
      shard_shift_(static_cast<unsigned>(std::numeric_limits<size_t>::digits) - shape.shard_bits),
      shards_(new Shard[size_t{1} << shape.shard_bits]),
      hints_(new TableHint[size_t{1} << shape.shard_bits]) {
  assert(shape.shard_bits >= 1 && shape.shard_bits <= 16);
  assert(shape.initial_buckets_per_shard > 0);
  Reset();
}

ItemStore::~ItemStore() {
  for (size_t i = 0; i < ShardCount(); ++i) {
    Shard& shard = shards_[i];
    Item* items = nullptr;
    {
      platform::WriterLock lock(shard.mutex);
      items = TakeAll(shard.table);
    }
    FreeUncounted(items);
  }
}

void ItemStore::Reset() {
  int64_t arrays = 0;
  for (size_t i = 0; i < ShardCount(); ++i) arrays += ResetShard(shards_[i]);
  account_.Reset(arrays);
  sweep_shard_.store(0, std::memory_order_relaxed);
  earliest_expiry_.store(kNeverExpires, std::memory_order_relaxed);
  flush_word_.store(0, std::memory_order_relaxed);
  pending_flush_at_.store(0, std::memory_order_relaxed);
  cas_counter_.store(1, std::memory_order_relaxed);
  epoch_ = next_epoch.fetch_add(1, std::memory_order_relaxed);
}

// Gives the shard empty initial arrays and a fresh policy; returns the
// arrays' footprint.
int64_t ItemStore::ResetShard(Shard& shard) {
  const size_t bucket_count = shape_.initial_buckets_per_shard;
  Buckets buckets = detail::MakeBuckets(bucket_count);
  EvictionArrays arrays =
      detail::MakeEvictionArrays(bucket_count, detail::GhostBitsFor(bucket_count, account_.Limit() != 0));
  if (!buckets || !arrays) throw std::bad_alloc();
  const int64_t footprint = ArraysFootprint(buckets, arrays);
  Item* items = nullptr;
  {
    platform::WriterLock lock(shard.mutex);
    if (shard.table.buckets) items = TakeAll(shard.table);
    shard.table.buckets.swap(buckets);
    shard.table.bucket_count = bucket_count;
    PublishTable(shard, HintOf(shard));
    ResetEviction(shard.eviction, arrays, bucket_count);
    shard.earliest_expiry = kNeverExpires;
    shard.cleaned_floor = 0;
    shard.pass_open = false;
    shard.pass_earliest = kNeverExpires;
    shard.pass_floor = 0;
  }
  FreeUncounted(items);
  if (buckets) RetireBuckets(buckets);
  return footprint;
}

size_t ItemStore::ShardCount() const { return size_t{1} << shape_.shard_bits; }

// Shards are picked by the top bits of the hash and buckets by the low bits,
// so the two choices stay independent.
Shard& ItemStore::ShardFor(size_t hash) const { return shards_[hash >> shard_shift_]; }

TableHint& ItemStore::HintOf(const Shard& shard) const { return hints_[static_cast<size_t>(&shard - shards_.get())]; }

OwnedItem ItemStore::Owned(Item* item) { return OwnedItem(item, detail::ItemFree{&account_.Bytes()}); }

bool ItemStore::IsDead(const Item& item, uint64_t floor) const { return IsDeadAt(item, floor, now_); }

ItemValue ItemStore::ValueFor(const Item& item, uint32_t now_seconds) const {
  return ItemValue{detail::ValueOf(item),
                   detail::FlagsOf(item),
                   detail::CasOf(item),
                   &item,
                   &account_.Bytes(),
                   detail::ExpireOf(item),
                   detail::IdleSeconds(item, now_seconds),
                   detail::MarksOf(item)};
}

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
    word = cas_counter_.load(std::memory_order_relaxed) << 1;
    flush_word_.store(word, std::memory_order_release);
    LowerTo(earliest_expiry_, -kNeverExpires);
  }
  return word >> 1;
}

// Every chunk handed out before a flush lies below its floor, and every
// later one at or above it; a thread whose chunk a flush left behind, or
// that comes from another store or epoch, takes a new one.
uint64_t ItemStore::NextCas() const {
  thread_local uint64_t epoch = 0;
  thread_local uint64_t next = 0;
  thread_local uint64_t end = 0;
  if (epoch != epoch_ || next == end || next < LiveFloor()) {
    epoch = epoch_;
    next = cas_counter_.fetch_add(kCasChunk, std::memory_order_relaxed);
    end = next + kCasChunk;
  }
  return next++;
}

void ItemStore::FlushAll(TDayTime at) {
  platform::MutexLock lock(flush_mutex_);
  if (at <= now_()) {
    flush_word_.store(cas_counter_.load(std::memory_order_relaxed) << 1, std::memory_order_release);
    LowerTo(earliest_expiry_, -kNeverExpires);
    return;
  }
  pending_flush_at_.store(at, std::memory_order_relaxed);
  flush_word_.store(flush_word_.load(std::memory_order_relaxed) | 1, std::memory_order_release);
}

// Items up to 64 KiB live in the store's blocks and larger ones come straight
// from the system, so that what the store counts is what the process holds:
// glibc's pool per worker, holding items too, left sets of 100 B to 100 KiB
// through a 256 MiB limit at 443 MB resident after 5 GB.
void ItemStore::SetMemoryLimit(uint64_t bytes) {
  account_.SetLimit(bytes);
  if (bytes == 0) return;
  platform::KeepAllocatorCompact();
  RoomMaker room(*this);
  account_.FitWithin(bytes, room);
}

void ItemStore::Prefetch(std::span<const std::string_view> keys) const {
  while (!keys.empty()) {
    const size_t count = std::min(keys.size(), kPrefetchBatch);
    PrefetchBatch(keys.first(count));
    keys = keys.subspan(count);
  }
}

// Two rounds over the batch, the second asking for what the first brought
// near: the shards' lines (for the lookups' locks) and the home buckets,
// then the items whose tags match. The rounds peek instead of taking the
// shards' locks, so that a key's lookup is the only time it takes one; a
// bucket seen mid-change only aims a prefetch wrong. A thread that cannot
// peek prefetches the buckets alone. The arrays are left unset: only the
// batch's entries are read.
void ItemStore::PrefetchBatch(std::span<const std::string_view> keys) const {
  std::array<size_t, kPrefetchBatch> hashes;
  std::array<const Bucket*, kPrefetchBatch> homes;
  const platform::PeekScope peek;
  for (size_t i = 0; i < keys.size(); ++i) {
    hashes[i] = detail::HashKey(keys[i]);
    const Shard& shard = ShardFor(hashes[i]);
    __builtin_prefetch(&shard);
    homes[i] = PeekedBucket(HintOf(shard), hashes[i]);
    __builtin_prefetch(homes[i]);
  }
  if (!peek.Active()) return;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (homes[i] != nullptr) detail::PeekMatches(*homes[i], detail::TagOf(hashes[i]), PrefetchItem);
  }
}

// Looking is not asking: FindItem (no visit) leaves the item's use alone.
LookupStatus ItemStore::FindItem(std::string_view key) const { return VisitLiveItem(key, nullptr, nullptr); }

bool ItemStore::IsFlushed(std::string_view key) const {
  const size_t hash = detail::HashKey(key);
  Shard& shard = ShardFor(hash);
  const uint64_t floor = LiveFloor();
  platform::ReaderLock lock(shard.mutex);
  const Item* item = FindPlace(shard.table, hash, key).item;
  return item != nullptr && detail::CasOf(*item) < floor;
}

LookupStatus ItemStore::VisitLiveItem(std::string_view key, ValueVisitor call, void* visit) const {
  const size_t hash = detail::HashKey(key);
  Shard& shard = ShardFor(hash);
  const uint64_t floor = LiveFloor();
  platform::ReaderLock lock(shard.mutex);
  const Item* item = FindPlace(shard.table, hash, key).item;
  if (item == nullptr) return LookupStatus::kNoItem;
  if (IsDead(*item, floor)) return LookupStatus::kExpired;
  if (call == nullptr) return LookupStatus::kOk;
  const uint32_t now_seconds = detail::SecondsNow();
  const ItemValue value = ValueFor(*item, now_seconds);
  NoteUse(*item, now_seconds);
  call(visit, value);
  return LookupStatus::kOk;
}

// Without a visit, the key's item goes (with kLiveOnly, a dead one goes too
// but counts as absent); with one, a live item is edited as it says, and a
// dead one goes unseen: no reader sees it any more.
LookupStatus ItemStore::RemoveOrEdit(std::string_view key, Liveness which, EditVisitor call, void* visit) {
  const size_t hash = detail::HashKey(key);
  Shard& shard = ShardFor(hash);
  const uint64_t floor = LiveFloor();
  OwnedItem removed = Owned(nullptr);
  platform::WriterLock lock(shard.mutex);
  Place place = FindPlace(shard.table, hash, key);
  if (place.item == nullptr) return LookupStatus::kNoItem;
  Item& item = *place.item;
  const bool dead = IsDead(item, floor);
  if (call == nullptr || dead) removed.reset(Unlink(shard.table, place));
  if (call == nullptr) return which == Liveness::kLiveOnly && dead ? LookupStatus::kNoItem : LookupStatus::kOk;
  if (dead) return LookupStatus::kExpired;
  const uint32_t now_seconds = detail::SecondsNow();
  ItemValue value = ValueFor(item, now_seconds);
  value.footprint = static_cast<uint64_t>(detail::Footprint(item));
  ItemEdit edit;
  edit.marks = value.marks;
  call(visit, value, edit);
  if (edit.remove) {
    removed.reset(Unlink(shard.table, place));
    return LookupStatus::kOk;
  }
  if (edit.note_use) NoteUse(item, now_seconds);
  if (edit.marks.stale != value.marks.stale || edit.marks.win_taken != value.marks.win_taken) {
    SetMarks(item, edit.marks.stale, edit.marks.win_taken);
  }
  if (edit.renew_cas && !RenewCas(shard, place, NextCas(), account_, removed)) return LookupStatus::kNoMemory;
  return LookupStatus::kOk;
}

LookupStatus ItemStore::TouchAndVisit(std::string_view key, TDayTime expire, ValueVisitor call, void* visit) {
  return Touch(key, expire, Liveness::kLiveOnly, LookupStatus::kExpired, call, visit);
}

LookupStatus ItemStore::DeleteItem(std::string_view key, Liveness which) {
  return RemoveOrEdit(key, which, nullptr, nullptr);
}

DeleteOutcome ItemStore::DeleteIfCas(std::string_view key, uint64_t cas) {
  bool differs = false;
  const LookupStatus status = EditItem(key, [cas, &differs](const ItemValue& item, ItemEdit& edit) {
    differs = item.cas != cas;
    edit.remove = !differs;
  });
  if (status != LookupStatus::kOk) return DeleteOutcome::kNoItem;
  return differs ? DeleteOutcome::kCasDiffers : DeleteOutcome::kDeleted;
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
  const size_t hash = detail::HashKey(key);
  Shard& shard = ShardFor(hash);
  OwnedItem roomy;
  uint64_t roomy_cas = 0;
  for (;;) {
    const uint64_t floor = LiveFloor();
    OwnedItem displaced = Owned(nullptr);
    uint32_t value_size = 0;
    bool flags_room = false;
    {
      platform::WriterLock lock(shard.mutex);
      Place place = FindPlace(shard.table, hash, key);
      Item* item = place.item;
      const bool absent = item == nullptr;
      const bool dead = !absent && which == Liveness::kLiveOnly && IsDead(*item, floor);
      if (absent || dead) {
        if (roomy) Unadmit(*roomy);
        return absent ? LookupStatus::kNoItem : if_dead;
      }
      if (!Fits(*item, expire) && roomy && detail::CasOf(*item) == roomy_cas &&
          detail::ValueSize(*item) == detail::ValueSize(*roomy) && Fits(*roomy, 0, detail::FlagsOf(*item))) {
        detail::ValueOf(*item).copy(detail::ValueBytes(*roomy), detail::ValueSize(*item));
        detail::SetFlags(*roomy, detail::FlagsOf(*item));
        detail::SetCas(*roomy, detail::CasOf(*item));
        detail::SetUseBits(*roomy, detail::UseBits(*item));
        detail::AccessOf(*roomy).store(detail::AccessOf(*item).load(std::memory_order_relaxed),
                                       std::memory_order_relaxed);
        LinkInPlace(shard.table, place, std::exchange(roomy, OwnedItem()), displaced);
        item = place.item;
      }
      if (Fits(*item, expire)) {
        SetExpire(*item, expire);
        NoteExpiry(shard, expire, earliest_expiry_);
        if (roomy) Unadmit(*roomy);
        if (call != nullptr) {
          const uint32_t now_seconds = detail::SecondsNow();
          const ItemValue value = ValueFor(*item, now_seconds);
          NoteUse(*item, now_seconds);
          call(visit, value);
        }
        return LookupStatus::kOk;
      }
      roomy_cas = detail::CasOf(*item);
      value_size = detail::ValueSize(*item);
      flags_room = detail::FlagsOf(*item) != 0;
    }
    if (roomy) Unadmit(*roomy);
    roomy = detail::MakeItem(key, value_size, detail::ItemRoom{true, flags_room, roomy_cas >= detail::kNarrowCasLimit});
    if (!roomy) return LookupStatus::kNoMemory;
    if (Admit(*roomy) != StoreOutcome::kStored) return LookupStatus::kNoMemory;
  }
}

// A reserved item's deleter takes its bytes off the account: one that is
// released unstored gives its reservation back by itself.
StoreOutcome ItemStore::Reserve(PendingItem& item) {
  if (!item) return StoreOutcome::kNoMemory;
  if (account_.Limit() == 0 || item.item_.get_deleter().account != nullptr) return StoreOutcome::kStored;
  const StoreOutcome admitted = Admit(*item.item_);
  if (admitted == StoreOutcome::kStored) item.item_.get_deleter().account = &account_.Bytes();
  return admitted;
}

StoreOutcome ItemStore::Store(PendingItem item, const StoreRequest& request, uint64_t* given_cas) {
  if (!item) return StoreOutcome::kNoMemory;
  OwnedItem fresh = std::move(item.item_);
  if (!Fits(*fresh, request.expire, request.flags)) {
    // The copy is counted anew; the original gives back what it reserved.
    fresh = detail::CopyWithRoom(*fresh, RoomFor(request.expire, request.flags));
    if (!fresh) return StoreOutcome::kNoMemory;
  }
  // From here the item's deleter gives its bytes back, whether it was
  // reserved or is admitted now.
  if (fresh.get_deleter().account == nullptr) {
    const StoreOutcome admitted = Admit(*fresh);
    if (admitted != StoreOutcome::kStored) return admitted;
    fresh.get_deleter().account = &account_.Bytes();
  }
  SetExpire(*fresh, request.expire);
  detail::SetFlags(*fresh, request.flags);
  const std::string_view key = detail::KeyOf(*fresh);
  const size_t hash = detail::HashKey(key);
  Shard& shard = ShardFor(hash);
  const uint64_t floor = LiveFloor();
  OwnedItem displaced = Owned(nullptr);
  size_t crowded_bucket_count = 0;
  for (;;) {
    size_t full_bucket_count = 0;
    {
      platform::WriterLock lock(shard.mutex);
      Place place = FindPlace(shard.table, hash, key);
      const Item* live = place.item != nullptr && !IsDead(*place.item, floor) ? place.item : nullptr;
      bool stale = false;
      const StoreOutcome outcome = Decide(request, live, stale);
      if (outcome != StoreOutcome::kStored) return outcome;
      if (place.item != nullptr || !detail::IsFull(shard.table)) {
        const uint64_t cas = NextCas();
        if (!FitCas(fresh, cas, account_)) return StoreOutcome::kNoMemory;
        detail::SetCas(*fresh, cas);
        if (given_cas != nullptr) *given_cas = cas;
        if (live != nullptr) {
          InheritUse(*fresh, *live);
        } else {
          NoteNewKey(shard.table, shard.eviction, *fresh, hash, account_.Limit() != 0);
        }
        if (stale || request.win_taken) {
          SetMarks(*fresh, stale, request.win_taken || (stale && detail::MarksOf(*live).win_taken));
        }
        if (request.fetched) NoteUse(*fresh, detail::SecondsNow());
        NoteExpiry(shard, request.expire, earliest_expiry_);
        LinkInPlace(shard.table, place, std::move(fresh), displaced);
        if (IsCrowded(shard.table)) crowded_bucket_count = shard.table.bucket_count;
        break;
      }
      full_bucket_count = shard.table.bucket_count;
    }
    // Other stores filled the table while its growth was under way: it grows
    // now, or, when it cannot, takes no new key.
    if (!GrowShard(shard, full_bucket_count)) return StoreOutcome::kNoMemory;
  }
  if (crowded_bucket_count != 0) GrowShard(shard, crowded_bucket_count);
  return StoreOutcome::kStored;
}

// An old item with an expiry or flags needs a new one with room for them:
// the first try under the lock finds out, and the second goes with a copy
// that has room.
StoreOutcome ItemStore::ReplaceValue(PendingItem item) {
  if (!item) return StoreOutcome::kNoMemory;
  OwnedItem fresh = std::move(item.item_);
  for (;;) {
    const StoreOutcome admitted = Admit(*fresh);
    if (admitted != StoreOutcome::kStored) return admitted;
    const std::string_view key = detail::KeyOf(*fresh);
    const size_t hash = detail::HashKey(key);
    Shard& shard = ShardFor(hash);
    OwnedItem displaced = Owned(nullptr);
    detail::ItemRoom room;
    {
      platform::WriterLock lock(shard.mutex);
      Place place = FindPlace(shard.table, hash, key);
      if (place.item == nullptr) {
        Unadmit(*fresh);
        return StoreOutcome::kNoItem;
      }
      const TDayTime expire = detail::ExpireOf(*place.item);
      const int32_t flags = detail::FlagsOf(*place.item);
      if (Fits(*fresh, expire, flags)) {
        return TakeOver(shard, place, std::move(fresh), NextCas(), account_, displaced) ? StoreOutcome::kStored
                                                                                        : StoreOutcome::kNoMemory;
      }
      room = RoomFor(expire, flags);
      Unadmit(*fresh);
    }
    OwnedItem roomy = detail::CopyWithRoom(*fresh, room);
    if (!roomy) return StoreOutcome::kNoMemory;
    fresh = std::move(roomy);
  }
}

// The new value's length is learnt under the read lock, its item allocated
// without a lock, and the length learnt again under the write lock, since
// another thread may have changed the item in between. Only when that
// changes the length does the allocation start over.
StoreOutcome ItemStore::RewriteWith(std::string_view key, Liveness which, const Rewriter& rewriter, uint64_t cas,
                                    uint64_t* given_cas) {
  const size_t hash = detail::HashKey(key);
  Shard& shard = ShardFor(hash);
  for (;;) {
    uint64_t floor = LiveFloor();
    std::optional<uint32_t> length;
    detail::ItemRoom room;
    {
      platform::ReaderLock lock(shard.mutex);
      const Item* item = FindPlace(shard.table, hash, key).item;
      if (item == nullptr || (which == Liveness::kLiveOnly && IsDead(*item, floor))) return StoreOutcome::kNoItem;
      if (cas != kAnyCas && detail::CasOf(*item) != cas) return StoreOutcome::kCasDiffers;
      length = rewriter.measure(rewriter.rewrite, ValueFor(*item, detail::SecondsNow()));
      room = RoomFor(detail::ExpireOf(*item), detail::FlagsOf(*item));
    }
    if (!length) return StoreOutcome::kRefused;
    OwnedItem fresh = detail::MakeItem(key, *length, room);
    if (!fresh) return StoreOutcome::kNoMemory;
    const StoreOutcome admitted = Admit(*fresh);
    if (admitted != StoreOutcome::kStored) return admitted;

    OwnedItem displaced = Owned(nullptr);
    floor = LiveFloor();
    platform::WriterLock lock(shard.mutex);
    Place place = FindPlace(shard.table, hash, key);
    const bool absent = place.item == nullptr || (which == Liveness::kLiveOnly && IsDead(*place.item, floor));
    const bool cas_differs = !absent && cas != kAnyCas && detail::CasOf(*place.item) != cas;
    const ItemValue current = absent ? ItemValue{} : ValueFor(*place.item, detail::SecondsNow());
    std::optional<uint32_t> again;
    if (!absent && !cas_differs) again = rewriter.measure(rewriter.rewrite, current);
    if (absent || cas_differs || !again || *again != *length ||
        !Fits(*fresh, detail::ExpireOf(*place.item), detail::FlagsOf(*place.item))) {
      Unadmit(*fresh);
      if (absent) return StoreOutcome::kNoItem;
      if (cas_differs) return StoreOutcome::kCasDiffers;
      if (!again) return StoreOutcome::kRefused;
      continue;
    }
    rewriter.write(rewriter.rewrite, current, detail::ValueBytes(*fresh));
    const uint64_t new_cas = NextCas();
    if (!TakeOver(shard, place, std::move(fresh), new_cas, account_, displaced)) return StoreOutcome::kNoMemory;
    if (given_cas != nullptr) *given_cas = new_cas;
    if (rewriter.keeps_marks) SetMarks(*place.item, current.marks.stale, current.marks.win_taken);
    return StoreOutcome::kStored;
  }
}

// Grows a shard's buckets. A failed allocation leaves the shard crowded but
// working, until its last slot is taken; then a new key waits for its
// growth, and gets no memory only when it cannot grow.
bool ItemStore::GrowShard(Shard& shard, size_t seen_bucket_count) {
  return ResizeShard(shard, seen_bucket_count, detail::GrownBucketCount(seen_bucket_count));
}

// The new arrays are allocated, and the old ones freed, outside the lock; a
// shard that another thread has resized meanwhile is left alone.
bool ItemStore::ResizeShard(Shard& shard, size_t seen_bucket_count, size_t bucket_count) {
  Buckets buckets = detail::MakeBuckets(bucket_count);
  EvictionArrays arrays = ArraysForGrowth(bucket_count, seen_bucket_count, account_.Limit() != 0);
  if (!buckets || !arrays) return false;
  const int64_t footprint = ArraysFootprint(buckets, arrays);
  {
    platform::WriterLock lock(shard.mutex);
    if (shard.table.bucket_count != seen_bucket_count) return true;
    MoveInto(shard.table, buckets, bucket_count);
    PublishTable(shard, HintOf(shard));
    ResizeEviction(shard.eviction, arrays, bucket_count, seen_bucket_count);
  }
  account_.Add(footprint - ArraysFootprint(buckets, arrays));
  RetireBuckets(buckets);
  return true;
}

StoreOutcome ItemStore::Admit(const Item& item) {
  RoomMaker room(*this);
  switch (account_.Admit(detail::Footprint(item), room)) {
    case Admission::kAdmitted:
      return StoreOutcome::kStored;
    case Admission::kNoRoom:
      return StoreOutcome::kNoMemory;
    case Admission::kTooLarge:
      break;
  }
  return StoreOutcome::kTooLarge;
}

void ItemStore::Unadmit(const Item& item) { account_.Release(detail::Footprint(item)); }

// Releases a chain of unlinked items (linked through ChainNext) after the
// lock.
void ItemStore::Release(Item* chain) {
  while (chain != nullptr) {
    Item* const next = detail::ChainNext(*chain);
    Owned(chain).reset();
    chain = next;
  }
}

// Visits the shard after the one the last visit took; returns whether it
// held any item.
bool ItemStore::SweepNextShard(uint64_t need) {
  Shard& shard = shards_[sweep_shard_.fetch_add(1, std::memory_order_relaxed) & (ShardCount() - 1)];
  Item* victims = nullptr;
  {
    platform::WriterLock lock(shard.mutex);
    if (shard.table.item_count == 0) return false;
    victims = Sweep(shard.table, shard.eviction, need, LiveFloor(), now_);
  }
  Release(victims);
  return true;
}

// Cleans every shard that may hold an expired or flushed item, and learns
// the exact earliest expiry again. One cleaning at a time; stores that set
// an expiry meanwhile lower the earliest moment themselves.
void ItemStore::ReclaimExpired() {
  platform::MutexLock pass(reclaim_mutex_);
  earliest_expiry_.store(kNeverExpires, std::memory_order_relaxed);
  TDayTime earliest = kNeverExpires;
  for (size_t i = 0; i < ShardCount(); ++i) {
    Shard& shard = shards_[i];
    Item* victims = nullptr;
    {
      const uint64_t floor = LiveFloor();
      const TDayTime now = now_();
      platform::WriterLock lock(shard.mutex);
      if (shard.earliest_expiry <= now || shard.cleaned_floor < floor) {
        victims = RemoveDead(shard.table, shard.eviction, floor, now_, shard.earliest_expiry);
        shard.cleaned_floor = floor;
      }
      earliest = std::min(earliest, shard.earliest_expiry);
    }
    Release(victims);
  }
  LowerTo(earliest_expiry_, earliest);
}

ReclaimStep ItemStore::ReclaimSome(ReclaimCursor cursor, size_t buckets) {
  ReclaimStep step;
  ReclaimCursor at = cursor.shard < ShardCount() && !cursor.done ? cursor : ReclaimCursor{};
  for (size_t looked = 0; looked < ShardCount(); ++looked) {
    const bool more = ReclaimBuckets(shards_[at.shard], at, std::max<size_t>(buckets, 1), step.removed);
    if (more) {
      step.next = at;
      return step;
    }
    at = ReclaimCursor{at.shard + 1};
    if (at.shard == ShardCount()) {
      at.shard = 0;
      step.wrapped = true;
      break;
    }
    if (step.removed != 0) break;
  }
  step.next = at;
  return step;
}

// Walks up to `buckets` buckets from the cursor's position on, which it
// moves past them; returns whether the shard's pass goes on. A pass starts
// only in a shard that may hold a dead item, which a reader's look tells.
bool ItemStore::ReclaimBuckets(Shard& shard, ReclaimCursor& at, size_t buckets, size_t& removed) {
  const uint64_t floor = LiveFloor();
  const TDayTime now = now_();
  if (at.position == 0) {
    platform::ReaderLock look(shard.mutex);
    if (!MayHoldDead(shard, floor, now)) return false;
  }
  Item* victims = nullptr;
  bool more = false;
  {
    platform::WriterLock lock(shard.mutex);
    if (at.position == 0) {
      shard.pass_open = true;
      shard.pass_earliest = kNeverExpires;
      shard.pass_floor = floor;
    }
    const size_t before = shard.table.item_count;
    victims = detail::RemoveDeadIn(shard.table, shard.eviction, at.position, buckets, floor, now_, shard.pass_earliest);
    removed += before - shard.table.item_count;
    more = at.position < detail::kWalkEnd;
    if (!more && shard.pass_open) {
      shard.earliest_expiry = shard.pass_earliest;
      shard.cleaned_floor = shard.pass_floor;
      shard.pass_open = false;
    }
  }
  Release(victims);
  return more;
}

StoreStats ItemStore::Stats() const {
  StoreStats stats;
  for (size_t i = 0; i < ShardCount(); ++i) {
    Shard& shard = shards_[i];
    platform::ReaderLock lock(shard.mutex);
    stats.curr_items += shard.table.item_count;
    stats.key_value_bytes += shard.table.key_value_bytes;
    stats.evictions += shard.eviction.evictions;
    stats.reclaimed += shard.eviction.reclaimed;
    stats.expired_unfetched += shard.eviction.expired_unfetched;
    stats.evicted_unfetched += shard.eviction.evicted_unfetched;
  }
  stats.held_bytes = account_.Held();
  stats.limit_bytes = account_.Limit();
  return stats;
}

// Walks each shard in hash order, a few buckets' homes at a time: the items
// before the cursor's walk hash are the ones shown, whatever the table's size
// then and now. A Reset meanwhile may show some items again.
size_t ItemStore::WalkSome(WalkCursor& cursor, size_t batch, WalkVisitor call, void* visit) const {
  // Empty buckets cost little, but a sparse table must not hold the lock long.
  const size_t bucket_budget = batch / 2 + 4;
  const uint64_t floor = LiveFloor();
  const uint32_t now_seconds = detail::SecondsNow();
  size_t shown = 0;
  if (cursor.shard >= std::min(ShardCount(), cursor.end_shard)) cursor.done = true;
  while (!cursor.done) {
    Shard& shard = shards_[cursor.shard];
    bool shard_ended = false;
    {
      platform::ReaderLock lock(shard.mutex);
      for (size_t walked = 0; walked < bucket_budget && shown < batch && cursor.position < detail::kWalkEnd;) {
        const size_t step = std::max<size_t>(1, (batch - shown) / detail::kSlotsPerBucket);
        cursor.position = detail::WalkHomes(shard.table, cursor.position, step, [&](const Place& place) {
          if (IsDead(*place.item, floor)) return;
          call(visit, WalkedItem{detail::KeyOf(*place.item), ValueFor(*place.item, now_seconds)});
          ++shown;
        });
        walked += step;
      }
      shard_ended = cursor.position >= detail::kWalkEnd;
    }
    if (!shard_ended) break;
    cursor.position = 0;
    if (++cursor.shard >= std::min(ShardCount(), cursor.end_shard)) cursor.done = true;
    if (shown >= batch) break;
  }
  return shown;
}

ItemRecord ItemStore::RecordOf(const WalkedItem& walked) {
  const ItemValue& value = walked.value;
  ItemRecord record;
  record.key = walked.key;
  record.value = value.value;
  record.flags = value.flags;
  record.cas = value.cas;
  record.expire = value.expire;
  record.idle_seconds = value.idle_seconds;
  record.marks = value.marks;
  if (value.item != nullptr) {
    record.use_count = detail::UseCount(*value.item);
    record.on_probation = detail::IsOnProbation(*value.item);
  }
  return record;
}

namespace {

// Loading a snapshot fills free room only: what did not fit stays out
// rather than pushing out what came before it.
struct NoRoomMade {
  bool operator()(uint64_t) const { return false; }
};

// The cas counter never hands out a cas at or below one already held.
void RaiseAbove(std::atomic<uint64_t>& counter, uint64_t cas) {
  uint64_t seen = counter.load(std::memory_order_relaxed);
  while (seen <= cas && !counter.compare_exchange_weak(seen, cas + 1, std::memory_order_relaxed)) {
  }
}

unsigned char RecordUseBits(const ItemRecord& record, bool probation) {
  unsigned char bits = std::min<uint8_t>(record.use_count, detail::kMaxUse);
  if (record.marks.fetched) bits |= detail::kFetched;
  if (probation) bits |= detail::kOnProbation;
  if (record.marks.stale) bits |= detail::kStale;
  if (record.marks.win_taken) bits |= detail::kWinTaken;
  return bits;
}

}  // namespace

StoreOutcome ItemStore::InsertRecord(const ItemRecord& record) {
  StoreOutcome outcome = StoreOutcome::kRefused;
  InsertRecords({&record, 1}, {&outcome, 1});
  return outcome;
}

namespace {

// The record's item, whole but neither admitted nor linked yet; none, with
// kRefused or kNoMemory in *outcome, when it cannot be made.
OwnedItem ItemOfRecord(const ItemRecord& record, uint32_t now_seconds, StoreOutcome* outcome) {
  if (record.key.empty() || record.key.size() > kLongestKey || record.value.size() > UINT32_MAX) {
    *outcome = StoreOutcome::kRefused;
    return OwnedItem();
  }
  detail::ItemRoom room = RoomFor(record.expire, record.flags);
  room.wide_cas = record.cas >= detail::kNarrowCasLimit;
  OwnedItem fresh = detail::MakeItem(record.key, static_cast<uint32_t>(record.value.size()), room);
  if (!fresh) {
    *outcome = StoreOutcome::kNoMemory;
    return fresh;
  }
  record.value.copy(detail::ValueBytes(*fresh), record.value.size());
  SetExpire(*fresh, record.expire);
  detail::SetFlags(*fresh, record.flags);
  detail::SetCas(*fresh, record.cas);
  detail::AccessOf(*fresh).store(now_seconds > record.idle_seconds ? now_seconds - record.idle_seconds : 0,
                                 std::memory_order_relaxed);
  detail::SetUseBits(*fresh, RecordUseBits(record, false));
  *outcome = StoreOutcome::kStored;
  return fresh;
}

}  // namespace

void ItemStore::InsertRecords(std::span<const ItemRecord> records, std::span<StoreOutcome> outcomes) {
  assert(outcomes.size() >= records.size());
  const size_t count = records.size();
  const uint32_t now_seconds = detail::SecondsNow();
  const bool limited = account_.Limit() != 0;
  std::vector<OwnedItem> fresh;
  std::vector<size_t> hashes;
  fresh.reserve(count);
  hashes.reserve(count);
  int64_t footprint = 0;
  uint64_t highest_cas = 0;
  for (size_t i = 0; i < count; ++i) {
    fresh.push_back(ItemOfRecord(records[i], now_seconds, &outcomes[i]));
    hashes.push_back(detail::HashKey(records[i].key));
    if (fresh.back()) footprint += detail::Footprint(*fresh.back());
  }
  // All at once when all fit, as they do without a limit; else each in turn,
  // so that what fits goes in.
  NoRoomMade no_room;
  if (account_.Admit(footprint, no_room) != Admission::kAdmitted) {
    for (size_t i = 0; i < count; ++i) {
      if (!fresh[i]) continue;
      const Admission admission = account_.Admit(detail::Footprint(*fresh[i]), no_room);
      if (admission == Admission::kAdmitted) continue;
      outcomes[i] = admission == Admission::kNoRoom ? StoreOutcome::kNoMemory : StoreOutcome::kTooLarge;
      fresh[i].reset();
    }
  }
  for (size_t i = 0; i < count; ++i) {
    if (fresh[i]) highest_cas = std::max(highest_cas, records[i].cas);
  }
  RaiseAbove(cas_counter_, highest_cas);
  std::vector<OwnedItem> displaced;
  for (size_t i = 0; i < count;) {
    if (!fresh[i]) {
      ++i;
      continue;
    }
    Shard& shard = ShardFor(hashes[i]);
    size_t crowded_bucket_count = 0;
    bool full = false;
    {
      platform::WriterLock lock(shard.mutex);
      for (; i < count; ++i) {
        if (!fresh[i]) continue;
        const size_t hash = hashes[i];
        if (&ShardFor(hash) != &shard) break;
        const ItemRecord& record = records[i];
        Place place = FindPlace(shard.table, hash, record.key);
        if (place.item == nullptr && detail::IsFull(shard.table)) {
          full = true;
          break;
        }
        if (place.item == nullptr)
          NoteNewKey(shard.table, shard.eviction, *fresh[i], hash, limited && record.on_probation);
        NoteExpiry(shard, record.expire, earliest_expiry_);
        OwnedItem gone = Owned(nullptr);
        LinkInPlace(shard.table, place, std::move(fresh[i]), gone);
        if (gone) displaced.push_back(std::move(gone));
      }
      if (full || IsCrowded(shard.table)) crowded_bucket_count = shard.table.bucket_count;
    }
    if (crowded_bucket_count == 0 || GrowShard(shard, crowded_bucket_count) || !full) continue;
    // The record's shard is full and cannot grow.
    Unadmit(*fresh[i]);
    fresh[i].reset();
    outcomes[i] = StoreOutcome::kNoMemory;
    ++i;
  }
}

void ItemStore::ExpectItems(uint64_t count) {
  const uint64_t even_share = count / ShardCount();
  // Hashes spread keys over the shards unevenly by a few percent.
  // Arrays past this could not be allocated, nor their sizes computed.
  constexpr uint64_t kLargestShare = uint64_t{1} << 40;
  const auto share = static_cast<size_t>(std::min<uint64_t>(even_share + even_share / 8, kLargestShare));
  for (size_t i = 0; i < ShardCount(); ++i) {
    Shard& shard = shards_[i];
    size_t seen_bucket_count = 0;
    {
      platform::ReaderLock lock(shard.mutex);
      seen_bucket_count = shard.table.bucket_count;
    }
    const size_t bucket_count = detail::BucketsToHold(share, seen_bucket_count);
    // A shard left as it is (no memory) grows later as its keys come.
    if (bucket_count != seen_bucket_count) ResizeShard(shard, seen_bucket_count, bucket_count);
  }
}

std::optional<TDayTime> ItemStore::PendingFlush() const {
  if ((flush_word_.load(std::memory_order_acquire) & 1) == 0) return std::nullopt;
  const TDayTime at = pending_flush_at_.load(std::memory_order_relaxed);
  if (at <= now_()) return std::nullopt;
  return at;
}

// Never destroyed: connection threads may still be using the store while the
// process ends, and the operating system takes its memory back at once.
ItemStore& TheStore() {
  static ItemStore* const store = new ItemStore();
  return *store;
}

}  // namespace karvel::store
