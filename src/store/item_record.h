// An item as plain fields: everything the store keeps about it, apart from
// where it sits in memory. What ItemStore::VisitRecords shows and
// ItemStore::InsertRecord takes, so that a snapshot of the store (the warm
// file) speaks of items, not of the store's layout. Called by src/warm.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/clock.h"
#include "store/item.h"

namespace karvel::store {

// The most a use count can be; a higher one is taken as this.
inline constexpr uint8_t kMaxRecordUse = 3;

struct ItemRecord {
  std::string_view key;    // 1 to kLongestKey bytes
  std::string_view value;  // valid only inside a visit, or until InsertRecord returns
  int32_t flags = 0;
  uint64_t cas = 0;               // never 0 in the store
  platform::TDayTime expire = 0;  // 0 never; the store's own clock
  uint32_t idle_seconds = 0;      // since its last access
  uint8_t use_count = 0;          // the eviction clock's count, 0 to kMaxRecordUse
  bool on_probation = false;      // a new key not yet asked for again, evicted first under a limit
  ItemMarks marks;                // fetched, stale, win handed out
};

}  // namespace karvel::store
