// The memcached dialect's storage and arithmetic rules, built on the store's
// neutral conditions and its read-modify-write: set, add, replace, cas,
// append and prepend with memcached's outcomes, incr/decr on 64-bit
// unsigned counters, and delete, each with the cas a binary or meta request
// may name. Called by the dialect's text, meta and binary commands;
// thread-safe as the store is.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/clock.h"
#include "protocol/memcached/item_limits.h"
#include "store/item_store.h"

namespace karvel::protocol::memcached {

enum class StorageVerb { kSet, kAdd, kReplace, kAppend, kPrepend, kCas };
enum class StorageOutcome { kStored, kNotStored, kExists, kNotFound, kNoMemory, kTooLarge };

struct StorageRequest {
  StorageVerb verb;
  platform::TDayTime expire;  // 0 never; a moment already past means expired at once
  int32_t flags;
  uint64_t cas_expected = 0;  // kCas; kAppend and kPrepend check it when not 0
  // kCas: a cas older than the item's stores anyway, and the new item is
  // stale (an invalidating meta set).
  bool invalidate = false;
  // A miss's fetch creates the item (mg N): it starts with its win handed
  // out and that fetch counted.
  bool vivified = false;
  bool set_with_cas = false;             // kCas from a set command naming a cas (ms in mode S, binary Set)
  uint64_t item_limit = kItemSizeLimit;  // ITEMMAX, which the request and an append's result must fit
};

// add is refused (kNotStored) when a live item exists; replace, append and
// prepend are kNotStored when none does; cas is kNotFound when none does and
// kExists when its cas differs. append and prepend keep the old item's flags
// and expiry, and are kNotStored, leaving the item as it was, when the
// result would pass the item size limit, and kExists when they name a cas
// that differs. An item over that limit on its own, or over the memory
// limit, is kTooLarge. A stored item's cas goes to *stored_cas when asked.
// A set refused as kTooLarge or kNoMemory removes the key's item
// (RefuseSet).
StorageOutcome Store(store::ItemStore& store, store::PendingItem item, const StorageRequest& request,
                     uint64_t* stored_cas = nullptr);

// The item a storage request's value of `length` bytes goes into, made
// before the value comes, with room for the request's expiry, and counted
// against the memory limit from then on (ItemStore::Reserve): kStored with
// the item set; kNoMemory or kTooLarge with none.
StorageOutcome MakePendingItem(store::ItemStore& store, std::string_view key, uint32_t length,
                               const StorageRequest& request, store::PendingItem& item);

// A store of the key refused as too large or for lack of memory, here or
// before its data came. A set command (kSet, or set_with_cas) takes the
// key's old value with it, so that its client never reads back the value it
// meant to replace; add, replace, append, prepend and cas leave it.
void RefuseSet(store::ItemStore& store, const StorageRequest& request, std::string_view key);

enum class ArithmeticOutcome { kDone, kNotFound, kNotANumber, kNoMemory, kExists };

// 64-bit unsigned: incr wraps at 2^64, decr stops at 0; live items only. The
// value is read as memcached reads it: white space, an optional "+", decimal
// digits below 2^64, then the end or white space. A result no longer than the
// value is padded with spaces to the value's length. A cas_expected other
// than 0 must be the item's (else kExists); the counted item's cas goes to
// *new_cas and its expiry to *expire when asked.
ArithmeticOutcome IncrDecr(store::ItemStore& store, bool increase, std::string_view key, uint64_t delta,
                           uint64_t& result, uint64_t cas_expected = 0, uint64_t* new_cas = nullptr,
                           platform::TDayTime* expire = nullptr);

enum class DeletionOutcome { kDeleted, kNotFound, kExists };

// Deletes the key's live item; a cas_expected other than 0 must be its cas
// (else kExists, and the item stays).
DeletionOutcome DeleteItem(store::ItemStore& store, std::string_view key, uint64_t cas_expected = 0);

}  // namespace karvel::protocol::memcached
