#include "protocol/memcached/parser.h"

#include <limits>

namespace karvel::protocol::memcached {
namespace {

bool IsWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

struct Digits {
  bool negative = false;
  uint64_t value = 0;
};

// Sign and digits as strtoull reads them; nullopt without digits, on
// overflow, or when anything but white space follows them.
std::optional<Digits> ReadDigits(std::string_view word) {
  size_t at = 0;
  while (at < word.size() && IsWhiteSpace(word[at])) ++at;
  Digits digits;
  if (at < word.size() && (word[at] == '+' || word[at] == '-')) digits.negative = word[at++] == '-';
  const size_t first = at;
  for (; at < word.size() && IsDigit(word[at]); ++at) {
    const uint64_t digit = static_cast<uint64_t>(word[at] - '0');
    if (digits.value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    digits.value = digits.value * 10 + digit;
  }
  if (at == first) return std::nullopt;
  if (at < word.size() && !IsWhiteSpace(word[at])) return std::nullopt;
  return digits;
}

}  // namespace

Words::Words(std::string_view line) {
  for (std::string_view word = NextWord(line); !word.empty(); word = NextWord(line)) {
    if (count_ == kMaxWords) {
      more_ = true;
      return;
    }
    words_[count_++] = word;
  }
}

std::string_view NextWord(std::string_view& rest) {
  const size_t start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  const size_t end = rest.find(' ', start);
  const std::string_view word = rest.substr(start, end == std::string_view::npos ? rest.size() - start : end - start);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  return word;
}

bool IsValidKey(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyLength) return false;
  for (const char c : key) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte == 127) return false;
  }
  return true;
}

std::optional<uint64_t> ParseUnsigned(std::string_view word) {
  const std::optional<Digits> digits = ReadDigits(word);
  if (!digits || (digits->negative && digits->value != 0)) return std::nullopt;
  return digits->value;
}

std::optional<int64_t> ParseSigned(std::string_view word) {
  const std::optional<Digits> digits = ReadDigits(word);
  if (!digits) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!digits->negative) {
    if (digits->value > kMax) return std::nullopt;
    return static_cast<int64_t>(digits->value);
  }
  if (digits->value > kMax + 1) return std::nullopt;
  return static_cast<int64_t>(~digits->value + 1);
}

std::optional<uint32_t> ParseFlags(std::string_view word) {
  const std::optional<uint64_t> value = ParseUnsigned(word);
  if (!value) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

std::optional<int32_t> ParseInt32Low(std::string_view word) {
  const std::optional<int64_t> value = ParseSigned(word);
  if (!value) return std::nullopt;
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*value)));
}

platform::TDayTime ExpiryTime(int32_t exptime, platform::TDayTime now, int64_t unix_now) {
  if (exptime == 0) return 0;
  if (exptime < 0) return kExpiredAtOnce;
  const int64_t seconds_from_now = exptime <= kMaxRelativeExpiry ? exptime : exptime - unix_now;
  if (seconds_from_now <= 0) return kExpiredAtOnce;
  return now + static_cast<double>(seconds_from_now) / platform::kSecondsPerDay;
}

}  // namespace karvel::protocol::memcached
