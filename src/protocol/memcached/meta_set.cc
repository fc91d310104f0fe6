// ms <key> <datalen> <flags>*: the data block follows as for set. The line
// is read twice: when it comes (to set up the store) and when the block has
// come (to write the reply's flags), so a pending ms holds only its text.
#include <limits>
#include <string>

#include "protocol/memcached/command_line.h"
#include "protocol/memcached/meta_commands.h"
#include "protocol/memcached/meta_request.h"
#include "text/number_text.h"

namespace karvel::protocol::memcached {
namespace {

// A data length with its line end must fit memcached's signed 32 bits.
constexpr uint64_t kLongestData = std::numeric_limits<int32_t>::max() - 2;

// C makes a set or a replace a cas (a missing key is NF, as memcached
// answers it), and an append or prepend compares the cas too. A set with C
// is still a set when it is refused.
StorageRequest StoreRequest(const MetaRequest& request) {
  StorageRequest store_request{StorageVerb::kSet, Expiry(request.ttl.value_or(0)),
                               static_cast<int32_t>(request.client_flags), request.cas.value_or(0)};
  store_request.invalidate = request.Has('I');
  switch (request.mode) {
    case 'E':
      store_request.verb = StorageVerb::kAdd;
      break;
    case 'R':
      store_request.verb = request.cas ? StorageVerb::kCas : StorageVerb::kReplace;
      break;
    case 'A':
      store_request.verb = StorageVerb::kAppend;
      break;
    case 'P':
      store_request.verb = StorageVerb::kPrepend;
      break;
    default:
      if (request.cas) store_request.verb = StorageVerb::kCas;
      store_request.set_with_cas = request.cas.has_value();
      break;
  }
  return store_request;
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
  parsed.length = text::ParseUnsigned64(NextWord(line));
  parsed.flags = line;
  return parsed;
}

}  // namespace

After MetaSet(Context& context, std::string_view line, PendingBlock& block) {
  const SetLine parsed = ReadSetLine(line);
  if (parsed.key_token.empty()) {
    context.out->WriteLine(kError);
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
    return DropBlock(block, length);
  }
  block.request = StoreRequest(request);
  block.noreply = false;
  const After after = ExpectBlock(context, request.key, length, block);
  if (block.item) block.meta_line.assign(line);
  return after;
}

void ReplyMetaSet(Context& context, const PendingBlock& block, StorageOutcome outcome, uint64_t stored_cas) {
  const SetLine parsed = ReadSetLine(block.meta_line);
  MetaRequest request;
  ReadMetaRequest(MetaCommand::kSet, parsed.key_token, parsed.flags, request);
  std::string_view code;
  switch (outcome) {
    case StorageOutcome::kStored:
      if (request.Quiet()) return;
      code = "HD";
      break;
    case StorageOutcome::kNotStored:
      code = "NS";
      break;
    case StorageOutcome::kExists:
      code = "EX";
      break;
    case StorageOutcome::kNotFound:
      code = "NF";
      break;
    case StorageOutcome::kTooLarge:
      context.out->WriteLine(kTooLarge);
      return;
    case StorageOutcome::kNoMemory:
      context.out->WriteLine(kNoMemory);
      return;
  }
  std::string& text = context.out->Text();
  text.append(code);
  // A refusal shows c as 0: no item has that cas.
  const MetaShown shown{outcome == StorageOutcome::kStored ? stored_cas : 0, 0, 0, std::nullopt, false, 0};
  AppendReturnFlags(text, request, "ckO", &shown);
  text.append("\r\n");
}

}  // namespace karvel::protocol::memcached
