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

#include "protocol/channel_words.h"
#include "protocol/memcached/commands.h"
#include "protocol/memcached/dumps.h"
#include "protocol/memcached/parser.h"
#include "protocol/request_timing.h"
#include "text/number_text.h"

namespace karvel::protocol {
namespace {

using memcached::After;
using memcached::IsRetrievalLine;

// memcached gives up on a line other than get/gets once this much of it has
// come without its LF, or once it is longer than its read buffer.
constexpr size_t kLongPartialLine = 2048;
constexpr size_t kLongLine = 16384;
// A get line names thousands of keys; beyond this it can only be an attack.
constexpr size_t kLongRetrievalLine = size_t{8} * 1024 * 1024;

// The line's text: without its line end, up to its first zero byte.
std::string_view LineText(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line.substr(0, line.find('\0'));
}

class MemcachedConversation final : public Conversation {
 public:
  explicit MemcachedConversation(const ConversationSetup& setup)
      : context_{nullptr, setup.store, setup.counters, &dump_, setup.socket, memcached::ItemSizeLimit(setup.settings)},
        passwords_(setup.passwords),
        timing_(setup.counters),
        channel_words_(setup.socket, setup.settings.ChannelLogLevel) {}

  size_t Feed(const char* data, size_t size, int64_t, ReplyBuffer& out) override {
    // The engine counts the bytes read and written as they cross the socket.
    context_.out = &out;
    timing_.FeedStarted();
    size_t taken = 0;
    readied_to_ = 0;
    while (taken < size && !finished_ && out.Size() < kOutputBound) {
      if (dump_.Active()) {
        memcached::ContinueDump(context_);
      } else if (held_back_) {
        held_back_ = false;
        ++taken;
      } else if (login_.remaining > 0) {
        taken += TakeLogin(data + taken, size - taken);
      } else {
        ReadyLookups(data, taken, size);
        taken += block_.Active() ? TakeBlock(data + taken, size - taken) : TakeLine(data + taken, size - taken);
      }
    }
    // A listing goes on only when the engine feeds again, which it does
    // once the replies have drained below the bound if input is left over:
    // when none is, the listing's own line end is handed back, and skipped
    // once the listing has ended.
    if (dump_.Active() && taken == size && size > 0) {
      --taken;
      held_back_ = true;
    }
    context_.out = nullptr;
    foreseen_ = Foreseen();
    channel_words_.FeedDone();
    return taken;
  }

  // As ReadyLookups decides for the bytes when they are fed next; that Feed
  // then need not read their lines again to know what to ready.
  std::string_view LoneLookupKey(const char* data, size_t size) override {
    foreseen_ = Foreseen();
    if (finished_ || dump_.Active() || held_back_ || login_.remaining > 0 || !LinesCanBeReadied()) return {};
    const memcached::LoneLookup lookup = memcached::LoneLookupOf(data, size);
    if (!lookup.key.empty()) foreseen_ = {data, size, lookup.covered};
    return lookup.key;
  }

  bool Finished() const override { return finished_; }
  int64_t Deadline() const override { return INT64_MAX; }
  bool ReceivingData() const override { return block_.Active() || login_.remaining > 0; }

  // What has not come whole is dropped without a reply.
  void WaitingEnded(ReplyBuffer&) override {
    std::string().swap(partial_);
    block_ = memcached::PendingBlock();
    dump_ = memcached::Dump();
    held_back_ = false;
    ForgetLogin();
  }

  void Close(const Ending& ending) override { channel_words_.Close(ending); }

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

  // The bytes fed next start with whole request lines (not the rest of a
  // data block or of a line) of a client whose lookups may run (logged in
  // where a login is needed).
  bool LinesCanBeReadied() const {
    return !block_.Active() && partial_.empty() && (passwords_ == nullptr || authenticated_);
  }

  // The get lines ahead have their keys readied in batches, each once the
  // lines readied before it have run.
  void ReadyLookups(const char* data, size_t taken, size_t size) {
    if (taken < readied_to_ || !LinesCanBeReadied()) return;
    if (taken == 0 && data == foreseen_.data && size == foreseen_.size) {
      readied_to_ = foreseen_.covered;
      return;
    }
    readied_to_ = taken + memcached::PrefetchRetrievals(context_.store, data + taken, size - taken);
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
      timing_.Skip();
      return;
    }
    std::string_view rest = text;
    channel_words_.Word(memcached::NextWord(rest));
    const memcached::LineRun run = memcached::RunLine(context_, text, block_);
    if (run.after == After::kQuit) {
      finished_ = true;
      return;
    }
    timing_.Started(run.kind);
    // A storage command's line keeps its time for when its data block has come.
    timing_.StretchEnded(run.after == After::kNextLine);
  }

  size_t TakeBlock(const char* data, size_t size) {
    const size_t taken = static_cast<size_t>(std::min<uint64_t>(size, block_.remaining));
    if (block_.item) FillBlock(data, taken);
    block_.remaining -= taken;
    if (block_.remaining == 0) {
      memcached::FinishBlock(context_, block_);
      timing_.StretchEnded(true);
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
    const std::optional<uint64_t> bytes = login ? text::ParseUnsigned64(words[4]) : std::nullopt;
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
    // Logins and the lines refused before one are not requests: their time
    // goes into no request's latency.
    timing_.Skip();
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

  memcached::Context context_;
  memcached::PendingBlock block_;
  memcached::Dump dump_;    // a key listing that waits for its replies to drain
  bool held_back_ = false;  // the last byte given back while a listing waits is yet to be skipped
  std::string partial_;     // a line that has not come whole; empty otherwise
  size_t readied_to_ = 0;   // the bytes of this Feed whose get lines had their keys readied
  // Bytes LoneLookupKey found one lookup in, until the Feed that follows.
  struct Foreseen {
    const char* data = nullptr;
    size_t size = 0;
    size_t covered = 0;
  };
  Foreseen foreseen_;
  const access::PasswordFile* const passwords_;
  Login login_;  // a login's data block on its way
  bool authenticated_ = false;
  RequestTiming timing_;
  ChannelWords channel_words_;
  bool finished_ = false;
};

}  // namespace

std::unique_ptr<Conversation> MakeMemcachedTextConversation(const ConversationSetup& setup) {
  return std::unique_ptr<Conversation>(new (std::nothrow) MemcachedConversation(setup));
}

}  // namespace karvel::protocol
