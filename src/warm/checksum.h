// CRC-32C (the Castagnoli polynomial, as iSCSI and ext4 use it) over the
// warm file's header and blocks. Computed eight bytes at a time from tables
// built once; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace karvel::warm {

// The checksum of bytes, continued from an earlier part's (0 to start).
uint32_t Crc32c(std::string_view bytes, uint32_t previous = 0);

}  // namespace karvel::warm
