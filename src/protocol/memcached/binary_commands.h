// The commands of memcached's binary protocol: one framed request in, its
// reply packets out, against the store, the counters and the statistics the
// text protocol uses, so that both protocols share items, cas values and
// figures. Storage commands take their value in two steps: BeginStorage
// once the extras and key have come, FinishStorage once the value has
// filled the pending item. Called by the binary conversation only.
#pragma once

#include <cstdint>
#include <string_view>

#include "access/password_file.h"
#include "protocol/memcached/binary_packet.h"
#include "protocol/memcached/store_rules.h"
#include "protocol/reply_buffer.h"
#include "stats/counters.h"
#include "stats/histogram.h"
#include "store/item_store.h"

namespace karvel::protocol::memcached::binary {

// One binary connection's state as its commands read and change it.
struct Session {
  ReplyBuffer* out = nullptr;  // the reply buffer of the Feed being served
  store::ItemStore& store;
  stats::Counters& counters;
  const access::PasswordFile* passwords = nullptr;  // nullptr: no SASL
  uint64_t item_limit = kItemSizeLimit;             // ITEMMAX in bytes
  bool authenticated = false;
  bool step_due = false;  // a PLAIN auth without a message waits for its step
  bool quit = false;      // nothing more is read; replies already due go out
};

// A request whose extras and key have come; value only for SASL requests.
struct Request {
  const Header& header;
  const Opcode& opcode;
  std::string_view extras;
  std::string_view key;
  std::string_view value;
};

// Longest SASL message kept; a longer one fails the authentication.
inline constexpr size_t kLongestSaslMessage = 1024;

// The few requests a connection that must authenticate may make first.
bool ServedUnauthenticated(const Opcode* opcode);

// The latency kind a request is timed under: its text counterpart's.
stats::CommandKind KindOf(const Opcode* opcode, const Header& header);

// An error reply: no extras, no key, the status's text as value.
void WriteError(ReplyBuffer& out, const Header& header, Status status);

// Runs a request that takes no item data (everything but storage).
void Run(Session& session, const Request& request);

// A storage request's item on its way.
struct PendingStore {
  store::PendingItem item;
  StorageRequest request{StorageVerb::kSet, 0, 0, 0};
  uint8_t opcode = 0;
  uint32_t opaque = 0;
  bool quiet = false;
  Command command = Command::kSet;
  uint32_t filled = 0;  // value bytes taken
};

// True when the value goes into pending.item; false when it is to be
// dropped, the refusal (too large, no memory) already written.
bool BeginStorage(Session& session, const Request& request, PendingStore& pending);

// The value has come whole: stores it and replies; pending is then empty.
void FinishStorage(Session& session, PendingStore& pending);

}  // namespace karvel::protocol::memcached::binary
