// Fuzz target for memcached's binary protocol in the memcached dialect:
// requests of every opcode (and unknown ones) built from the input, with
// lengths that fit or do not, go through the conversation cut at points the
// input chooses, as a worker would feed them; or, for a quarter of the
// conversations, the input's own bytes after a first 0x80. The replies must
// be whole packets (response magic, lengths that add up, a status memcached
// sends), answer the requests in order (each request's opaque is its
// number), and their total stays within a bound set by the input's size.
// Half the conversations must authenticate first; a body length that does
// not add up comes only in conversations that say so, since it misframes
// what follows.
//
// An input holds up to four conversations (see fuzz_support.h) run against
// one store; each one's first byte is its mode, the rest its choices.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "conversation_driver.h"
#include "fuzz_support.h"
#include "protocol/conversation.h"
#include "protocol/memcached/binary_packet.h"
#include "store/item_store.h"

namespace {

namespace binary = karvel::protocol::memcached::binary;
using karvel::fuzz::Fail;

// A stat reply is the longest one a few bytes can ask for.
constexpr size_t kLongestReplyPerRequest = 16384;

// Reads a conversation's choices front to back; past its end every choice
// is 0.
class Source {
 public:
  explicit Source(std::string_view bytes) : bytes_(bytes) {}
  bool Empty() const { return bytes_.empty(); }
  uint8_t Byte() {
    if (bytes_.empty()) return 0;
    const auto byte = static_cast<uint8_t>(bytes_.front());
    bytes_.remove_prefix(1);
    return byte;
  }
  size_t Below(size_t n) { return Byte() % n; }
  std::string_view Rest() const { return bytes_; }

 private:
  std::string_view bytes_;
};

// Every opcode memcached serves, a few it does not, and Verbosity.
constexpr uint8_t kOpcodes[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c,
                                0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19,
                                0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x20, 0x21, 0x22, 0x23, 0x24, 0x30, 0xff};

void AppendBig(std::string& out, uint64_t value, size_t bytes) {
  for (size_t i = bytes; i-- > 0;) out.push_back(static_cast<char>(value >> (8 * i)));
}

// One request: the opcode's usual shape most of the time, any lengths else.
void AppendRequest(Source& source, uint32_t number, bool lengths_lie, std::string& out) {
  const uint8_t opcode = kOpcodes[source.Below(std::size(kOpcodes))];
  const binary::Opcode* known = binary::FindOpcode(opcode);
  const bool usual = source.Below(4) != 0;
  const size_t extras_length = usual && known != nullptr ? known->extras : source.Below(24);
  const std::string key = "k" + std::string(source.Below(4), static_cast<char>('a' + source.Below(3)));
  const size_t key_length = usual && known != nullptr && known->key == binary::KeyRule::kNone ? 0 : key.size();
  std::string value;
  if (opcode == 0x21 || opcode == 0x22) {
    value = source.Below(2) == 0 ? std::string("\0user\0pass", 10) : std::string("\0user\0bad", 9);
  } else if (!usual || (known != nullptr && known->value == binary::ValueRule::kData)) {
    value.assign(source.Below(3) == 0 ? source.Below(40) : source.Below(3), static_cast<char>('0' + source.Below(10)));
  }
  uint64_t body_length = extras_length + key_length + value.size();
  if (lengths_lie && source.Below(16) == 0) body_length = source.Byte();
  out.push_back(static_cast<char>(source.Below(32) == 0 ? binary::kResponseMagic : binary::kRequestMagic));
  out.push_back(static_cast<char>(opcode));
  AppendBig(out, key_length, 2);
  AppendBig(out, extras_length, 1);
  AppendBig(out, 0, 3);
  AppendBig(out, body_length, 4);
  AppendBig(out, number, 4);
  AppendBig(out, source.Below(8) == 0 ? source.Below(4) : 0, 8);
  for (size_t i = 0; i < extras_length; ++i) {
    // Expirations of 0xffffffff (do not create) and 0 come often.
    out.push_back(static_cast<char>(source.Below(4) == 0 ? 0xff : source.Below(3)));
  }
  out.append(key.data(), key_length);
  out.append(value);
}

// The client side: takes whole packets off the front of what the server
// sent, keeps an incomplete one until the rest arrives, and fails when the
// replies pass the bound the input sets.
class PacketPeer final : public karvel::testing::Peer {
 public:
  PacketPeer(bool ordered, size_t output_bound) : ordered_(ordered), output_bound_(output_bound) {}

  bool Receive(std::string_view bytes) override {
    sent_ += bytes.size();
    if (sent_ > output_bound_) Fail("more output than the input can ask for", "");
    unparsed_.append(bytes);
    std::string_view rest = unparsed_;
    while (rest.size() >= binary::kHeaderSize) {
      const binary::Header header = binary::ReadHeader(rest.data());
      if (header.magic != binary::kResponseMagic) Fail("a reply without the response magic", rest);
      if (header.body_length < header.FrontLength()) Fail("a reply whose lengths do not add up", rest);
      if (rest.size() < binary::kHeaderSize + header.body_length) break;
      CheckStatus(rest);
      if (ordered_ && header.opaque < last_opaque_) Fail("a reply out of order", rest);
      last_opaque_ = header.opaque;
      rest.remove_prefix(binary::kHeaderSize + header.body_length);
    }
    unparsed_.erase(0, unparsed_.size() - rest.size());
    return true;
  }

  void CheckFinished() const {
    if (!unparsed_.empty()) Fail("the replies end inside a packet", unparsed_);
  }

 private:
  static void CheckStatus(std::string_view packet) {
    const auto status =
        static_cast<binary::Status>((static_cast<uint8_t>(packet[6]) << 8) | static_cast<uint8_t>(packet[7]));
    const bool known = status == binary::Status::kNoError || status == binary::Status::kAuthContinue ||
                       !binary::StatusText(status).empty();
    if (!known) Fail("a status memcached does not send", packet);
  }

  const bool ordered_;  // replies come back in the order of their opaques
  const size_t output_bound_;
  size_t sent_ = 0;
  std::string unparsed_;
  uint32_t last_opaque_ = 0;
};

void RunConversation(std::string_view input, karvel::store::ItemStore& store) {
  Source source(input);
  const uint8_t mode = source.Byte();
  const bool raw = (mode & 3) == 0;
  // A body length that lies makes the requests after it unframeable.
  const bool lengths_lie = (mode & 0x20) != 0;
  std::string stream;
  if (raw) {
    stream.assign(source.Rest());
  } else {
    for (uint32_t number = 1; !source.Empty() && number < 512; ++number) {
      AppendRequest(source, number, lengths_lie, stream);
    }
  }
  if (stream.empty()) return;
  // A first byte of 0x80 is what makes the connection a binary one.
  stream[0] = static_cast<char>(binary::kRequestMagic);

  karvel::protocol::ConversationSetup setup = karvel::testing::SetupFor(store, karvel::testing::QuietSettings(), 120);
  if ((mode & 4) != 0) setup.passwords = &karvel::fuzz::Passwords();
  const std::unique_ptr<karvel::protocol::Conversation> conversation =
      karvel::protocol::MakeMemcachedConversation(setup);
  if (!conversation) return;  // no memory for one: nothing to drive
  karvel::fuzz::Choices choices(input);
  const std::vector<std::string_view> pieces = karvel::fuzz::CutIntoPieces(stream, choices);
  PacketPeer peer(!raw && !lengths_lie, (stream.size() + 1) * kLongestReplyPerRequest);
  if (karvel::testing::Drive(*conversation, pieces, karvel::testing::ScriptEnd::kPeerClose, peer) != 0) {
    Fail("the conversation wrote replies after its close", "");
  }
  peer.CheckFinished();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  karvel::store::ItemStore& store = karvel::fuzz::StartInput();
  karvel::fuzz::ForEachConversation(std::string_view(reinterpret_cast<const char*>(data), size),
                                    [&](std::string_view conversation) { RunConversation(conversation, store); });
  return 0;
}
