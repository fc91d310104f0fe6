// ma: counts a key's decimal value up (default) or down by D, as incr and
// decr do; with N a missing key is created holding J; T sets a new TTL
// after counting; C counts only an item of that cas.
#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

#include "protocol/memcached/command_line.h"
#include "protocol/memcached/meta_commands.h"
#include "protocol/memcached/meta_request.h"
#include "text/number_text.h"

namespace karvel::protocol::memcached {
namespace {

using stats::Counter;

// Replies for an existing item counted and for one just created. A quiet request gets nothing
// here, though the counting has already taken effect.
void ReplyCounted(Context& context, const MetaRequest& request, uint64_t number, uint64_t cas,
                  platform::TDayTime expire) {
  if (request.Quiet()) return;
  std::string& text = context.out->Text();
  // The largest 64-bit number has 20 digits, so the conversion always fits.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof(digits), number).ptr;
  const bool with_value = request.Has('v');
  if (with_value) {
    text.append("VA ");
    // The length of the number's text, not the number: 1234 is announced as 4.
    text::AppendDecimal(text, end - digits);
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

// Quiet is not consulted, so NF and EX are written for quiet requests too. There is no item to
// show, hence the nullptr.
void ReplyCode(Context& context, const MetaRequest& request, std::string_view code) {
  std::string& text = context.out->Text();
  text.append(code);
  AppendReturnFlags(text, request, "kO", nullptr);
  text.append("\r\n");
}

// kTaken means the key came into being first and the caller should count again; kNoMemory stands
// for every other failure to store.
enum class Created { kDone, kTaken, kNoMemory };

// N: the missing key gets J, with T's TTL if given, else N's.
Created Create(Context& context, const MetaRequest& request) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof(digits), request.initial).ptr;
  const auto length = static_cast<uint32_t>(end - digits);
  store::PendingItem item = store::PendingItem::Make(request.key, length);
  if (!item) return Created::kNoMemory;
  std::copy(digits, end, item.Value());
  // The fallback is evaluated even when a TTL is given, so the caller must have checked that
  // vivify is set. With N 30 and T 90 the item gets 90.
  const platform::TDayTime expire = Expiry(request.ttl.value_or(*request.vivify));
  uint64_t cas = 0;
  // An add refuses a key that already exists, which is how a race with another client shows; a set
  // would overwrite that client's number.
  const StorageOutcome outcome =
      Store(context.store, std::move(item), StorageRequest{StorageVerb::kAdd, expire, 0, 0}, &cas);
  if (outcome == StorageOutcome::kNotStored) return Created::kTaken;
  if (outcome != StorageOutcome::kStored) return Created::kNoMemory;
  ReplyCounted(context, request, request.initial, cas, expire);
  return Created::kDone;
}

}  // namespace

// Runs one ma line to its single outcome, looping only when a creation loses a race. ReadMetaLine
// is handed the reply buffer, so a line it rejects needs no further reply here.
After MetaArithmetic(Context& context, std::string_view line) {
  MetaRequest request;
  if (!ReadMetaLine(MetaCommand::kArithmetic, line, request, *context.out)) return After::kNextLine;
  const bool increase = request.mode != 'D' && request.mode != '-';
  // Counted before the loop, so a retry does not count the command twice.
  context.counters.Add(increase ? Counter::kCmdIncr : Counter::kCmdDecr);
  // A key created by another client between the miss and the creation is
  // counted after all.
  for (;;) {
    uint64_t result = 0;
    uint64_t cas = 0;
    platform::TDayTime expire = 0;
    switch (IncrDecr(context.store, increase, request.key, request.delta, result, request.cas.value_or(store::kAnyCas),
                     &cas, &expire)) {
      case ArithmeticOutcome::kDone:
        if (request.ttl) {
          // Replaces the expiry IncrDecr gave, so that the reply is built from the new one.
          expire = Expiry(*request.ttl);
          context.store.TouchItem(request.key, expire, store::Liveness::kLiveOnly);
        }
        context.counters.Add(increase ? Counter::kIncrHits : Counter::kDecrHits);
        ReplyCounted(context, request, result, cas, expire);
        return After::kNextLine;
      case ArithmeticOutcome::kNotFound:
        if (request.vivify) {
          // A missing key that is created counts as neither a hit nor a miss, and the reply holds
          // J itself, without the delta applied.
          const Created created = Create(context, request);
          // Goes round the outer loop. With J 5 and D 2, if another client has just created the
          // key holding 10, the next pass counts up to 12 rather than replying 5.
          if (created == Created::kTaken) continue;
          if (created == Created::kNoMemory) context.out->WriteLine(kNoMemoryToCount);
          return After::kNextLine;
        }
        context.counters.Add(increase ? Counter::kIncrMisses : Counter::kDecrMisses);
        ReplyCode(context, request, "NF");
        return After::kNextLine;
      case ArithmeticOutcome::kExists:
        ReplyCode(context, request, "EX");
        return After::kNextLine;
      case ArithmeticOutcome::kNotANumber:
        context.out->WriteLine(kNotANumber);
        return After::kNextLine;
      case ArithmeticOutcome::kNoMemory:
        context.out->WriteLine(kNoMemoryToCount);
        return After::kNextLine;
    }
  }
}

}  // namespace karvel::protocol::memcached
