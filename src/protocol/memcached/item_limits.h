// The memcached dialect's item size limit (ITEMMAX) and the one formula for
// an item's size as memcached counts it. Read by every path that stores in
// that dialect (the text and meta storage lines, the binary storage
// requests, and the append or prepend that grows an item) and by its stats.
#pragma once

#include <cstddef>
#include <cstdint>

#include "config/settings.h"

namespace karvel::protocol::memcached {

// memcached's default item size limit (its item_size_max), ITEMMAX's default.
inline constexpr uint64_t kItemSizeLimit = uint64_t{1024} * 1024;

// The limit in force: ITEMMAX MiB.
inline constexpr uint64_t ItemSizeLimit(const config::Settings& settings) {
  return uint64_t{settings.ItemMaxMiB} * kItemSizeLimit;
}

// Bytes memcached counts for an item: its header with the cas value (56), the
// key with an end byte, the value with its CR LF, and 4 more for non-zero
// flags. Probed against memcached 1.6: with a 1-byte key the largest value
// stored is 1048516 bytes with flags 0 and 1048512 with flags 1 or 2^32-1.
inline constexpr uint64_t ItemBytes(size_t key_length, uint64_t value_length, uint32_t flags) {
  constexpr uint64_t kHeaderBytes = 56 + 1 + 2;
  constexpr uint64_t kFlagsBytes = 4;
  return kHeaderBytes + key_length + value_length + (flags != 0 ? kFlagsBytes : 0);
}

inline constexpr bool FitsItemLimit(uint64_t limit, size_t key_length, uint64_t value_length, uint32_t flags) {
  return ItemBytes(key_length, value_length, flags) <= limit;
}

}  // namespace karvel::protocol::memcached
