// One connection's protocol state, driven by the connection engine: the
// engine feeds it the bytes that arrive, sends what it writes into a
// ReplyBuffer, and tells it when waiting has ended. The conversation owns
// line collection, data blocks, the commands of its dialect and the
// connection's channel log; the engine owns the socket, the time limits and
// the order of endings. Each conversation is used by one worker thread at a
// time; the store and the counters are what it shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "access/password_file.h"
#include "config/settings.h"
#include "protocol/reply_buffer.h"
#include "stats/counters.h"
#include "store/item_store.h"

namespace karvel::protocol {

// How a conversation ended, as far as its channel log tells: each flag gives
// its end line, in this order ("Channel timeout", "Channel closed, remote
// socket closed", "Channel closed, IO error"). A quit or a stop sets none.
struct Ending {
  bool timed_out = false;
  bool remote_closed = false;
  bool io_error = false;
};

class Conversation {
 public:
  virtual ~Conversation() = default;

  // Takes bytes that arrived at now_ms (monotonic) and handles every whole
  // command line and data block among them, writing replies to out. Gives
  // how many bytes it took: fewer than size only when it has finished (quit)
  // or when out holds kOutputBound bytes or more; the engine feeds the rest
  // once out has drained.
  virtual size_t Feed(const char* data, size_t size, int64_t now_ms, ReplyBuffer& out) = 0;
  // The key of the one lookup that feeding these bytes next would make, when
  // the conversation can tell it beforehand and would not ready it itself;
  // empty otherwise. The engine readies such keys of several connections
  // together (store::ItemStore::Prefetch) before it feeds any of them; the
  // conversation may keep what it learnt for the Feed of the same bytes.
  virtual std::string_view LoneLookupKey(const char*, size_t) { return {}; }

  // True once the conversation takes no more input (quit).
  virtual bool Finished() const = 0;

  // Monotonic ms after which waiting for the next byte ends the conversation
  // as a time-out; INT64_MAX for none.
  virtual int64_t Deadline() const = 0;

  // True while the input so far ends inside a request's data (a data block,
  // a binary request's body) rather than between or inside command lines:
  // the engine ends the connection as a time-out when none of it arrives
  // within its stall limit, so that a stalled value cannot hold its memory
  // for ever, and the connection listing tells the two states apart.
  virtual bool ReceivingData() const { return false; }

  // Waiting ended without the conversation finishing (the peer closed, a read
  // or send failed, the deadline passed, the server stops): handles what the
  // dialect handles at that point (a partial line, a pending store).
  virtual void WaitingEnded(ReplyBuffer& out) = 0;

  // The last act, once every reply was sent or could not be: writes the end
  // lines of the channel log and closes it.
  virtual void Close(const Ending& ending) = 0;
};

// What a new conversation is given by the engine. Everything referred to
// outlives the conversation.
struct ConversationSetup {
  int socket;  // names the channel log
  const config::Settings& settings;
  store::ItemStore& store;
  stats::Counters& counters;  // the serving worker's
  int32_t timeout_seconds;    // the KARVEL dialect's idle limit per line
  int64_t now_ms;             // monotonic, when the connection was taken on
  // The memcached dialect's users (AUTHFILE); nullptr: no authentication.
  const access::PasswordFile* passwords = nullptr;
};

// The KARVEL dialect, and the memcached text protocol (PROTOCOL MEMCACHED).
// Both give nullptr when memory for the conversation cannot be had.
std::unique_ptr<Conversation> MakeKarvelConversation(const ConversationSetup& setup);
std::unique_ptr<Conversation> MakeMemcachedConversation(const ConversationSetup& setup);
// The memcached dialect's two protocols, once a connection's first byte has
// chosen one; the binary one goes on with the channel log the text one opened.
std::unique_ptr<Conversation> MakeMemcachedTextConversation(const ConversationSetup& setup);
std::unique_ptr<Conversation> MakeMemcachedBinaryConversation(const ConversationSetup& setup);

// While a connection's unsent replies hold this many bytes, it is fed nothing
// more, so a client that does not read costs bounded memory.
inline constexpr size_t kOutputBound = size_t{4} * 1024 * 1024;

}  // namespace karvel::protocol
