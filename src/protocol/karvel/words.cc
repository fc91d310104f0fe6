/*
 * Takes a command line apart word by word and turns words into numbers and expiry times. NextWord
 * walks the line through the caller's RestOfLine, shortening it at each call and resetting it
 * after the last word. The expiry path runs from IsDecimalReal through ParseExpirySeconds to
 * ParseExpiry, which gives a bad word a default lifetime and hands that word back for TrapMessage
 * to print. The words returned are views into the caller's line, so the line must outlive them.
 */
#include "protocol/karvel/words.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "text/cut_text.h"
#include "text/number_text.h"

namespace karvel::protocol {
namespace {

constexpr double kThirtyDaysInSeconds = 2592000.0;
constexpr double kTrapSeconds = 3600.0;

// The cast matters where char is signed: a byte such as 0xC3 would be negative there and be
// trimmed like a control character.
bool IsControlOrSpace(char c) { return static_cast<unsigned char>(c) <= 32; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

size_t SkipDigits(std::string_view text, size_t at) {
  while (at < text.size() && IsDigit(text[at])) ++at;
  return at;
}

// Sign, digits with an optional fraction, optional exponent; nothing else.
bool IsDecimalReal(std::string_view text) {
  size_t at = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  const size_t integer_start = at;
  at = SkipDigits(text, at);
  size_t digits = at - integer_start;
  if (at < text.size() && text[at] == '.') {
    const size_t fraction_start = ++at;
    at = SkipDigits(text, at);
    digits += at - fraction_start;
  }
  if (digits == 0) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    const size_t exponent_start = at;
    at = SkipDigits(text, at);
    if (at == exponent_start) return false;
  }
  return at == text.size();
}

// The word as the console may show it: a client's control bytes (a line
// feed, or an escape sequence a terminal would obey) are written as \xHH so
// that they can neither forge console lines nor drive the operator's terminal.
std::string ConsoleSafe(std::string_view word) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string safe;
  for (const char c : word) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      safe.push_back(c);
      continue;
    }
    safe += "\\x";
    safe.push_back(kHex[byte >> 4]);
    safe.push_back(kHex[byte & 0xF]);
  }
  return safe;
}

}  // namespace

std::string_view TrimWord(std::string_view word) {
  while (!word.empty() && IsControlOrSpace(word.front())) word.remove_prefix(1);
  while (!word.empty() && IsControlOrSpace(word.back())) word.remove_suffix(1);
  return word.substr(0, kMaxWord);
}

std::string_view NextWord(RestOfLine& rest) {
  if (!rest) return {};
  std::string_view text = *rest;
  const size_t space = text.find(' ');
  if (space == std::string_view::npos) {
    rest.reset();
    return TrimWord(text);
  }
  // Exactly one space is consumed, so two spaces between a and b yield "a", an empty word, then
  // "b"; a trailing space leaves an empty rest that still counts as one more word.
  rest = text.substr(space + 1);
  return TrimWord(text.substr(0, space));
}

int32_t ParseNumber(std::string_view word, int32_t default_value) {
  return text::ParseInt32(word).value_or(default_value);
}

std::optional<double> ParseExpirySeconds(std::string_view word) {
  // Checked first because strtod by itself also accepts "inf", "nan", hex floats and trailing
  // text, as in "12abc".
  if (!IsDecimalReal(word)) return std::nullopt;
  const std::string text(word);
  return std::strtod(text.c_str(), nullptr);
}

Expiry ParseExpiry(std::string_view word, platform::TDayTime now) {
  const std::optional<double> parsed = ParseExpirySeconds(word);
  Expiry expiry;
  if (!parsed) expiry.trapped = word;
  const double seconds = parsed.value_or(kTrapSeconds);
  if (seconds <= 0) {
    expiry.when = kNeverExpires;
  } else if (seconds > kThirtyDaysInSeconds) {
    // An overflowing word such as "1e999" reads as infinity and is capped here too.
    expiry.when = now + 30.0;
  } else {
    // A TDayTime counts in days: 43200 seconds add 0.5.
    expiry.when = now + seconds / platform::kSecondsPerDay;
  }
  return expiry;
}

Expiry ParseExpiry(std::string_view word) { return ParseExpiry(word, platform::Now()); }

std::string TrapMessage(std::string_view word) {
  std::string message = "! StrToFloat trap, s:";
  message += ConsoleSafe(word);
  return text::CutText(message);
}

}  // namespace karvel::protocol
