// Fuzz target for the memcached dialect: arbitrary bytes go through its
// text conversation (line framing, data blocks, commands, statistics) and
// the item store, cut at points the input chooses, as a worker would feed
// them. A first byte of 0x80 would pick the binary protocol, which
// binary_fuzz drives.
//
// An input holds up to four conversations (see fuzz_support.h) run against
// one store. Each conversation's bytes choose how its input is cut and
// whether the peer closes at the end or part-way. The replies must be whole
// memcached reply lines and VALUE blocks (every VALUE run ended by END,
// every STAT run by END), and their total stays within a bound set by the
// input's size. Half the conversations need a login first (a set whose data
// is "user pass"). Hot keys are kept, as with HOTKEYS ON.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "conversation_driver.h"
#include "fuzz_support.h"
#include "protocol/conversation.h"
#include "protocol/memcached/stats.h"
#include "stats/hot_keys.h"
#include "store/item_store.h"

namespace {

using karvel::fuzz::Choices;
using karvel::fuzz::Fail;
using karvel::fuzz::IsNumber;
using karvel::fuzz::StartsWith;

// A stats reply is the longest one a few bytes can ask for.
constexpr size_t kLongestReplyPerLine = 4096;
constexpr size_t kLongestReplyLine = 400;

// Every line (at least two bytes with its LF, or one) brings one reply of at
// most kLongestReplyPerLine bytes, or for each key of a get line (two bytes
// each) a VALUE block no longer than the whole input.
size_t OutputBound(size_t input_size) { return (input_size + 1) * (kLongestReplyPerLine + input_size); }

// A metadump's lines end in a bare LF, so the whole listing up to its END
// comes as one line.
bool IsMetadump(std::string_view line) {
  for (;;) {
    if (line == "END") return true;
    const size_t feed = line.find('\n');
    if (!StartsWith(line, "key=") || feed == std::string_view::npos) return false;
    line.remove_prefix(feed + 1);
  }
}

bool IsOneLineReply(std::string_view line) {
  static constexpr std::string_view kFixed[] = {
      "STORED",  "NOT_STORED", "EXISTS", "NOT_FOUND", "DELETED",
      "TOUCHED", "OK",         "RESET",  "ERROR",     "ERROR: shutdown not enabled"};
  for (std::string_view fixed : kFixed) {
    if (line == fixed) return true;
  }
  if (line == "ERROR: hotkeys not enabled") return true;
  static constexpr std::string_view kStarts[] = {
      "CLIENT_ERROR ", "SERVER_ERROR ", "MEMLIMIT_TOO_SMALL ", "VERSION ", "BADCLASS ", "ITEM ", "HOTKEY "};
  for (std::string_view start : kStarts) {
    if (StartsWith(line, start)) return true;
  }
  if (IsNumber(line)) return true;
  // The meta commands' codes, alone or followed by return flags.
  static constexpr std::string_view kMetaCodes[] = {"HD", "NS", "EX", "NF", "EN", "MN"};
  for (std::string_view code : kMetaCodes) {
    if (StartsWith(line, code) && (line.size() == code.size() || line[code.size()] == ' ')) return true;
  }
  return StartsWith(line, "ME ") || IsMetadump(line);
}

// "VA <bytes>[ <flag>...]"
size_t MetaValueLength(std::string_view line, std::string_view near, size_t max_value) {
  const std::string_view bytes = line.substr(0, line.find(' '));
  if (!IsNumber(bytes)) Fail("a VA line without its length", near);
  const size_t length = std::stoul(std::string(bytes));
  if (length > max_value) Fail("a VA value longer than the whole input", near);
  return length;
}

// "<key> <flags> <bytes>[ <cas>]"
size_t ValueLength(std::string_view line, std::string_view near, size_t max_value) {
  std::string_view words[5];
  size_t count = 0;
  for (std::string_view text = line; !text.empty() && count < 5; ++count) {
    const size_t space = text.find(' ');
    words[count] = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
  }
  if (count < 3 || words[0].empty() || words[0].size() > 250) Fail("a VALUE line of the wrong form", near);
  if (!IsNumber(words[1]) || !IsNumber(words[2]) || (count > 3 && !IsNumber(words[3]))) {
    Fail("VALUE numbers that are not numbers", near);
  }
  const size_t length = std::stoul(std::string(words[2]));
  if (length > max_value) Fail("a VALUE longer than the whole input", near);
  return length;
}

constexpr karvel::fuzz::ReplyRules kReplies{IsOneLineReply, ValueLength, kLongestReplyLine, true, MetaValueLength};

void RunConversation(std::string_view input, size_t whole_input_size, karvel::store::ItemStore& store) {
  Choices choices(input);
  karvel::protocol::ConversationSetup setup = karvel::testing::SetupFor(store, karvel::testing::QuietSettings(), 120);
  // Half the conversations must log in first.
  if (choices.Below(2) == 0) setup.passwords = &karvel::fuzz::Passwords();
  const bool closes_early = choices.Below(8) == 0;
  const size_t close_after = choices.Below(input.size() + 1);
  if (closes_early) input = input.substr(0, close_after);
  const std::vector<std::string_view> pieces = karvel::fuzz::CutIntoPieces(input, choices);

  const std::unique_ptr<karvel::protocol::Conversation> conversation =
      karvel::protocol::MakeMemcachedTextConversation(setup);
  if (!conversation) return;  // no memory for one: nothing to drive
  karvel::fuzz::CheckingPeer peer(kReplies, whole_input_size, OutputBound(whole_input_size));
  karvel::fuzz::DriveAndCheck(*conversation, pieces, karvel::testing::ScriptEnd::kPeerClose, peer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  karvel::store::ItemStore& store = karvel::fuzz::StartInput();
  karvel::protocol::memcached::SetVerbosity(0);  // "verbosity" outlives its conversation
  karvel::stats::EnableHotKeys();                // gets note their keys, "stats hotkeys" lists them
  karvel::fuzz::ForEachConversation(std::string_view(reinterpret_cast<const char*>(data), size),
                                    [&](std::string_view conversation) { RunConversation(conversation, size, store); });
  return 0;
}
