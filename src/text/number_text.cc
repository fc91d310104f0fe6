#include "text/number_text.h"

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

}  // namespace

std::optional<int32_t> ParseInt32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (!text.empty() && text[0] == '$') {
    const std::optional<uint32_t> bits = ParseHexDigits(text.substr(1));
    if (!bits) return std::nullopt;
    const uint32_t value = negative ? 0u - *bits : *bits;
    return static_cast<int32_t>(value);
  }
  const std::optional<uint64_t> magnitude = ParseDecimalDigits(text);
  if (!magnitude) return std::nullopt;
  if (!negative && *magnitude > INT32_MAX) return std::nullopt;
  const uint32_t value = negative ? 0u - static_cast<uint32_t>(*magnitude) : static_cast<uint32_t>(*magnitude);
  return static_cast<int32_t>(value);
}

std::string FormatInt32(int32_t value) { return std::to_string(value); }

}  // namespace karvel::text
