/*
 * Serves a line-based conversation on one connection: each round sets a deadline, collects a line
 * and processes it. A storage command leaves pending_ active, which switches collecting to data
 * mode until the block is full; the line that ends the block then completes the store instead of
 * being read as a command. Replies gather in the output stream and are flushed before waiting for
 * input and at the end. Both streams' errors end up in the input stream, where the loop conditions
 * look for them.
 */
#include "protocol/command_loop.h"

#include <algorithm>
#include <memory>
#include <new>

#include "config/settings.h"
#include "config/version.h"
#include "log/channel_log.h"
#include "platform/clock.h"
#include "protocol/commands.h"
#include "protocol/line_collector.h"
#include "protocol/words.h"

namespace karvel::protocol {
namespace {

struct DispatchEntry {
  std::string_view word;
  CommandHandler handler;  // nullptr for the loop's own commands
};

// Checked in order; the first entry whose word equals the command word runs.
constexpr DispatchEntry kDispatch[] = {
    {"quit", nullptr},
    {"version", nullptr},
    {"delete", DeleteCommand},
    {"get", RetrievalCommand},
    {"gets", RetrievalCommand},
    {"set", StorageCommand},
    {"add", StorageCommand},
    {"replace", StorageCommand},
    {"cas", StorageCommand},
    {"incr", ArithmeticCommand},
    {"decr", ArithmeticCommand},
    {"touch", TouchCommand},
};

enum class After { kGoOn, kQuit };

class Conversation {
 public:
  Conversation(InputStream& in, OutputStream& out, const int32_t& timeout, const std::atomic<uint8_t>& stop_flag,
               store::ItemStore& store)
      : in_(in), out_(out), timeout_(timeout), stop_flag_(stop_flag), context_{out, store, pending_} {}

  void Run() {
    if (config::CurrentSettings().ChannelLogLevel > 0) channel_log_.Open(in_.Handle());
    channel_log_.Line("Channel open");
    if (!in_.Usable()) {
      channel_log_.Close();
      return;
    }
    for (;;) {
      // The deadline covers the whole line or block, so bytes that trickle in do not extend it.
      // Widening before the multiplication matters: 3,000,000 seconds is 3,000,000,000 ms, too
      // much for 32 bits.
      deadline_ms_ = platform::MonotonicMs() + static_cast<int64_t>(timeout_) * 1000;
      collector_.StartLine();
      if (!CollectLine()) {
        FinishAfterWaiting();
        break;
      }
      if (ProcessLine() == After::kQuit || !MayContinue()) break;
    }
    // Flushing comes before the end lines because a failed flush sets the I/O error that
    // WriteEndLines reports.
    SendReplies();
    WriteEndLines();
    channel_log_.Close();
  }

 private:
  bool Stopping() const { return stop_flag_.load(std::memory_order_relaxed) != 0 || in_.Stopped(); }
  bool DeadlinePassed() const { return platform::MonotonicMs() > deadline_ms_; }

  bool WaitingGoesOn() const { return !Stopping() && !DeadlinePassed() && !in_.RemoteClosed() && !in_.IoError(); }
  // Unlike WaitingGoesOn, this does not test for the peer's close; DataReady decides whether
  // another line is begun.
  bool MayContinue() const { return !Stopping() && !DeadlinePassed() && !in_.IoError() && in_.DataReady(); }

  // Replies go out before the thread waits for more input.
  void SendReplies() {
    out_.Flush();
    if (out_.IoError()) in_.SetIoError();
  }

  // Collects bytes until a line is complete (true) or waiting ends (false).
  bool CollectLine() {
    for (;;) {
      if (in_.Available() == 0) {
        SendReplies();
        if (!WaitingGoesOn()) return false;
        if (!in_.Fill(deadline_ms_)) {
          if (!WaitingGoesOn()) return false;
          continue;
        }
      }
      if (data_mode_) {
        TakeBlockBytes();
        continue;
      }
      if (TakeLineBytes()) return true;
      if (!WaitingGoesOn()) return false;
    }
  }

  void TakeBlockBytes() {
    // Append returns how many bytes the block took. Those after it stay in the stream and are
    // collected as the line that ends the block.
    const size_t taken = pending_.block.Append(in_.Begin(), in_.Available());
    in_.Consume(taken);
    if (pending_.block.Remaining() == 0) data_mode_ = false;
  }

  bool TakeLineBytes() {
    const char* bytes = in_.Begin();
    const size_t available = in_.Available();
    for (size_t i = 0; i < available; ++i) {
      if (collector_.Add(bytes[i])) {
        // Takes the line and no more: if the byte at index 6 completes it, 7 bytes are consumed
        // and a following command stays buffered.
        in_.Consume(i + 1);
        return true;
      }
    }
    in_.Consume(available);
    return false;
  }

  // Waiting ended before a line was complete. Without a pending store, the text so far still runs
  // as a command; with a full block whose ending line is incomplete, the store is still completed.
  void FinishAfterWaiting() {
    if (!pending_.Active()) {
      ProcessCommandLine(collector_.Text());
      return;
    }
    // A block that never arrived whole is not stored and gets no reply.
    if (data_mode_) {
      pending_.Clear();
      data_mode_ = false;
      return;
    }
    CompleteStore(context_);
  }

  After ProcessLine() {
    if (pending_.Active()) {
      CompleteStore(context_);
      return After::kGoOn;
    }
    return ProcessCommandLine(collector_.Text());
  }

  // "get a b" splits into the word "get" and the rest "a b". With no space, rest stays empty as an
  // optional; "get " gives an empty string. Both count as no arguments, and a command with a
  // handler is then ignored without a reply.
  After ProcessCommandLine(std::string_view text) {
    const size_t space = text.find(' ');
    const std::string_view word = TrimWord(space == std::string_view::npos ? text : text.substr(0, space));
    RestOfLine rest;
    if (space != std::string_view::npos) rest = text.substr(space + 1);
    if (config::CurrentSettings().ChannelLogLevel > 5) channel_log_.Line(word);
    const bool has_arguments = rest.has_value() && !rest->empty();

    const auto entry = std::find_if(std::begin(kDispatch), std::end(kDispatch),
                                    [word](const DispatchEntry& e) { return e.word == word; });
    if (entry == std::end(kDispatch)) return After::kGoOn;
    if (entry->word == "quit") return After::kQuit;
    if (entry->word == "version") {
      out_.WriteLine(config::kKarvelVersionReply);
      return After::kGoOn;
    }
    if (!has_arguments) return After::kGoOn;
    entry->handler(context_, word, rest);
    // The handler has accepted a storage command, so the next bytes belong to its block and must
    // not be parsed as a line.
    if (pending_.Active()) data_mode_ = true;
    return After::kGoOn;
  }

  void WriteEndLines() {
    if (DeadlinePassed()) channel_log_.Line("Channel timeout");
    if (in_.RemoteClosed()) channel_log_.Line("Channel closed, remote socket closed");
    if (in_.IoError()) channel_log_.Line("Channel closed, IO error");
  }

  InputStream& in_;
  OutputStream& out_;
  const int32_t& timeout_;
  const std::atomic<uint8_t>& stop_flag_;
  // Must stay declared before context_, which is built from it: members are initialised in
  // declaration order.
  PendingStore pending_;
  CommandContext context_;
  LineCollector collector_;
  log::ChannelLog channel_log_;
  int64_t deadline_ms_ = 0;
  bool data_mode_ = false;
};

}  // namespace

void CommandLoop(InputStream& in, OutputStream& out, const int32_t& timeout, const std::atomic<uint8_t>& stop_flag,
                 store::ItemStore& store) {
  // If the allocation fails, the function returns without reading or writing anything.
  std::unique_ptr<Conversation> conversation(new (std::nothrow) Conversation(in, out, timeout, stop_flag, store));
  if (conversation) conversation->Run();
}

}  // namespace karvel::protocol
