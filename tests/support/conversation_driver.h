// Drives a conversation the way the connection engine does, over scripted
// input and without a socket: each piece is fed as it would arrive, replies
// are "sent" after every feed, and the script's ending is handed over as the
// engine would. For unit tests, fuzzers and benchmarks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/settings.h"
#include "platform/clock.h"
#include "protocol/conversation.h"
#include "stats/counters.h"
#include "store/item_store.h"

namespace karvel::testing {

enum class ScriptEnd { kPeerClose, kReadError, kTimeout, kStop };

struct Script {
  std::vector<std::string> pieces;
  ScriptEnd end = ScriptEnd::kPeerClose;
  bool fail_sends = false;  // a send of any reply fails, as to a peer that reset
};

// The settings are the test's own: they must outlive the conversation.
inline protocol::ConversationSetup SetupFor(store::ItemStore& store, const config::Settings& settings,
                                            int32_t timeout_seconds = 120000, int socket = 42) {
  static stats::Counters& counters = stats::NewCounters();
  return {socket, settings, store, counters, timeout_seconds, platform::MonotonicMs()};
}

// Everything the conversation sent, in order.
inline std::string Converse(protocol::Conversation& conversation, const Script& script) {
  std::string sent;
  protocol::ReplyBuffer out;
  protocol::Ending ending;
  // Gives false when the replies could not be delivered.
  const auto send = [&]() {
    if (out.Empty()) return true;
    if (script.fail_sends) {
      out.Clear(true);
      return false;
    }
    platform::ByteRange ranges[64];
    while (!out.Empty()) {
      const size_t count = out.Ranges(ranges, 64);
      size_t bytes = 0;
      for (size_t i = 0; i < count; ++i) {
        sent.append(ranges[i].data, ranges[i].size);
        bytes += ranges[i].size;
      }
      out.Consume(bytes);
    }
    return true;
  };
  for (const std::string& piece : script.pieces) {
    size_t taken = 0;
    while (taken < piece.size() && !conversation.Finished()) {
      taken += conversation.Feed(piece.data() + taken, piece.size() - taken, platform::MonotonicMs(), out);
      if (!send()) {
        ending.io_error = true;
        conversation.WaitingEnded(out);
        out.Clear(false);
        conversation.Close(ending);
        return sent;
      }
    }
    if (conversation.Finished()) break;
  }
  if (!conversation.Finished()) {
    ending.remote_closed = script.end == ScriptEnd::kPeerClose;
    ending.io_error = script.end == ScriptEnd::kReadError;
    ending.timed_out = script.end == ScriptEnd::kTimeout;
    conversation.WaitingEnded(out);
    if (!send()) ending.io_error = true;
  }
  conversation.Close(ending);
  return sent;
}

}  // namespace karvel::testing
