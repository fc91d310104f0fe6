/*
 * Turns the words of one-line item commands into store calls and the outcomes into reply text in
 * the context's output buffer. Each handler takes its arguments with successive NextWord calls, so
 * the order of those calls is the argument order on the line. The replies to the one-key commands
 * tell success from everything else, without giving the cause.
 */
#include "protocol/commands.h"
#include "store/number_text.h"

namespace karvel::protocol {
namespace {

// "VALUE <key> <flags> <length>" CR LF, the value, CR LF. A large value is
// not copied: the reply sends it from the item's own memory.
void AppendValueBlock(ReplyBuffer& out, std::string_view key, const store::ItemValue& item) {
  std::string& text = out.Text();
  text.append("VALUE ", 6);
  text.append(key.data(), key.size());
  text.push_back(' ');
  text += store::FormatInt32(item.flags);
  text.push_back(' ');
  text += std::to_string(item.value.size());
  text.append("\r\n", 2);
  if (store::SharedValue shared = item.Share()) {
    out.AppendShared(std::move(shared));
    // The closing CR LF goes through out rather than the earlier text reference, so that it
    // follows the shared bytes.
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
    // The empty word is the loop's only way out, and END follows it whatever the lookups gave.
    if (key.empty()) break;
    context.store.GetItem(key, [&](const store::ItemValue& item) { AppendValueBlock(*context.out, key, item); });
  }
  context.out->WriteLine("END");
}

void DeleteCommand(CommandContext& context, RestOfLine rest) {
  const std::string_view key = NextWord(rest);
  context.out->WriteLine(context.store.DeleteItem(key) == store::LookupStatus::kOk ? "DELETED" : "NOT_FOUND");
}

void ArithmeticCommand(CommandContext& context, bool increase, RestOfLine rest) {
  const std::string_view key = NextWord(rest);
  const int32_t delta = ParseNumber(NextWord(rest), 1);
  std::string result;
  if (context.store.IncDecItem(increase, key, delta, result) == store::CountOutcome::kDone) {
    context.out->WriteLine(result);
  } else {
    // Any outcome but kDone ends up here, so the client sees one reply for all of them.
    context.out->WriteLine("NOT_FOUND");
  }
}

void TouchCommand(CommandContext& context, RestOfLine rest) {
  const std::string_view key = NextWord(rest);
  const platform::TDayTime expiry = ParseExpiry(NextWord(rest));
  context.out->WriteLine(context.store.TouchItem(key, expiry) == store::LookupStatus::kOk ? "TOUCHED" : "NOT_FOUND");
}

}  // namespace karvel::protocol
