// The eviction policy of one shard, for a store under a memory limit, after
// S3-FIFO: new keys wait on probation (a ring of key hashes, oldest first, a
// tenth of the shard) until they are asked for; eviction takes from
// probation first while it holds more than its share of the shard, its
// oldest item unless that was asked for, which then joins the rest with its
// count cleared; then a clock hand sweeps the index's slots, lowering each
// item's use count and evicting those it finds at zero. Keys evicted lately
// are remembered as ghosts (two bits per key hash, two generations of about
// the shard's item count each), so that a key stored again soon after its
// eviction skips probation. Also removes the dead (expired or flushed) items
// of a shard. Called by the store's front under the shard's writer lock;
// removed items come back chained through ChainNext, for release after the
// lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/clock.h"
#include "store/item.h"
#include "store/shard_table.h"

namespace karvel::store::detail {

// Probation keeps the low 32 bits of each key's hash: enough to find its
// bucket in any table a shard can have and to tell its key from the
// bucket's others, in half the memory of a whole hash.
using ProbationHash = uint32_t;
using Hashes = std::unique_ptr<ProbationHash[], BlockFree>;
using Words = std::unique_ptr<uint64_t[], BlockFree>;

// The arrays the policy keeps beside a table of a given size: the probation
// ring and the ghosts' two generations of bits. Made outside the shard's
// lock, handed over under it.
struct EvictionArrays {
  Hashes probation;
  Words ghosts;           // none when the policy keeps its own
  size_t ghost_bits = 0;  // per generation; 0 without ghosts
  explicit operator bool() const { return probation && (ghost_bits == 0 || ghosts); }
};

struct Eviction {
  size_t hand = 0;  // the next slot of the index the clock looks at
  // New items on probation, oldest first, by key hash.
  Hashes probation;
  size_t probation_capacity = 0;
  size_t probation_head = 0;
  size_t probation_size = 0;
  // Hashes of keys lately evicted, two bits each, in two generations of
  // ghost_bits bits (a power of two), one after the other.
  Words ghosts;
  size_t ghost_bits = 0;
  size_t ghost_generation = 0;
  size_t ghost_count = 0;  // evictions in the current generation
  uint64_t evictions = 0;  // live items removed to make room
  uint64_t reclaimed = 0;  // dead items removed
  uint64_t expired_unfetched = 0;
  uint64_t evicted_unfetched = 0;
};

// The ghosts' bits a generation for a table of bucket_count buckets. They
// grow with the table only under a memory limit: without one nothing is
// evicted, and they keep their least size.
size_t GhostBitsFor(size_t bucket_count, bool limited);

// The arrays for a table of bucket_count buckets, with ghosts of ghost_bits
// bits a generation (none for 0); empty when allocation fails.
EvictionArrays MakeEvictionArrays(size_t bucket_count, size_t ghost_bits);

// The bytes the arrays hold.
size_t EvictionArraysFootprint(const EvictionArrays& arrays);

// Returns the policy to its state with no item seen, with arrays (made for
// bucket_count buckets, with ghosts) as its own; the old ones come back in
// arrays.
void ResetEviction(Eviction& eviction, EvictionArrays& arrays, size_t bucket_count);

// Moves the probation entries into arrays, made for the table's new
// bucket_count, and the ghosts too when arrays has its own, and moves the
// hand to the same share of the table, which has grown from
// old_bucket_count; the arrays replaced come back in arrays.
void ResizeEviction(Eviction& eviction, EvictionArrays& arrays, size_t bucket_count, size_t old_bucket_count);

// A new key goes in: a ghost's item starts with a use; otherwise, under a
// memory limit, the item goes on probation.
void NoteNewKey(Table& table, Eviction& eviction, Item& item, size_t hash, bool limited);

// Evicts from probation and then by the clock over a few slots until
// `need` bytes are freed or the visit's slots are swept; dead items found
// on the way go too.
Item* Sweep(Table& table, Eviction& eviction, uint64_t need, uint64_t floor, Clock now);

// Removes every dead item and gives the earliest expiry of those left
// (kNeverExpires for none).
Item* RemoveDead(Table& table, Eviction& eviction, uint64_t floor, Clock now, platform::TDayTime& earliest);

// Removes the dead items of a walk step of `buckets` homes from walk hash
// `from` (see WalkHomes), sets from to where the next step starts, and
// lowers earliest to the expiry of each item left there.
Item* RemoveDeadIn(Table& table, Eviction& eviction, uint64_t& from, size_t buckets, uint64_t floor, Clock now,
                   platform::TDayTime& earliest);

// Evicts every item whose slot lies in a block being drained (see
// store/slab), counted and remembered as the clock's evictions are.
Item* RemoveDraining(Table& table, Eviction& eviction);

}  // namespace karvel::store::detail
