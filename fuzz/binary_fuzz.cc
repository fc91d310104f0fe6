// Fuzz target for memcached's binary protocol in the memcached dialect:
// requests of every opcode (and unknown ones) built from the input, with
// lengths that fit or do not, go through the conversation cut at points the
// input chooses, against one store; or, for a quarter of the inputs, the
// input's own bytes after a first 0x80. The replies must be whole packets
// (response magic, lengths that add up, a status memcached sends), answer
// the requests in order (each request's opaque is its number), and their
// total stays within a bound set by the input's size. Half the conversations
// must authenticate first; a body length that does not add up comes only in
// inputs that say so, since it misframes what follows.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "access/password_file.h"
#include "config/settings.h"
#include "protocol/conversation.h"
#include "protocol/memcached/binary_packet.h"
#include "protocol/reply_buffer.h"
#include "stats/counters.h"
#include "store/item_store.h"

namespace {

namespace binary = karvel::protocol::memcached::binary;

// A stat reply is the longest one a few bytes can ask for.
constexpr size_t kLongestReplyPerRequest = 16384;

[[noreturn]] void Fail(const char* what, std::string_view near) {
  std::fprintf(stderr, "binary_fuzz: %s; near %zu bytes:", what, near.size());
  for (const char byte : near.substr(0, 64)) std::fprintf(stderr, " %02x", static_cast<unsigned char>(byte));
  std::fputc('\n', stderr);
  std::abort();
}

// Reads the input front to back; past its end every choice is 0.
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
  out.push_back(static_cast<char>(source.Below(32) == 0 ? 0x81 : binary::kRequestMagic));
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

class ReplyChecker {
 public:
  explicit ReplyChecker(bool ordered) : ordered_(ordered) {}

  void Take(const char* data, size_t size) {
    unparsed_.append(data, size);
    std::string_view rest = unparsed_;
    while (rest.size() >= binary::kHeaderSize) {
      const binary::Header header = binary::ReadHeader(rest.data());
      if (header.magic != binary::kResponseMagic) Fail("a reply without the response magic", rest);
      if (header.body_length < header.FrontLength()) Fail("a reply whose lengths do not add up", rest);
      if (rest.size() < binary::kHeaderSize + header.body_length) break;
      const auto status = static_cast<uint16_t>((static_cast<uint8_t>(rest[6]) << 8) | static_cast<uint8_t>(rest[7]));
      if (status != 0 && binary::StatusText(static_cast<binary::Status>(status)).empty() && status != 0x21) {
        Fail("a status memcached does not send", rest);
      }
      if (ordered_ && header.opaque < last_opaque_) Fail("a reply out of order", rest);
      last_opaque_ = header.opaque;
      rest.remove_prefix(binary::kHeaderSize + header.body_length);
    }
    unparsed_.erase(0, unparsed_.size() - rest.size());
  }

  void CheckFinished() const {
    if (!unparsed_.empty()) Fail("the replies end inside a packet", unparsed_);
  }

 private:
  const bool ordered_;  // replies come back in the order of their opaques
  std::string unparsed_;
  uint32_t last_opaque_ = 0;
};

const karvel::access::PasswordFile& Passwords() {
  std::string text = "user:pass\n";
  return *new karvel::access::PasswordFile(text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  karvel::config::MutableSettings().ChannelLogLevel = 0;
  const int null_device = ::open("/dev/null", O_WRONLY);
  if (null_device >= 0) ::dup2(null_device, STDOUT_FILENO);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static karvel::stats::Counters& counters = karvel::stats::NewCounters();
  static const karvel::access::PasswordFile& passwords = Passwords();
  Source source(std::string_view(reinterpret_cast<const char*>(data), size));
  const uint8_t mode = source.Byte();
  std::string stream(1, static_cast<char>(binary::kRequestMagic));
  const bool raw = (mode & 3) == 0;
  // A body length that lies makes the requests after it unframeable.
  const bool lengths_lie = (mode & 0x20) != 0;
  if (raw) {
    stream.append(source.Rest());
  } else {
    stream.clear();
    for (uint32_t number = 1; !source.Empty() && number < 512; ++number)
      AppendRequest(source, number, lengths_lie, stream);
  }
  if (stream.empty()) return 0;
  // A first byte of 0x80 is what makes the connection a binary one.
  stream[0] = static_cast<char>(binary::kRequestMagic);

  karvel::store::ItemStore store;
  const karvel::access::PasswordFile* const users = (mode & 4) != 0 ? &passwords : nullptr;
  const karvel::protocol::ConversationSetup setup{7, karvel::config::CurrentSettings(), store, counters, 120, 0, users};
  const std::unique_ptr<karvel::protocol::Conversation> conversation =
      karvel::protocol::MakeMemcachedConversation(setup);
  if (!conversation) return 0;
  const size_t bound = (stream.size() + 1) * kLongestReplyPerRequest;
  ReplyChecker checker(!raw && !lengths_lie);
  karvel::protocol::ReplyBuffer out;
  size_t sent = 0;
  const auto send = [&]() {
    karvel::platform::ByteRange ranges[64];
    while (!out.Empty()) {
      const size_t count = out.Ranges(ranges, 64);
      size_t bytes = 0;
      for (size_t i = 0; i < count; ++i) {
        checker.Take(ranges[i].data, ranges[i].size);
        bytes += ranges[i].size;
      }
      sent += bytes;
      if (sent > bound) Fail("more output than the input can ask for", "");
      out.Consume(bytes);
    }
  };
  // The cuts: single bytes, short pieces or everything at once, by the mode's high bits.
  const size_t piece_sizes[] = {1, 7, 100, stream.size()};
  const size_t piece = piece_sizes[(mode >> 3) & 3];
  std::string_view input = stream;
  while (!input.empty() && !conversation->Finished()) {
    const size_t length = std::min(input.size(), piece);
    size_t taken = 0;
    while (taken < length && !conversation->Finished()) {
      taken += conversation->Feed(input.data() + taken, length - taken, 0, out);
      send();
    }
    input.remove_prefix(length);
  }
  karvel::protocol::Ending ending;
  if (!conversation->Finished()) {
    ending.remote_closed = true;
    conversation->WaitingEnded(out);
    send();
  }
  conversation->Close(ending);
  checker.CheckFinished();
  return 0;
}
