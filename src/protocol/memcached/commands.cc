/*
 * Finds the handler for a text command line by its first word and runs it. RunLine wraps the line
 * in a Line, searches the table from the top, and returns what the handler says should come next,
 * together with the kind its latency is counted under. Handlers that expect data after the line
 * leave their state in the caller's PendingBlock, since the Line is gone once RunLine returns. The
 * table also answers KindOfWord, so both agree on a word's kind.
 */
#include "protocol/memcached/commands.h"

#include "platform/clock.h"
#include "platform/process_info.h"
#include "protocol/memcached/command_line.h"
#include "protocol/memcached/meta_commands.h"

namespace karvel::protocol::memcached {
namespace {

using stats::CommandKind;
using Handler = After (*)(Line& line, PendingBlock& block);

// Every handler has the same signature so that one table can hold them all; those that take no
// data ignore the block. The lambdas capture nothing, which is what lets them become plain
// function pointers.
struct Command {
  std::string_view word;
  Handler handler;
  CommandKind kind;  // of its latency
};

// Every command word of the dialect, the most used first.
constexpr Command kCommands[] = {
    {"get", [](Line& l, PendingBlock&) { return Retrieve(l, Retrieval::kGet); }, CommandKind::kGet},
    {"set", [](Line& l, PendingBlock& b) { return Storage(l, StorageVerb::kSet, b); }, CommandKind::kSet},
    {"mg", [](Line& l, PendingBlock&) { return MetaGet(l.context(), l.text()); }, CommandKind::kGet},
    {"ms", [](Line& l, PendingBlock& b) { return MetaSet(l.context(), l.text(), b); }, CommandKind::kSet},
    {"gets", [](Line& l, PendingBlock&) { return Retrieve(l, Retrieval::kGets); }, CommandKind::kGet},
    {"delete", [](Line& l, PendingBlock&) { return Delete(l); }, CommandKind::kDelete},
    {"incr", [](Line& l, PendingBlock&) { return Arithmetic(l, true); }, CommandKind::kIncr},
    {"decr", [](Line& l, PendingBlock&) { return Arithmetic(l, false); }, CommandKind::kDecr},
    {"add", [](Line& l, PendingBlock& b) { return Storage(l, StorageVerb::kAdd, b); }, CommandKind::kSet},
    {"replace", [](Line& l, PendingBlock& b) { return Storage(l, StorageVerb::kReplace, b); }, CommandKind::kSet},
    {"append", [](Line& l, PendingBlock& b) { return Storage(l, StorageVerb::kAppend, b); }, CommandKind::kSet},
    {"prepend", [](Line& l, PendingBlock& b) { return Storage(l, StorageVerb::kPrepend, b); }, CommandKind::kSet},
    {"cas", [](Line& l, PendingBlock& b) { return Storage(l, StorageVerb::kCas, b); }, CommandKind::kCas},
    {"touch", [](Line& l, PendingBlock&) { return Touch(l); }, CommandKind::kTouch},
    {"gat", [](Line& l, PendingBlock&) { return Retrieve(l, Retrieval::kGat); }, CommandKind::kGet},
    {"gats", [](Line& l, PendingBlock&) { return Retrieve(l, Retrieval::kGats); }, CommandKind::kGet},
    {"md", [](Line& l, PendingBlock&) { return MetaDelete(l.context(), l.text()); }, CommandKind::kDelete},
    {"ma", [](Line& l, PendingBlock&) { return MetaArithmetic(l.context(), l.text()); }, CommandKind::kIncr},
    {"mn", [](Line& l, PendingBlock&) { return MetaNoOp(l.context()); }, CommandKind::kOther},
    {"me", [](Line& l, PendingBlock&) { return MetaDebug(l.context(), l.text()); }, CommandKind::kOther},
    {"version", [](Line& l, PendingBlock&) { return Version(l); }, CommandKind::kVersion},
    {"stats", [](Line& l, PendingBlock&) { return Stats(l); }, CommandKind::kStats},
    {"flush_all", [](Line& l, PendingBlock&) { return FlushAll(l); }, CommandKind::kFlush},
    {"lru_crawler", [](Line& l, PendingBlock&) { return LruCrawler(l); }, CommandKind::kOther},
    {"verbosity", [](Line& l, PendingBlock&) { return Verbosity(l); }, CommandKind::kOther},
    {"cache_memlimit", [](Line& l, PendingBlock&) { return MemoryLimit(l); }, CommandKind::kOther},
    {"quit", [](Line& l, PendingBlock&) { return Quit(l); }, CommandKind::kOther},
    {"shutdown", [](Line& l, PendingBlock&) { return Shutdown(l); }, CommandKind::kOther},
};

}  // namespace

// Zero stays 0 without a clock being read. Any other number, negative ones included, is left to
// ExpiryTime.
platform::TDayTime Expiry(int32_t exptime) {
  if (exptime == 0) return 0;
  return ExpiryTime(exptime, platform::Now(), platform::UnixTimeSeconds());
}

// The words count includes the optional noreply: with 4, a line of three or four words passes. It
// must be at least 3, so that the shortest line accepted still has a key at index 1.
bool OneKeyLine(Line& line, size_t words) {
  if (!line.WordCountWithin(words - 1, words)) {
    line.out().WriteLine(kError);
    return false;
  }
  // Has to come before the key check, as Reply stays silent only once noreply is known. With words
  // at 4, a noreply in third place is an ordinary argument and silences nothing.
  line.TakeNoreply(words);
  if (!IsValidKey(line.words()[1])) {
    line.Reply(kBadFormat);
    return false;
  }
  return true;
}

// The match is exact and case-sensitive; an empty or unknown word gives kOther, as it does in
// RunLine.
stats::CommandKind KindOfWord(std::string_view word) {
  for (const Command& command : kCommands) {
    if (command.word == word) return command.kind;
  }
  return CommandKind::kOther;
}

LineRun RunLine(Context& context, std::string_view text, PendingBlock& block) {
  std::string_view rest = text;
  // NextWord works on the copy, so the Line below still gets the whole text and its word 0 is the
  // command.
  const std::string_view word = NextWord(rest);
  if (word.empty()) {
    context.out->WriteLine(kError);
    return {After::kNextLine, CommandKind::kOther};
  }
  Line line(context, text);
  for (const Command& command : kCommands) {
    if (command.word == word) return {command.handler(line, block), command.kind};
  }
  // Only a line with an unknown word is counted here, not one without words. ERROR is written
  // straight to the output, so a noreply at the end of such a line does not suppress it.
  context.counters.Add(stats::Counter::kCmdOther);
  context.out->WriteLine(kError);
  return {After::kNextLine, CommandKind::kOther};
}

}  // namespace karvel::protocol::memcached
