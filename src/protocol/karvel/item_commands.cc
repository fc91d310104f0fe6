#include "log/console_log.h"
#include "protocol/karvel/commands.h"
#include "protocol/karvel/store_rules.h"
#include "text/number_text.h"

namespace karvel::protocol {
namespace {

using stats::Counter;

void CountOutcome(CommandContext& context, bool hit, Counter hits, Counter misses) {
  context.counters.Add(hit ? hits : misses);
}

// "VALUE <key> <flags> <length>" CR LF, the value, CR LF. A large value is
// not copied: the reply sends it from the item's own memory.
void AppendValueBlock(ReplyBuffer& out, std::string_view key, const store::ItemValue& item) {
  std::string& text = out.Text();
  text.append("VALUE ", 6);
  text.append(key.data(), key.size());
  text.push_back(' ');
  text += text::FormatInt32(item.flags);
  text.push_back(' ');
  text += std::to_string(item.value.size());
  text.append("\r\n", 2);
  if (store::SharedValue shared = item.Share()) {
    out.AppendShared(std::move(shared));
    out.Write("\r\n");
    return;
  }
  text.append(item.value.data(), item.value.size());
  text.append("\r\n", 2);
}

}  // namespace

void RetrievalCommand(CommandContext& context, RestOfLine rest) {
  for (;;) {
    const std::string_view key = NextWord(rest);
    if (key.empty()) break;
    const store::LookupStatus status =
        context.store.GetItem(key, [&](const store::ItemValue& item) { AppendValueBlock(*context.out, key, item); });
    context.counters.Add(Counter::kCmdGet);
    CountOutcome(context, status == store::LookupStatus::kOk, Counter::kGetHits, Counter::kGetMisses);
    if (status == store::LookupStatus::kExpired) context.counters.Add(Counter::kGetExpired);
  }
  context.out->WriteLine("END");
}

void DeleteCommand(CommandContext& context, RestOfLine rest) {
  const std::string_view key = NextWord(rest);
  const bool deleted = context.store.DeleteItem(key) == store::LookupStatus::kOk;
  context.counters.Add(Counter::kCmdDelete);
  CountOutcome(context, deleted, Counter::kDeleteHits, Counter::kDeleteMisses);
  context.out->WriteLine(deleted ? "DELETED" : "NOT_FOUND");
}

void ArithmeticCommand(CommandContext& context, bool increase, RestOfLine rest) {
  const std::string_view key = NextWord(rest);
  const int32_t delta = ParseNumber(NextWord(rest), 1);
  std::string result;
  const bool done = CountItem(context.store, increase, key, delta, result);
  context.counters.Add(increase ? Counter::kCmdIncr : Counter::kCmdDecr);
  CountOutcome(context, done, increase ? Counter::kIncrHits : Counter::kDecrHits,
               increase ? Counter::kIncrMisses : Counter::kDecrMisses);
  if (done) {
    context.out->WriteLine(result);
  } else {
    context.out->WriteLine("NOT_FOUND");
  }
}

void TouchCommand(CommandContext& context, RestOfLine rest) {
  const std::string_view key = NextWord(rest);
  const Expiry expiry = ParseExpiry(NextWord(rest));
  if (expiry.trapped) log::ConsoleLine(TrapMessage(*expiry.trapped));
  const bool touched = context.store.TouchItem(key, expiry.when) == store::LookupStatus::kOk;
  context.counters.Add(Counter::kCmdTouch);
  CountOutcome(context, touched, Counter::kTouchHits, Counter::kTouchMisses);
  context.out->WriteLine(touched ? "TOUCHED" : "NOT_FOUND");
}

}  // namespace karvel::protocol
