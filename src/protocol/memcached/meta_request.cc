/*
 * Parses a meta command line into a MetaRequest and writes back the flags a reply echoes. The flag
 * text is walked anew for each step: letters into a bit mask, then numbers, then F, O and M, and
 * last the key is decoded if b was among the letters. This order decides which fault is reported
 * when a line has several. The request holds views into the caller's line, which must outlive it,
 * since the reply walks the same flag text again.
 */
#include "protocol/memcached/meta_request.h"

#include <cmath>
#include <limits>

#include "protocol/memcached/command_line.h"
#include "protocol/memcached/meta_base64.h"
#include "text/number_text.h"

namespace karvel::protocol::memcached {
namespace {

constexpr std::string_view kInvalidOrDuplicate = "CLIENT_ERROR invalid or duplicate flag";

// The flags each command takes. ms also takes, and ignores, those of mg that
// 1.6.18 lets through (s v t f h l R u), so clients that send them work.
std::string_view LettersOf(MetaCommand command) {
  // A letter has to be listed here before any later step sees it, so a new flag needs its entry
  // here as well as its parsing.
  switch (command) {
    case MetaCommand::kGet:
      return "bcfhklOqstuvNRT";
    case MetaCommand::kSet:
      return "bcCFIkMNOqTsvtfhlRu";
    case MetaCommand::kDelete:
      return "bCIkOqTuv";
    case MetaCommand::kArithmetic:
      return "bCDJMNOqTtcvkfs";
    case MetaCommand::kDebug:
      break;
  }
  return "b";
}

// mg and ms name each fault; md and ma give one text for them all.
struct ErrorTexts {
  std::string_view invalid_flag;
  std::string_view duplicate_flag;
  std::string_view bad_number;
  std::string_view bad_key;
};

ErrorTexts ErrorsOf(MetaCommand command) {
  if (command == MetaCommand::kGet || command == MetaCommand::kSet) {
    return {"CLIENT_ERROR invalid flag", "CLIENT_ERROR duplicate flag", "CLIENT_ERROR bad token in command line format",
            "CLIENT_ERROR error decoding key"};
  }
  if (command == MetaCommand::kDebug) return {kBadFormat, kBadFormat, kBadFormat, kBadFormat};
  return {kInvalidOrDuplicate, kInvalidOrDuplicate, kInvalidOrDuplicate, kInvalidOrDuplicate};
}

// Lower case takes bits 0 to 25 and upper case 26 to 51, so b is bit 1 and T is bit 45. Anything
// else gives 0, which CheckLetters refuses and Has reports as absent.
constexpr uint64_t LetterBit(char letter) {
  if (letter >= 'a' && letter <= 'z') return uint64_t{1} << (letter - 'a');
  if (letter >= 'A' && letter <= 'Z') return uint64_t{1} << (26 + letter - 'A');
  return 0;
}

// Parses at 64 bits and then narrows, so a number such as 2147483648, one past the maximum, is
// refused instead of wrapping to a negative one.
std::optional<int32_t> ReadInt32(std::string_view argument) {
  const std::optional<int64_t> value = text::ParseSigned64(argument);
  if (!value || *value < std::numeric_limits<int32_t>::min() || *value > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(*value);
}

// The flags whose arguments are read after the letters are checked.
constexpr uint64_t kWithArgument = LetterBit('T') | LetterBit('N') | LetterBit('R') | LetterBit('C') | LetterBit('D') |
                                   LetterBit('J') | LetterBit('F') | LetterBit('O') | LetterBit('M');

// Gives an empty view when the letters are sound. It adds to request.letters without clearing it,
// so the request must come in fresh or its old letters would count as duplicates.
std::string_view CheckLetters(MetaCommand command, std::string_view flags, MetaRequest& request) {
  const ErrorTexts errors = ErrorsOf(command);
  const std::string_view allowed = LettersOf(command);
  for (std::string_view rest = flags, token = NextWord(rest); !token.empty(); token = NextWord(rest)) {
    const uint64_t bit = LetterBit(token[0]);
    if (command == MetaCommand::kDebug && bit != LetterBit('b')) continue;  // me looks at nothing else
    if (bit == 0 || allowed.find(token[0]) == std::string_view::npos) return errors.invalid_flag;
    // The letter alone decides, whatever its argument: T30 T60 is a duplicate. The later walks
    // rely on this and store each argument without asking whether one is already there.
    if ((request.letters & bit) != 0) return errors.duplicate_flag;
    request.letters |= bit;
  }
  return {};
}

// The numbers first, then F, O and M, whatever order they came in.
std::string_view ReadNumbers(MetaCommand command, std::string_view flags, MetaRequest& request) {
  const std::string_view bad = ErrorsOf(command).bad_number;
  for (std::string_view rest = flags, token = NextWord(rest); !token.empty(); token = NextWord(rest)) {
    const std::string_view argument = token.substr(1);
    switch (token[0]) {
      case 'T':
        // The condition tests whether a number was read, not its value: T0 stores a ttl of 0 and
        // passes.
        if (!(request.ttl = ReadInt32(argument))) return bad;
        break;
      case 'N':
        if (!(request.vivify = ReadInt32(argument))) return bad;
        break;
      case 'R':
        if (!(request.recache = ReadInt32(argument))) return bad;
        break;
      case 'C':
        if (!(request.cas = text::ParseUnsigned64(argument))) return bad;
        break;
      case 'D':
      case 'J': {
        const std::optional<uint64_t> value = text::ParseUnsigned64(argument);
        // delta and initial are plain numbers with defaults, not optionals, so the result is
        // checked before it is stored; without D the delta stays 1.
        if (!value) return bad;
        (token[0] == 'D' ? request.delta : request.initial) = *value;
        break;
      }
      default:
        break;
    }
  }
  return {};
}

// LettersOf allows M for ms and ma alone, so a command other than kSet is ma here. The length test
// comes first because the mode lookup reads argument[0].
std::string_view ReadMode(MetaCommand command, std::string_view argument, MetaRequest& request) {
  const bool set = command == MetaCommand::kSet;
  if (argument.size() != 1) return set ? "CLIENT_ERROR incorrect length for M token" : kInvalidOrDuplicate;
  const std::string_view modes = set ? "SERAP" : "I+D-";
  if (modes.find(argument[0]) == std::string_view::npos) {
    return set ? "CLIENT_ERROR invalid mode for ms M token" : "CLIENT_ERROR invalid mode for ma M token";
  }
  request.mode = argument[0];
  return {};
}

// Three separate walks make a bad F win over a long O, and that over a bad M. With MXX F4294967296
// the reply is about F, which is one past 32 bits, although M stands first.
std::string_view ReadTexts(MetaCommand command, std::string_view flags, MetaRequest& request) {
  for (std::string_view rest = flags, token = NextWord(rest); !token.empty(); token = NextWord(rest)) {
    if (token[0] != 'F') continue;
    const std::optional<uint64_t> value = text::ParseUnsigned64(token.substr(1));
    if (!value || *value > std::numeric_limits<uint32_t>::max()) return kBadFormat;
    request.client_flags = static_cast<uint32_t>(*value);
  }
  for (std::string_view rest = flags, token = NextWord(rest); !token.empty(); token = NextWord(rest)) {
    // The letter O is not counted: O with 31 characters passes, with 32 it is refused.
    if (token[0] == 'O' && token.size() - 1 > kMaxOpaqueLength) return "CLIENT_ERROR opaque token too long";
  }
  for (std::string_view rest = flags, token = NextWord(rest); !token.empty(); token = NextWord(rest)) {
    if (token[0] != 'M') continue;
    const std::string_view error = ReadMode(command, token.substr(1), request);
    if (!error.empty()) return error;
  }
  return {};
}

template <class Number>
void AppendFlag(std::string& text, char letter, Number number) {
  text.push_back(' ');
  text.push_back(letter);
  text::AppendDecimal(text, number);
}

}  // namespace

bool MetaRequest::Has(char letter) const { return (letters & LetterBit(letter)) != 0; }

// Gathers the letters into one mask, so a single test tells whether the request has at least one
// of them.
bool MetaRequest::HasAny(std::string_view some) const {
  uint64_t bits = 0;
  for (const char letter : some) bits |= LetterBit(letter);
  return (letters & bits) != 0;
}

// Expects a fresh request, since fields whose flags are absent are left as they are. After an
// error the request may be partly filled and should not be used.
std::string_view ReadMetaRequest(MetaCommand command, std::string_view key_token, std::string_view rest,
                                 MetaRequest& request) {
  request.key_token = key_token;
  request.key = key_token;
  request.flags = rest;
  std::string_view error = CheckLetters(command, rest, request);
  // Lines without such flags skip both argument walks.
  const bool arguments = command != MetaCommand::kDebug && (request.letters & kWithArgument) != 0;
  if (error.empty() && arguments) error = ReadNumbers(command, rest, request);
  if (error.empty() && arguments) error = ReadTexts(command, rest, request);
  if (!error.empty()) return error;
  if (!request.Base64()) return {};
  // The limit is rounded down to a multiple of 4, the lengths base64 can have, and the decoding is
  // at most three quarters of that, so it fits key_buffer. With a limit of 250, for instance, 248
  // characters pass and give at most 186 bytes.
  const std::optional<size_t> decoded =
      key_token.size() <= kMaxKeyLength / 4 * 4 ? DecodeBase64(key_token, request.key_buffer) : std::nullopt;
  if (!decoded || *decoded == 0) return ErrorsOf(command).bad_key;
  // The key now points into the request itself, so a copied request would still refer to the
  // buffer of the first one.
  request.key = std::string_view(request.key_buffer, *decoded);
  return {};
}

// line is the function's own copy of the view: each NextWord takes a word off its front, so what
// remains after the command and the key is the flag text.
bool ReadMetaLine(MetaCommand command, std::string_view line, MetaRequest& request, ReplyBuffer& out) {
  NextWord(line);
  const std::string_view key_token = NextWord(line);
  if (key_token.empty()) {
    out.WriteLine(command == MetaCommand::kDebug ? kBadFormat : kError);
    return false;
  }
  // The token is checked as it was sent, before the flags tell whether it is base64.
  if (!IsValidKey(key_token)) {
    out.WriteLine(kBadFormat);
    return false;
  }
  const std::string_view error = ReadMetaRequest(command, key_token, line, request);
  if (error.empty()) return true;
  out.WriteLine(error);
  return false;
}

// For key foo and flags k O12 t, a hit with 30 seconds left appends " kfoo O12 t30"; a miss, with
// a null item, appends " kfoo O12".
void AppendReturnFlags(std::string& text, const MetaRequest& request, std::string_view shown_letters,
                       const MetaShown* item) {
  for (std::string_view rest = request.flags, token = NextWord(rest); !token.empty(); token = NextWord(rest)) {
    const char letter = token[0];
    if (shown_letters.find(letter) == std::string_view::npos) continue;
    if (letter == 'O') {
      text.push_back(' ');
      text.append(token);
      continue;
    }
    if (letter == 'k') {
      // The key goes back in the form it was sent, not decoded, and b follows it so that the
      // client knows to decode it.
      text.append(" k");
      text.append(request.key_token);
      if (request.Base64()) text.append(" b");
      continue;
    }
    // O and k need no item and are done by now; the flags below read its fields.
    if (item == nullptr) continue;
    switch (letter) {
      case 'c':
        AppendFlag(text, 'c', item->cas);
        break;
      case 'f':
        AppendFlag(text, 'f', item->client_flags);
        break;
      case 's':
        AppendFlag(text, 's', item->size);
        break;
      case 't':
        // -1 stands for an item that never expires, which keeps it apart from 0, one whose time is
        // up.
        AppendFlag(text, 't', item->ttl ? *item->ttl : -1);
        break;
      case 'h':
        AppendFlag(text, 'h', item->fetched ? 1 : 0);
        break;
      case 'l':
        AppendFlag(text, 'l', item->idle_seconds);
        break;
      default:
        break;
    }
  }
}

// Expiry times are in days, and zero or less means never. A time already past gives 0, not a
// negative number; the rest is rounded to the nearest second, so 29.6 becomes 30 and 0.4 becomes
// 0.
std::optional<int64_t> SecondsLeft(platform::TDayTime expire) {
  if (expire <= 0) return std::nullopt;
  const double seconds = (expire - platform::Now()) * platform::kSecondsPerDay;
  return seconds <= 0 ? 0 : static_cast<int64_t>(std::llround(seconds));
}

}  // namespace karvel::protocol::memcached
