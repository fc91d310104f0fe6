// The memcached dialect's binary conversation: 24-byte headers, each with a
// body of extras, key and value. A header is checked against its opcode as
// soon as it has come, so a request that cannot be framed is refused without
// waiting for its body; extras and key are gathered (in place when they came
// in one read), then the value goes into the item being stored, into the
// SASL message, or nowhere. Quiet requests that succeed send nothing.
//
// With an AUTHFILE, only version and the SASL requests are served until a
// SASL PLAIN authentication succeeds; any other request is refused and ends
// the connection, as memcached -S answers it. Without one, SASL requests are
// unknown commands, as memcached without -S answers them.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "protocol/channel_words.h"
#include "protocol/conversation.h"
#include "protocol/memcached/binary_commands.h"
#include "protocol/memcached/binary_packet.h"
#include "protocol/request_timing.h"

namespace karvel::protocol {
namespace {

using memcached::binary::Command;
using memcached::binary::Header;
using memcached::binary::kHeaderSize;
using memcached::binary::Opcode;
using memcached::binary::Status;
using memcached::binary::ValueRule;

class BinaryConversation final : public Conversation {
 public:
  // The text conversation that saw the first byte wrote "Channel open".
  explicit BinaryConversation(const ConversationSetup& setup)
      : session_{.store = setup.store,
                 .counters = setup.counters,
                 .passwords = setup.passwords,
                 .item_limit = memcached::ItemSizeLimit(setup.settings)},
        timing_(setup.counters),
        channel_words_(setup.socket, setup.settings.ChannelLogLevel, ChannelWords::Start::kTakeOver) {}

  ~BinaryConversation() override { ForgetSasl(); }

  size_t Feed(const char* data, size_t size, int64_t, ReplyBuffer& out) override {
    session_.out = &out;
    timing_.FeedStarted();
    size_t taken = 0;
    while (taken < size && !finished_ && out.Size() < kOutputBound) {
      const char* const at = data + taken;
      const size_t left = size - taken;
      switch (phase_) {
        case Phase::kHeader:
          taken += TakeHeader(at, left);
          break;
        case Phase::kFront:
          taken += TakeFront(at, left);
          break;
        case Phase::kValue:
          taken += TakeValue(at, left);
          break;
        case Phase::kSasl:
          taken += TakeSasl(at, left);
          break;
        case Phase::kSkip:
          taken += TakeSkipped(left);
          break;
      }
    }
    // A request that has not come whole keeps its time so far.
    if (phase_ != Phase::kHeader || header_have_ > 0) timing_.StretchEnded(false);
    session_.out = nullptr;
    channel_words_.FeedDone();
    return taken;
  }

  bool Finished() const override { return finished_; }
  int64_t Deadline() const override { return INT64_MAX; }
  bool ReceivingData() const override { return phase_ != Phase::kHeader; }

  // What has not come whole is dropped without a reply.
  void WaitingEnded(ReplyBuffer&) override {
    pending_ = memcached::binary::PendingStore();
    ForgetSasl();
    std::string().swap(front_);
  }

  void Close(const Ending& ending) override { channel_words_.Close(ending); }

 private:
  enum class Phase { kHeader, kFront, kValue, kSasl, kSkip };

  size_t TakeHeader(const char* data, size_t size) {
    if (header_have_ == 0 && size >= kHeaderSize) {
      header_ = memcached::binary::ReadHeader(data);
      StartRequest();
      return kHeaderSize;
    }
    const size_t taken = std::min(size, kHeaderSize - header_have_);
    std::memcpy(header_bytes_ + header_have_, data, taken);
    header_have_ += taken;
    if (header_have_ == kHeaderSize) {
      header_have_ = 0;
      header_ = memcached::binary::ReadHeader(header_bytes_);
      StartRequest();
    }
    return taken;
  }

  // Refusals that can be told from the header alone end the connection.
  void StartRequest() {
    if (header_.magic != memcached::binary::kRequestMagic) {
      finished_ = true;
      return;
    }
    opcode_ = memcached::binary::FindOpcode(header_.opcode);
    if (session_.passwords == nullptr && opcode_ != nullptr && IsSasl(*opcode_)) {
      // Without SASL these are unknown, though a list request with a body is refused first.
      if (memcached::binary::CheckFraming(header_, opcode_) != Status::kNoError &&
          opcode_->command == Command::kSaslList) {
        Refuse(Status::kInvalidArguments);
        return;
      }
      opcode_ = nullptr;
    }
    channel_words_.Word(opcode_ != nullptr ? opcode_->name : "unknown");
    if (session_.passwords != nullptr && !session_.authenticated &&
        !memcached::binary::ServedUnauthenticated(opcode_)) {
      Refuse(Status::kAuthError);
      return;
    }
    const Status framing = memcached::binary::CheckFraming(header_, opcode_);
    if (framing != Status::kNoError) {
      Refuse(framing);
      return;
    }
    if (header_.FrontLength() == 0) {
      FrontArrived({});
      return;
    }
    phase_ = Phase::kFront;
  }

  void Refuse(Status status) {
    memcached::binary::WriteError(*session_.out, header_, status);
    finished_ = true;
  }

  size_t TakeFront(const char* data, size_t size) {
    const size_t need = header_.FrontLength() - front_.size();
    if (front_.empty() && size >= need) {
      FrontArrived(std::string_view(data, need));
      return need;
    }
    const size_t taken = std::min(size, need);
    front_.append(data, taken);
    if (taken == need) {
      FrontArrived(front_);
      front_.clear();
    }
    return taken;
  }

  void FrontArrived(std::string_view front) {
    const uint32_t value_length = header_.ValueLength();
    if (opcode_ == nullptr) {
      session_.counters.Add(stats::Counter::kCmdOther);
      memcached::binary::WriteError(*session_.out, header_, Status::kUnknownCommand);
      Skip(value_length);
      return;
    }
    const memcached::binary::Request request{
        header_, *opcode_, front.substr(0, header_.extras_length), front.substr(header_.extras_length), {}};
    if (opcode_->value == ValueRule::kData && IsSasl(*opcode_)) {
      mechanism_.assign(request.key);
      sasl_.reserve(kSaslKept);
      sasl_left_ = value_length;
      phase_ = Phase::kSasl;
      if (sasl_left_ == 0) FinishSasl();
      return;
    }
    if (opcode_->value == ValueRule::kData) {
      if (!memcached::binary::BeginStorage(session_, request, pending_)) {
        Skip(value_length);
        return;
      }
      phase_ = Phase::kValue;
      if (value_length == 0) FinishValue();
      return;
    }
    memcached::binary::Run(session_, request);
    if (session_.quit) finished_ = true;
    Skip(value_length);
  }

  static bool IsSasl(const Opcode& opcode) {
    return opcode.command == Command::kSaslList || opcode.command == Command::kSaslAuth ||
           opcode.command == Command::kSaslStep;
  }

  size_t TakeValue(const char* data, size_t size) {
    const size_t taken = std::min<size_t>(size, pending_.item.ValueSize() - pending_.filled);
    std::memcpy(pending_.item.Value() + pending_.filled, data, taken);
    pending_.filled += static_cast<uint32_t>(taken);
    if (pending_.filled == pending_.item.ValueSize()) FinishValue();
    return taken;
  }

  void FinishValue() {
    memcached::binary::FinishStorage(session_, pending_);
    EndRequest();
  }

  // Keeps one byte more than the longest message taken, so that a longer one
  // fails without being held.
  static constexpr size_t kSaslKept = memcached::binary::kLongestSaslMessage + 1;
  size_t TakeSasl(const char* data, size_t size) {
    const size_t taken = static_cast<size_t>(std::min<uint64_t>(size, sasl_left_));
    sasl_.append(data, std::min(taken, kSaslKept - sasl_.size()));
    sasl_left_ -= taken;
    if (sasl_left_ == 0) FinishSasl();
    return taken;
  }

  void FinishSasl() {
    const memcached::binary::Request request{header_, *opcode_, {}, mechanism_, sasl_};
    memcached::binary::Run(session_, request);
    ForgetSasl();
    EndRequest();
  }

  void ForgetSasl() {
    if (!sasl_.empty()) OPENSSL_cleanse(sasl_.data(), sasl_.size());
    sasl_.clear();
    sasl_left_ = 0;
  }

  void Skip(uint64_t count) {
    skip_left_ = count;
    if (skip_left_ == 0) {
      EndRequest();
      return;
    }
    phase_ = Phase::kSkip;
  }

  size_t TakeSkipped(size_t size) {
    const size_t taken = static_cast<size_t>(std::min<uint64_t>(size, skip_left_));
    skip_left_ -= taken;
    if (skip_left_ == 0) EndRequest();
    return taken;
  }

  // The request's last byte is in: its time since the stretch began (and
  // before, when it came in several reads) is its latency.
  void EndRequest() {
    phase_ = Phase::kHeader;
    timing_.Started(memcached::binary::KindOf(opcode_, header_));
    timing_.StretchEnded(true);
  }

  memcached::binary::Session session_;
  Phase phase_ = Phase::kHeader;
  char header_bytes_[kHeaderSize] = {};
  size_t header_have_ = 0;
  Header header_;
  const Opcode* opcode_ = nullptr;
  std::string front_;  // extras and key that came in several reads
  memcached::binary::PendingStore pending_;
  std::string mechanism_;
  std::string sasl_;  // at most kSaslKept bytes, reserved at once so that they never move
  uint64_t sasl_left_ = 0;
  uint64_t skip_left_ = 0;
  RequestTiming timing_;
  ChannelWords channel_words_;
  bool finished_ = false;
};

}  // namespace

std::unique_ptr<Conversation> MakeMemcachedBinaryConversation(const ConversationSetup& setup) {
  return std::unique_ptr<Conversation>(new (std::nothrow) BinaryConversation(setup));
}

}  // namespace karvel::protocol
