// What the memcached dialect's command handlers share: the command line
// being served (its words, noreply, its replies and counts), the replies
// several of them give, and the handlers of each family as the command table
// (commands.cc) calls them. Internal to the dialect's commands.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/clock.h"
#include "protocol/memcached/commands.h"
#include "protocol/memcached/parser.h"

namespace karvel::protocol::memcached {

inline constexpr std::string_view kError = "ERROR";
inline constexpr std::string_view kBadFormat = "CLIENT_ERROR bad command line format";
inline constexpr std::string_view kBadExpiry = "CLIENT_ERROR invalid exptime argument";
inline constexpr std::string_view kTooLarge = "SERVER_ERROR object too large for cache";
inline constexpr std::string_view kNoMemory = "SERVER_ERROR out of memory storing object";
inline constexpr std::string_view kNotANumber = "CLIENT_ERROR cannot increment or decrement non-numeric value";
inline constexpr std::string_view kNoMemoryToCount = "SERVER_ERROR out of memory";

// One command line being served. Replies go out unless the line ends in
// noreply; a line with the wrong number of words is answered ERROR whatever
// it ends in.
class Line {
 public:
  Line(Context& context, std::string_view text) : context_(context), text_(text) {}

  // Split only for commands that need the words: a get line is read key by
  // key instead.
  const Words& words() {
    if (!words_) words_.emplace(text_);
    return *words_;
  }
  std::string_view text() const { return text_; }
  Context& context() { return context_; }
  ReplyBuffer& out() { return *context_.out; }

  bool WordCountWithin(size_t low, size_t high) {
    return !words().More() && words().Count() >= low && words().Count() <= high;
  }
  // low to high words, else the line is answered ERROR whatever it ends in;
  // noreply counts as the last of them. False when the line was refused.
  bool TakeWords(size_t low, size_t high) {
    if (!WordCountWithin(low, high)) {
      out().WriteLine(kError);
      return false;
    }
    TakeNoreply(words().Count());
    return true;
  }
  // noreply counts only as the last of at most max_words words.
  void TakeNoreply(size_t max_words) {
    const Words& all = words();
    noreply_ = all.Count() >= 2 && all.Count() == max_words && all.Last() == "noreply";
  }
  bool noreply() const { return noreply_; }
  void Reply(std::string_view text) {
    if (!noreply_) out().WriteLine(text);
  }
  void Count(stats::Counter counter, uint64_t amount = 1) { context_.counters.Add(counter, amount); }

 private:
  Context& context_;
  std::optional<Words> words_;
  std::string_view text_;
  bool noreply_ = false;
};

// The store's moment for a memcached exptime; the clocks are read only for
// an expiry that needs them.
platform::TDayTime Expiry(int32_t exptime);

// The checks a command naming one key makes first: words - 1 or words words
// (else ERROR), noreply as the last of them, and a valid key (else the bad
// format reply). False when the line was refused.
bool OneKeyLine(Line& line, size_t words);

// Storage commands, and the one-line commands that change a stored item.
After Storage(Line& line, StorageVerb verb, PendingBlock& block);
// A storage line's data of `length` bytes for the key is next, with
// block.request and block.noreply set: sets the block up to take it, or
// refuses it (over the item limit, no memory) with its reply, counts and
// RefuseSet, the data then read and dropped.
After ExpectBlock(Context& context, std::string_view key, uint64_t length, PendingBlock& block);
// The data that follows a refused line is read and dropped.
After DropBlock(PendingBlock& block, uint64_t length);
After Delete(Line& line);
After Arithmetic(Line& line, bool increase);
After Touch(Line& line);

// Retrieval commands.
enum class Retrieval { kGet, kGets, kGat, kGats };
After Retrieve(Line& line, Retrieval kind);

// Commands about the server rather than an item.
After FlushAll(Line& line);
After Verbosity(Line& line);
After MemoryLimit(Line& line);
After Stats(Line& line);
After Version(Line& line);
After Quit(Line& line);
After Shutdown(Line& line);
After CacheDump(Line& line);
After LruCrawler(Line& line);

}  // namespace karvel::protocol::memcached
