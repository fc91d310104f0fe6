// The item store: every item clients have stored, indexed by key in a hash
// table split into shards by key hash, each shard under its own reader/writer
// lock. Called by both dialects' commands, which build their own rules on
// its neutral operations: conditional stores, a read-modify-write of an
// item's value, an edit of an item's marks, touch, delete and flush. Thread-safe: every operation takes
// one shard's lock at a time and releases it before it returns; items are
// allocated before a lock is taken and freed after it is released.
//
// The front composes the store's modules: store/item (layout, pending and
// shared items), store/shard_table (a shard's index), store/eviction (which
// items go to make room) and store/memory_account (the bytes held against
// the limit).
//
// Memory: with a limit set (SetMemoryLimit), the store counts every byte the
// allocator holds for items and for its index, and makes room for a new
// item before it goes in: expired items first; then new keys on probation;
// then items chosen by a clock swept over the index's slots (store/eviction).
// Without a limit nothing is evicted and expired items stay until their key
// is written or deleted.
//
// Out of memory: the store never throws after construction. An allocation
// that fails is a result: PendingItem::Make gives an empty item, which every
// store operation refuses (kNoMemory); operations that allocate on their own
// (a rewrite, touch) report kNoMemory; a shard whose index cannot grow keeps
// working until its last slot is taken, then refuses new keys (kNoMemory)
// while it still replaces the values of those it has. Under a limit, a
// store that cannot make room (nothing left to evict) is kNoMemory, and an
// item larger than the limit is kTooLarge without anything evicted for it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "platform/clock.h"
#include "platform/locks.h"
#include "store/item.h"
#include "store/item_record.h"
#include "store/memory_account.h"

namespace karvel::store {

enum class LookupStatus {
  kOk,        // a live item (or, for the operations that ignore expiry, any item)
  kNoItem,    // no item of that key
  kExpired,   // found but expired or flushed
  kNoMemory,  // touch: no memory for the item's new expiry; an edit: none for its new cas (it is gone)
};

// Which items an operation acts on.
enum class Liveness {
  kAny,       // expired ones too
  kLiveOnly,  // an expired item counts as absent (kNoItem)
};

// When Store puts the item in.
enum class Condition {
  kAlways,        // any item of the key is replaced
  kIfAbsent,      // only when no live item of the key is there (an expired one is replaced)
  kIfLive,        // only over a live item of the key
  kIfCasMatches,  // only over a live item whose cas is the request's
};

enum class DeleteOutcome {
  kDeleted,
  kNoItem,      // no live item of the key
  kCasDiffers,  // the live item has another cas; it stays
};

enum class StoreOutcome {
  kStored,
  kItemExists,  // kIfAbsent: a live item of the key is there
  kNoItem,      // kIfLive, kIfCasMatches, a rewrite or ReplaceValue: no item of the key (no live one where that counts)
  kCasDiffers,  // kIfCasMatches, a rewrite asking for a cas: the item has another cas
  kRefused,     // a rewrite refused the item's value
  kNoMemory,    // an empty item, or no room could be made
  kTooLarge,    // larger than the memory limit
};

// Keys Prefetch readies together: more than a pipelined read brings, few
// enough that their lines all stay in the first-level cache until their
// lookups come. Callers that gather keys gather this many at most.
inline constexpr size_t kPrefetchBatch = 32;

// The cas a rewrite or a delete asks the item to have: any. No item is ever
// given this cas.
inline constexpr uint64_t kAnyCas = 0;

struct StoreRequest {
  Condition condition = Condition::kAlways;
  // kNeverExpires (or 0 or less) never; a moment already past means expired at once.
  platform::TDayTime expire = platform::kNeverExpires;
  int32_t flags = 0;
  uint64_t cas = 0;  // kIfCasMatches only
  // kIfCasMatches: a cas older than the live item's stores too, and the new
  // item is stale, keeping the old one's win mark.
  bool older_cas_stores_stale = false;
  bool win_taken = false;  // the new item starts with its win handed out
  bool fetched = false;    // the store is a fetch's own: the new item starts with that fetch counted
};

// What a visit under the writer lock (EditItem) does to the item it was
// shown.
struct ItemEdit {
  ItemMarks marks;         // the item's when the visit starts; what it keeps (fetched is the store's own)
  bool note_use = false;   // count the visit as a fetch (use, fetched, last access)
  bool renew_cas = false;  // give the item a new cas
  bool remove = false;     // take the item out of the store
};

// The sizes a store is built with. The defaults serve; fuzzers and tests
// build small stores, which cost microseconds instead of milliseconds.
struct StoreShape {
  unsigned shard_bits = 8;               // 1 to 16: the store has 2^shard_bits shards
  size_t initial_buckets_per_shard = 4;  // tables grow from there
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

// Where a walk over every item (VisitSome) stands; a fresh one starts at
// the beginning. Within a shard, items are walked in the order of their
// key's hash, which is also the order of their home buckets at every size
// of the shard's table: when the table grows, the items already walked are
// still exactly those below the position, so the walk neither repeats nor
// skips a key.
struct WalkCursor {
  size_t shard = 0;
  uint64_t position = 0;  // the shard's items walked: those whose hash's low 32 bits are below this
  bool done = false;
  size_t end_shard = SIZE_MAX;  // the walk is done before this shard
};

// Where a background walk of the store for dead items stands: a walk
// position as VisitSome's, which starts over instead of ending.
using ReclaimCursor = WalkCursor;

struct ReclaimStep {
  size_t removed = 0;    // dead items taken out
  ReclaimCursor next;    // where the walk goes on
  bool wrapped = false;  // the walk passed the last shard and starts over
};

// What a walk shows of an item; valid only inside the visit.
struct WalkedItem {
  std::string_view key;
  ItemValue value;
};

namespace detail {
struct Shard;
struct TableHint;
}  // namespace detail

class ItemStore {
 public:
  using Clock = store::Clock;
  // Throws std::bad_alloc when the index cannot be allocated.
  explicit ItemStore(Clock now = platform::Now, StoreShape shape = {});
  ~ItemStore();  // frees everything
  ItemStore(const ItemStore&) = delete;
  ItemStore& operator=(const ItemStore&) = delete;

  // Back to the state of construction: no items, the initial tables and
  // rings, no ghosts, the first cas, no flush, no limit, counters at zero.
  // No other call may run meanwhile. Throws as the constructor.
  void Reset();

  // Readies the lookups of keys about to come (a pipelined batch, a get of
  // many keys): every key's index line, then the items whose tags match, are
  // asked of memory together, so that their cache misses overlap instead of
  // queueing one lookup after the other. A hint only: it changes nothing,
  // and a lookup that follows is right whatever happened in between.
  void Prefetch(std::span<const std::string_view> keys) const;

  LookupStatus FindItem(std::string_view key) const;  // kOk, kExpired, kNoItem
  // Whether the key's item is one a flush took, for a lookup that found it
  // dead to tell why. Read apart from that lookup, so a store in between may
  // hide one: good enough for the statistic it serves.
  bool IsFlushed(std::string_view key) const;
  // kOk (with kAny: expired ones too), kNoItem
  LookupStatus DeleteItem(std::string_view key, Liveness which = Liveness::kAny);
  // Deletes the key's live item only when its cas is `cas`, checked under
  // the shard's lock.
  DeleteOutcome DeleteIfCas(std::string_view key, uint64_t cas);
  // Calls visit(const ItemValue&) under the read lock only for a live item;
  // returns kOk, kExpired, kNoItem. The value is valid only inside visit.
  template <class Visit>
  LookupStatus GetItem(std::string_view key, Visit&& visit) const;
  // New expiry, same cas; kOk (with kAny: revives expired items), kNoItem;
  // kNoMemory when an item stored without an expiry cannot be given room for
  // one.
  LookupStatus TouchItem(std::string_view key, platform::TDayTime expire, Liveness which = Liveness::kAny);
  // Sets a live item's expiry, keeps its cas, then calls visit under the
  // write lock; returns as GetItem, or kNoMemory as TouchItem.
  template <class Visit>
  LookupStatus GetAndTouch(std::string_view key, platform::TDayTime expire, Visit&& visit);
  // Calls visit(const ItemValue&, ItemEdit&) for a live item under the
  // writer lock, then applies the edit; returns as GetItem. The visit is not
  // a fetch unless it sets note_use; the value shows the item's footprint.
  template <class Visit>
  LookupStatus EditItem(std::string_view key, Visit&& visit);

  // kStored, with the cas the item was given in *given_cas when asked; the
  // request's condition may refuse it (kItemExists, kNoItem, kCasDiffers;
  // the item is released); kNoMemory, kTooLarge.
  StoreOutcome Store(PendingItem item, const StoreRequest& request, uint64_t* given_cas = nullptr);
  // Counts a pending item's bytes against the memory limit before its value
  // has come, making room as Store would, so that values still on their way
  // cannot together pass the limit unseen. kStored: the bytes stay counted
  // until the item is stored (Store then counts nothing more) or released;
  // also kStored without a limit, where Store counts the item as ever.
  // kNoMemory, kTooLarge as Store; the item is then left as it was. For
  // items on their way to Store only.
  StoreOutcome Reserve(PendingItem& item);
  // New value for whatever item of the key is there, expired or not: same
  // flags and expiry, new cas. kStored, kNoItem, kNoMemory, kTooLarge.
  StoreOutcome ReplaceValue(PendingItem item);
  // Read-modify-write of the key's item (with kLiveOnly, a live one) under
  // its shard's lock. rewrite.Measure(const ItemValue& current) gives the new
  // value's length as std::optional<uint32_t>, or nothing to refuse
  // (kRefused); rewrite.Write(const ItemValue& current, char* value) fills
  // exactly that many bytes. Measure runs under the read lock and again under
  // the write lock, since the item may change in between; Write follows the
  // second at once, and a second length unlike the first starts the rewrite
  // over. The new value keeps the item's flags and expiry, and its marks
  // where Rewrite::kKeepsMarks is true (a value changed in place rather than
  // made anew), and gets a new cas, written to *given_cas when asked. A cas
  // other than kAnyCas must be the item's when it is measured and when it is
  // written (else kCasDiffers). Neither may call the store. kStored, kNoItem,
  // kCasDiffers, kRefused, kNoMemory, kTooLarge.
  template <class Rewrite>
  StoreOutcome RewriteItem(std::string_view key, Liveness which, Rewrite& rewrite, uint64_t cas = kAnyCas,
                           uint64_t* given_cas = nullptr);

  // Items stored before `at` (at <= now: now) are gone for every reader from
  // `at` on; items stored later stay. A later call replaces a pending one.
  void FlushAll(platform::TDayTime at);
  // 0 = none. Lowering it evicts at once down to the new limit.
  void SetMemoryLimit(uint64_t bytes);
  // One step of a walk over every shard that removes dead (expired or
  // flushed) items as a memory limit's cleaning does: under the shard's
  // writer lock for at most `buckets` buckets, then released. Shards that
  // cannot hold a dead item are passed over without their lock held for
  // more than a look. Tables that grow during the walk lose nothing to it:
  // an item there throughout is reached once a pass, perhaps twice. One
  // walker at a time: a shard's pass finished makes its earliest expiry
  // exact again, which a second walker's pass in between would spoil.
  ReclaimStep ReclaimSome(ReclaimCursor cursor, size_t buckets);
  StoreStats Stats() const;

  // Calls visit(const WalkedItem&) for the live items of whole buckets
  // under one shard's read lock at a time, from where the cursor stands,
  // until about `batch` items were shown or the shard ends; then moves the
  // cursor on (done once every shard was walked). An item that stays in the
  // store from a walk's start to its end is shown exactly once, whatever the
  // tables do meanwhile; one stored or removed during it may or may not be.
  // Looking is not a fetch. Gives how many items were shown.
  template <class Visit>
  size_t VisitSome(WalkCursor& cursor, size_t batch, Visit&& visit) const;

  // VisitSome's walk, showing each live item as visit(const ItemRecord&).
  // A cursor {shard = s, end_shard = s + 1} walks that shard alone.
  template <class Visit>
  size_t VisitRecords(WalkCursor& cursor, size_t batch, Visit&& visit) const;
  // Puts the record's item in with all its state, over any item of its key.
  // Evicts nothing: under a limit with no room left it is kNoMemory. The cas
  // counter moves above the record's cas. kStored, kNoMemory, kTooLarge;
  // kRefused for a key the store cannot hold (empty or too long).
  StoreOutcome InsertRecord(const ItemRecord& record);
  // InsertRecord for each record in turn (outcomes[i] is records[i]'s, and
  // outcomes holds at least as many), costing less per record: the clock is
  // read once, the bytes of all are admitted at once when they all fit, and
  // a run of records of one shard takes its lock once.
  void InsertRecords(std::span<const ItemRecord> records, std::span<StoreOutcome> outcomes);
  // Sizes every shard's table for `count` items spread over the shards by
  // their hashes, as a load of that many records is about to bring, so that
  // no table doubles under the load. Tables already that large stay; one
  // whose arrays cannot be allocated grows as ever.
  void ExpectItems(uint64_t count);
  // When a delayed flush_all is to take effect; nothing when none is pending.
  std::optional<platform::TDayTime> PendingFlush() const;
  size_t ShardCount() const;

 private:
  static ItemRecord RecordOf(const WalkedItem& item);
  using WalkVisitor = void (*)(void* visit, const WalkedItem& item);
  size_t WalkSome(WalkCursor& cursor, size_t batch, WalkVisitor call, void* visit) const;

  using ValueVisitor = void (*)(void* visit, const ItemValue& value);
  using EditVisitor = void (*)(void* visit, const ItemValue& value, ItemEdit& edit);
  struct Rewriter {
    std::optional<uint32_t> (*measure)(void* rewrite, const ItemValue& current);
    void (*write)(void* rewrite, const ItemValue& current, char* value);
    void* rewrite;
    bool keeps_marks;
  };
  template <class Visit>
  static ValueVisitor VisitorFor();
  class RoomMaker;

  void PrefetchBatch(std::span<const std::string_view> keys) const;
  LookupStatus VisitLiveItem(std::string_view key, ValueVisitor call, void* visit) const;
  LookupStatus TouchAndVisit(std::string_view key, platform::TDayTime expire, ValueVisitor call, void* visit);
  LookupStatus RemoveOrEdit(std::string_view key, Liveness which, EditVisitor call, void* visit);
  LookupStatus Touch(std::string_view key, platform::TDayTime expire, Liveness which, LookupStatus if_dead,
                     ValueVisitor call, void* visit);
  StoreOutcome RewriteWith(std::string_view key, Liveness which, const Rewriter& rewriter, uint64_t cas,
                           uint64_t* given_cas);
  bool IsDead(const detail::Item& item, uint64_t floor) const;
  uint64_t LiveFloor() const;
  uint64_t StartDueFlush() const;
  uint64_t NextCas() const;
  detail::Shard& ShardFor(size_t hash) const;
  detail::TableHint& HintOf(const detail::Shard& shard) const;
  detail::OwnedItem Owned(detail::Item* item);
  void Release(detail::Item* chain);
  ItemValue ValueFor(const detail::Item& item, uint32_t now_seconds) const;

  StoreOutcome Admit(const detail::Item& item);
  void Unadmit(const detail::Item& item);
  bool SweepNextShard(uint64_t need);
  void ReclaimExpired();
  bool ReclaimBuckets(detail::Shard& shard, ReclaimCursor& at, size_t buckets, size_t& removed);
  // Whether the shard's table has more room: grown now or by another thread.
  bool GrowShard(detail::Shard& shard, size_t seen_bucket_count);
  // Moves the shard to a table of bucket_count buckets unless another thread
  // has changed it from seen_bucket_count; false when memory for it is lacking.
  bool ResizeShard(detail::Shard& shard, size_t seen_bucket_count, size_t bucket_count);
  int64_t ResetShard(detail::Shard& shard);

  Clock now_;
  StoreShape shape_;
  unsigned shard_shift_;  // picks a shard by the top shard_bits bits of a key's hash
  std::unique_ptr<detail::Shard[]> shards_;
  std::unique_ptr<detail::TableHint[]> hints_;  // one a shard
  mutable detail::MemoryAccount account_;
  std::atomic<uint32_t> sweep_shard_{0};
  mutable std::atomic<platform::TDayTime> earliest_expiry_{platform::kNeverExpires};  // no item expires before this
  platform::Mutex reclaim_mutex_;
  // The flush word: the cas floor (items with a smaller cas are gone) shifted
  // left by one, and in the low bit whether a delayed flush is pending.
  alignas(64) mutable std::atomic<uint64_t> flush_word_{0};
  mutable std::atomic<platform::TDayTime> pending_flush_at_{0};
  mutable platform::Mutex flush_mutex_;
  // cas values are handed to each thread in chunks, so that stores do not all
  // write one shared counter; a thread's chunk belongs to one store's epoch,
  // which Reset and every new store renew.
  alignas(64) mutable std::atomic<uint64_t> cas_counter_{1};
  uint64_t epoch_ = 0;
};

template <class Rewrite>
constexpr bool KeepsMarks() {
  if constexpr (requires { Rewrite::kKeepsMarks; }) {
    return Rewrite::kKeepsMarks;
  } else {
    return false;
  }
}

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
LookupStatus ItemStore::GetAndTouch(std::string_view key, platform::TDayTime expire, Visit&& visit) {
  return TouchAndVisit(key, expire, VisitorFor<Visit>(),
                       const_cast<void*>(static_cast<const void*>(std::addressof(visit))));
}

template <class Visit>
LookupStatus ItemStore::EditItem(std::string_view key, Visit&& visit) {
  using VisitType = std::remove_reference_t<Visit>;
  const EditVisitor call = [](void* context, const ItemValue& value, ItemEdit& edit) {
    (*static_cast<VisitType*>(context))(value, edit);
  };
  return RemoveOrEdit(key, Liveness::kLiveOnly, call,
                      const_cast<void*>(static_cast<const void*>(std::addressof(visit))));
}

template <class Rewrite>
StoreOutcome ItemStore::RewriteItem(std::string_view key, Liveness which, Rewrite& rewrite, uint64_t cas,
                                    uint64_t* given_cas) {
  const Rewriter rewriter{
      [](void* context, const ItemValue& current) { return static_cast<Rewrite*>(context)->Measure(current); },
      [](void* context, const ItemValue& current, char* value) {
        static_cast<Rewrite*>(context)->Write(current, value);
      },
      std::addressof(rewrite), KeepsMarks<Rewrite>()};
  return RewriteWith(key, which, rewriter, cas, given_cas);
}

template <class Visit>
size_t ItemStore::VisitSome(WalkCursor& cursor, size_t batch, Visit&& visit) const {
  using VisitType = std::remove_reference_t<Visit>;
  const WalkVisitor call = [](void* context, const WalkedItem& item) { (*static_cast<VisitType*>(context))(item); };
  return WalkSome(cursor, batch, call, const_cast<void*>(static_cast<const void*>(std::addressof(visit))));
}

template <class Visit>
size_t ItemStore::VisitRecords(WalkCursor& cursor, size_t batch, Visit&& visit) const {
  return VisitSome(cursor, batch, [&visit](const WalkedItem& item) { visit(RecordOf(item)); });
}

ItemStore& TheStore();  // the process-wide store

}  // namespace karvel::store
