// ms <key> <datalen> <flags>*: the data block follows as for set. The line
// is read twice: when it comes (to set up the store) and when the block has
// come (to write the reply's flags), so a pending ms holds only its text.
#include <limits>
#include <string>
#include <utility>

#include "protocol/memcached/meta_commands.h"
#include "protocol/memcached/meta_request.h"
#include "protocol/memcached/parser.h"

namespace karvel::protocol::memcached {
namespace {

using stats::Counter;

constexpr std::string_view kBadFormat = "CLIENT_ERROR bad command line format";
// A data length with its line end must fit memcached's signed 32 bits.
constexpr uint64_t kLongestData = std::numeric_limits<int32_t>::max() - 2;

store::McRequest StoreRequest(const MetaRequest& request) {
  store::McRequest store_request{store::McVerb::kSet, MetaExpiry(request.ttl.value_or(0)),
                                 static_cast<int32_t>(request.client_flags), request.cas.value_or(0)};
  store_request.invalidate = request.Has('I');
  store_request.compare_cas = request.cas.has_value();
  switch (request.mode) {
    case 'E':
      store_request.verb = store::McVerb::kAdd;
      break;
    case 'R':
      // A replace that compares is a cas: a missing key is NF, as memcached answers it.
      store_request.verb = request.cas ? store::McVerb::kCas : store::McVerb::kReplace;
      break;
    case 'A':
      store_request.verb = store::McVerb::kAppend;
      break;
    case 'P':
      store_request.verb = store::McVerb::kPrepend;
      break;
    default:
      if (request.cas) store_request.verb = store::McVerb::kCas;
      break;
  }
  return store_request;
}

// The data that follows a refused line is read and dropped.
After DropData(PendingBlock& block, uint64_t length) {
  block.item = store::PendingItem();
  block.remaining = length + 2;
  block.filled = 0;
  return After::kReadBlock;
}

struct SetLine {
  std::string_view key_token;
  std::optional<uint64_t> length;
  std::string_view flags;
};

SetLine ReadSetLine(std::string_view line) {
  SetLine parsed;
  NextWord(line);
  parsed.key_token = NextWord(line);
  parsed.length = ParseUnsigned(NextWord(line));
  parsed.flags = line;
  return parsed;
}

}  // namespace

After MetaSet(Context& context, std::string_view line, PendingBlock& block) {
  const SetLine parsed = ReadSetLine(line);
  if (parsed.key_token.empty()) {
    context.out->WriteLine("ERROR");
    return After::kNextLine;
  }
  // Faults before the data length is known leave the data to be read as
  // command lines, as memcached reads it.
  if (!IsValidKey(parsed.key_token) || !parsed.length || *parsed.length > kLongestData) {
    context.out->WriteLine(kBadFormat);
    return After::kNextLine;
  }
  const uint64_t length = *parsed.length;
  MetaRequest request;
  const std::string_view error = ReadMetaRequest(MetaCommand::kSet, parsed.key_token, parsed.flags, request);
  if (!error.empty()) {
    context.out->WriteLine(error);
    return DropData(block, length);
  }
  const store::McRequest store_request = StoreRequest(request);
  // A plain set refused takes the key's old value with it.
  const bool plain_set = store_request.verb == store::McVerb::kSet;
  if (ItemBytes(request.key.size(), length, request.client_flags) > kItemSizeLimit) {
    context.counters.Add(Counter::kStoreTooLarge);
    if (plain_set) context.store.DeleteItem(request.key, store::Liveness::kLiveOnly);
    context.out->WriteLine("SERVER_ERROR object too large for cache");
    return DropData(block, length);
  }
  context.counters.Add(Counter::kCmdSet);
  store::PendingItem item = store::PendingItem::Make(request.key, static_cast<uint32_t>(length));
  if (!item) {
    context.counters.Add(Counter::kStoreNoMemory);
    if (plain_set) context.store.DeleteItem(request.key, store::Liveness::kLiveOnly);
    context.out->WriteLine("SERVER_ERROR out of memory storing object");
    return DropData(block, length);
  }
  block.item = std::move(item);
  block.request = store_request;
  block.noreply = false;
  block.meta_line.assign(line);
  block.remaining = length + 2;
  block.filled = 0;
  return After::kReadBlock;
}

void ReplyMetaSet(Context& context, const PendingBlock& block, store::McOutcome outcome, uint64_t stored_cas) {
  const SetLine parsed = ReadSetLine(block.meta_line);
  MetaRequest request;
  ReadMetaRequest(MetaCommand::kSet, parsed.key_token, parsed.flags, request);
  const bool combines = block.request.verb == store::McVerb::kAppend || block.request.verb == store::McVerb::kPrepend;
  std::string_view code;
  switch (outcome) {
    case store::McOutcome::kStored:
      if (request.Quiet()) return;
      code = "HD";
      break;
    case store::McOutcome::kNotStored:
      code = "NS";
      break;
    case store::McOutcome::kExists:
      code = "EX";
      break;
    case store::McOutcome::kNotFound:
      code = "NF";
      break;
    case store::McOutcome::kTooLarge:
      // An append or prepend whose result would pass the item limit is not stored.
      if (combines) {
        code = "NS";
        break;
      }
      context.out->WriteLine("SERVER_ERROR object too large for cache");
      return;
    case store::McOutcome::kNoMemory:
      context.out->WriteLine("SERVER_ERROR out of memory storing object");
      return;
  }
  std::string& text = context.out->Text();
  text.append(code);
  // A refusal shows c as 0: no item has that cas.
  const MetaShown shown{outcome == store::McOutcome::kStored ? stored_cas : 0, 0, 0, std::nullopt, false, 0};
  AppendReturnFlags(text, request, "ckO", &shown);
  text.append("\r\n");
}

}  // namespace karvel::protocol::memcached
