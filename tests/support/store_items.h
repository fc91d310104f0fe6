// What the store's unit tests share: a clock that a test sets by hand (the
// store is made with TestClock; each fixture puts test_now back to kStart)
// and pending items made from a key and a value.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/clock.h"
#include "store/item_store.h"

namespace karvel::test_support {

inline constexpr platform::TDayTime kStart = 1000.0;
inline constexpr platform::TDayTime kSecond = 1.0 / 86400.0;

inline platform::TDayTime test_now = kStart;
inline platform::TDayTime TestClock() { return test_now; }

inline store::PendingItem MakeItem(std::string_view key, std::string_view value) {
  store::PendingItem item = store::PendingItem::Make(key, static_cast<uint32_t>(value.size()));
  if (item) value.copy(item.Value(), value.size());
  return item;
}

}  // namespace karvel::test_support
