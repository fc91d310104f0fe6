// The bytes a store holds (items and index, as the allocator counts them)
// against its memory limit. Owns admitting an item's bytes before the item
// goes in, releasing them, and fitting the total within the limit by having
// the caller's make_room free bytes until it fits. Called by the store's
// front; thread-safe (atomics only): concurrent stores each make room for
// their own item, so the total never runs past the limit by more than what
// is being stored at that moment.
//
// Invariant (asserted in debug builds): the held bytes never fall below
// zero, since every release follows the admission it undoes.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>

#include "store/item.h"

namespace karvel::store::detail {

// Whether the item's slot lies in a block being drained (store/slab): the
// store then takes the item out, so that the block empties.
bool InDrainingBlock(const Item& item);

enum class Admission { kAdmitted, kNoRoom, kTooLarge };

class MemoryAccount {
 public:
  // What items' deleters take their bytes off.
  Account& Bytes() { return held_; }

  uint64_t Held() const {
    const int64_t held = held_.load(std::memory_order_relaxed);
    assert(held >= 0);
    return static_cast<uint64_t>(held);
  }
  uint64_t Limit() const { return limit_.load(std::memory_order_relaxed); }
  void SetLimit(uint64_t bytes) { limit_.store(bytes, std::memory_order_relaxed); }

  // Index arrays: counted from their allocation to their release.
  void Add(int64_t bytes) { held_.fetch_add(bytes, std::memory_order_relaxed); }

  // make_room(excess) frees some bytes, or gives false when nothing is left
  // to free.
  template <class MakeRoom>
  bool FitWithin(uint64_t limit, MakeRoom& make_room) {
    for (;;) {
      const uint64_t held = Held();
      if (held <= limit) return true;
      if (!make_room(held - limit)) return false;
    }
  }

  // An item larger than the limit is refused without anything freed for it.
  template <class MakeRoom>
  Admission Admit(int64_t footprint, MakeRoom& make_room) {
    const uint64_t limit = Limit();
    if (limit != 0 && static_cast<uint64_t>(footprint) > limit) return Admission::kTooLarge;
    held_.fetch_add(footprint, std::memory_order_relaxed);
    if (limit == 0 || FitWithin(limit, make_room)) return Admission::kAdmitted;
    Release(footprint);
    return Admission::kNoRoom;
  }

  void Release(int64_t footprint) {
    [[maybe_unused]] const int64_t before = held_.fetch_sub(footprint, std::memory_order_relaxed);
    assert(before >= footprint);
  }

  // No limit, and only the given bytes held; no other call may run meanwhile.
  void Reset(int64_t held) {
    held_.store(held, std::memory_order_relaxed);
    limit_.store(0, std::memory_order_relaxed);
  }

 private:
  alignas(64) Account held_{0};
  alignas(64) std::atomic<uint64_t> limit_{0};
};

}  // namespace karvel::store::detail
