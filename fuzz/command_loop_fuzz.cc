// Fuzz target for a connection's whole input path: arbitrary bytes go through
// the KARVEL dialect's conversation (line collector, dispatcher, commands) and
// the item store, cut at random points as a worker would feed them.
//
// An input holds up to four conversations separated by the byte 0x1E (the
// ASCII record separator), run one after the other against one store, so that
// what one conversation stores the next can read, count, touch or delete.
// Each conversation's own bytes choose how its input is cut into pieces
// (single bytes up to whole buffers) and how it ends: the peer closes, a read
// fails, the server stops (at the end or part-way), the idle limit passes, or
// sends start to fail. The replies are discarded as they are checked: they must parse as
// whole reply lines and VALUE blocks, every VALUE run must end with END, and
// their total stays within a bound set by the input's size.

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "log/console_log.h"
#include "protocol/conversation.h"
#include "protocol/karvel/words.h"
#include "protocol/reply_buffer.h"
#include "stats/counters.h"
#include "store/item_store.h"

namespace {

constexpr char kConversationSeparator = '\x1e';
constexpr size_t kMaxConversations = 4;
constexpr size_t kMaxKey = karvel::protocol::kMaxWord;
constexpr uint64_t kTinyMemoryLimit = 16 * 1024;
// "VALUE " key " " flags " " length CR LF, and the CR LF after the value.
constexpr size_t kValueFraming = 6 + kMaxKey + 1 + 11 + 1 + 10 + 2 + 2;

[[noreturn]] void Fail(const char* what, std::string_view near) {
  std::fprintf(stderr, "command_loop_fuzz: %s; near %zu bytes: ", what, near.size());
  for (const char byte : near.substr(0, 200)) {
    const auto c = static_cast<unsigned char>(byte);
    if (c >= 32 && c < 127) {
      std::fputc(c, stderr);
    } else {
      std::fprintf(stderr, "\\x%02x", c);
    }
  }
  std::fputc('\n', stderr);
  std::abort();
}

// Every line of input (at least one byte each) brings at most one reply line
// of at most 25 bytes, apart from the keys of get lines: a key costs at least
// two bytes of its line and may bring a VALUE block whose value is no longer
// than the whole input. Each conversation may end with one partial line.
size_t OutputBound(size_t input_size) {
  return (input_size / 2 + 1) * (kValueFraming + input_size) + 32 * (input_size + 2 * kMaxConversations);
}

// A deterministic stream of choices seeded from a conversation's bytes
// (FNV-1a, then xorshift64*), so that a saved input replays exactly.
class Choices {
 public:
  explicit Choices(std::string_view bytes) {
    for (const char c : bytes) state_ = (state_ ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  }
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }

 private:
  uint64_t Next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545f4914f6cdd1dULL;
  }
  uint64_t state_ = 0xcbf29ce484222325ULL;
};

enum class Ending { kPeerCloses, kReadFails, kServerStops, kStopFlagRises, kSendsFail, kTimesOut };

Ending ChooseEnding(Choices& choices) {
  switch (choices.Below(9)) {
    case 0:
      return Ending::kReadFails;
    case 1:
      return Ending::kServerStops;
    case 2:
      return Ending::kStopFlagRises;
    case 3:
      return Ending::kSendsFail;
    case 4:
      return Ending::kTimesOut;
    default:
      return Ending::kPeerCloses;
  }
}

bool IsCanonicalNumber(std::string_view text, int64_t low, int64_t high) {
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return false;
  return value >= low && value <= high && std::to_string(value) == text;
}

bool IsTrimmed(unsigned char c) { return c <= 32; }

// A retrieval key as the reply echoes it: what NextWord leaves of a word.
bool IsReplyKey(std::string_view key) {
  if (key.empty() || key.size() > kMaxKey) return false;
  if (IsTrimmed(static_cast<unsigned char>(key.front())) || IsTrimmed(static_cast<unsigned char>(key.back()))) {
    return false;
  }
  return key.find('\0') == std::string_view::npos;
}

// Takes whole replies off the front of what the server sent and keeps an
// incomplete one until the rest arrives.
class ReplyChecker {
 public:
  explicit ReplyChecker(size_t max_value) : max_value_(max_value) {}

  void Take(const char* data, size_t size) {
    unparsed_.append(data, size);
    size_t used = 0;
    while (TakeOne(used)) {
    }
    unparsed_.erase(0, used);
  }

  void CheckFinished() const {
    if (!unparsed_.empty()) Fail("the replies end inside a reply", unparsed_);
    if (in_value_run_) Fail("VALUE blocks without END", "");
  }

 private:
  // False when what is left is not yet a whole reply.
  bool TakeOne(size_t& used) {
    const std::string_view rest = std::string_view(unparsed_).substr(used);
    const size_t line_end = rest.find("\r\n");
    if (line_end == std::string_view::npos) {
      if (rest.size() > kValueFraming) Fail("a reply line too long", rest);
      return false;
    }
    const std::string_view line = rest.substr(0, line_end);
    if (line.substr(0, 6) == "VALUE ") return TakeValueBlock(rest, line, used);
    if (line == "END") {
      in_value_run_ = false;
    } else if (in_value_run_) {
      Fail("a VALUE run not ended by END", rest);
    } else if (!IsOneLineReply(line)) {
      Fail("not a reply line", rest);
    }
    used += line.size() + 2;
    return true;
  }

  static bool IsOneLineReply(std::string_view line) {
    static constexpr std::string_view kFixed[] = {"STORED",    "NOT_STORED", "DELETED",
                                                  "NOT_FOUND", "TOUCHED",    "VERSION Karvel v. 0.0.1"};
    for (std::string_view fixed : kFixed) {
      if (line == fixed) return true;
    }
    return IsCanonicalNumber(line, INT32_MIN, INT32_MAX);
  }

  bool TakeValueBlock(std::string_view rest, std::string_view line, size_t& used) {
    std::string_view words = line.substr(6);
    const size_t after_key = words.find(' ');
    const size_t after_flags = after_key == std::string_view::npos ? after_key : words.find(' ', after_key + 1);
    if (after_flags == std::string_view::npos) Fail("a VALUE line without its numbers", rest);
    const std::string_view key = words.substr(0, after_key);
    const std::string_view flags = words.substr(after_key + 1, after_flags - after_key - 1);
    const std::string_view length_text = words.substr(after_flags + 1);
    if (!IsReplyKey(key)) Fail("a VALUE line with an impossible key", rest);
    if (!IsCanonicalNumber(flags, INT32_MIN, INT32_MAX)) Fail("VALUE flags not a 32-bit number", rest);
    if (!IsCanonicalNumber(length_text, 0, static_cast<int64_t>(max_value_))) {
      Fail("a VALUE length longer than the whole input", rest);
    }
    const size_t length = std::stoul(std::string(length_text));
    const size_t block = line.size() + 2 + length + 2;
    if (rest.size() < block) return false;
    if (rest.substr(line.size() + 2 + length, 2) != "\r\n") Fail("a value not followed by CR LF", rest);
    in_value_run_ = true;
    used += block;
    return true;
  }

  size_t max_value_;
  std::string unparsed_;
  bool in_value_run_ = false;
};

// The client side of one conversation: hands the conversation its input in
// pieces of chosen sizes, as a worker would, and checks what comes back.
class FuzzPeer {
 public:
  FuzzPeer(std::string_view input, size_t whole_input_size)
      : input_(input),
        choices_(input),
        ending_(ChooseEnding(choices_)),
        checker_(whole_input_size),
        output_bound_(OutputBound(whole_input_size)) {
    stop_after_pieces_ = choices_.Below(8);
    sends_fail_after_ = choices_.Below(256);
  }

  void Run(karvel::protocol::Conversation& conversation) {
    karvel::protocol::Ending ending;
    size_t pieces = 0;
    while (!input_.empty() && !conversation.Finished()) {
      if (ending_ == Ending::kStopFlagRises && pieces == stop_after_pieces_) break;
      ++pieces;
      const size_t size = std::min(input_.size(), PieceSize());
      size_t taken = 0;
      while (taken < size && !conversation.Finished()) {
        taken += conversation.Feed(input_.data() + taken, size - taken, 0, out_);
        if (!Send()) {
          ending.io_error = true;
          conversation.WaitingEnded(out_);
          out_.Clear(false);
          conversation.Close(ending);
          return;
        }
      }
      input_.remove_prefix(size);
    }
    if (!conversation.Finished()) {
      ending.remote_closed = ending_ == Ending::kPeerCloses || ending_ == Ending::kSendsFail;
      ending.io_error = ending_ == Ending::kReadFails;
      ending.timed_out = ending_ == Ending::kTimesOut;
      conversation.WaitingEnded(out_);
      if (!Send()) ending.io_error = true;
    }
    conversation.Close(ending);
    if (!out_.Empty()) Fail("the conversation left replies unsent", "");
  }

  // Once a send has failed its bytes are dropped, so only a whole record of
  // replies can be checked for its end.
  void CheckFinished() const {
    if (!sends_failed_) checker_.CheckFinished();
  }

 private:
  // Takes every reply waiting; false when sends fail from here on.
  bool Send() {
    karvel::platform::ByteRange ranges[64];
    while (!out_.Empty()) {
      const size_t count = out_.Ranges(ranges, 64);
      size_t bytes = 0;
      for (size_t i = 0; i < count; ++i) {
        if (ending_ == Ending::kSendsFail && sent_ + ranges[i].size > sends_fail_after_) {
          sends_failed_ = true;
          out_.Clear(false);
          return false;
        }
        sent_ += ranges[i].size;
        if (sent_ > output_bound_) Fail("more output than the input can ask for", "");
        checker_.Take(ranges[i].data, ranges[i].size);
        bytes += ranges[i].size;
      }
      out_.Consume(bytes);
    }
    return true;
  }

  // Single bytes, short pieces, a few lines' worth, or all that fits.
  size_t PieceSize() {
    switch (choices_.Below(4)) {
      case 0:
        return 1;
      case 1:
        return 1 + choices_.Below(16);
      case 2:
        return 1 + choices_.Below(600);
      default:
        return 64 * 1024;
    }
  }

  std::string_view input_;
  Choices choices_;
  Ending ending_;
  ReplyChecker checker_;
  karvel::protocol::ReplyBuffer out_;
  size_t output_bound_;
  size_t stop_after_pieces_ = 0;
  size_t sends_fail_after_ = 0;
  size_t sent_ = 0;
  bool sends_failed_ = false;
};

class DiscardingSink : public karvel::log::Sink {
 public:
  void Console(std::string_view) override {}
  void MainLog(std::string_view) override {}
};

// No channel log files.
karvel::config::Settings QuietSettings() {
  karvel::config::Settings settings;
  settings.ChannelLogLevel = 0;
  return settings;
}

void RunConversation(std::string_view input, size_t whole_input_size, karvel::store::ItemStore& store) {
  static karvel::stats::Counters& counters = karvel::stats::NewCounters();
  static const karvel::config::Settings settings = QuietSettings();
  const karvel::protocol::ConversationSetup setup{7, settings, store, counters, 120000, 0};
  const std::unique_ptr<karvel::protocol::Conversation> conversation = karvel::protocol::MakeKarvelConversation(setup);
  FuzzPeer peer(input, whole_input_size);
  peer.Run(*conversation);
  peer.CheckFinished();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Console lines (expiry traps) and main-log records go nowhere.
  static DiscardingSink sink;
  karvel::log::InstallSink(&sink);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  karvel::store::ItemStore store;
  // Inputs of odd length run under a tiny memory limit, so that eviction
  // meets every command.
  if (size % 2 == 1) store.SetMemoryLimit(store.Stats().held_bytes + kTinyMemoryLimit);
  for (size_t conversation = 1; conversation <= kMaxConversations; ++conversation) {
    const size_t separator = input.find(kConversationSeparator);
    if (conversation == kMaxConversations || separator == std::string_view::npos) {
      RunConversation(input, size, store);
      break;
    }
    RunConversation(input.substr(0, separator), size, store);
    input.remove_prefix(separator + 1);
  }
  return 0;
}
