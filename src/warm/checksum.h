// CRC-32C (the Castagnoli polynomial, as iSCSI and ext4 use it) over the
// warm file's header and blocks. Computed with the processor's CRC32
// instruction where it has one (SSE4.2), chosen once at run time, else
// eight bytes at a time from tables built at compile time; both give the
// same bits. Thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace karvel::warm {

// The checksum of bytes, continued from an earlier part's (0 to start).
uint32_t Crc32c(std::string_view bytes, uint32_t previous = 0);

// The two ways Crc32c may take, for the test that holds them equal.
uint32_t Crc32cByTables(std::string_view bytes, uint32_t previous = 0);
bool HasCrc32cInstruction();
// Only where HasCrc32cInstruction().
uint32_t Crc32cByInstruction(std::string_view bytes, uint32_t previous = 0);

}  // namespace karvel::warm
