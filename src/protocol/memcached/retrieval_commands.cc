// The memcached dialect's retrieval commands: get and gets, and gat and gats,
// which give each item they find a new expiry as they send it.
#include <array>
#include <optional>

#include "protocol/memcached/command_line.h"
#include "protocol/value_writer.h"
#include "stats/hot_keys.h"
#include "text/number_text.h"

namespace karvel::protocol::memcached {
namespace {

using stats::Counter;

// Keys readied together: a pipelined read's worth of get lines, or one get
// line of many keys, in windows of the store's batch.
constexpr size_t kReadiedKeys = store::kPrefetchBatch;
using ReadiedKeys = std::array<std::string_view, kReadiedKeys>;

bool WithCas(Retrieval kind) { return kind == Retrieval::kGets || kind == Retrieval::kGats; }
bool Touches(Retrieval kind) { return kind == Retrieval::kGat || kind == Retrieval::kGats; }

// A dead item of the key counts as flushed or, failing that, as expired (get
// only), as memcached counts its misses.
void CountDead(const store::ItemStore& store, stats::Counters& counters, std::string_view key, bool counts_expired) {
  if (store.IsFlushed(key)) {
    counters.Add(Counter::kGetFlushed);
  } else if (counts_expired) {
    counters.Add(Counter::kGetExpired);
  }
}

void RetrieveOne(Line& line, Retrieval kind, std::string_view key, platform::TDayTime expire) {
  ValueWriter writer(line.out(), key, {.flags_unsigned = true, .with_cas = WithCas(kind)});
  store::ItemStore& store = line.context().store;
  const bool touches = Touches(kind);
  stats::NoteHotKey(key);
  const store::LookupStatus status = touches ? store.GetAndTouch(key, expire, writer) : store.GetItem(key, writer);
  CountRetrieval(store, line.context().counters, key, touches, status);
  writer.Finish();
}

// The expiry a gat line gives; nullopt when the line was refused.
std::optional<platform::TDayTime> ReadTouchExpiry(Line& line, std::string_view exptime_word) {
  if (exptime_word.empty()) {
    line.out().WriteLine(kError);
    return std::nullopt;
  }
  const std::optional<int32_t> exptime = ParseInt32Low(exptime_word);
  if (!exptime) {
    line.out().WriteLine(kBadExpiry);
    return std::nullopt;
  }
  return Expiry(*exptime);
}

// Looks up a get line's keys a window at a time, each window readied first.
// A line of up to kReadiedKeys keys was readied as it came (PrefetchRetrievals).
void RetrieveAll(Line& line, Retrieval kind, std::string_view keys, platform::TDayTime expire) {
  std::string_view counting = keys;
  size_t count = 0;
  while (!NextWord(counting).empty()) ++count;
  const bool readied = count == 1 || (count <= kReadiedKeys && !Touches(kind));
  ReadiedKeys window;
  while (true) {
    size_t taken = 0;
    for (std::string_view key; taken < window.size() && !(key = NextWord(keys)).empty();) window[taken++] = key;
    if (taken == 0) return;
    if (!readied) line.context().store.Prefetch({window.data(), taken});
    for (size_t i = 0; i < taken; ++i) RetrieveOne(line, kind, window[i], expire);
  }
}

// The bytes a storage line's data block takes after the line, its line end
// included, when the count can be read and is below `within`; nothing for
// other lines. The count is the fifth word of set, add, replace, append,
// prepend and cas lines, the third of an ms line's.
std::optional<size_t> StorageBlockBytes(std::string_view line, size_t within) {
  std::string_view rest = line;
  const std::string_view verb = NextWord(rest);
  size_t count_word = 0;
  if (verb == "set" || verb == "add" || verb == "replace" || verb == "append" || verb == "prepend" || verb == "cas") {
    count_word = 5;
  } else if (verb == "ms") {
    count_word = 3;
  } else {
    return std::nullopt;
  }
  std::string_view word;
  for (size_t i = 1; i < count_word; ++i) word = NextWord(rest);
  const std::optional<uint64_t> bytes = text::ParseUnsigned64(word);
  if (!bytes || *bytes >= within) return std::nullopt;
  return static_cast<size_t>(*bytes) + 2;
}

struct GatheredKeys {
  ReadiedKeys keys;
  size_t count = 0;
  size_t covered = 0;  // bytes of the lines whose keys were gathered
};

}  // namespace

bool IsRetrievalLine(std::string_view line) { return line.starts_with("get ") || line.starts_with("gets "); }

namespace {

// Every word after a get line's first is a key; an mg line's second word is
// its key (base64 in the rare request that says so, which then only misses
// its hint), and so is a storage line's, whose data block is stepped over
// when it has come whole. A single key is not readied: its lookup has
// nothing to overlap with. Gathering stops once it has more keys than
// `wanted`.
GatheredKeys GatherKeys(const char* data, size_t size, size_t wanted) {
  GatheredKeys gathered;
  std::string_view rest(data, size);
  for (size_t line_feed = rest.find('\n'); line_feed != std::string_view::npos; line_feed = rest.find('\n')) {
    std::string_view line = rest.substr(0, line_feed);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::optional<size_t> block = StorageBlockBytes(line, rest.size());
    size_t entry = line_feed + 1;
    if (block) {
      entry += *block;
      if (entry > rest.size() || rest.substr(entry - 2, 2) != "\r\n") break;
    } else if (!line.starts_with("mg ") && !IsRetrievalLine(line)) {
      break;
    }
    const bool one_key = block || line.starts_with("mg ");
    NextWord(line);
    size_t line_count = gathered.count;
    for (std::string_view key = NextWord(line); !key.empty() && line_count <= kReadiedKeys;
         key = one_key ? std::string_view() : NextWord(line)) {
      if (line_count < kReadiedKeys) gathered.keys[line_count] = key;
      ++line_count;
    }
    if (line_count > kReadiedKeys) break;
    gathered.count = line_count;
    gathered.covered += entry;
    if (gathered.count > wanted) break;
    rest.remove_prefix(entry);
  }
  return gathered;
}

}  // namespace

size_t PrefetchRetrievals(const store::ItemStore& store, const char* data, size_t size) {
  const GatheredKeys gathered = GatherKeys(data, size, kReadiedKeys);
  if (gathered.count > 1) store.Prefetch({gathered.keys.data(), gathered.count});
  return gathered.covered;
}

// A second key tells that the lookup is not alone.
LoneLookup LoneLookupOf(const char* data, size_t size) {
  const GatheredKeys gathered = GatherKeys(data, size, 1);
  if (gathered.count != 1) return {};
  return {gathered.keys[0], gathered.covered};
}

// An item that could not take its new expiry (no memory) is not sent: a miss.
void CountRetrieval(const store::ItemStore& store, stats::Counters& counters, std::string_view key, bool touches,
                    store::LookupStatus status) {
  const bool hit = status == store::LookupStatus::kOk;
  if (touches) {
    counters.Add(Counter::kCmdTouch);
    counters.Add(hit ? Counter::kTouchHits : Counter::kTouchMisses);
  } else {
    counters.Add(Counter::kCmdGet);
    counters.Add(hit ? Counter::kGetHits : Counter::kGetMisses);
  }
  if (status == store::LookupStatus::kExpired) CountDead(store, counters, key, !touches);
}

// Every key is checked before any is looked up: a bad key anywhere makes
// the whole line an error, as memcached answers it.
After Retrieve(Line& line, Retrieval kind) {
  std::string_view rest = line.text();
  NextWord(rest);
  platform::TDayTime expire = 0;
  if (Touches(kind)) {
    const std::optional<platform::TDayTime> touched = ReadTouchExpiry(line, NextWord(rest));
    if (!touched) return After::kNextLine;
    expire = *touched;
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
  RetrieveAll(line, kind, rest, expire);
  line.out().WriteLine("END");
  return After::kNextLine;
}

}  // namespace karvel::protocol::memcached
