/*
 * Cuts a command line into views of its words and turns number words and expiry times into 32-bit
 * values and store times. NextWord does the splitting, and the Words constructor calls it until it
 * gives an empty word or the array is full. The words point into the caller's line, so its bytes
 * must outlive them.
 */
#include "protocol/memcached/parser.h"

#include "text/number_text.h"

namespace karvel::protocol::memcached {

Words::Words(std::string_view line) {
  for (std::string_view word = NextWord(line); !word.empty(); word = NextWord(line)) {
    // Tested before storing, so a line of exactly eight words leaves more_ false; a ninth sets it
    // and is not kept.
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

std::optional<uint32_t> ParseFlags(std::string_view word) {
  const std::optional<uint64_t> value = text::ParseUnsigned64(word);
  if (!value) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

std::optional<int32_t> ParseInt32Low(std::string_view word) {
  const std::optional<int64_t> value = text::ParseSigned64(word);
  if (!value) return std::nullopt;
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*value)));
}

platform::TDayTime ExpiryTime(int32_t exptime, platform::TDayTime now, int64_t unix_now) {
  if (exptime == 0) return 0;
  if (exptime < 0) return kExpiredAtOnce;
  // With unix_now at 1700000000, an exptime of 1700000060 gives 60 seconds, while 2592000 still
  // counts from now.
  const int64_t seconds_from_now = exptime <= kMaxRelativeExpiry ? exptime : exptime - unix_now;
  if (seconds_from_now <= 0) return kExpiredAtOnce;
  return now + static_cast<double>(seconds_from_now) / platform::kSecondsPerDay;
}

}  // namespace karvel::protocol::memcached
