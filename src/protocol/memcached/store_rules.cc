/*
 * Turns memcached storage, counting and delete requests into calls on the item store and
 * translates the store's answers back. For set, add, replace and cas, the verb picks a store
 * condition, and the store's outcome is read together with the verb. Append, prepend, incr and
 * decr instead give RewriteItem an object whose Measure sizes the new value, or refuses, and whose
 * Write then fills it in. MakePendingItem comes before Store, which takes over the item once its
 * data is there. No state is kept here between calls.
 */
#include "protocol/memcached/store_rules.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <utility>

#include "protocol/memcached/item_limits.h"
#include "protocol/memcached/parser.h"
#include "text/number_text.h"

namespace karvel::protocol::memcached {
namespace {

// Store copies a set's key into a buffer of kLongestKey bytes, and string_view::copy would cut a
// longer key short without an error, so RefuseSet would then delete under the wrong key.
static_assert(kMaxKeyLength <= store::kLongestKey, "every memcached key fits an item");
// A memcached cas of 0 asks for no check, as the store's kAnyCas does.
static_assert(store::kAnyCas == 0, "memcached's unchecked cas is the store's any cas");

using store::StoreOutcome;

// Append and prepend are listed for completeness of the switch: Store sends them to RewriteItem
// before it asks for a condition.
store::Condition ConditionOf(StorageVerb verb) {
  switch (verb) {
    case StorageVerb::kAdd:
      return store::Condition::kIfAbsent;
    case StorageVerb::kReplace:
    case StorageVerb::kAppend:
    case StorageVerb::kPrepend:
      return store::Condition::kIfLive;
    case StorageVerb::kCas:
      return store::Condition::kIfCasMatches;
    case StorageVerb::kSet:
      break;
  }
  return store::Condition::kAlways;
}

// The verb matters only for kNoItem: the same miss is kNotFound for a cas but kNotStored for a
// replace. kRefused is what a Measure without a result leads to, here a joined value past the
// limit.
StorageOutcome StorageOutcomeOf(StorageVerb verb, StoreOutcome outcome) {
  switch (outcome) {
    case StoreOutcome::kStored:
      return StorageOutcome::kStored;
    case StoreOutcome::kNoItem:
      return verb == StorageVerb::kCas ? StorageOutcome::kNotFound : StorageOutcome::kNotStored;
    case StoreOutcome::kCasDiffers:
      return StorageOutcome::kExists;
    case StoreOutcome::kItemExists:
    case StoreOutcome::kRefused:
      return StorageOutcome::kNotStored;
    case StoreOutcome::kNoMemory:
      return StorageOutcome::kNoMemory;
    case StoreOutcome::kTooLarge:
      break;
  }
  return StorageOutcome::kTooLarge;
}

// append and prepend: the item's value with the added bytes at one end,
// refused when that would pass the item size limit (counted with the item's
// own flags, which the result keeps).
class Joining {
 public:
  Joining(uint64_t limit, size_t key_length, std::string_view added, bool in_front)
      : limit_(limit), key_length_(key_length), added_(added), in_front_(in_front) {}

  // The sum is held against the limit before it is narrowed to 32 bits, so an oversized result is
  // refused rather than cut.
  std::optional<uint32_t> Measure(const store::ItemValue& current) const {
    const uint64_t joined = current.value.size() + added_.size();
    if (!FitsItemLimit(limit_, key_length_, joined, static_cast<uint32_t>(current.flags))) return std::nullopt;
    return static_cast<uint32_t>(joined);
  }

  // Needs room for the size Measure gave, apart from the current value's memory: prepending "de"
  // to "abc" in place would overwrite "ab" before it was copied. With separate memory the result
  // is "deabc", or "abcde" for an append.
  void Write(const store::ItemValue& current, char* value) const {
    const std::string_view first = in_front_ ? added_ : current.value;
    const std::string_view second = in_front_ ? current.value : added_;
    std::copy(second.begin(), second.end(), std::copy(first.begin(), first.end(), value));
  }

 private:
  uint64_t limit_;
  size_t key_length_;
  // Only a view of the pending item's bytes, so that item must outlive this object.
  std::string_view added_;
  bool in_front_;
};

// incr and decr. A result no longer than the value is written over it,
// padded with spaces to the value's length, as memcached does.
class Counting {
 public:
  // A counted value changes in place: a stale item stays stale.
  static constexpr bool kKeepsMarks = true;

  Counting(bool increase, uint64_t delta) : increase_(increase), delta_(delta) {}

  // Does the whole calculation and keeps it for Write, Result and Expire, which mean nothing until
  // this has succeeded. Taking 1 from "10" gives the digit "9" and length 2, so Write leaves "9 ";
  // adding 1 to "99" gives "100" and length 3.
  std::optional<uint32_t> Measure(const store::ItemValue& current) {
    const std::optional<uint64_t> value = text::ParseUnsigned64(current.value);
    if (!value) return std::nullopt;
    expire_ = current.expire;
    if (increase_) {
      result_ = *value + delta_;
    } else {
      // Compared before subtracting, since 3 - 5 in unsigned arithmetic would wrap to a huge
      // number instead of stopping at 0.
      result_ = delta_ > *value ? 0 : *value - delta_;
    }
    digit_count_ = static_cast<size_t>(std::to_chars(digits_, digits_ + sizeof(digits_), result_).ptr - digits_);
    length_ = std::max(digit_count_, current.value.size());
    return static_cast<uint32_t>(length_);
  }

  // Reads nothing from the old value, so it may write straight over it.
  void Write(const store::ItemValue&, char* value) const {
    std::fill(std::copy(digits_, digits_ + digit_count_, value), value + length_, ' ');
  }

  uint64_t Result() const { return result_; }
  platform::TDayTime Expire() const { return expire_; }

 private:
  bool increase_;
  uint64_t delta_;
  uint64_t result_ = 0;
  platform::TDayTime expire_ = 0;
  // The largest 64-bit value has 20 digits, so to_chars always has room and its error code needs
  // no check.
  char digits_[24] = {};
  size_t digit_count_ = 0;
  size_t length_ = 0;
};

}  // namespace

StorageOutcome Store(store::ItemStore& store, store::PendingItem item, const StorageRequest& request,
                     uint64_t* stored_cas) {
  if (!item) return StorageOutcome::kNoMemory;
  if (!FitsItemLimit(request.item_limit, item.Key().size(), item.ValueSize(), static_cast<uint32_t>(request.flags))) {
    // The item has not been handed over yet, so its key can still be read directly.
    RefuseSet(store, request, item.Key());
    return StorageOutcome::kTooLarge;
  }
  if (request.verb == StorageVerb::kAppend || request.verb == StorageVerb::kPrepend) {
    // The pending item only lends its bytes here; it is never stored itself and is released on
    // return.
    Joining joining(request.item_limit, item.Key().size(), std::string_view(item.Value(), item.ValueSize()),
                    request.verb == StorageVerb::kPrepend);
    return StorageOutcomeOf(request.verb, store.RewriteItem(item.Key(), store::Liveness::kLiveOnly, joining,
                                                            request.cas_expected, stored_cas));
  }
  // The store releases a refused item, key and all: a set keeps its key to
  // take the old value away.
  char key[store::kLongestKey];
  // A set naming a cas arrives with the verb kCas, so the verb alone would miss it.
  const bool set = request.verb == StorageVerb::kSet || request.set_with_cas;
  const size_t key_length = set ? item.Key().copy(key, sizeof(key)) : 0;
  store::StoreRequest neutral{ConditionOf(request.verb), request.expire, request.flags, request.cas_expected};
  neutral.older_cas_stores_stale = request.invalidate;
  neutral.win_taken = request.vivified;
  neutral.fetched = request.vivified;
  const StorageOutcome outcome = StorageOutcomeOf(request.verb, store.Store(std::move(item), neutral, stored_cas));
  if (outcome == StorageOutcome::kTooLarge || outcome == StorageOutcome::kNoMemory) {
    // For other verbs the key is empty here, which does no harm because RefuseSet makes the same
    // test and ignores it.
    RefuseSet(store, request, std::string_view(key, key_length));
  }
  return outcome;
}

StorageOutcome MakePendingItem(store::ItemStore& store, std::string_view key, uint32_t length,
                               const StorageRequest& request, store::PendingItem& item) {
  item = store::PendingItem::Make(key, length, store::Expires(request.expire), request.flags != 0);
  if (!item) return StorageOutcome::kNoMemory;
  const StorageOutcome reserved = StorageOutcomeOf(request.verb, store.Reserve(item));
  // A refused reservation leaves the caller an empty item, never one that the store has not
  // counted.
  if (reserved != StorageOutcome::kStored) item = store::PendingItem();
  return reserved;
}

void RefuseSet(store::ItemStore& store, const StorageRequest& request, std::string_view key) {
  if (request.verb == StorageVerb::kSet || request.set_with_cas) store.DeleteItem(key, store::Liveness::kLiveOnly);
}

ArithmeticOutcome IncrDecr(store::ItemStore& store, bool increase, std::string_view key, uint64_t delta,
                           uint64_t& result, uint64_t cas_expected, uint64_t* new_cas, platform::TDayTime* expire) {
  Counting counting(increase, delta);
  switch (store.RewriteItem(key, store::Liveness::kLiveOnly, counting, cas_expected, new_cas)) {
    // The result and expiry are written only on success; on other outcomes the caller's variables
    // stay as they were.
    case StoreOutcome::kStored:
      result = counting.Result();
      if (expire != nullptr) *expire = counting.Expire();
      return ArithmeticOutcome::kDone;
    case StoreOutcome::kNoItem:
      return ArithmeticOutcome::kNotFound;
    // Counting refuses only when the value does not parse as a number.
    case StoreOutcome::kRefused:
      return ArithmeticOutcome::kNotANumber;
    case StoreOutcome::kCasDiffers:
      return ArithmeticOutcome::kExists;
    default:
      return ArithmeticOutcome::kNoMemory;
  }
}

DeletionOutcome DeleteItem(store::ItemStore& store, std::string_view key, uint64_t cas_expected) {
  // With no cas named there is nothing to differ, so kExists can come only from the path below.
  if (cas_expected == 0) {
    const bool deleted = store.DeleteItem(key, store::Liveness::kLiveOnly) == store::LookupStatus::kOk;
    return deleted ? DeletionOutcome::kDeleted : DeletionOutcome::kNotFound;
  }
  switch (store.DeleteIfCas(key, cas_expected)) {
    case store::DeleteOutcome::kDeleted:
      return DeletionOutcome::kDeleted;
    case store::DeleteOutcome::kNoItem:
      return DeletionOutcome::kNotFound;
    case store::DeleteOutcome::kCasDiffers:
      break;
  }
  return DeletionOutcome::kExists;
}

}  // namespace karvel::protocol::memcached
