// The signed 32-bit number text rule shared by the store's arithmetic, the
// command parser and the configuration reader: an optional "+" or "-", then
// decimal digits or "$" and hexadecimal digits (either case), nothing else.
// Decimal values outside the signed 32-bit range are not numbers; hexadecimal
// values must fit in 32 bits and are read as two's complement. No trimming
// here: callers trim as their own rules say. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace karvel::text {

std::optional<int32_t> ParseInt32(std::string_view text);

// Decimal, "-" before negative values, no leading zeros.
std::string FormatInt32(int32_t value);

}  // namespace karvel::text
