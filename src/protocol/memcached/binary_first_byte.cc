// The memcached dialect's connections: the first byte a client sends picks
// the protocol for the connection's whole life, as memcached picks it. The
// text conversation starts at once (it owns the channel log's first line);
// a first byte of 0x80, which no text command begins with, hands the
// connection to the binary conversation instead.
#include <memory>
#include <new>

#include "protocol/conversation.h"
#include "protocol/memcached/binary_packet.h"

namespace karvel::protocol {
namespace {

class FirstByteConversation final : public Conversation {
 public:
  FirstByteConversation(const ConversationSetup& setup, std::unique_ptr<Conversation> text)
      : setup_(setup), current_(std::move(text)) {}

  size_t Feed(const char* data, size_t size, int64_t now_ms, ReplyBuffer& out) override {
    if (!chosen_ && size > 0) {
      chosen_ = true;
      if (static_cast<uint8_t>(data[0]) == memcached::binary::kRequestMagic) ChooseBinary();
    }
    if (!current_) return 0;
    return current_->Feed(data, size, now_ms, out);
  }

  // Until the first byte has chosen, the text conversation answers: a binary
  // request's first byte starts no text lookup.
  std::string_view LoneLookupKey(const char* data, size_t size) override {
    return current_ ? current_->LoneLookupKey(data, size) : std::string_view();
  }
  bool Finished() const override { return !current_ || current_->Finished(); }
  int64_t Deadline() const override { return current_ ? current_->Deadline() : INT64_MAX; }
  bool ReceivingData() const override { return current_ && current_->ReceivingData(); }
  void WaitingEnded(ReplyBuffer& out) override {
    if (current_) current_->WaitingEnded(out);
  }
  void Close(const Ending& ending) override {
    if (current_) current_->Close(ending);
  }

 private:
  // Without memory for it, the connection ends unanswered.
  void ChooseBinary() {
    current_.reset();
    current_ = MakeMemcachedBinaryConversation(setup_);
  }

  const ConversationSetup setup_;
  std::unique_ptr<Conversation> current_;
  bool chosen_ = false;
};

}  // namespace

std::unique_ptr<Conversation> MakeMemcachedConversation(const ConversationSetup& setup) {
  std::unique_ptr<Conversation> text = MakeMemcachedTextConversation(setup);
  if (!text) return nullptr;
  return std::unique_ptr<Conversation>(new (std::nothrow) FirstByteConversation(setup, std::move(text)));
}

}  // namespace karvel::protocol
