#include "protocol/commands.h"
#include "store/number_text.h"

namespace karvel::protocol {
namespace {

// "VALUE <key> <flags> <length>" CR LF, the value, CR LF.
void AppendValueBlock(std::string& out, std::string_view key, const store::ItemValue& item) {
  out.append("VALUE ", 6);
  out.append(key.data(), key.size());
  out.push_back(' ');
  out += store::FormatInt32(item.flags);
  out.push_back(' ');
  out += std::to_string(item.value.size());
  out.append("\r\n", 2);
  out.append(item.value.data(), item.value.size());
  out.append("\r\n", 2);
}

}  // namespace

void RetrievalCommand(CommandContext& context, std::string_view, RestOfLine rest) {
  for (;;) {
    const std::string_view key = NextWord(rest);
    if (key.empty()) break;
    std::string& out = context.out.Pending();
    context.store.GetItem(key, [&](const store::ItemValue& item) { AppendValueBlock(out, key, item); });
    context.out.FlushIfLarge();
  }
  context.out.WriteLine("END");
}

void DeleteCommand(CommandContext& context, std::string_view, RestOfLine rest) {
  const std::string_view key = NextWord(rest);
  context.out.WriteLine(context.store.DeleteItem(key) == store::kOk ? "DELETED" : "NOT_FOUND");
}

void ArithmeticCommand(CommandContext& context, std::string_view command, RestOfLine rest) {
  const std::string_view key = NextWord(rest);
  const int32_t delta = ParseNumber(NextWord(rest), 1);
  std::string result;
  if (context.store.IncDecItem(command == "incr", key, delta, result) == store::kOk) {
    context.out.WriteLine(result);
  } else {
    context.out.WriteLine("NOT_FOUND");
  }
}

void TouchCommand(CommandContext& context, std::string_view, RestOfLine rest) {
  const std::string_view key = NextWord(rest);
  const platform::TDayTime expiry = ParseExpiry(NextWord(rest));
  context.out.WriteLine(context.store.TouchItem(key, expiry) == store::kOk ? "TOUCHED" : "NOT_FOUND");
}

}  // namespace karvel::protocol
