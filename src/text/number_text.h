// The two number text rules of karvel, each read in one place. Pure
// functions, thread-safe.
//
// ParseInt32, the KARVEL dialect's signed 32-bit rule, shared by the store's
// arithmetic, the command words and the configuration reader: an optional
// "+" or "-", then decimal digits or "$" and hexadecimal digits (either
// case), nothing else. Decimal values outside the signed 32-bit range are not
// numbers; hexadecimal values must fit in 32 bits and are read as two's
// complement. No trimming here: callers trim as their own rules say.
//
// ParseUnsigned64 and ParseSigned64, the memcached dialect's rule for command
// words and counter values, read as the C library's strtoull and strtoll read
// a C string: the text ends at its first zero byte; leading white space, a
// sign and decimal digits; and the number may be followed by white space
// only.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace karvel::text {

std::optional<int32_t> ParseInt32(std::string_view text);

// strtoull's value: nullopt without digits, on overflow, or when anything
// but white space follows the digits. A negative number is negated modulo
// 2^64, as strtoull does, and refused when that leaves the top bit set: "-0"
// is 0, "-1" is refused, and "-18446744073709551615" is 1.
std::optional<uint64_t> ParseUnsigned64(std::string_view text);

// strtoll's value; nullopt as above, and outside the signed 64-bit range.
std::optional<int64_t> ParseSigned64(std::string_view text);

// Decimal, "-" before negative values, no leading zeros.
std::string FormatInt32(int32_t value);

// Appends an integer in that form without a temporary string.
template <class Integer>
void AppendDecimal(std::string& text, Integer value) {
  char digits[24];
  text.append(digits, std::to_chars(digits, digits + sizeof(digits), value).ptr);
}

}  // namespace karvel::text
