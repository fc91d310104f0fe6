// What the fuzz targets share: failing with the bytes near a fault, the
// stream of choices an input makes about itself, splitting an input into
// conversations and cutting one into the pieces a worker would feed, the
// checker of reply framing (whole lines, VALUE blocks, runs ended by END)
// and the client side that hands the replies to it, the users of logins,
// and the state each input starts from. Every target runs with the console
// and the main log silenced and without channel log files.
#pragma once

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "access/password_file.h"
#include "conversation_driver.h"
#include "log/console_log.h"
#include "stats/counters.h"
#include "store/item_store.h"
#include "store_fixture.h"

namespace karvel::fuzz {

// Writes what went wrong and the first bytes near it (unprintable ones
// escaped) to standard error, then aborts, so that libFuzzer keeps the input.
[[noreturn]] inline void Fail(std::string_view what, std::string_view near) {
  std::fprintf(stderr, "%s: %.*s; near %zu bytes: ", program_invocation_short_name, static_cast<int>(what.size()),
               what.data(), near.size());
  for (const char byte : near.substr(0, 300)) {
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

// Console lines (expiry traps and the like) and main-log records go nowhere:
// no file is opened and nothing is written per input.
inline void SilenceLogs() {
  struct Discarding final : log::Sink {
    void Console(std::string_view) override {}
    void MainLog(std::string_view) override {}
  };
  static Discarding sink;
  log::InstallSink(&sink);
}

// Puts back what an input may have changed beyond its conversations, so
// that an input that fails fails again on its own: gives the store in its
// initial state and sets the counters the statistics show back to zero. The
// first call also silences the logs for the whole run.
inline store::ItemStore& StartInput() {
  static test_support::StoreFixture& stores = *[] {
    SilenceLogs();
    return new test_support::StoreFixture;
  }();
  stats::ResetAll();
  return stores.Fresh();
}

// The users of the conversations that must log in first: "user" with the
// password "pass", and "second" with "word".
inline const access::PasswordFile& Passwords() {
  static const access::PasswordFile* const passwords = [] {
    std::string text = "user:pass\nsecond:word\n";
    return new access::PasswordFile(text);
  }();
  return *passwords;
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

// An input holds up to this many conversations separated by the byte 0x1E
// (the ASCII record separator), run one after the other against one store,
// so that what one conversation stores the next can read, count or delete.
inline constexpr char kConversationSeparator = '\x1e';
inline constexpr size_t kMaxConversations = 4;

template <class Run>
void ForEachConversation(std::string_view input, Run&& run) {
  for (size_t conversation = 1;; ++conversation) {
    const size_t separator = input.find(kConversationSeparator);
    if (conversation == kMaxConversations || separator == std::string_view::npos) {
      run(input);
      return;
    }
    run(input.substr(0, separator));
    input.remove_prefix(separator + 1);
  }
}

// The input in pieces as reads would bring them: single bytes, short
// pieces, a few lines' worth, or all that fits a buffer.
inline std::vector<std::string_view> CutIntoPieces(std::string_view input, Choices& choices) {
  std::vector<std::string_view> pieces;
  while (!input.empty()) {
    size_t size = 64 * 1024;
    switch (choices.Below(4)) {
      case 0:
        size = 1;
        break;
      case 1:
        size = 1 + choices.Below(16);
        break;
      case 2:
        size = 1 + choices.Below(600);
        break;
      default:
        break;
    }
    pieces.push_back(input.substr(0, size));
    input.remove_prefix(pieces.back().size());
  }
  return pieces;
}

inline bool StartsWith(std::string_view text, std::string_view start) { return text.substr(0, start.size()) == start; }

// Decimal digits only, below 2^64.
inline bool IsNumber(std::string_view text) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// A number in [low, high] written as it would be printed: no sign but a
// minus, no leading zeros.
inline bool IsCanonicalNumber(std::string_view text, int64_t low, int64_t high) {
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return false;
  return value >= low && value <= high && std::to_string(value) == text;
}

// What one dialect's replies may be, for ReplyChecker.
struct ReplyRules {
  // A reply line that stands alone (END and the lines of runs aside).
  bool (*is_one_line_reply)(std::string_view line);
  // The value length a VALUE line announces, given the line after "VALUE "
  // and the replies from it on; fails on a malformed line. max_value is the
  // longest value the input can have stored.
  size_t (*value_length)(std::string_view words, std::string_view near, size_t max_value);
  size_t longest_line;  // the most a reply line may grow without its CR LF arriving
  bool stat_runs;       // whether "STAT " lines, ended by END, are replies
  // The value length a "VA " line (a value reply standing alone, no END)
  // announces, as value_length; none for a dialect without such replies.
  size_t (*lone_value_length)(std::string_view words, std::string_view near, size_t max_value) = nullptr;
};

// Takes whole replies off the front of what the server sent and keeps an
// incomplete one until the rest arrives.
class ReplyChecker {
 public:
  ReplyChecker(const ReplyRules& rules, size_t max_value) : rules_(rules), max_value_(max_value) {}

  void Take(std::string_view bytes) {
    unparsed_.append(bytes);
    size_t used = 0;
    while (TakeOne(used)) {
    }
    unparsed_.erase(0, used);
  }

  void CheckFinished() const {
    if (!unparsed_.empty()) Fail("the replies end inside a reply", unparsed_);
    if (run_ != Run::kNone) Fail("a VALUE or STAT run without END", "");
  }

 private:
  enum class Run { kNone, kValues, kStats };

  // False when what is left is not yet a whole reply.
  bool TakeOne(size_t& used) {
    const std::string_view rest = std::string_view(unparsed_).substr(used);
    const size_t line_end = rest.find("\r\n");
    if (line_end == std::string_view::npos) {
      if (rest.size() > rules_.longest_line) Fail("a reply line too long", rest);
      return false;
    }
    const std::string_view line = rest.substr(0, line_end);
    if (StartsWith(line, "VALUE ")) return TakeValueBlock(rest, line, used);
    if (rules_.lone_value_length != nullptr && StartsWith(line, "VA ")) {
      if (run_ != Run::kNone) Fail("a run not ended by END", rest);
      return TakeBlock(rest, line, rules_.lone_value_length(line.substr(3), rest, max_value_), used);
    }
    if (line == "END") {
      run_ = Run::kNone;
    } else if (rules_.stat_runs && StartsWith(line, "STAT ")) {
      if (run_ == Run::kValues) Fail("STAT inside a VALUE run", rest);
      run_ = Run::kStats;
    } else if (run_ != Run::kNone) {
      Fail("a run not ended by END", rest);
    } else if (!rules_.is_one_line_reply(line)) {
      Fail("not a reply line", rest);
    }
    used += line.size() + 2;
    return true;
  }

  bool TakeValueBlock(std::string_view rest, std::string_view line, size_t& used) {
    if (run_ == Run::kStats) Fail("VALUE inside a STAT run", rest);
    if (!TakeBlock(rest, line, rules_.value_length(line.substr(6), rest, max_value_), used)) return false;
    run_ = Run::kValues;
    return true;
  }

  bool TakeBlock(std::string_view rest, std::string_view line, size_t length, size_t& used) {
    const size_t block = line.size() + 2 + length + 2;
    if (rest.size() < block) return false;
    if (rest.substr(line.size() + 2 + length, 2) != "\r\n") Fail("a value not followed by CR LF", rest);
    used += block;
    return true;
  }

  const ReplyRules& rules_;
  size_t max_value_;
  std::string unparsed_;
  Run run_ = Run::kNone;
};

// The client side of one conversation: checks every reply, fails when they
// pass the bound the input sets, and can make sends fail once a given
// number of bytes has been taken.
class CheckingPeer final : public testing::Peer {
 public:
  CheckingPeer(const ReplyRules& rules, size_t max_value, size_t output_bound, size_t sends_fail_after = SIZE_MAX)
      : checker_(rules, max_value), output_bound_(output_bound), sends_fail_after_(sends_fail_after) {}

  bool Receive(std::string_view bytes) override {
    if (bytes.size() > sends_fail_after_ - sent_) {
      sends_failed_ = true;
      return false;
    }
    sent_ += bytes.size();
    if (sent_ > output_bound_) Fail("more output than the input can ask for", "");
    checker_.Take(bytes);
    return true;
  }

  // Once a send has failed its bytes are dropped, so only a whole record of
  // replies can be checked for its end.
  void CheckFinished() const {
    if (!sends_failed_) checker_.CheckFinished();
  }

 private:
  ReplyChecker checker_;
  size_t output_bound_;
  size_t sends_fail_after_;
  size_t sent_ = 0;
  bool sends_failed_ = false;
};

// Drives one conversation over its pieces and checks the client's view.
inline void DriveAndCheck(protocol::Conversation& conversation, std::span<const std::string_view> pieces,
                          testing::ScriptEnd end, CheckingPeer& peer) {
  if (testing::Drive(conversation, pieces, end, peer) != 0) Fail("the conversation wrote replies after its close", "");
  peer.CheckFinished();
}

}  // namespace karvel::fuzz
