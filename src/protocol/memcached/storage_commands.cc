// The memcached dialect's storage commands (set, add, replace, append,
// prepend, cas) with their data block, and the one-line commands that change
// a stored item (delete, incr, decr, touch).
#include <optional>
#include <string>
#include <utility>

#include "protocol/memcached/command_line.h"
#include "protocol/memcached/item_limits.h"
#include "protocol/memcached/meta_commands.h"
#include "protocol/memcached/store_rules.h"
#include "text/number_text.h"

namespace karvel::protocol::memcached {
namespace {

using stats::Counter;

// The numbers of a storage line after the cut to 32 bits. ReadStorageLine gives out only lengths
// of zero or more, which lets Storage widen the length to unsigned.
struct StorageLine {
  uint32_t flags = 0;
  int32_t exptime = 0;
  int32_t length = 0;
  uint64_t cas = 0;
};

// Reads words by fixed position after the verb and the key, and does not check how many there are;
// the caller must have done that. Without a cas the number is a present 0, so the one test below
// serves both forms.
std::optional<StorageLine> ReadStorageLine(const Words& words, bool with_cas) {
  const std::optional<uint32_t> flags = ParseFlags(words[2]);
  const std::optional<int32_t> exptime = ParseInt32Low(words[3]);
  const std::optional<int32_t> length = ParseInt32Low(words[4]);
  const std::optional<uint64_t> cas = with_cas ? text::ParseUnsigned64(words[5]) : std::optional<uint64_t>(0);
  // The sign is tested after the cut: 4294967295 becomes -1 and is refused, while 4294967301
  // becomes 5 and is taken as a length of 5.
  if (!flags || !exptime || !length || *length < 0 || !cas) return std::nullopt;
  return StorageLine{*flags, *exptime, *length, *cas};
}

// What a storage command replies and counts for each outcome; a cas command
// counts its own figure as well.
struct OutcomeReply {
  std::string_view text;
  Counter counter;
  std::optional<Counter> cas_counter;
};

// The cas counter is filled in whatever the verb was; CountStorageOutcome decides whether it
// applies.
OutcomeReply ReplyTo(StorageOutcome outcome) {
  switch (outcome) {
    case StorageOutcome::kStored:
      return {"STORED", Counter::kStoreStored, Counter::kCasHits};
    case StorageOutcome::kNotStored:
      return {"NOT_STORED", Counter::kStoreRefused, std::nullopt};
    case StorageOutcome::kExists:
      return {"EXISTS", Counter::kStoreRefused, Counter::kCasBadval};
    case StorageOutcome::kNotFound:
      return {"NOT_FOUND", Counter::kStoreRefused, Counter::kCasMisses};
    case StorageOutcome::kNoMemory:
      return {kNoMemory, Counter::kStoreNoMemory, std::nullopt};
    case StorageOutcome::kTooLarge:
      break;
  }
  return {kTooLarge, Counter::kStoreTooLarge, std::nullopt};
}

}  // namespace

After Storage(Line& line, StorageVerb verb, PendingBlock& block) {
  const bool with_cas = verb == StorageVerb::kCas;
  // "set k 0 0 5 noreply" has six words, and a cas line has its cas number besides.
  if (!OneKeyLine(line, with_cas ? 7 : 6)) return After::kNextLine;
  const std::string_view key = line.words()[1];
  const std::optional<StorageLine> parsed = ReadStorageLine(line.words(), with_cas);
  if (!parsed) {
    line.Reply(kBadFormat);
    return After::kNextLine;
  }
  block.noreply = line.noreply();
  // FinishBlock takes a filled meta_line as the sign of an ms, so text left from an earlier one
  // would send this command's reply down the wrong path.
  block.meta_line.clear();
  block.request = {verb, Expiry(parsed->exptime), static_cast<int32_t>(parsed->flags), parsed->cas};
  return ExpectBlock(line.context(), key, static_cast<uint64_t>(parsed->length), block);
}

// An empty item marks the block as one to drop. Its bytes are still counted, with two for the line
// end (7 for a length of 5), so that reading resumes at the next command line and not inside the
// data.
After DropBlock(PendingBlock& block, uint64_t length) {
  block.item = store::PendingItem();
  block.remaining = length + 2;
  block.filled = 0;
  return After::kReadBlock;
}

// The caller must have set block.request and block.noreply, as a refusal uses both. Afterwards an
// empty block.item means the command was refused and any reply already written; MetaSet relies on
// this to keep its line only for a block that will be stored.
After ExpectBlock(Context& context, std::string_view key, uint64_t length, PendingBlock& block) {
  const StorageVerb verb = block.request.verb;
  const auto refuse = [&](Counter counter, std::string_view reply) {
    context.counters.Add(counter);
    RefuseSet(context.store, block.request, key);
    if (!block.noreply) context.out->WriteLine(reply);
    return DropBlock(block, length);
  };
  // Set before the first possible refusal, because RefuseSet, MakePendingItem and later Store are
  // all handed this request.
  block.request.item_limit = context.item_limit;
  // Comes before the command is counted: data over the limit adds to kStoreTooLarge but not to
  // kCmdSet, whereas a refusal by MakePendingItem adds to both.
  if (!FitsItemLimit(context.item_limit, key.size(), length, static_cast<uint32_t>(block.request.flags))) {
    return refuse(Counter::kStoreTooLarge, kTooLarge);
  }
  CountStorageCommand(context.counters, verb);
  // A refusal is told at once; the block is still read, and dropped.
  switch (MakePendingItem(context.store, key, static_cast<uint32_t>(length), block.request, block.item)) {
    case StorageOutcome::kStored:
      break;
    case StorageOutcome::kTooLarge:
      return refuse(Counter::kStoreTooLarge, kTooLarge);
    default:
      return refuse(Counter::kStoreNoMemory, kNoMemory);
  }
  block.remaining = length + 2;
  block.filled = 0;
  return After::kReadBlock;
}

void FinishBlock(Context& context, PendingBlock& block) {
  // Taking the item out of the block lets it go on each path that returns without storing it.
  store::PendingItem item = std::move(block.item);
  block.remaining = 0;
  // No item means the block was being dropped, and its refusal was dealt with when the line came.
  if (!item) return;
  // Catches data longer than its stated length: with a length of 3 and the data "abcd", the two
  // bytes kept here are "d" and a carriage return, and nothing is stored.
  const bool line_end_whole = block.line_end[0] == '\r' && block.line_end[1] == '\n';
  if (!line_end_whole) {
    if (!block.noreply) context.out->WriteLine("CLIENT_ERROR bad data chunk");
    return;
  }
  uint64_t stored_cas = 0;
  const StorageOutcome outcome = Store(context.store, std::move(item), block.request, &stored_cas);
  CountStorageOutcome(context.counters, block.request.verb, outcome);
  // ReplyMetaSet applies the quiet flag itself, so this comes before the noreply test.
  if (!block.meta_line.empty()) return ReplyMetaSet(context, block, outcome, stored_cas);
  if (!block.noreply) context.out->WriteLine(ReplyTo(outcome).text);
}

void CountStorageCommand(stats::Counters& counters, StorageVerb verb) {
  counters.Add(Counter::kCmdSet);
  if (verb == StorageVerb::kCas) counters.Add(Counter::kCmdCas);
}

// Takes its counters from the same table as the reply texts, so the two cannot drift apart. A
// plain set that is stored finds kCasHits in its row, but the verb test keeps it from being
// counted.
void CountStorageOutcome(stats::Counters& counters, StorageVerb verb, StorageOutcome outcome) {
  const OutcomeReply reply = ReplyTo(outcome);
  counters.Add(reply.counter);
  if (reply.cas_counter && verb == StorageVerb::kCas) counters.Add(*reply.cas_counter);
}

After Delete(Line& line) {
  if (!line.TakeWords(2, 4)) return After::kNextLine;
  const Words& words = line.words();
  // Words beyond the verb, the key and noreply. "delete k 0 noreply" leaves one, and only "0" is
  // accepted there; "delete k 5" gets the usage error. The unsigned subtraction relies on
  // TakeWords having refused shorter lines.
  const size_t extra = words.Count() - 2 - (line.noreply() ? 1 : 0);
  if (extra > 1 || (extra == 1 && words[2] != "0")) {
    line.Reply("CLIENT_ERROR bad command line format.  Usage: delete <key> [noreply]");
    return After::kNextLine;
  }
  if (!IsValidKey(words[1])) {
    line.Reply(kBadFormat);
    return After::kNextLine;
  }
  line.Count(Counter::kCmdDelete);
  const bool deleted = DeleteItem(line.context().store, words[1]) == DeletionOutcome::kDeleted;
  line.Count(deleted ? Counter::kDeleteHits : Counter::kDeleteMisses);
  line.Reply(deleted ? "DELETED" : "NOT_FOUND");
  return After::kNextLine;
}

After Arithmetic(Line& line, bool increase) {
  if (!OneKeyLine(line, 4)) return After::kNextLine;
  const Words& words = line.words();
  const std::optional<uint64_t> delta = text::ParseUnsigned64(words[2]);
  if (!delta) {
    line.Reply("CLIENT_ERROR invalid numeric delta argument");
    return After::kNextLine;
  }
  // Counted only once the delta has been read, so a malformed line does not show as a command.
  line.Count(increase ? Counter::kCmdIncr : Counter::kCmdDecr);
  uint64_t result = 0;
  switch (IncrDecr(line.context().store, increase, words[1], *delta, result)) {
    case ArithmeticOutcome::kDone: {
      line.Count(increase ? Counter::kIncrHits : Counter::kDecrHits);
      // The number is appended straight to the output and not through line.Reply, so noreply has
      // to be tested here.
      if (line.noreply()) break;
      std::string& text = line.out().Text();
      text::AppendDecimal(text, result);
      text.append("\r\n");
      break;
    }
    case ArithmeticOutcome::kExists:  // never: a text line names no cas
    case ArithmeticOutcome::kNotFound:
      line.Count(increase ? Counter::kIncrMisses : Counter::kDecrMisses);
      line.Reply("NOT_FOUND");
      break;
    // Neither this outcome nor running out of memory counts as a hit or a miss, so hits and misses
    // can add up to less than the commands.
    case ArithmeticOutcome::kNotANumber:
      line.Reply(kNotANumber);
      break;
    case ArithmeticOutcome::kNoMemory:
      line.Reply("SERVER_ERROR out of memory");
      break;
  }
  return After::kNextLine;
}

After Touch(Line& line) {
  if (!OneKeyLine(line, 4)) return After::kNextLine;
  const Words& words = line.words();
  const std::optional<int32_t> exptime = ParseInt32Low(words[2]);
  if (!exptime) {
    line.Reply(kBadExpiry);
    return After::kNextLine;
  }
  line.Count(Counter::kCmdTouch);
  // A touch is a fetch without the value, as in memcached: the item counts
  // as fetched (mg h, me, the unfetched statistics) and as just used.
  const auto fetch_nothing = [](const store::ItemValue&) {};
  switch (line.context().store.GetAndTouch(words[1], Expiry(*exptime), fetch_nothing)) {
    case store::LookupStatus::kOk:
      line.Count(Counter::kTouchHits);
      line.Reply("TOUCHED");
      break;
    // Counts neither a hit nor a miss, unlike a gat in the same state, which CountRetrieval counts
    // as a miss.
    case store::LookupStatus::kNoMemory:
      // The item is there but keeps its old expiry.
      line.Reply("SERVER_ERROR out of memory");
      break;
    case store::LookupStatus::kNoItem:
    case store::LookupStatus::kExpired:
      line.Count(Counter::kTouchMisses);
      line.Reply("NOT_FOUND");
      break;
  }
  return After::kNextLine;
}

}  // namespace karvel::protocol::memcached
