// Fuzz target for the memcached dialect: arbitrary bytes go through its
// conversation (line framing, data blocks, commands, statistics) and the
// item store, cut at points the input chooses, as a worker would feed them.
//
// An input holds up to four conversations separated by the byte 0x1E, run
// one after the other against one store. Each conversation's bytes choose
// how its input is cut (single bytes up to all of it) and whether the peer
// closes at the end or part-way. The replies must be whole memcached reply
// lines and VALUE blocks (every VALUE run ended by END, every STAT run by
// END), and their total stays within a bound set by the input's size. Half
// the conversations need a login first (a set whose data is "user pass").
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "access/password_file.h"
#include "config/settings.h"
#include "protocol/conversation.h"
#include "protocol/reply_buffer.h"
#include "stats/counters.h"
#include "store/item_store.h"

namespace {

constexpr char kConversationSeparator = '\x1e';
constexpr size_t kMaxConversations = 4;
// A stats reply is the longest one a few bytes can ask for.
constexpr size_t kLongestReplyPerLine = 4096;

[[noreturn]] void Fail(const char* what, std::string_view near) {
  std::fprintf(stderr, "memcached_fuzz: %s; near %zu bytes: ", what, near.size());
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

// Every line (at least two bytes with its LF, or one) brings one reply of at
// most kLongestReplyPerLine bytes, or for each key of a get line (two bytes
// each) a VALUE block no longer than the whole input.
size_t OutputBound(size_t input_size) { return (input_size + 1) * (kLongestReplyPerLine + input_size); }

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

bool IsNumber(std::string_view text) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

bool StartsWith(std::string_view text, std::string_view start) { return text.substr(0, start.size()) == start; }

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
    if (run_ != Run::kNone) Fail("a VALUE or STAT run without END", "");
  }

 private:
  enum class Run { kNone, kValues, kStats };

  bool TakeOne(size_t& used) {
    const std::string_view rest = std::string_view(unparsed_).substr(used);
    const size_t line_end = rest.find("\r\n");
    if (line_end == std::string_view::npos) {
      if (rest.size() > 400) Fail("a reply line too long", rest);
      return false;
    }
    const std::string_view line = rest.substr(0, line_end);
    if (StartsWith(line, "VALUE ")) return TakeValueBlock(rest, line, used);
    if (line == "END") {
      run_ = Run::kNone;
    } else if (StartsWith(line, "STAT ")) {
      if (run_ == Run::kValues) Fail("STAT inside a VALUE run", rest);
      run_ = Run::kStats;
    } else if (run_ != Run::kNone) {
      Fail("a run not ended by END", rest);
    } else if (!IsOneLineReply(line)) {
      Fail("not a reply line", rest);
    }
    used += line.size() + 2;
    return true;
  }

  static bool IsOneLineReply(std::string_view line) {
    static constexpr std::string_view kFixed[] = {
        "STORED",  "NOT_STORED", "EXISTS", "NOT_FOUND", "DELETED",
        "TOUCHED", "OK",         "RESET",  "ERROR",     "ERROR: shutdown not enabled"};
    for (std::string_view fixed : kFixed) {
      if (line == fixed) return true;
    }
    static constexpr std::string_view kStarts[] = {"CLIENT_ERROR ", "SERVER_ERROR ", "MEMLIMIT_TOO_SMALL ", "VERSION "};
    for (std::string_view start : kStarts) {
      if (StartsWith(line, start)) return true;
    }
    return IsNumber(line);
  }

  // "VALUE <key> <flags> <bytes>[ <cas>]", the value, CR LF.
  bool TakeValueBlock(std::string_view rest, std::string_view line, size_t& used) {
    if (run_ == Run::kStats) Fail("VALUE inside a STAT run", rest);
    std::string_view words[5];
    size_t count = 0;
    for (std::string_view text = line.substr(6); !text.empty() && count < 5; ++count) {
      const size_t space = text.find(' ');
      words[count] = text.substr(0, space);
      text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    }
    if (count < 3 || words[0].empty() || words[0].size() > 250) Fail("a VALUE line of the wrong form", rest);
    if (!IsNumber(words[1]) || !IsNumber(words[2]) || (count > 3 && !IsNumber(words[3]))) {
      Fail("VALUE numbers that are not numbers", rest);
    }
    const size_t length = std::stoul(std::string(words[2]));
    if (length > max_value_) Fail("a VALUE longer than the whole input", rest);
    const size_t block = line.size() + 2 + length + 2;
    if (rest.size() < block) return false;
    if (rest.substr(line.size() + 2 + length, 2) != "\r\n") Fail("a value not followed by CR LF", rest);
    run_ = Run::kValues;
    used += block;
    return true;
  }

  size_t max_value_;
  std::string unparsed_;
  Run run_ = Run::kNone;
};

const karvel::access::PasswordFile& Passwords() {
  std::string text = "user:pass\nsecond:word\n";
  return *new karvel::access::PasswordFile(text);
}

void RunConversation(std::string_view input, size_t whole_input_size, karvel::store::ItemStore& store) {
  static karvel::stats::Counters& counters = karvel::stats::NewCounters();
  static const karvel::access::PasswordFile& passwords = Passwords();
  Choices choices(input);
  // Half the conversations must log in first.
  const karvel::access::PasswordFile* const users = choices.Below(2) == 0 ? &passwords : nullptr;
  const karvel::protocol::ConversationSetup setup{7, karvel::config::CurrentSettings(), store, counters, 120, 0, users};
  const std::unique_ptr<karvel::protocol::Conversation> conversation =
      karvel::protocol::MakeMemcachedConversation(setup);
  if (!conversation) return;
  const bool closes_early = choices.Below(8) == 0;
  const size_t close_after = choices.Below(input.size() + 1);
  ReplyChecker checker(whole_input_size);
  karvel::protocol::ReplyBuffer out;
  size_t sent = 0;
  const auto send = [&]() {
    karvel::platform::ByteRange ranges[64];
    while (!out.Empty()) {
      const size_t count = out.Ranges(ranges, 64);
      size_t bytes = 0;
      for (size_t i = 0; i < count; ++i) {
        checker.Take(ranges[i].data, ranges[i].size);
        bytes += ranges[i].size;
      }
      sent += bytes;
      if (sent > OutputBound(whole_input_size)) Fail("more output than the input can ask for", "");
      out.Consume(bytes);
    }
  };
  if (closes_early) input = input.substr(0, close_after);
  while (!input.empty() && !conversation->Finished()) {
    const size_t pieces[] = {1, 1 + choices.Below(16), 1 + choices.Below(600), input.size()};
    const size_t size = std::min(input.size(), pieces[choices.Below(4)]);
    size_t taken = 0;
    while (taken < size && !conversation->Finished()) {
      taken += conversation->Feed(input.data() + taken, size - taken, 0, out);
      send();
    }
    input.remove_prefix(size);
  }
  karvel::protocol::Ending ending;
  if (!conversation->Finished()) {
    ending.remote_closed = true;
    conversation->WaitingEnded(out);
    send();
  }
  conversation->Close(ending);
  checker.CheckFinished();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  karvel::config::MutableSettings().ChannelLogLevel = 0;
  const int null_device = ::open("/dev/null", O_WRONLY);
  if (null_device >= 0) ::dup2(null_device, STDOUT_FILENO);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  karvel::store::ItemStore store;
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
