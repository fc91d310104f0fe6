// Drives a conversation the way the connection engine does, over scripted
// input and without a socket: each piece is fed as it would arrive, replies
// are "sent" after every feed, and the script's ending is handed over as the
// engine would. For unit tests, fuzzers and benchmarks.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "platform/clock.h"
#include "protocol/conversation.h"
#include "stats/counters.h"
#include "store/item_store.h"

namespace karvel::testing {

// How the input ends once every piece is fed: the peer closes, a read fails,
// the idle limit passes, or the server stops (no end line at all).
enum class ScriptEnd { kPeerClose, kReadError, kTimeout, kStop };

struct Script {
  std::vector<std::string> pieces;
  ScriptEnd end = ScriptEnd::kPeerClose;
  bool fail_sends = false;  // a send of any reply fails, as to a peer that reset
};

// The client's side of a driven conversation.
class Peer {
 public:
  virtual ~Peer() = default;
  // Takes the next bytes the conversation sent. False: this send fails, as
  // to a peer that reset; what is still unsent is dropped and the
  // conversation ends with an I/O error.
  virtual bool Receive(std::string_view bytes) = 0;
};

// One counters block for every driven conversation: blocks are registered
// for the process's life, so a block per conversation would pile up.
inline stats::Counters& TestCounters() {
  static stats::Counters& counters = stats::NewCounters();
  return counters;
}

// The settings are the test's own: they must outlive the conversation.
inline protocol::ConversationSetup SetupFor(store::ItemStore& store, const config::Settings& settings,
                                            int32_t timeout_seconds = 120000, int socket = 42) {
  return {socket, settings, store, TestCounters(), timeout_seconds, platform::MonotonicMs()};
}

// Default settings without channel logs: nothing is written to files.
inline const config::Settings& QuietSettings() {
  static const config::Settings settings = [] {
    config::Settings quiet;
    quiet.ChannelLogLevel = 0;
    return quiet;
  }();
  return settings;
}

namespace detail {

// Hands every unsent byte to the peer; false when a send failed (the rest
// is dropped).
inline bool SendAll(protocol::ReplyBuffer& out, Peer& peer) {
  platform::ByteRange ranges[64];
  while (!out.Empty()) {
    const size_t count = out.Ranges(ranges, 64);
    size_t bytes = 0;
    for (size_t i = 0; i < count; ++i) {
      if (!peer.Receive(std::string_view(ranges[i].data, ranges[i].size))) {
        out.Clear(false);
        return false;
      }
      bytes += ranges[i].size;
    }
    out.Consume(bytes);
  }
  return true;
}

}  // namespace detail

// Feeds the pieces in order until the conversation finishes, then ends it
// as `end` says and closes it. Gives how many bytes the conversation wrote
// after its close, which it never should.
inline size_t Drive(protocol::Conversation& conversation, std::span<const std::string_view> pieces, ScriptEnd end,
                    Peer& peer) {
  protocol::ReplyBuffer out;
  protocol::Ending ending;
  for (const std::string_view piece : pieces) {
    size_t taken = 0;
    while (taken < piece.size() && !conversation.Finished()) {
      taken += conversation.Feed(piece.data() + taken, piece.size() - taken, platform::MonotonicMs(), out);
      if (!detail::SendAll(out, peer)) {
        ending.io_error = true;
        conversation.WaitingEnded(out);
        out.Clear(false);
        conversation.Close(ending);
        return out.Size();
      }
    }
    if (conversation.Finished()) break;
  }
  if (!conversation.Finished()) {
    ending.remote_closed = end == ScriptEnd::kPeerClose;
    ending.io_error = end == ScriptEnd::kReadError;
    ending.timed_out = end == ScriptEnd::kTimeout;
    conversation.WaitingEnded(out);
    if (!detail::SendAll(out, peer)) ending.io_error = true;
  }
  conversation.Close(ending);
  return out.Size();
}

// Everything the conversation sent, in order, and after it anything it
// wrote once closed.
inline std::string Converse(protocol::Conversation& conversation, const Script& script) {
  struct Collector final : Peer {
    bool Receive(std::string_view bytes) override {
      if (fail_sends) return false;
      sent.append(bytes);
      return true;
    }
    bool fail_sends = false;
    std::string sent;
  } collector;
  collector.fail_sends = script.fail_sends;
  const std::vector<std::string_view> pieces(script.pieces.begin(), script.pieces.end());
  const size_t late = Drive(conversation, pieces, script.end, collector);
  if (late > 0) collector.sent += "<" + std::to_string(late) + " bytes written after the close>";
  return collector.sent;
}

}  // namespace karvel::testing
