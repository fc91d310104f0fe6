// The memcached dialect's conversation: command lines end with LF (a CR
// before it is dropped), storage commands are followed by a data block of
// exactly their byte count and CR LF, and over-long lines end the
// connection as memcached ends it. Partial lines are kept only while they
// are partial, so an idle connection holds no line buffer. Every request is
// timed, from its last byte read to its reply queued.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "log/channel_log.h"
#include "platform/clock.h"
#include "protocol/conversation.h"
#include "protocol/memcached_commands.h"
#include "protocol/memcached_parser.h"

namespace karvel::protocol {
namespace {

using memcached::After;
using stats::CommandKind;

// memcached gives up on a line other than get/gets once this much of it has
// come without its LF, or once it is longer than its read buffer.
constexpr size_t kLongPartialLine = 2048;
constexpr size_t kLongLine = 16384;
// A get line names thousands of keys; beyond this it can only be an attack.
constexpr size_t kLongRetrievalLine = 8 * 1024 * 1024;

bool IsRetrievalLine(std::string_view line) { return line.starts_with("get ") || line.starts_with("gets "); }

// The line's text: without its line end, up to its first zero byte.
std::string_view LineText(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line.substr(0, line.find('\0'));
}

struct KindOfWord {
  std::string_view word;
  CommandKind kind;
};

constexpr KindOfWord kKinds[] = {
    {"get", CommandKind::kGet},         {"gets", CommandKind::kGet},    {"set", CommandKind::kSet},
    {"delete", CommandKind::kDelete},   {"incr", CommandKind::kIncr},   {"decr", CommandKind::kDecr},
    {"add", CommandKind::kSet},         {"replace", CommandKind::kSet}, {"append", CommandKind::kSet},
    {"prepend", CommandKind::kSet},     {"cas", CommandKind::kCas},     {"touch", CommandKind::kTouch},
    {"gat", CommandKind::kGet},         {"gats", CommandKind::kGet},    {"flush_all", CommandKind::kFlush},
    {"version", CommandKind::kVersion}, {"stats", CommandKind::kStats},
};

// The latency kind of a command line; kOther for anything memcached would
// not run as one of the kinds (verbosity, an unknown word, an empty line).
CommandKind KindOf(std::string_view text) {
  const std::string_view word = memcached::NextWord(text);
  for (const KindOfWord& entry : kKinds) {
    if (entry.word == word) return entry.kind;
  }
  return CommandKind::kOther;
}

class MemcachedConversation final : public Conversation {
 public:
  explicit MemcachedConversation(const ConversationSetup& setup)
      : channel_log_level_(setup.settings.ChannelLogLevel), context_{nullptr, setup.store, setup.counters} {
    if (channel_log_level_ > 0) channel_log_.Open(setup.socket);
    channel_log_.Line("Channel open");
  }

  size_t Feed(const char* data, size_t size, int64_t, ReplyBuffer& out) override {
    // The engine counts the bytes read and written as they cross the socket.
    context_.out = &out;
    stretch_start_ = platform::Ticks();
    size_t taken = 0;
    while (taken < size && !finished_ && out.Size() < kOutputBound) {
      taken += block_.Active() ? TakeBlock(data + taken, size - taken) : TakeLine(data + taken, size - taken);
    }
    context_.out = nullptr;
    channel_log_.WriteWords();
    return taken;
  }

  bool Finished() const override { return finished_; }
  int64_t Deadline() const override { return INT64_MAX; }

  // What has not come whole is dropped without a reply.
  void WaitingEnded(ReplyBuffer&) override {
    std::string().swap(partial_);
    block_ = memcached::PendingBlock();
  }

  void Close(const Ending& ending) override {
    if (ending.timed_out) channel_log_.Line("Channel timeout");
    if (ending.remote_closed) channel_log_.Line("Channel closed, remote socket closed");
    if (ending.io_error) channel_log_.Line("Channel closed, IO error");
    channel_log_.Close();
  }

 private:
  size_t TakeLine(const char* data, size_t size) {
    const char* const line_feed = static_cast<const char*>(std::memchr(data, '\n', size));
    const size_t line_bytes = line_feed == nullptr ? size : static_cast<size_t>(line_feed - data) + 1;
    if (line_feed == nullptr) {
      partial_.append(data, size);
      if (TooLong(partial_, true)) finished_ = true;
      return size;
    }
    if (partial_.empty()) {
      const std::string_view line(data, line_bytes - 1);
      if (TooLong(line, false)) {
        finished_ = true;
        return line_bytes;
      }
      RunLine(LineText(line));
      return line_bytes;
    }
    partial_.append(data, line_bytes - 1);
    if (TooLong(partial_, false)) {
      finished_ = true;
    } else {
      RunLine(LineText(partial_));
    }
    std::string().swap(partial_);
    return line_bytes;
  }

  static bool TooLong(std::string_view line, bool partial) {
    if (IsRetrievalLine(line)) return line.size() > kLongRetrievalLine;
    return line.size() > (partial ? kLongPartialLine : kLongLine);
  }

  void RunLine(std::string_view text) {
    if (channel_log_level_ > 5) {
      std::string_view rest = text;
      channel_log_.Word(memcached::NextWord(rest));
    }
    kind_ = KindOf(text);
    const After after = memcached::RunLine(context_, text, block_);
    if (after == After::kQuit) {
      finished_ = true;
      return;
    }
    EndStretch(after == After::kNextLine);
  }

  // The stretch since the last request (or since the bytes arrived) ends
  // with the line or block just handled: a storage command's line keeps its
  // time for when its data block has come.
  void EndStretch(bool request_complete) {
    const int64_t now = platform::Ticks();
    request_ticks_ += now - stretch_start_;
    stretch_start_ = now;
    if (!request_complete) return;
    context_.counters.RecordLatency(kind_, platform::TicksToNs(request_ticks_));
    request_ticks_ = 0;
  }

  size_t TakeBlock(const char* data, size_t size) {
    const size_t taken = static_cast<size_t>(std::min<uint64_t>(size, block_.remaining));
    if (block_.item) FillBlock(data, taken);
    block_.remaining -= taken;
    if (block_.remaining == 0) {
      memcached::FinishBlock(context_, block_);
      EndStretch(true);
    }
    return taken;
  }

  // Value bytes first, then the two that end the block.
  void FillBlock(const char* data, size_t size) {
    const uint32_t value_size = block_.item.ValueSize();
    const size_t to_value = std::min<size_t>(size, value_size - block_.filled);
    std::memcpy(block_.item.Value() + block_.filled, data, to_value);
    block_.filled += static_cast<uint32_t>(to_value);
    for (size_t i = to_value; i < size; ++i) block_.line_end[2 - (block_.remaining - i)] = data[i];
  }

  const int32_t channel_log_level_;
  memcached::Context context_;
  memcached::PendingBlock block_;
  std::string partial_;  // a line that has not come whole; empty otherwise
  log::ChannelLog channel_log_;
  bool finished_ = false;
  CommandKind kind_ = CommandKind::kOther;  // of the request in progress
  int64_t stretch_start_ = 0;               // platform::Ticks
  int64_t request_ticks_ = 0;               // a storage command's time before its data block came
};

}  // namespace

std::unique_ptr<Conversation> MakeMemcachedConversation(const ConversationSetup& setup) {
  return std::unique_ptr<Conversation>(new (std::nothrow) MemcachedConversation(setup));
}

}  // namespace karvel::protocol
