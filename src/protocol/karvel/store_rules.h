// The KARVEL dialect's counting rule, built on the store's read-modify-write:
// incr and decr on signed 32-bit numbers, expired items included. Called by
// the dialect's incr and decr commands; thread-safe as the store is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/item_store.h"

namespace karvel::protocol {

// The value up to its first zero byte, without control characters and spaces
// at either end, read by the shared number text rule; counting wraps at the
// ends of the signed 32-bit range. Expired items are counted too, and keep
// their expiry. True when counted, with the new value's text in result
// (else empty): false when there is no item, it is not a number, or there is
// no memory for the new value.
bool CountItem(store::ItemStore& store, bool increase, std::string_view key, int32_t delta, std::string& result);

}  // namespace karvel::protocol
