#include "protocol/socket_text.h"

#include <cstdlib>

#include "platform/clock.h"
#include "platform/sockets.h"
#include "store/number_text.h"

namespace karvel::protocol {

ReceiveStatus SocketTransport::Receive(char* buffer, size_t capacity, size_t& received, int64_t deadline_ms) {
  received = 0;
  for (;;) {
    const long n = platform::ReceiveSome(socket_, buffer, capacity);
    if (n > 0) {
      received = static_cast<size_t>(n);
      return ReceiveStatus::kData;
    }
    if (n == 0) return ReceiveStatus::kClosed;
    if (n == platform::kFailed) return ReceiveStatus::kFailed;
    const int64_t left = deadline_ms - platform::MonotonicMs();
    if (left < 0) return ReceiveStatus::kTimedOut;
    switch (platform::WaitReadable(socket_, left + 1)) {
      case platform::WaitResult::kReady:
        break;
      case platform::WaitResult::kTimedOut:
        if (platform::MonotonicMs() > deadline_ms) return ReceiveStatus::kTimedOut;
        break;
      case platform::WaitResult::kStopped:
        return ReceiveStatus::kStopped;
      case platform::WaitResult::kFailed:
        return ReceiveStatus::kFailed;
    }
  }
}

bool SocketTransport::SendAll(const char* data, size_t size) {
  while (size > 0) {
    const long n = platform::SendSome(socket_, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n != platform::kWouldBlock) return false;
    // The time-out counts from the last progress, not from the first byte.
    const platform::WaitResult wait = platform::WaitWritable(socket_, send_timeout_ms_);
    if (wait == platform::WaitResult::kTimedOut || wait == platform::WaitResult::kFailed) return false;
  }
  return true;
}

InputStream::InputStream(Transport& transport)
    : transport_(transport), buffer_(static_cast<char*>(std::malloc(kCapacity))) {}

InputStream::~InputStream() { std::free(buffer_); }

bool InputStream::Fill(int64_t deadline_ms) {
  data_ready_ = false;
  position_ = 0;
  end_ = 0;
  if (buffer_ == nullptr || io_error_ || remote_closed_) return false;
  size_t received = 0;
  switch (transport_.Receive(buffer_, kCapacity, received, deadline_ms)) {
    case ReceiveStatus::kData:
      end_ = received;
      data_ready_ = received > 0;
      break;
    case ReceiveStatus::kClosed:
      remote_closed_ = true;
      break;
    case ReceiveStatus::kFailed:
      io_error_ = true;
      break;
    case ReceiveStatus::kStopped:
      stopped_ = true;
      break;
    case ReceiveStatus::kTimedOut:
      break;
  }
  return data_ready_;
}

void OutputStream::WriteInt(int32_t value) { Write(store::FormatInt32(value)); }

void OutputStream::Flush() {
  if (pending_.empty()) return;
  if (!io_error_ && !transport_.SendAll(pending_.data(), pending_.size())) io_error_ = true;
  pending_.clear();
  if (pending_.capacity() > 4 * kFlushAt) pending_.shrink_to_fit();
}

}  // namespace karvel::protocol
