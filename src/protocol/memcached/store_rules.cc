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

static_assert(kMaxKeyLength <= store::kLongestKey, "every memcached key fits an item");

using store::StoreOutcome;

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
  Joining(size_t key_length, std::string_view added, bool in_front)
      : key_length_(key_length), added_(added), in_front_(in_front) {}

  std::optional<uint32_t> Measure(const store::ItemValue& current) const {
    const uint64_t joined = current.value.size() + added_.size();
    if (!FitsItemLimit(key_length_, joined, static_cast<uint32_t>(current.flags))) return std::nullopt;
    return static_cast<uint32_t>(joined);
  }

  void Write(const store::ItemValue& current, char* value) const {
    const std::string_view first = in_front_ ? added_ : current.value;
    const std::string_view second = in_front_ ? current.value : added_;
    std::copy(second.begin(), second.end(), std::copy(first.begin(), first.end(), value));
  }

 private:
  size_t key_length_;
  std::string_view added_;
  bool in_front_;
};

// incr and decr. A result no longer than the value is written over it,
// padded with spaces to the value's length, as memcached does.
class Counting {
 public:
  Counting(bool increase, uint64_t delta) : increase_(increase), delta_(delta) {}

  std::optional<uint32_t> Measure(const store::ItemValue& current) {
    const std::optional<uint64_t> value = text::ParseUnsigned64(current.value);
    if (!value) return std::nullopt;
    if (increase_) {
      result_ = *value + delta_;
    } else {
      result_ = delta_ > *value ? 0 : *value - delta_;
    }
    digit_count_ = static_cast<size_t>(std::to_chars(digits_, digits_ + sizeof(digits_), result_).ptr - digits_);
    length_ = std::max(digit_count_, current.value.size());
    return static_cast<uint32_t>(length_);
  }

  void Write(const store::ItemValue&, char* value) const {
    std::fill(std::copy(digits_, digits_ + digit_count_, value), value + length_, ' ');
  }

  uint64_t Result() const { return result_; }

 private:
  bool increase_;
  uint64_t delta_;
  uint64_t result_ = 0;
  char digits_[24] = {};
  size_t digit_count_ = 0;
  size_t length_ = 0;
};

}  // namespace

StorageOutcome Store(store::ItemStore& store, store::PendingItem item, const StorageRequest& request) {
  if (!item) return StorageOutcome::kNoMemory;
  if (!FitsItemLimit(item.Key().size(), item.ValueSize(), static_cast<uint32_t>(request.flags))) {
    return StorageOutcome::kTooLarge;
  }
  if (request.verb == StorageVerb::kAppend || request.verb == StorageVerb::kPrepend) {
    Joining joining(item.Key().size(), std::string_view(item.Value(), item.ValueSize()),
                    request.verb == StorageVerb::kPrepend);
    return StorageOutcomeOf(request.verb, store.RewriteItem(item.Key(), store::Liveness::kLiveOnly, joining));
  }
  const store::StoreRequest neutral{ConditionOf(request.verb), request.expire, request.flags, request.cas_expected};
  return StorageOutcomeOf(request.verb, store.Store(std::move(item), neutral));
}

ArithmeticOutcome IncrDecr(store::ItemStore& store, bool increase, std::string_view key, uint64_t delta,
                           uint64_t& result) {
  Counting counting(increase, delta);
  switch (store.RewriteItem(key, store::Liveness::kLiveOnly, counting)) {
    case StoreOutcome::kStored:
      result = counting.Result();
      return ArithmeticOutcome::kDone;
    case StoreOutcome::kNoItem:
      return ArithmeticOutcome::kNotFound;
    case StoreOutcome::kRefused:
      return ArithmeticOutcome::kNotANumber;
    default:
      return ArithmeticOutcome::kNoMemory;
  }
}

}  // namespace karvel::protocol::memcached
