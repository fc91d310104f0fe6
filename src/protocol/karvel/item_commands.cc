/*
 * Runs the KARVEL one-line item commands. Each handler reads its words in order, makes one store
 * call per key, records the command with a hit or a miss, and writes its reply into the buffer of
 * the Feed in progress.
 */
#include "log/console_log.h"
#include "protocol/karvel/commands.h"
#include "protocol/karvel/store_rules.h"
#include "protocol/value_writer.h"
#include "text/number_text.h"

namespace karvel::protocol {
namespace {

using stats::Counter;

void CountOutcome(CommandContext& context, bool hit, Counter hits, Counter misses) {
  context.counters.Add(hit ? hits : misses);
}

}  // namespace

void RetrievalCommand(CommandContext& context, RestOfLine rest) {
  for (;;) {
    const std::string_view key = NextWord(rest);
    if (key.empty()) break;
    ValueWriter writer(*context.out, key, {.flags_unsigned = false, .with_cas = false});
    const store::LookupStatus status = context.store.GetItem(key, writer);
    writer.Finish();
    // Counted per key, not per line: with one live, one expired and one absent key, kCmdGet grows
    // by 3, kGetHits by 1, kGetMisses by 2 and kGetExpired by 1.
    context.counters.Add(Counter::kCmdGet);
    CountOutcome(context, status == store::LookupStatus::kOk, Counter::kGetHits, Counter::kGetMisses);
    if (status == store::LookupStatus::kExpired) context.counters.Add(Counter::kGetExpired);
  }
  context.out->WriteLine("END");
}

void DeleteCommand(CommandContext& context, RestOfLine rest) {
  const std::string_view key = NextWord(rest);
  // Only kOk counts as deleted; an item reported as expired is a miss and gets NOT_FOUND.
  const bool deleted = context.store.DeleteItem(key) == store::LookupStatus::kOk;
  context.counters.Add(Counter::kCmdDelete);
  CountOutcome(context, deleted, Counter::kDeleteHits, Counter::kDeleteMisses);
  context.out->WriteLine(deleted ? "DELETED" : "NOT_FOUND");
}

void ArithmeticCommand(CommandContext& context, bool increase, RestOfLine rest) {
  const std::string_view key = NextWord(rest);
  const int32_t delta = ParseNumber(NextWord(rest), 1);
  std::string result;
  // Expired items are counted as well, so this can succeed on a key that get reports as a miss. A
  // value that is not a number gives false, and so the same miss and NOT_FOUND as an absent key.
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
  // A trapped expiry only adds a console line; the touch still goes ahead with expiry.when.
  if (expiry.trapped) log::ConsoleLine(TrapMessage(*expiry.trapped));
  const bool touched = context.store.TouchItem(key, expiry.when) == store::LookupStatus::kOk;
  context.counters.Add(Counter::kCmdTouch);
  CountOutcome(context, touched, Counter::kTouchHits, Counter::kTouchMisses);
  context.out->WriteLine(touched ? "TOUCHED" : "NOT_FOUND");
}

}  // namespace karvel::protocol
