// The words and numbers of a memcached command line, read as memcached reads
// them: words split at spaces only, numbers as text::ParseUnsigned64 and
// text::ParseSigned64 read them, cut to 32 bits where memcached keeps them in
// 32, and expiry times turned into the store's TDayTime. Pure functions;
// called by the memcached dialect's conversation and commands.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/clock.h"

namespace karvel::protocol::memcached {

inline constexpr size_t kMaxKeyLength = 250;

// Up to kMaxWords words of a line; runs of spaces separate like one space.
// Lines with more words say so in More(), so that commands with a fixed
// number of words can refuse them.
class Words {
 public:
  static constexpr size_t kMaxWords = 8;

  explicit Words(std::string_view line);
  size_t Count() const { return count_; }
  bool More() const { return more_; }
  std::string_view operator[](size_t index) const { return words_[index]; }
  std::string_view Last() const { return words_[count_ - 1]; }

 private:
  std::array<std::string_view, kMaxWords> words_{};
  size_t count_ = 0;
  bool more_ = false;
};

// Takes the next word off the front of rest; empty when none is left.
std::string_view NextWord(std::string_view& rest);

// 1 to 250 bytes, none of them a control character.
bool IsValidKey(std::string_view key);

// memcached keeps flags, expiry times and byte counts in 32 bits, so larger
// numbers keep only their low 32 bits.
std::optional<uint32_t> ParseFlags(std::string_view word);
std::optional<int32_t> ParseInt32Low(std::string_view word);

inline constexpr int32_t kMaxRelativeExpiry = 30 * 24 * 3600;

// A moment that has always passed: an item given it is expired at once.
inline constexpr platform::TDayTime kExpiredAtOnce = 1e-9;

// memcached's expiry: 0 never (the store's 0), up to 30 days seconds from
// now, above that a Unix time, negative or a Unix time already past: expired
// at once.
platform::TDayTime ExpiryTime(int32_t exptime, platform::TDayTime now, int64_t unix_now);

}  // namespace karvel::protocol::memcached
