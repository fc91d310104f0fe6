// Fuzz target for a connection's whole input path in the KARVEL dialect:
// arbitrary bytes go through its conversation (line collector, dispatcher,
// commands) and the item store, cut at random points as a worker would feed
// them.
//
// An input holds up to four conversations (see fuzz_support.h) run against
// one store. Each conversation's own bytes choose how its input is cut into
// pieces and how it ends: the peer closes, a read fails, the server stops
// (at the end or part-way), the idle limit passes, or sends start to fail.
// The replies are checked as they come: they must parse as whole reply lines
// and VALUE blocks, every VALUE run must end with END, and their total stays
// within a bound set by the input's size. Inputs of odd length run under a
// tiny memory limit, so that eviction meets every command.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "conversation_driver.h"
#include "fuzz_support.h"
#include "protocol/conversation.h"
#include "protocol/karvel/words.h"
#include "store/item_store.h"

namespace {

using karvel::fuzz::Choices;
using karvel::fuzz::Fail;
using karvel::fuzz::IsCanonicalNumber;
using karvel::testing::ScriptEnd;

constexpr size_t kMaxKey = karvel::protocol::kMaxWord;
constexpr uint64_t kTinyMemoryLimit = 16 * 1024;
// "VALUE " key " " flags " " length CR LF, and the CR LF after the value.
constexpr size_t kValueFraming = 6 + kMaxKey + 1 + 11 + 1 + 10 + 2 + 2;

// Every line of input (at least one byte each) brings at most one reply line
// of at most 25 bytes, apart from the keys of get lines: a key costs at least
// two bytes of its line and may bring a VALUE block whose value is no longer
// than the whole input. Each conversation may end with one partial line.
size_t OutputBound(size_t input_size) {
  return (input_size / 2 + 1) * (kValueFraming + input_size) + 32 * (input_size + 2 * karvel::fuzz::kMaxConversations);
}

bool IsTrimmed(unsigned char c) { return c <= 32; }

// A retrieval key as the reply echoes it: what NextWord leaves of a word.
bool IsReplyKey(std::string_view key) {
  if (key.empty() || key.size() > kMaxKey) return false;
  if (IsTrimmed(static_cast<unsigned char>(key.front())) || IsTrimmed(static_cast<unsigned char>(key.back()))) {
    return false;
  }
  return key.find('\0') == std::string_view::npos;
}

bool IsOneLineReply(std::string_view line) {
  static constexpr std::string_view kFixed[] = {"STORED",    "NOT_STORED", "DELETED",
                                                "NOT_FOUND", "TOUCHED",    "VERSION Karvel v. 0.0.1"};
  for (std::string_view fixed : kFixed) {
    if (line == fixed) return true;
  }
  return IsCanonicalNumber(line, INT32_MIN, INT32_MAX);
}

// "<key> <flags> <length>"
size_t ValueLength(std::string_view words, std::string_view near, size_t max_value) {
  const size_t after_key = words.find(' ');
  const size_t after_flags = after_key == std::string_view::npos ? after_key : words.find(' ', after_key + 1);
  if (after_flags == std::string_view::npos) Fail("a VALUE line without its numbers", near);
  const std::string_view key = words.substr(0, after_key);
  const std::string_view flags = words.substr(after_key + 1, after_flags - after_key - 1);
  const std::string_view length = words.substr(after_flags + 1);
  if (!IsReplyKey(key)) Fail("a VALUE line with an impossible key", near);
  if (!IsCanonicalNumber(flags, INT32_MIN, INT32_MAX)) Fail("VALUE flags not a 32-bit number", near);
  if (!IsCanonicalNumber(length, 0, static_cast<int64_t>(max_value))) {
    Fail("a VALUE length longer than the whole input", near);
  }
  return std::stoul(std::string(length));
}

constexpr karvel::fuzz::ReplyRules kReplies{IsOneLineReply, ValueLength, kValueFraming, false};

// How one conversation ends, as its choices pick it.
struct Ending {
  ScriptEnd end = ScriptEnd::kPeerClose;
  bool stops_part_way = false;  // the server stops after a chosen number of pieces
  bool sends_fail = false;      // sends fail once a chosen number of bytes went out
};

Ending ChooseEnding(Choices& choices) {
  switch (choices.Below(9)) {
    case 0:
      return {ScriptEnd::kReadError};
    case 1:
      return {ScriptEnd::kStop};
    case 2:
      return {ScriptEnd::kStop, true};
    case 3:
      return {ScriptEnd::kPeerClose, false, true};
    case 4:
      return {ScriptEnd::kTimeout};
    default:
      return {ScriptEnd::kPeerClose};
  }
}

void RunConversation(std::string_view input, size_t whole_input_size, karvel::store::ItemStore& store) {
  Choices choices(input);
  const Ending ending = ChooseEnding(choices);
  const size_t stop_after_pieces = choices.Below(8);
  const size_t sends_fail_after = choices.Below(256);
  std::vector<std::string_view> pieces = karvel::fuzz::CutIntoPieces(input, choices);
  if (ending.stops_part_way && pieces.size() > stop_after_pieces) pieces.resize(stop_after_pieces);

  const std::unique_ptr<karvel::protocol::Conversation> conversation =
      karvel::protocol::MakeKarvelConversation(karvel::testing::SetupFor(store, karvel::testing::QuietSettings()));
  if (!conversation) return;  // no memory for one: nothing to drive
  karvel::fuzz::CheckingPeer peer(kReplies, whole_input_size, OutputBound(whole_input_size),
                                  ending.sends_fail ? sends_fail_after : SIZE_MAX);
  karvel::fuzz::DriveAndCheck(*conversation, pieces, ending.end, peer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  karvel::store::ItemStore& store = karvel::fuzz::StartInput();
  store.SetMemoryLimit(size % 2 == 1 ? store.Stats().held_bytes + kTinyMemoryLimit : 0);
  karvel::fuzz::ForEachConversation(std::string_view(reinterpret_cast<const char*>(data), size),
                                    [&](std::string_view conversation) { RunConversation(conversation, size, store); });
  return 0;
}
