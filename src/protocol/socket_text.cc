#include "protocol/socket_text.h"

#include <cstdlib>

#include "platform/clock.h"
#include "platform/sockets.h"
#include "store/number_text.h"

namespace karvel::protocol {

namespace {

// How far a receive may wait past the deadline before its limit is set anew.
constexpr int64_t kDeadlineSlackMs = 10;

}  // namespace

bool SocketTransport::LimitReceiveTo(int64_t deadline_ms) {
  const int64_t wanted = deadline_ms - platform::MonotonicMs() + 1;
  if (wanted < 1) return false;
  if (receive_limit_ms_ >= 0 && receive_limit_ms_ <= wanted + kDeadlineSlackMs && receive_limit_ms_ >= wanted / 2) {
    return true;
  }
  if (!platform::SetReceiveTimeLimit(socket_, wanted)) return false;
  receive_limit_ms_ = wanted;
  return true;
}

ReceiveStatus SocketTransport::Receive(char* buffer, size_t capacity, size_t& received, int64_t deadline_ms) {
  received = 0;
  for (;;) {
    if (platform::StopRaised()) return ReceiveStatus::kStopped;
    if (!LimitReceiveTo(deadline_ms)) return ReceiveStatus::kTimedOut;
    const long n = platform::Receive(socket_, buffer, capacity);
    if (n > 0) {
      received = static_cast<size_t>(n);
      return ReceiveStatus::kData;
    }
    if (platform::StopRaised()) return ReceiveStatus::kStopped;
    if (n == 0) return ReceiveStatus::kClosed;
    if (n == platform::kFailed) return ReceiveStatus::kFailed;
    // The limit passed; the deadline may not have yet.
    receive_limit_ms_ = -1;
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
