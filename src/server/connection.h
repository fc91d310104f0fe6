// One connection as its worker serves it: the channel (which owns the
// socket), the transport, the conversation, the replies the socket has not
// taken yet and the input held back meanwhile, and the one phase it is in:
//   kHandshake  the transport's handshake runs; nothing is fed or sent
//   kServing    bytes are read, fed to the conversation and answered
//   kDraining   waiting has ended (the peer closed, an error, a limit, quit):
//               only sending what is left remains before the close
// The phases only ever go forward. Used by the worker that owns the
// connection; the functions here read a connection and change nothing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "protocol/conversation.h"
#include "protocol/reply_buffer.h"
#include "server/channel.h"
#include "server/timer_queue.h"
#include "server/transport.h"
#include "stats/connection_table.h"

namespace karvel::server {

enum class Phase { kHandshake, kServing, kDraining };

struct Connection {
  TChannel channel;
  std::unique_ptr<Transport> transport;
  std::unique_ptr<protocol::Conversation> conversation;
  std::unique_ptr<protocol::ReplyBuffer> unsent;  // replies the socket has not taken yet
  std::string unfed;                              // input held back while unsent replies are over the bound
  protocol::Ending ending;
  Phase phase = Phase::kServing;
  Readiness registered{.readable = true};  // the interest the event set holds
  int64_t handshake_deadline_ms = kNever;  // during kHandshake
  int64_t send_progress_ms = 0;            // when the socket last took bytes, while replies wait
  int64_t receive_progress_ms = 0;         // when bytes last came, or reading last resumed
  bool reading = true;                     // whether input was wanted at the last update
  int64_t scheduled_ms = kNever;           // the earliest of this connection's timer entries
  uint64_t token = 0;
  bool fed = false;               // any input has reached the conversation
  stats::ConnectionFacts listed;  // what the connection listing shows of it
};

// The state the connection listing shows: the engine's phase first, then
// where the conversation's input stands.
inline stats::ConnectionState ListedState(const Connection& c) {
  if (c.phase == Phase::kDraining) return stats::ConnectionState::kClosing;
  if (c.unsent) return stats::ConnectionState::kSending;
  if (!c.fed) return stats::ConnectionState::kNew;
  return c.conversation->ReceivingData() ? stats::ConnectionState::kReadingBlock : stats::ConnectionState::kReading;
}

// Whether more input may be fed: the unsent replies are under the bound.
inline bool BelowBound(const Connection& c) { return !c.unsent || c.unsent->Size() < protocol::kOutputBound; }

// Whether the conversation still waits for input.
inline bool Waiting(const Connection& c) { return c.phase != Phase::kDraining && !c.conversation->Finished(); }

// What the connection waits for now: input while it may take some, the
// socket's room while replies wait.
inline Readiness Wanted(const Connection& c) {
  return {.readable = c.phase == Phase::kServing && Waiting(c) && c.unfed.empty() && BelowBound(c),
          .writable = c.unsent != nullptr};
}

// When a data block that stops arriving ends the connection; kNever while
// none is on its way, or while the connection itself holds its input back
// (its replies are not taken), which the send limit covers.
inline int64_t DataDeadlineOf(const Connection& c, int64_t stall_timeout_ms) {
  const bool waits_for_data = c.phase == Phase::kServing && c.reading && c.conversation->ReceivingData();
  return waits_for_data ? c.receive_progress_ms + stall_timeout_ms : kNever;
}

// The earliest of the handshake limit, the conversation's deadline and the
// stall limits that apply in the connection's phase.
inline int64_t DeadlineOf(const Connection& c, int64_t stall_timeout_ms) {
  if (c.phase == Phase::kHandshake) return c.handshake_deadline_ms;
  const int64_t conversation = c.phase == Phase::kDraining ? kNever : c.conversation->Deadline();
  const int64_t waiting = std::min(conversation, DataDeadlineOf(c, stall_timeout_ms));
  return c.unsent ? std::min(waiting, c.send_progress_ms + stall_timeout_ms) : waiting;
}

}  // namespace karvel::server
