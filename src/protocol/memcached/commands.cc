#include "protocol/memcached/commands.h"

#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include "config/version.h"
#include "platform/clock.h"
#include "platform/process_info.h"
#include "protocol/memcached/meta_commands.h"
#include "protocol/memcached/parser.h"
#include "protocol/memcached/stats.h"

namespace karvel::protocol::memcached {
namespace {

using stats::Counter;

constexpr std::string_view kError = "ERROR";
constexpr std::string_view kBadFormat = "CLIENT_ERROR bad command line format";
constexpr std::string_view kBadExpiry = "CLIENT_ERROR invalid exptime argument";
constexpr std::string_view kTooLarge = "SERVER_ERROR object too large for cache";
constexpr std::string_view kNoMemory = "SERVER_ERROR out of memory storing object";
constexpr uint64_t kHeaderBytes = 59;
constexpr uint64_t kFlagsBytes = 4;
constexpr uint64_t kSmallestMemoryLimitMiB = 8;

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

  // noreply counts only as the last of at most max_words words.
  void TakeNoreply(size_t max_words) {
    const Words& all = words();
    noreply_ = all.Count() >= 2 && all.Count() == max_words && all.Last() == "noreply";
  }
  bool noreply() const { return noreply_; }
  void Reply(std::string_view text) {
    if (!noreply_) out().WriteLine(text);
  }
  void Count(Counter counter, uint64_t amount = 1) { context_.counters.Add(counter, amount); }

 private:
  Context& context_;
  std::optional<Words> words_;
  std::string_view text_;
  bool noreply_ = false;
};

template <class Number>
void AppendNumber(std::string& text, Number number) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof(digits), number);
  text.append(digits, result.ptr);
}

// The clocks are read only for an expiry that needs them.
platform::TDayTime Expiry(int32_t exptime) {
  if (exptime == 0) return 0;
  return ExpiryTime(exptime, platform::Now(), platform::UnixTimeSeconds());
}

bool WordCountWithin(Line& line, size_t low, size_t high) {
  return !line.words().More() && line.words().Count() >= low && line.words().Count() <= high;
}

// ---- storage

struct StorageLine {
  std::string_view key;
  uint32_t flags = 0;
  int32_t exptime = 0;
  int32_t length = 0;
  uint64_t cas = 0;
};

std::optional<StorageLine> ReadStorageLine(const Words& words, bool with_cas) {
  StorageLine parsed;
  parsed.key = words[1];
  if (!IsValidKey(parsed.key)) return std::nullopt;
  const std::optional<uint32_t> flags = ParseFlags(words[2]);
  const std::optional<int32_t> exptime = ParseInt32Low(words[3]);
  const std::optional<int32_t> length = ParseInt32Low(words[4]);
  const std::optional<uint64_t> cas = with_cas ? ParseUnsigned(words[5]) : std::optional<uint64_t>(0);
  if (!flags || !exptime || !length || *length < 0 || !cas) return std::nullopt;
  parsed.flags = *flags;
  parsed.exptime = *exptime;
  parsed.length = *length;
  parsed.cas = *cas;
  return parsed;
}

// Drops the block that follows a refused storage line. A plain set refused
// takes the key's old value with it: the client must never read back the
// value it meant to replace.
After DropBlock(Line& line, store::McVerb verb, std::string_view key, PendingBlock& block, uint64_t length) {
  if (verb == store::McVerb::kSet) line.context().store.DeleteItem(key, store::Liveness::kLiveOnly);
  block.item = store::PendingItem();
  block.remaining = length + 2;
  block.filled = 0;
  return After::kReadBlock;
}

After Storage(Line& line, store::McVerb verb, PendingBlock& block) {
  const bool with_cas = verb == store::McVerb::kCas;
  const size_t words = with_cas ? 7 : 6;
  if (!WordCountWithin(line, words - 1, words)) {
    line.out().WriteLine(kError);
    return After::kNextLine;
  }
  line.TakeNoreply(words);
  const std::optional<StorageLine> parsed = ReadStorageLine(line.words(), with_cas);
  if (!parsed) {
    line.Reply(kBadFormat);
    return After::kNextLine;
  }
  block.noreply = line.noreply();
  block.meta_line.clear();
  block.request = {verb, Expiry(parsed->exptime), static_cast<int32_t>(parsed->flags), parsed->cas};
  const uint64_t length = static_cast<uint64_t>(parsed->length);
  if (ItemBytes(parsed->key.size(), length, parsed->flags) > kItemSizeLimit) {
    line.Count(Counter::kStoreTooLarge);
    line.Reply(kTooLarge);
    return DropBlock(line, verb, parsed->key, block, length);
  }
  line.Count(Counter::kCmdSet);
  store::PendingItem item = store::PendingItem::Make(parsed->key, static_cast<uint32_t>(length));
  if (!item) {
    line.Count(Counter::kStoreNoMemory);
    line.Reply(kNoMemory);
    return DropBlock(line, verb, parsed->key, block, length);
  }
  block.item = std::move(item);
  block.remaining = length + 2;
  block.filled = 0;
  return After::kReadBlock;
}

std::string_view OutcomeText(store::McOutcome outcome) {
  switch (outcome) {
    case store::McOutcome::kStored:
      return "STORED";
    case store::McOutcome::kNotStored:
      return "NOT_STORED";
    case store::McOutcome::kExists:
      return "EXISTS";
    case store::McOutcome::kNotFound:
      return "NOT_FOUND";
    case store::McOutcome::kNoMemory:
      return kNoMemory;
    case store::McOutcome::kTooLarge:
      break;
  }
  return kTooLarge;
}

void CountOutcome(stats::Counters& counters, store::McVerb verb, store::McOutcome outcome) {
  switch (outcome) {
    case store::McOutcome::kStored:
      counters.Add(Counter::kStoreStored);
      if (verb == store::McVerb::kCas) counters.Add(Counter::kCasHits);
      return;
    case store::McOutcome::kExists:
      counters.Add(Counter::kStoreRefused);
      counters.Add(Counter::kCasBadval);
      return;
    case store::McOutcome::kNotFound:
      counters.Add(Counter::kStoreRefused);
      if (verb == store::McVerb::kCas) counters.Add(Counter::kCasMisses);
      return;
    case store::McOutcome::kNotStored:
      counters.Add(Counter::kStoreRefused);
      return;
    case store::McOutcome::kNoMemory:
      counters.Add(Counter::kStoreNoMemory);
      return;
    case store::McOutcome::kTooLarge:
      counters.Add(Counter::kStoreTooLarge);
      return;
  }
}

// ---- retrieval

enum class Retrieval { kGet, kGets, kGat, kGats };

bool WithCas(Retrieval kind) { return kind == Retrieval::kGets || kind == Retrieval::kGats; }
bool Touches(Retrieval kind) { return kind == Retrieval::kGat || kind == Retrieval::kGats; }

// The VALUE line and the value; a large value is sent from the item itself.
class ValueWriter {
 public:
  ValueWriter(ReplyBuffer& out, std::string_view key, bool with_cas) : out_(out), key_(key), with_cas_(with_cas) {}

  void operator()(const store::ItemValue& item) {
    std::string& text = out_.Text();
    text.append("VALUE ");
    text.append(key_);
    text.push_back(' ');
    AppendNumber(text, static_cast<uint32_t>(item.flags));
    text.push_back(' ');
    AppendNumber(text, item.value.size());
    if (with_cas_) {
      text.push_back(' ');
      AppendNumber(text, item.cas);
    }
    text.append("\r\n");
    if (item.value.size() >= store::kShareableValueSize) {
      shared_ = item.Share();
      if (shared_) return;
    }
    text.append(item.value);
    text.append("\r\n");
  }

  // After the visit, outside the store's lock.
  void Finish() {
    if (!shared_) return;
    out_.AppendShared(std::move(shared_));
    out_.Write("\r\n");
  }

 private:
  ReplyBuffer& out_;
  std::string_view key_;
  bool with_cas_;
  store::SharedValue shared_;
};

void RetrieveOne(Line& line, Retrieval kind, std::string_view key, platform::TDayTime expire) {
  ValueWriter writer(line.out(), key, WithCas(kind));
  if (Touches(kind)) {
    line.Count(Counter::kCmdTouch);
    // An item that could not take its new expiry (no memory) is not sent: a miss.
    const bool hit = line.context().store.GetAndTouch(key, expire, writer) == store::LookupStatus::kOk;
    line.Count(hit ? Counter::kTouchHits : Counter::kTouchMisses);
  } else {
    line.Count(Counter::kCmdGet);
    const store::LookupStatus status = line.context().store.GetItem(key, writer);
    line.Count(status == store::LookupStatus::kOk ? Counter::kGetHits : Counter::kGetMisses);
    if (status == store::LookupStatus::kExpired) line.Count(Counter::kGetExpired);
  }
  writer.Finish();
}

// Every key is checked before any is looked up: a bad key anywhere makes
// the whole line an error, as memcached answers it.
After Retrieve(Line& line, Retrieval kind) {
  std::string_view rest = line.text();
  NextWord(rest);
  platform::TDayTime expire = 0;
  if (Touches(kind)) {
    const std::string_view exptime_word = NextWord(rest);
    if (exptime_word.empty()) {
      line.out().WriteLine(kError);
      return After::kNextLine;
    }
    const std::optional<int32_t> exptime = ParseInt32Low(exptime_word);
    if (!exptime) {
      line.out().WriteLine(kBadExpiry);
      return After::kNextLine;
    }
    expire = Expiry(*exptime);
  } else if (std::string_view keys = rest; NextWord(keys).empty()) {
    line.out().WriteLine(kError);
    return After::kNextLine;
  }
  for (std::string_view keys = rest, key = NextWord(keys); !key.empty(); key = NextWord(keys)) {
    if (!IsValidKey(key)) {
      line.out().WriteLine(kBadFormat);
      return After::kNextLine;
    }
  }
  for (std::string_view key = NextWord(rest); !key.empty(); key = NextWord(rest)) RetrieveOne(line, kind, key, expire);
  line.out().WriteLine("END");
  return After::kNextLine;
}

// ---- one-line commands

After Delete(Line& line) {
  if (!WordCountWithin(line, 2, 4)) {
    line.out().WriteLine(kError);
    return After::kNextLine;
  }
  const Words& words = line.words();
  line.TakeNoreply(words.Count());
  const size_t extra = words.Count() - 2 - (line.noreply() ? 1 : 0);
  if (extra > 1 || (extra == 1 && words[2] != "0")) {
    line.Reply("CLIENT_ERROR bad command line format.  Usage: delete <key> [noreply]");
    return After::kNextLine;
  }
  if (!IsValidKey(words[1])) {
    line.Reply(kBadFormat);
    return After::kNextLine;
  }
  line.Count(Counter::kCmdDelete);
  const bool deleted =
      line.context().store.DeleteItem(words[1], store::Liveness::kLiveOnly) == store::LookupStatus::kOk;
  line.Count(deleted ? Counter::kDeleteHits : Counter::kDeleteMisses);
  line.Reply(deleted ? "DELETED" : "NOT_FOUND");
  return After::kNextLine;
}

After Arithmetic(Line& line, bool increase) {
  if (!WordCountWithin(line, 3, 4)) {
    line.out().WriteLine(kError);
    return After::kNextLine;
  }
  line.TakeNoreply(4);
  const Words& words = line.words();
  if (!IsValidKey(words[1])) {
    line.Reply(kBadFormat);
    return After::kNextLine;
  }
  const std::optional<uint64_t> delta = ParseUnsigned(words[2]);
  if (!delta) {
    line.Reply("CLIENT_ERROR invalid numeric delta argument");
    return After::kNextLine;
  }
  line.Count(increase ? Counter::kCmdIncr : Counter::kCmdDecr);
  uint64_t result = 0;
  switch (line.context().store.CountMemcached(increase, words[1], *delta, result)) {
    case store::CountOutcome::kDone: {
      line.Count(increase ? Counter::kIncrHits : Counter::kDecrHits);
      if (line.noreply()) break;
      std::string& text = line.out().Text();
      AppendNumber(text, result);
      text.append("\r\n");
      break;
    }
    case store::CountOutcome::kNotFound:
      line.Count(increase ? Counter::kIncrMisses : Counter::kDecrMisses);
      line.Reply("NOT_FOUND");
      break;
    case store::CountOutcome::kNotANumber:
      line.Reply("CLIENT_ERROR cannot increment or decrement non-numeric value");
      break;
    case store::CountOutcome::kNoMemory:
    case store::CountOutcome::kExists:  // only when a cas is given
      line.Reply("SERVER_ERROR out of memory");
      break;
  }
  return After::kNextLine;
}

After Touch(Line& line) {
  if (!WordCountWithin(line, 3, 4)) {
    line.out().WriteLine(kError);
    return After::kNextLine;
  }
  line.TakeNoreply(4);
  const Words& words = line.words();
  if (!IsValidKey(words[1])) {
    line.Reply(kBadFormat);
    return After::kNextLine;
  }
  const std::optional<int32_t> exptime = ParseInt32Low(words[2]);
  if (!exptime) {
    line.Reply(kBadExpiry);
    return After::kNextLine;
  }
  line.Count(Counter::kCmdTouch);
  switch (line.context().store.TouchItem(words[1], Expiry(*exptime), store::Liveness::kLiveOnly)) {
    case store::LookupStatus::kOk:
      line.Count(Counter::kTouchHits);
      line.Reply("TOUCHED");
      break;
    case store::LookupStatus::kNoMemory:
      // The item is there but keeps its old expiry.
      line.Reply("SERVER_ERROR out of memory");
      break;
    case store::LookupStatus::kNoItem:
    case store::LookupStatus::kExpired:
      line.Count(Counter::kTouchMisses);
      line.Reply("NOT_FOUND");
      break;
  }
  return After::kNextLine;
}

After FlushAll(Line& line) {
  if (!WordCountWithin(line, 1, 3)) {
    line.out().WriteLine(kError);
    return After::kNextLine;
  }
  const Words& words = line.words();
  line.TakeNoreply(words.Count());
  platform::TDayTime at = platform::Now();
  if (words.Count() - (line.noreply() ? 1 : 0) >= 2) {
    const std::optional<int32_t> delay = ParseInt32Low(words[1]);
    if (!delay) {
      line.Reply(kBadExpiry);
      return After::kNextLine;
    }
    if (*delay > 0) at = Expiry(*delay);
  }
  line.Count(Counter::kCmdFlush);
  line.context().store.FlushAll(at);
  line.Reply("OK");
  return After::kNextLine;
}

After Verbosity(Line& line) {
  if (!WordCountWithin(line, 2, 3)) {
    line.out().WriteLine(kError);
    return After::kNextLine;
  }
  line.TakeNoreply(line.words().Count());
  const std::optional<uint64_t> level = ParseUnsigned(line.words()[1]);
  if (!level) {
    line.Reply(kBadFormat);
    return After::kNextLine;
  }
  SetVerbosity(*level);
  line.Reply("OK");
  return After::kNextLine;
}

After MemoryLimit(Line& line) {
  if (!WordCountWithin(line, 2, 3)) {
    line.out().WriteLine(kError);
    return After::kNextLine;
  }
  line.TakeNoreply(line.words().Count());
  const std::optional<int64_t> mebibytes = ParseSigned(line.words()[1]);
  if (!mebibytes || *mebibytes < 0) {
    line.out().WriteLine(kError);
    return After::kNextLine;
  }
  if (static_cast<uint64_t>(*mebibytes) < kSmallestMemoryLimitMiB) {
    line.Reply("MEMLIMIT_TOO_SMALL cannot set maxbytes to less than 8m");
    return After::kNextLine;
  }
  line.context().store.SetMemoryLimit(static_cast<uint64_t>(*mebibytes) << 20);
  line.Reply("OK");
  return After::kNextLine;
}

After Stats(Line& line) {
  line.Count(Counter::kCmdStats);
  const std::string_view group = line.words().Count() >= 2 ? line.words()[1] : std::string_view();
  if (!WriteStats(group, line.context().store, line.out())) line.out().WriteLine(kError);
  return After::kNextLine;
}

// version and quit take no words after them: memccapable expects such lines
// refused by a server whose version number is as low as karvel's.
bool HasNoArguments(Line& line) {
  if (line.words().Count() == 1) return true;
  line.out().WriteLine(kError);
  return false;
}

After Version(Line& line) {
  if (!HasNoArguments(line)) return After::kNextLine;
  line.Count(Counter::kCmdVersion);
  std::string& text = line.out().Text();
  text.append("VERSION ");
  text.append(config::kVersionNumber);
  text.append("\r\n");
  return After::kNextLine;
}

using Handler = After (*)(Line& line, PendingBlock& block);

struct DispatchEntry {
  std::string_view word;
  Handler handler;
};

// The most used commands first.
constexpr DispatchEntry kDispatch[] = {
    {"get", [](Line& l, PendingBlock&) { return Retrieve(l, Retrieval::kGet); }},
    {"set", [](Line& l, PendingBlock& b) { return Storage(l, store::McVerb::kSet, b); }},
    {"mg", [](Line& l, PendingBlock&) { return MetaGet(l.context(), l.text()); }},
    {"ms", [](Line& l, PendingBlock& b) { return MetaSet(l.context(), l.text(), b); }},
    {"md", [](Line& l, PendingBlock&) { return MetaDelete(l.context(), l.text()); }},
    {"ma", [](Line& l, PendingBlock&) { return MetaArithmetic(l.context(), l.text()); }},
    {"mn", [](Line& l, PendingBlock&) { return MetaNoOp(l.context()); }},
    {"me", [](Line& l, PendingBlock&) { return MetaDebug(l.context(), l.text()); }},
    {"gets", [](Line& l, PendingBlock&) { return Retrieve(l, Retrieval::kGets); }},
    {"delete", [](Line& l, PendingBlock&) { return Delete(l); }},
    {"incr", [](Line& l, PendingBlock&) { return Arithmetic(l, true); }},
    {"decr", [](Line& l, PendingBlock&) { return Arithmetic(l, false); }},
    {"add", [](Line& l, PendingBlock& b) { return Storage(l, store::McVerb::kAdd, b); }},
    {"replace", [](Line& l, PendingBlock& b) { return Storage(l, store::McVerb::kReplace, b); }},
    {"append", [](Line& l, PendingBlock& b) { return Storage(l, store::McVerb::kAppend, b); }},
    {"prepend", [](Line& l, PendingBlock& b) { return Storage(l, store::McVerb::kPrepend, b); }},
    {"cas", [](Line& l, PendingBlock& b) { return Storage(l, store::McVerb::kCas, b); }},
    {"touch", [](Line& l, PendingBlock&) { return Touch(l); }},
    {"gat", [](Line& l, PendingBlock&) { return Retrieve(l, Retrieval::kGat); }},
    {"gats", [](Line& l, PendingBlock&) { return Retrieve(l, Retrieval::kGats); }},
    {"version", [](Line& l, PendingBlock&) { return Version(l); }},
    {"stats", [](Line& l, PendingBlock&) { return Stats(l); }},
    {"flush_all", [](Line& l, PendingBlock&) { return FlushAll(l); }},
    {"verbosity", [](Line& l, PendingBlock&) { return Verbosity(l); }},
    {"cache_memlimit", [](Line& l, PendingBlock&) { return MemoryLimit(l); }},
    {"quit", [](Line& l, PendingBlock&) { return HasNoArguments(l) ? After::kQuit : After::kNextLine; }},
    {"shutdown",
     [](Line& l, PendingBlock&) {
       l.out().WriteLine("ERROR: shutdown not enabled");
       return After::kNextLine;
     }},
};

}  // namespace

uint64_t ItemBytes(size_t key_length, uint64_t value_length, uint32_t flags) {
  return kHeaderBytes + key_length + value_length + (flags != 0 ? kFlagsBytes : 0);
}

After RunLine(Context& context, std::string_view text, PendingBlock& block) {
  std::string_view rest = text;
  const std::string_view word = NextWord(rest);
  if (word.empty()) {
    context.out->WriteLine(kError);
    return After::kNextLine;
  }
  Line line(context, text);
  for (const DispatchEntry& entry : kDispatch) {
    if (entry.word == word) return entry.handler(line, block);
  }
  context.counters.Add(Counter::kCmdOther);
  context.out->WriteLine(kError);
  return After::kNextLine;
}

void FinishBlock(Context& context, PendingBlock& block) {
  store::PendingItem item = std::move(block.item);
  block.remaining = 0;
  if (!item) return;
  const bool line_end_whole = block.line_end[0] == '\r' && block.line_end[1] == '\n';
  if (!line_end_whole) {
    if (!block.noreply) context.out->WriteLine("CLIENT_ERROR bad data chunk");
    return;
  }
  uint64_t stored_cas = 0;
  const store::McOutcome outcome = context.store.StoreMemcached(std::move(item), block.request, &stored_cas);
  CountOutcome(context.counters, block.request.verb, outcome);
  if (!block.meta_line.empty()) return ReplyMetaSet(context, block, outcome, stored_cas);
  if (!block.noreply) context.out->WriteLine(OutcomeText(outcome));
}

}  // namespace karvel::protocol::memcached
