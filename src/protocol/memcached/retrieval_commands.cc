// The memcached dialect's retrieval commands: get and gets, and gat and gats,
// which give each item they find a new expiry as they send it.
#include "protocol/memcached/command_line.h"
#include "protocol/value_writer.h"
#include "stats/hot_keys.h"

namespace karvel::protocol::memcached {
namespace {

using stats::Counter;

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

}  // namespace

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
  for (std::string_view key = NextWord(rest); !key.empty(); key = NextWord(rest)) RetrieveOne(line, kind, key, expire);
  line.out().WriteLine("END");
  return After::kNextLine;
}

}  // namespace karvel::protocol::memcached
