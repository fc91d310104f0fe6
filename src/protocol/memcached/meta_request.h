// One meta command line read as memcached 1.6.18 reads it: the key (plain,
// or base64 with the b flag), then flag tokens of one letter each, with an
// argument straight after the letter where the flag takes one. Letters are
// checked first (unknown, twice), then arguments; the first fault is the
// line's error reply. Also writes the return flags of a reply, in the order
// the request named them. Called by the meta commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "protocol/memcached/parser.h"
#include "protocol/reply_buffer.h"

namespace karvel::protocol::memcached {

enum class MetaCommand { kGet, kSet, kDelete, kArithmetic, kDebug };

// An opaque token may carry at most this many characters after its O.
inline constexpr size_t kMaxOpaqueLength = 31;

struct MetaRequest {
  std::string_view key_token;  // as sent
  std::string_view key;        // what the store is asked for: the token, or its decoding
  std::string_view flags;      // the flag tokens, as sent
  uint64_t letters = 0;        // the flags present, one bit per letter

  std::optional<int32_t> ttl;      // T
  std::optional<int32_t> vivify;   // N
  std::optional<int32_t> recache;  // R
  std::optional<uint64_t> cas;     // C
  uint64_t delta = 1;              // D
  uint64_t initial = 0;            // J
  uint32_t client_flags = 0;       // F
  char mode = 0;                   // M's character; 0 without M

  bool Has(char letter) const;
  bool HasAny(std::string_view letters) const;
  bool Quiet() const { return Has('q'); }
  bool Base64() const { return Has('b'); }

  char key_buffer[kMaxKeyLength];  // a decoded key
};

// Reads the key token and the flag tokens in rest into request; gives the
// error reply line, or an empty view when the line is sound. An ms line's
// data length has already been taken off rest.
std::string_view ReadMetaRequest(MetaCommand command, std::string_view key_token, std::string_view rest,
                                 MetaRequest& request);

// Reads "<command> <key> <flags>*" (not ms, whose data length comes
// between); on a fault writes its reply line to out and gives false.
bool ReadMetaLine(MetaCommand command, std::string_view line, MetaRequest& request, ReplyBuffer& out);

// What a reply's return flags show of the item; a miss or refusal shows only
// O and k.
struct MetaShown {
  uint64_t cas = 0;
  uint32_t client_flags = 0;
  size_t size = 0;
  std::optional<int64_t> ttl;  // seconds left; none: never expires
  bool fetched = false;
  uint32_t idle_seconds = 0;
};

// Appends " <flag>..." for every flag of the request that shows something,
// in the request's order; shown_letters limits them to what this reply
// shows ("O k" always, others only with an item).
void AppendReturnFlags(std::string& text, const MetaRequest& request, std::string_view shown_letters,
                       const MetaShown* item);

// Seconds an item with this expiry has left; none for one that never expires.
std::optional<int64_t> SecondsLeft(platform::TDayTime expire);

}  // namespace karvel::protocol::memcached
