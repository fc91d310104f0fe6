// Words and numbers of a command line: NextWord splits at single spaces and
// trims control characters, ParseNumber reads flags, byte counts and deltas,
// ParseExpiry turns an expiry word into a TDayTime and hands back a word that
// is not a number for the caller to report (TrapMessage). Pure functions;
// called by the KARVEL dialect's conversation and commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace karvel::protocol {

// The text after the words already taken; nullopt when there is none.
using RestOfLine = std::optional<std::string_view>;

// The longest word, and so the longest key, of the KARVEL dialect.
inline constexpr size_t kMaxWord = 255;

// Removes every character of code 32 or less from both ends, then cuts the
// word to kMaxWord characters: a key is one such word.
std::string_view TrimWord(std::string_view word);

std::string_view NextWord(RestOfLine& rest);

// A signed 32-bit number ("+"/"-", decimal or "$" hex), else the default.
int32_t ParseNumber(std::string_view word, int32_t default_value);

// The decimal real number of an expiry word, if it is one.
std::optional<double> ParseExpirySeconds(std::string_view word);

using platform::kNeverExpires;
struct Expiry {
  platform::TDayTime when = kNeverExpires;
  // The word, when it was not a number; the caller reports it on the console.
  std::optional<std::string_view> trapped;
};
// Seconds from now (0 or less: never; above 2592000: 30 days). A word that is
// not a number counts as 3600 and comes back as trapped.
Expiry ParseExpiry(std::string_view word, platform::TDayTime now);
Expiry ParseExpiry(std::string_view word);

// The console line for a trapped expiry word: "! StrToFloat trap, s:" and the
// word with its control bytes escaped, cut to 255 characters.
std::string TrapMessage(std::string_view word);

}  // namespace karvel::protocol
