/*
 * Applies incr and decr to a value stored as number text. CountItem hands a Counting object to the
 * store's rewrite: Measure parses the current value, puts the new text into the caller's result
 * and gives its length, and Write copies that text into the value's memory. Write therefore relies
 * on a Measure that succeeded before it.
 */
#include "protocol/karvel/store_rules.h"

#include <optional>

#include "protocol/karvel/words.h"
#include "text/number_text.h"

namespace karvel::protocol {
namespace {

static_assert(kMaxWord <= store::kLongestKey, "every KARVEL key fits an item");

// Without the cast, bytes of 128 and above would be negative where char is signed, and would be
// trimmed too.
bool IsTrimmedFromNumber(char c) { return static_cast<unsigned char>(c) <= 32; }

std::optional<int32_t> ReadNumber(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  while (!text.empty() && IsTrimmedFromNumber(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsTrimmedFromNumber(text.back())) text.remove_suffix(1);
  return text::ParseInt32(text);
}

// Counting wraps at the ends of the signed 32-bit range; unsigned arithmetic
// gives that without overflow.
int32_t Count(bool increase, int32_t value, int32_t delta) {
  const auto bits = static_cast<uint32_t>(value);
  const auto step = static_cast<uint32_t>(delta);
  // Increasing 2147483647 by 1 gives -2147483648; a delta of -5 becomes 4294967291, which added to
  // 10 wraps to 5.
  return static_cast<int32_t>(increase ? bits + step : bits - step);
}

class Counting {
 public:
  Counting(bool increase, int32_t delta, std::string& text) : increase_(increase), delta_(delta), text_(text) {}

  std::optional<uint32_t> Measure(const store::ItemValue& current) {
    const std::optional<int32_t> value = ReadNumber(current.value);
    if (!value) return std::nullopt;
    text_ = text::FormatInt32(Count(increase_, *value, delta_));
    return static_cast<uint32_t>(text_.size());
  }

  void Write(const store::ItemValue&, char* value) const { text_.copy(value, text_.size()); }

 private:
  bool increase_;
  int32_t delta_;
  std::string& text_;
};

}  // namespace

bool CountItem(store::ItemStore& store, bool increase, std::string_view key, int32_t delta, std::string& result) {
  Counting counting(increase, delta, result);
  const bool done = store.RewriteItem(key, store::Liveness::kAny, counting) == store::StoreOutcome::kStored;
  // Measure may have filled result before the rewrite failed, so a number that was not stored is
  // removed.
  if (!done) result.clear();
  return done;
}

}  // namespace karvel::protocol
