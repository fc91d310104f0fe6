// The memcached dialect's conversation: command lines end with LF (a CR
// before it is dropped), storage commands are followed by a data block of
// exactly their byte count and CR LF, and over-long lines end the
// connection as memcached ends it. Partial lines are kept only while they
// are partial, so an idle connection holds no line buffer. Every request is
// timed, from its last byte read to its reply queued.
//
// With an AUTHFILE, a connection is unauthenticated until a set whose data
// is "user password" names a user of the file; before that, every other
// line gets "CLIENT_ERROR unauthenticated", as memcached -Y answers the
// text protocol.
#include "protocol/conversation.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "log/channel_log.h"
#include "platform/clock.h"
#include "protocol/memcached/commands.h"
#include "protocol/memcached/parser.h"

namespace karvel::protocol {
namespace {

using memcached::After;
using stats::CommandKind;

// memcached gives up on a line other than get/gets once this much of it has
// come without its LF, or once it is longer than its read buffer.
constexpr size_t kLongPartialLine = 2048;
constexpr size_t kLongLine = 16384;
// A get line names thousands of keys; beyond this it can only be an attack.
constexpr size_t kLongRetrievalLine = size_t{8} * 1024 * 1024;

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
    {"get", CommandKind::kGet},         {"set", CommandKind::kSet},         {"mg", CommandKind::kGet},
    {"ms", CommandKind::kSet},          {"md", CommandKind::kDelete},       {"ma", CommandKind::kIncr},
    {"gets", CommandKind::kGet},        {"delete", CommandKind::kDelete},   {"incr", CommandKind::kIncr},
    {"decr", CommandKind::kDecr},       {"add", CommandKind::kSet},         {"replace", CommandKind::kSet},
    {"append", CommandKind::kSet},      {"prepend", CommandKind::kSet},     {"cas", CommandKind::kCas},
    {"touch", CommandKind::kTouch},     {"gat", CommandKind::kGet},         {"gats", CommandKind::kGet},
    {"flush_all", CommandKind::kFlush}, {"version", CommandKind::kVersion}, {"stats", CommandKind::kStats},
    {"mg", CommandKind::kGet},          {"ms", CommandKind::kSet},          {"md", CommandKind::kDelete},
    {"ma", CommandKind::kIncr},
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
      : channel_log_level_(setup.settings.ChannelLogLevel),
        context_{nullptr, setup.store, setup.counters},
        passwords_(setup.passwords) {
    if (channel_log_level_ > 0) channel_log_.Open(setup.socket);
    channel_log_.Line("Channel open");
  }

  size_t Feed(const char* data, size_t size, int64_t, ReplyBuffer& out) override {
    // The engine counts the bytes read and written as they cross the socket.
    context_.out = &out;
    stretch_start_ = platform::Ticks();
    size_t taken = 0;
    while (taken < size && !finished_ && out.Size() < kOutputBound) {
      if (login_.remaining > 0) {
        taken += TakeLogin(data + taken, size - taken);
      } else {
        taken += block_.Active() ? TakeBlock(data + taken, size - taken) : TakeLine(data + taken, size - taken);
      }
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
    ForgetLogin();
  }

  void Close(const Ending& ending) override { CloseChannelLog(channel_log_, ending); }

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
    // Before a login, a line's words are not logged: a client that got its
    // byte count wrong would have part of its password read as a line.
    if (passwords_ != nullptr && !authenticated_) {
      RunUnauthenticated(text);
      SkipStretch();
      return;
    }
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

  // Authentication -----------------------------------------------------------

  // Only a set with a byte count starts a login; its data block is the
  // credentials.
  void RunUnauthenticated(std::string_view text) {
    const memcached::Words words(text);
    const bool login = words.Count() >= 5 && words.Count() <= 6 && !words.More() && words[0] == "set";
    const std::optional<uint64_t> bytes = login ? memcached::ParseUnsigned(words[4]) : std::nullopt;
    if (!bytes) {
      context_.out->Write("CLIENT_ERROR unauthenticated\r\n");
      return;
    }
    login_.remaining = *bytes + 2;
    login_.value_size = *bytes;
    // Held only while a login's data arrives; without memory the login fails.
    login_.credentials.reset(new (std::nothrow) char[kLongestCredentials]);
  }

  // Keeps at most kLongestCredentials bytes of the value; the rest and the
  // line end are only counted.
  size_t TakeLogin(const char* data, size_t size) {
    const size_t taken = static_cast<size_t>(std::min<uint64_t>(size, login_.remaining));
    const uint64_t value_left = login_.remaining > 2 ? login_.remaining - 2 : 0;
    const size_t to_value = static_cast<size_t>(std::min<uint64_t>(taken, value_left));
    const size_t room = login_.credentials ? kLongestCredentials - login_.kept : 0;
    const size_t kept = std::min(to_value, room);
    if (kept > 0) std::memcpy(login_.credentials.get() + login_.kept, data, kept);
    login_.kept += kept;
    login_.remaining -= taken;
    if (login_.remaining == 0) FinishLogin();
    return taken;
  }

  void FinishLogin() {
    context_.counters.Add(stats::Counter::kAuthCommands);
    const std::string_view reply = CheckLogin();
    if (reply != kStored) context_.counters.Add(stats::Counter::kAuthErrors);
    context_.out->Write(reply);
    ForgetLogin();
    SkipStretch();
  }

  // Logins and the lines refused before one are not requests: their time
  // goes into no request's latency.
  void SkipStretch() {
    stretch_start_ = platform::Ticks();
    request_ticks_ = 0;
  }

  // memcached reads the data as a C string of words: up to its first zero
  // byte, spaces around the words dropped.
  std::string_view CheckLogin() {
    if (login_.value_size > kLongestCredentials || !login_.credentials) return kFailure;
    std::string_view text(login_.credentials.get(), login_.kept);
    text = text.substr(0, text.find('\0'));
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return kBadFormat;
    text.remove_prefix(first);
    text = text.substr(0, text.find_last_not_of(' ') + 1);
    const size_t space = text.find(' ');
    if (space == std::string_view::npos) return kBadFormat;
    if (!passwords_->Check(text.substr(0, space), text.substr(space + 1))) return kFailure;
    authenticated_ = true;
    return kStored;
  }

  void ForgetLogin() {
    if (login_.credentials) OPENSSL_cleanse(login_.credentials.get(), kLongestCredentials);
    login_ = Login();
  }

  static constexpr size_t kLongestCredentials = 1024;
  static constexpr std::string_view kStored = "STORED\r\n";
  static constexpr std::string_view kFailure = "CLIENT_ERROR authentication failure\r\n";
  static constexpr std::string_view kBadFormat = "CLIENT_ERROR bad authentication token format\r\n";

  struct Login {
    uint64_t remaining = 0;  // bytes of the value and its line end still to come
    uint64_t value_size = 0;
    size_t kept = 0;
    std::unique_ptr<char[]> credentials;  // kLongestCredentials bytes while a login is on its way
  };

  const int32_t channel_log_level_;
  memcached::Context context_;
  memcached::PendingBlock block_;
  std::string partial_;  // a line that has not come whole; empty otherwise
  const access::PasswordFile* const passwords_;
  Login login_;  // a login's data block on its way
  bool authenticated_ = false;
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
