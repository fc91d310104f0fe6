// mg: a hit is HD, or VA and the value with v; a miss EN (hidden by q), or
// with N a new empty item and a win. A stale item, or with R one whose TTL
// runs below R, hands out one win (W) to the first fetch; every later fetch
// is told the win is out (Z). Hits are served under the shard's read lock;
// only a fetch that may win takes the write lock, so that exactly one wins.
#include <string>

#include "protocol/memcached/command_line.h"
#include "protocol/memcached/meta_commands.h"
#include "protocol/memcached/meta_request.h"
#include "protocol/value_writer.h"
#include "stats/hot_keys.h"
#include "text/number_text.h"

namespace karvel::protocol::memcached {
namespace {

using stats::Counter;

constexpr std::string_view kShownOnHit = "cfhklOst";

// The reply to a hit, written once the visit knows whether it wins. A large
// value goes out from the item itself, after the store's lock is released.
class HitWriter {
 public:
  HitWriter(ReplyBuffer& out, const MetaRequest& request)
      : out_(out), request_(request), shows_flags_(request.HasAny(kShownOnHit)) {}

  // Under the read lock: a fetch that may win writes nothing and asks for
  // the write lock instead.
  void operator()(const store::ItemValue& item) {
    fetched_ = item.marks.fetched;
    idle_seconds_ = item.idle_seconds;
    needs_claim_ = MayWin(item, item.marks);
    if (!needs_claim_) Write(item, item.marks, false);
  }

  // Under the write lock: the marks seen here are the item's for certain.
  void Claim(const store::ItemValue& item, store::ItemEdit& edit) {
    edit.note_use = true;
    const store::ItemMarks marks = edit.marks;
    const bool won = MayWin(item, marks);
    if (won) edit.marks.win_taken = true;
    Write(item, marks, won);
  }

  bool NeedsClaim() const { return needs_claim_; }

  void Finish() { body_.Finish(out_); }

 private:
  bool MayWin(const store::ItemValue& item, const store::ItemMarks& marks) const {
    if (marks.win_taken) return false;
    if (marks.stale) return true;
    if (!request_.recache) return false;
    const std::optional<int64_t> left = SecondsLeft(item.expire);
    return left && *left < *request_.recache;
  }

  void Write(const store::ItemValue& item, const store::ItemMarks& marks, bool won) {
    std::string& text = out_.Text();
    const bool with_value = request_.Has('v');
    if (with_value) {
      text.append("VA ");
      text::AppendDecimal(text, item.value.size());
    } else {
      text.append("HD");
    }
    if (shows_flags_) {
      const MetaShown shown{item.cas,          static_cast<uint32_t>(item.flags),
                            item.value.size(), SecondsLeft(item.expire),
                            fetched_,          idle_seconds_};
      AppendReturnFlags(text, request_, kShownOnHit, &shown);
    }
    if (won) {
      text.append(marks.stale ? " X W" : " W");
    } else if (marks.win_taken) {
      text.append(marks.stale ? " Z X" : " Z");
    }
    text.append("\r\n");
    if (with_value) body_.Write(out_, item);
  }

  ReplyBuffer& out_;
  const MetaRequest& request_;
  const bool shows_flags_;
  bool fetched_ = false;
  uint32_t idle_seconds_ = 0;
  bool needs_claim_ = false;
  ValueBody body_;
};

bool TokenComesFirst(std::string_view flags, char first, char second) {
  for (std::string_view token = NextWord(flags); !token.empty(); token = NextWord(flags)) {
    if (token[0] == first) return true;
    if (token[0] == second) return false;
  }
  return false;
}

bool Touch(Context& context, const MetaRequest& request) {
  const bool touched = context.store.TouchItem(request.key, Expiry(*request.ttl), store::Liveness::kLiveOnly) ==
                       store::LookupStatus::kOk;
  if (touched) {
    context.counters.Add(Counter::kCmdTouch);
    context.counters.Add(Counter::kTouchHits);
  }
  return touched;
}

// A miss with N: an empty item whose win this fetch takes. False when
// another client stored the key first. A T after the N then touches the new
// item, and a t after that T shows the touched TTL, as memcached takes the
// flags in their order.
bool Vivify(Context& context, const MetaRequest& request, bool& touched) {
  store::PendingItem item = store::PendingItem::Make(request.key, 0);
  if (!item) {
    context.out->WriteLine(kNoMemory);
    return true;
  }
  const platform::TDayTime expire = Expiry(*request.vivify);
  StorageRequest vivify{StorageVerb::kAdd, expire, 0, 0};
  vivify.vivified = true;
  uint64_t cas = 0;
  const StorageOutcome outcome = Store(context.store, std::move(item), vivify, &cas);
  if (outcome == StorageOutcome::kNotStored) return false;
  if (outcome != StorageOutcome::kStored) {
    context.out->WriteLine(kNoMemory);
    return true;
  }
  const bool touch_after = request.ttl && TokenComesFirst(request.flags, 'N', 'T');
  touched = touch_after && Touch(context, request);
  const bool touch_shown = touch_after && TokenComesFirst(request.flags, 'T', 't');
  std::string& text = context.out->Text();
  text.append(request.Has('v') ? "VA 0" : "HD");
  const MetaShown shown{cas, 0, 0, SecondsLeft(touch_shown ? Expiry(*request.ttl) : expire), false, 0};
  AppendReturnFlags(text, request, kShownOnHit, &shown);
  text.append(request.Has('v') ? " W\r\n\r\n" : " W\r\n");
  return true;
}

void Miss(Context& context, const MetaRequest& request) {
  if (request.Quiet()) return;
  std::string& text = context.out->Text();
  text.append("EN");
  AppendReturnFlags(text, request, "Ok", nullptr);
  text.append("\r\n");
}

}  // namespace

After MetaGet(Context& context, std::string_view line) {
  MetaRequest request;
  if (!ReadMetaLine(MetaCommand::kGet, line, request, *context.out)) return After::kNextLine;
  stats::NoteHotKey(request.key);
  // Flags act in the order they come: a t before the T shows the TTL the
  // item had. A touch counts as one, not as a get, as memcached counts it.
  const bool touch_first = request.ttl && !TokenComesFirst(request.flags, 't', 'T');
  bool touched = touch_first && Touch(context, request);
  // A miss that finds the key stored by another client before it could
  // vivify it is served as a hit of that item.
  for (;;) {
    HitWriter writer(*context.out, request);
    store::LookupStatus status = context.store.GetItem(request.key, writer);
    if (status == store::LookupStatus::kOk && writer.NeedsClaim()) {
      status = context.store.EditItem(
          request.key, [&writer](const store::ItemValue& item, store::ItemEdit& edit) { writer.Claim(item, edit); });
    }
    writer.Finish();
    if (status == store::LookupStatus::kOk) {
      if (request.ttl && !touch_first) touched = Touch(context, request);
      if (!touched) CountRetrieval(context.store, context.counters, request.key, false, status);
      return After::kNextLine;
    }
    if (request.vivify && !Vivify(context, request, touched)) continue;
    if (!touched) CountRetrieval(context.store, context.counters, request.key, false, status);
    if (!request.vivify) Miss(context, request);
    return After::kNextLine;
  }
}

}  // namespace karvel::protocol::memcached
