/*
 * Turns number text into integers, giving nullopt for text it refuses rather than a clamped value.
 * ParseInt32 takes off the sign and hands the rest to the hexadecimal or the decimal digit reader.
 * The 64-bit parsers share ReadCNumber, which gives sign and magnitude apart, and each then
 * applies its own range. Magnitudes stay unsigned until the final cast, so that the most negative
 * value needs no signed negation, which would overflow.
 */
#include "text/number_text.h"

#include <limits>

namespace karvel::text {
namespace {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<uint32_t> ParseHexDigits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    const int d = HexDigitValue(c);
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<uint64_t>(d);
    // Checked after every digit, so value stays below 2^36 and cannot wrap, however long the text;
    // leading zeros cost nothing.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

// The magnitude of a decimal number, allowed up to 2^31 so that the most
// negative value can be written.
std::optional<uint64_t> ParseDecimalDigits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > (uint64_t{1} << 31)) return std::nullopt;
  }
  return value;
}

bool IsCWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

struct SignedMagnitude {
  bool negative = false;
  uint64_t magnitude = 0;
};

// White space, a sign and digits as strtoull reads them, up to the first
// zero byte; nullopt without digits, on overflow, or when anything but white
// space follows the digits.
std::optional<SignedMagnitude> ReadCNumber(std::string_view text) {
  // Without a zero byte, find gives npos and substr keeps the whole text.
  text = text.substr(0, text.find('\0'));
  size_t at = 0;
  while (at < text.size() && IsCWhiteSpace(text[at])) ++at;
  SignedMagnitude number;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) number.negative = text[at++] == '-';
  const size_t first = at;
  for (; at < text.size() && IsDecimalDigit(text[at]); ++at) {
    const auto digit = static_cast<uint64_t>(text[at] - '0');
    // Tested before multiplying, as a wrapped product could look valid: after 1844674407370955161
    // a 5 still fits (2^64 - 1), a 6 is refused.
    if (number.magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    number.magnitude = number.magnitude * 10 + digit;
  }
  if (at == first) return std::nullopt;
  if (at < text.size() && !IsCWhiteSpace(text[at])) return std::nullopt;
  return number;
}

}  // namespace

std::optional<uint64_t> ParseUnsigned64(std::string_view text) {
  const std::optional<SignedMagnitude> number = ReadCNumber(text);
  if (!number) return std::nullopt;
  if (!number->negative) return number->magnitude;
  // Negation modulo 2^64: of the nonzero magnitudes, only those from 2^63 + 1 up come out within
  // the limit below.
  const uint64_t negated = ~number->magnitude + 1;
  if (negated > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return negated;
}

std::optional<int64_t> ParseSigned64(std::string_view text) {
  const std::optional<SignedMagnitude> number = ReadCNumber(text);
  if (!number) return std::nullopt;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!number->negative) {
    if (number->magnitude > kMax) return std::nullopt;
    return static_cast<int64_t>(number->magnitude);
  }
  // A negative number may reach 2^63, one more than kMax; negated, that magnitude is itself, and
  // the cast reads it as the lowest int64_t.
  if (number->magnitude > kMax + 1) return std::nullopt;
  return static_cast<int64_t>(~number->magnitude + 1);
}

std::optional<int32_t> ParseInt32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    // Only one sign is taken off: in "+-5" the "-" reaches the digit reader, which refuses it.
    text.remove_prefix(1);
  }
  if (!text.empty() && text[0] == '$') {
    const std::optional<uint32_t> bits = ParseHexDigits(text.substr(1));
    if (!bits) return std::nullopt;
    // Hexadecimal digits give the bit pattern: "$FFFFFFFF" is -1, and so is "-$1", while
    // "-$FFFFFFFF" is 1.
    const uint32_t value = negative ? 0u - *bits : *bits;
    return static_cast<int32_t>(value);
  }
  const std::optional<uint64_t> magnitude = ParseDecimalDigits(text);
  if (!magnitude) return std::nullopt;
  // The digit reader lets 2147483648 through for either sign; only "-2147483648" is in range.
  if (!negative && *magnitude > INT32_MAX) return std::nullopt;
  const uint32_t value = negative ? 0u - static_cast<uint32_t>(*magnitude) : static_cast<uint32_t>(*magnitude);
  return static_cast<int32_t>(value);
}

std::string FormatInt32(int32_t value) { return std::to_string(value); }

}  // namespace karvel::text
