// ma: counts a key's decimal value up (default) or down by D, as incr and
// decr do; with N a missing key is created holding J; T sets a new TTL
// after counting; C counts only an item of that cas.
#include <charconv>
#include <string>
#include <utility>

#include "protocol/memcached/meta_commands.h"
#include "protocol/memcached/meta_request.h"

namespace karvel::protocol::memcached {
namespace {

using stats::Counter;

void AppendNumber(std::string& text, uint64_t number) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof(digits), number);
  text.append(digits, result.ptr);
}

void ReplyCounted(Context& context, const MetaRequest& request, uint64_t number, uint64_t cas,
                  platform::TDayTime expire) {
  if (request.Quiet()) return;
  std::string& text = context.out->Text();
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof(digits), number).ptr;
  const bool with_value = request.Has('v');
  if (with_value) {
    text.append("VA ");
    AppendNumber(text, static_cast<uint64_t>(end - digits));
  } else {
    text.append("HD");
  }
  const MetaShown shown{cas, 0, 0, SecondsLeft(expire), false, 0};
  AppendReturnFlags(text, request, "ctkO", &shown);
  text.append("\r\n");
  if (!with_value) return;
  text.append(digits, end);
  text.append("\r\n");
}

void ReplyCode(Context& context, const MetaRequest& request, std::string_view code) {
  std::string& text = context.out->Text();
  text.append(code);
  AppendReturnFlags(text, request, "kO", nullptr);
  text.append("\r\n");
}

enum class Created { kDone, kTaken, kNoMemory };

// N: the missing key gets J, with T's TTL if given, else N's.
Created Create(Context& context, const MetaRequest& request) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof(digits), request.initial).ptr;
  const auto length = static_cast<uint32_t>(end - digits);
  store::PendingItem item = store::PendingItem::Make(request.key, length);
  if (!item) return Created::kNoMemory;
  std::copy(digits, end, item.Value());
  const platform::TDayTime expire = MetaExpiry(request.ttl.value_or(*request.vivify));
  uint64_t cas = 0;
  const store::McOutcome outcome =
      context.store.StoreMemcached(std::move(item), store::McRequest{store::McVerb::kAdd, expire, 0, 0}, &cas);
  if (outcome == store::McOutcome::kNotStored) return Created::kTaken;
  if (outcome != store::McOutcome::kStored) return Created::kNoMemory;
  ReplyCounted(context, request, request.initial, cas, expire);
  return Created::kDone;
}

}  // namespace

After MetaArithmetic(Context& context, std::string_view line) {
  MetaRequest request;
  if (!ReadMetaLine(MetaCommand::kArithmetic, line, request, *context.out)) return After::kNextLine;
  const bool increase = request.mode != 'D' && request.mode != '-';
  context.counters.Add(increase ? Counter::kCmdIncr : Counter::kCmdDecr);
  // A key created by another client between the miss and the creation is
  // counted after all.
  for (;;) {
    uint64_t result = 0;
    store::ItemValue after{};
    switch (
        context.store.CountMemcached(increase, request.key, request.delta, result, request.cas.value_or(0), &after)) {
      case store::CountOutcome::kDone:
        if (request.ttl) {
          after.expire = MetaExpiry(*request.ttl);
          context.store.TouchItem(request.key, after.expire, store::Liveness::kLiveOnly);
        }
        context.counters.Add(increase ? Counter::kIncrHits : Counter::kDecrHits);
        ReplyCounted(context, request, result, after.cas, after.expire);
        return After::kNextLine;
      case store::CountOutcome::kNotFound:
        if (request.vivify) {
          const Created created = Create(context, request);
          if (created == Created::kTaken) continue;
          if (created == Created::kNoMemory) context.out->WriteLine("SERVER_ERROR out of memory");
          return After::kNextLine;
        }
        context.counters.Add(increase ? Counter::kIncrMisses : Counter::kDecrMisses);
        ReplyCode(context, request, "NF");
        return After::kNextLine;
      case store::CountOutcome::kExists:
        ReplyCode(context, request, "EX");
        return After::kNextLine;
      case store::CountOutcome::kNotANumber:
        context.out->WriteLine("CLIENT_ERROR cannot increment or decrement non-numeric value");
        return After::kNextLine;
      case store::CountOutcome::kNoMemory:
        context.out->WriteLine("SERVER_ERROR out of memory");
        return After::kNextLine;
    }
  }
}

}  // namespace karvel::protocol::memcached
