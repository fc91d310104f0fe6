#include "store/eviction.h"

#include <algorithm>
#include <bit>
#include <cassert>

#include "store/memory_account.h"
#include "store/slab.h"

namespace karvel::store::detail {
namespace {

// Probation may keep one item in kProbationShare of a shard's items before
// eviction takes from it first: S3-FIFO's small queue of a tenth, long
// enough for a key asked for again soon to be seen twice, short enough to
// cost the proven keys little room. The share is fixed on purpose: moving
// it by which part's victims come back as ghosts (the adaptive rule of
// ARC) grew probation on loads that do better with less of it, a Zipf load
// and a short web trace among them, since a key probation lets go too soon
// returns through its ghost straight to the clock, at the cost of one miss.
constexpr size_t kProbationShare = 10;

// The ring has kProbationSlotsPerBucket slots per bucket (a quarter of the
// items a bucket holds when the table is crowded, so that a shard's
// probation rarely overflows its share) and at least kLeastProbationSlots,
// so that a small shard keeps the whole of a cold start on probation: a key
// that overflows the ring joins the clock without having been filtered.
constexpr size_t kProbationSlotsPerBucket = 2;
constexpr size_t kLeastProbationSlots = 32;

// Index slots the clock looks at per visit to a shard, so that one eviction
// holds a shard's lock only briefly and visits spread over the shards.
constexpr size_t kSweepSlots = 16;
constexpr size_t kSweepProbation = 16;

// Each generation of ghosts holds the keys of as many evictions as the
// shard holds items, so that the two remember one to two caches' worth of
// evicted keys, about what S3-FIFO's ghost queue remembers, and at most one
// key per kGhostBitsPerKey bits, two bits each: at most 15% false ghosts.
// Under a memory limit a generation has that many bits for each slot of the
// index, in a power of two, and a table grows at four in five slots in use,
// so the bound is not reached (11% false at most); otherwise, and at the
// least, kLeastGhostBits. Remembering matters more than exactness: a false
// ghost costs little (a key seen once skips probation and lasts a turn of
// the clock unless asked for), a forgotten one more (a key that came back
// soon after its eviction waits on probation again). Generations of a fixed
// 16,384 bits forgot most of a large shard's evictions: a trace replayed
// into four shards of 18,500 items each hit 74.82% of its gets against
// 75.31% with generations sized to the table, into two 74.45% against
// 75.32%, about what it hits in 256 shards.
constexpr size_t kGhostGenerations = 2;
constexpr size_t kGhostBitsPerKey = 4;
constexpr size_t kLeastGhostBits = 16384;

size_t ProbationCapacity(size_t bucket_count) {
  return std::max(kLeastProbationSlots, bucket_count * kProbationSlotsPerBucket);
}

// The ghost bits of a key: two positions from two multiplicative mixes of
// its hash, whose high halves depend on all of its bits (a key's shard,
// home and tag bits are shared with many others). Two bits per key make a
// key whose bits another's happen to share four times rarer than one bit
// does: a false ghost lets a key seen once skip probation. Masked to the
// generation's size, a position is the same modulo any smaller size, so a
// generation grows by repeating its words (ResizeEviction).
struct GhostBits {
  size_t first;
  size_t second;
};
GhostBits GhostBitsOf(size_t hash, size_t bits) {
  constexpr uint64_t kFirstMix = 0x9E3779B97F4A7C15;
  constexpr uint64_t kSecondMix = 0xC2B2AE3D27D4EB4F;
  const size_t mask = bits - 1;
  return {static_cast<size_t>((hash * kFirstMix) >> 32) & mask, static_cast<size_t>((hash * kSecondMix) >> 32) & mask};
}

bool HasBit(const uint64_t* words, size_t bit) { return ((words[bit / 64] >> (bit % 64)) & 1) != 0; }
void SetBit(uint64_t* words, size_t bit) { words[bit / 64] |= uint64_t{1} << (bit % 64); }

size_t GhostWords(size_t bits) { return bits / 64; }

uint64_t* Generation(const Words& ghosts, size_t bits, size_t generation) {
  return ghosts.get() + generation * GhostWords(bits);
}

bool IsGhost(const Eviction& eviction, size_t hash) {
  assert(eviction.ghost_bits != 0);
  const GhostBits bits = GhostBitsOf(hash, eviction.ghost_bits);
  for (size_t generation = 0; generation < kGhostGenerations; ++generation) {
    const uint64_t* const words = Generation(eviction.ghosts, eviction.ghost_bits, generation);
    if (HasBit(words, bits.first) && HasBit(words, bits.second)) return true;
  }
  return false;
}

void RememberEvicted(const Table& table, Eviction& eviction, const Item& item) {
  assert(eviction.ghost_bits != 0);
  const size_t limit = std::clamp<size_t>(table.item_count, 1, eviction.ghost_bits / kGhostBitsPerKey);
  if (++eviction.ghost_count > limit) {
    eviction.ghost_generation ^= 1;
    std::fill_n(Generation(eviction.ghosts, eviction.ghost_bits, eviction.ghost_generation),
                GhostWords(eviction.ghost_bits), 0);
    eviction.ghost_count = 1;
  }
  const GhostBits bits = GhostBitsOf(HashKey(KeyOf(item)), eviction.ghost_bits);
  uint64_t* const words = Generation(eviction.ghosts, eviction.ghost_bits, eviction.ghost_generation);
  SetBit(words, bits.first);
  SetBit(words, bits.second);
}

// Copies the generations into ones of another size. A larger one
// repeats the words, so that each key's positions there are set; a smaller
// one takes the union of the words that fold onto each of its own.
void MoveGhosts(const Words& from, size_t from_bits, const Words& to, size_t to_bits) {
  const size_t from_words = GhostWords(from_bits);
  const size_t to_words = GhostWords(to_bits);
  for (size_t generation = 0; generation < kGhostGenerations; ++generation) {
    const uint64_t* const source = Generation(from, from_bits, generation);
    uint64_t* const target = Generation(to, to_bits, generation);
    std::fill_n(target, to_words, 0);
    for (size_t i = 0; i < std::max(from_words, to_words); ++i) target[i % to_words] |= source[i % from_words];
  }
}

// The place of the item of this hash that is on probation; without an item
// when it has gone meanwhile. The ring's hashes keep the bits of the home and
// the tag.
Place FindOnProbation(const Table& table, ProbationHash hash) {
  return FindPlaceWhere(table, hash, [hash](const Item& item) {
    return IsOnProbation(item) && static_cast<ProbationHash>(HashKey(KeyOf(item))) == hash;
  });
}

// The oldest probation entry, taken out of the ring: its item's place,
// without an item when the item has gone.
Place TakeOldestOnProbation(Table& table, Eviction& eviction) {
  assert(eviction.probation_size > 0);
  const ProbationHash hash = eviction.probation[eviction.probation_head];
  eviction.probation_head = (eviction.probation_head + 1) % eviction.probation_capacity;
  --eviction.probation_size;
  return FindOnProbation(table, hash);
}

// An item leaves probation with its count cleared, as S3-FIFO moves a key
// to its main queue: the hits that kept it are spent on its place, and it
// stays only if it is asked for again before the hand comes by.
void EndProbation(Item& item) {
  SetUseBits(item, static_cast<unsigned char>(UseBits(item) & ~(kOnProbation | kUseMask)));
}

// Puts a new item on probation; when the ring is full its oldest entry
// leaves probation for the clock.
void StartProbation(Table& table, Eviction& eviction, Item& item, size_t hash) {
  if (!eviction.probation) return;
  if (eviction.probation_size == eviction.probation_capacity) {
    const Place oldest = TakeOldestOnProbation(table, eviction);
    if (oldest.item != nullptr) EndProbation(*oldest.item);
  }
  eviction.probation[(eviction.probation_head + eviction.probation_size) % eviction.probation_capacity] =
      static_cast<ProbationHash>(hash);
  ++eviction.probation_size;
  SetUseBits(item, static_cast<unsigned char>(UseBits(item) | kOnProbation));
}

bool ProbationIsOverItsShare(const Table& table, const Eviction& eviction) {
  return eviction.probation_size > 0 && eviction.probation_size * kProbationShare >= table.item_count;
}

void CountRemoval(Eviction& eviction, const Item& item, bool dead) {
  const bool fetched = WasFetched(item);
  CountClassRemoval(SizeClassOf(item), dead, fetched);
  if (dead) {
    ++eviction.reclaimed;
    if (!fetched) ++eviction.expired_unfetched;
  } else {
    ++eviction.evictions;
    if (!fetched) ++eviction.evicted_unfetched;
  }
}

// Whether the removal is part of a walk over every slot, which must leave
// the items it has not yet seen where they are (UnlinkInWalk).
enum class Removal { kAlone, kInWalk };

// Takes the item out: counted, remembered as a ghost when it was live, and
// chained to the victims that are released after the lock.
void Remove(Table& table, Eviction& eviction, const Place& place, bool dead, Removal removal, Item*& victims,
            uint64_t& freed) {
  Item& item = *place.item;
  CountRemoval(eviction, item, dead);
  if (!dead) RememberEvicted(table, eviction, item);
  freed += static_cast<uint64_t>(Footprint(item));
  if (removal == Removal::kInWalk) {
    UnlinkInWalk(table, place);
  } else {
    Unlink(table, place);
  }
  SetChainNext(item, victims);
  victims = &item;
}

// Takes a dead item out in a walk, counted, for release after the lock.
void RemoveDeadItem(Table& table, Eviction& eviction, const Place& place, Item*& victims) {
  CountRemoval(eviction, *place.item, true);
  UnlinkInWalk(table, place);
  SetChainNext(*place.item, victims);
  victims = place.item;
}

// The policy's arrays and the ones handed over change places.
void SwapArrays(Eviction& eviction, EvictionArrays& arrays) {
  eviction.probation.swap(arrays.probation);
  eviction.ghosts.swap(arrays.ghosts);
  std::swap(eviction.ghost_bits, arrays.ghost_bits);
}

}  // namespace

Item* RemoveDraining(Table& table, Eviction& eviction) {
  Item* victims = nullptr;
  uint64_t freed = 0;
  for (size_t bucket = 0; bucket < table.bucket_count; ++bucket) {
    for (unsigned slot = 0; slot < kSlotsPerBucket; ++slot) {
      if (table.buckets[bucket].tags[slot] == kFreeTag) continue;
      if (!InDrainingBlock(*ItemAt(table.buckets[bucket], slot))) continue;
      Remove(table, eviction, PlaceAt(table, bucket, slot), false, Removal::kInWalk, victims, freed);
    }
  }
  return victims;
}

size_t GhostBitsFor(size_t bucket_count, bool limited) {
  if (!limited) return kLeastGhostBits;
  return std::max(kLeastGhostBits, std::bit_ceil(bucket_count * kSlotsPerBucket * kGhostBitsPerKey));
}

EvictionArrays MakeEvictionArrays(size_t bucket_count, size_t ghost_bits) {
  EvictionArrays arrays;
  arrays.probation = Hashes(
      static_cast<ProbationHash*>(platform::AllocateBlock(ProbationCapacity(bucket_count) * sizeof(ProbationHash))));
  arrays.ghost_bits = ghost_bits;
  if (ghost_bits == 0) return arrays;
  const size_t words = kGhostGenerations * GhostWords(arrays.ghost_bits);
  arrays.ghosts = Words(static_cast<uint64_t*>(platform::AllocateBlock(words * sizeof(uint64_t))));
  if (arrays.ghosts) std::fill_n(arrays.ghosts.get(), words, 0);
  return arrays;
}

// The least ghosts are part of every shard's fixed cost, as the shard
// itself is; only larger ones grow with the items.
size_t EvictionArraysFootprint(const EvictionArrays& arrays) {
  const size_t ghosts = arrays.ghost_bits > kLeastGhostBits ? platform::BlockFootprint(arrays.ghosts.get()) : 0;
  return platform::BlockFootprint(arrays.probation.get()) + ghosts;
}

void ResetEviction(Eviction& eviction, EvictionArrays& arrays, size_t bucket_count) {
  assert(arrays.ghosts);
  EvictionArrays fresh = std::move(arrays);
  arrays = EvictionArrays{};
  SwapArrays(eviction, arrays);
  eviction = Eviction{};
  SwapArrays(eviction, fresh);
  eviction.probation_capacity = ProbationCapacity(bucket_count);
}

void ResizeEviction(Eviction& eviction, EvictionArrays& arrays, size_t bucket_count, size_t old_bucket_count) {
  for (size_t i = 0; i < eviction.probation_size; ++i) {
    arrays.probation[i] = eviction.probation[(eviction.probation_head + i) % eviction.probation_capacity];
  }
  eviction.probation.swap(arrays.probation);
  if (arrays.ghosts) {
    MoveGhosts(eviction.ghosts, eviction.ghost_bits, arrays.ghosts, arrays.ghost_bits);
    eviction.ghosts.swap(arrays.ghosts);
    std::swap(eviction.ghost_bits, arrays.ghost_bits);
  }
  // Items keep their share of the table when it grows, so the hand does too.
  eviction.hand = eviction.hand / kSlotsPerBucket * bucket_count / old_bucket_count * kSlotsPerBucket;
  eviction.probation_capacity = ProbationCapacity(bucket_count);
  eviction.probation_head = 0;
}

void NoteNewKey(Table& table, Eviction& eviction, Item& item, size_t hash, bool limited) {
  if (IsGhost(eviction, hash)) {
    SetUseBits(item, static_cast<unsigned char>(UseBits(item) | kGhostUse));
  } else if (limited) {
    StartProbation(table, eviction, item, hash);
  }
}

// Probation first while it holds more than its share of the shard: its
// oldest item goes unless it was asked for, in which case it joins the
// clock with its count cleared. Then, unless that moved any, the clock over
// a few slots from the hand: dead items go at once, live ones lose one
// count, and those already at zero are evicted; items on probation are left
// to it. Items move in the index only when it grows and when a removal
// moves one back toward its home, a bucket or a few, so the hand passes
// nearly every item once a round.
Item* Sweep(Table& table, Eviction& eviction, uint64_t need, uint64_t floor, Clock now) {
  Item* victims = nullptr;
  uint64_t freed = 0;
  bool promoted = false;
  for (size_t taken = 0; taken < kSweepProbation && freed < need && ProbationIsOverItsShare(table, eviction); ++taken) {
    const Place oldest = TakeOldestOnProbation(table, eviction);
    if (oldest.item == nullptr) continue;
    const bool dead = IsDeadAt(*oldest.item, floor, now);
    if (!dead && UseCount(*oldest.item) != 0) {
      EndProbation(*oldest.item);
      promoted = true;
      continue;
    }
    Remove(table, eviction, oldest, dead, Removal::kAlone, victims, freed);
  }
  // Items that have just left probation stand at zero, and the hand may be
  // right at them; S3-FIFO puts them at the head of its main queue, the last
  // place it evicts from. The visit ends here instead, and the next shard's
  // visit makes the room: a shard of few items would otherwise give up the
  // keys it has just found wanted for want of colder ones.
  if (promoted) return victims;
  const size_t slots = SlotCount(table);
  for (size_t visited = 0; visited < kSweepSlots && freed < need; ++visited) {
    if (eviction.hand >= slots) eviction.hand = 0;
    const size_t bucket = eviction.hand / kSlotsPerBucket;
    const auto slot = static_cast<unsigned>(eviction.hand % kSlotsPerBucket);
    ++eviction.hand;
    if (table.buckets[bucket].tags[slot] == kFreeTag) continue;
    Item& item = *ItemAt(table.buckets[bucket], slot);
    const unsigned char seen = UseBits(item);
    const bool dead = IsDeadAt(item, floor, now);
    if (!dead && (seen & kOnProbation) != 0) continue;
    if (!dead && (seen & kUseMask) != 0) {
      SetUseBits(item, static_cast<unsigned char>(seen - 1));
      continue;
    }
    // An item moved back into a slot the hand has passed waits for its next turn.
    Remove(table, eviction, PlaceAt(table, bucket, slot), dead, Removal::kAlone, victims, freed);
  }
  return victims;
}

Item* RemoveDead(Table& table, Eviction& eviction, uint64_t floor, Clock now, platform::TDayTime& earliest) {
  earliest = platform::kNeverExpires;
  Item* victims = nullptr;
  for (size_t bucket = 0; bucket < table.bucket_count; ++bucket) {
    for (unsigned slot = 0; slot < kSlotsPerBucket; ++slot) {
      if (table.buckets[bucket].tags[slot] == kFreeTag) continue;
      const Item& item = *ItemAt(table.buckets[bucket], slot);
      if (IsDeadAt(item, floor, now)) {
        RemoveDeadItem(table, eviction, PlaceAt(table, bucket, slot), victims);
      } else if (ExpireOf(item) > 0) {
        earliest = std::min(earliest, ExpireOf(item));
      }
    }
  }
  return victims;
}

Item* RemoveDeadIn(Table& table, Eviction& eviction, uint64_t& from, size_t buckets, uint64_t floor, Clock now,
                   platform::TDayTime& earliest) {
  Item* victims = nullptr;
  from = WalkHomes(table, from, buckets, [&](const Place& place) {
    const Item& item = *place.item;
    if (IsDeadAt(item, floor, now)) {
      RemoveDeadItem(table, eviction, place, victims);
    } else if (ExpireOf(item) > 0) {
      earliest = std::min(earliest, ExpireOf(item));
    }
  });
  return victims;
}

}  // namespace karvel::store::detail
