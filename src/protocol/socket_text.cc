#include "protocol/socket_text.h"

#include <cstdlib>
#include <vector>

#include "platform/clock.h"
#include "platform/sockets.h"

namespace karvel::protocol {
namespace {

// How far a receive may wait past the deadline before its limit is set anew.
constexpr int64_t kDeadlineSlackMs = 10;

// The socket's current limit serves while a receive under it ends neither
// more than the slack past the deadline nor before half the time left (an
// early end only costs one more receive), so it rarely needs changing.
bool LimitServes(int64_t current_ms, int64_t wanted_ms) {
  return current_ms >= 0 && current_ms <= wanted_ms + kDeadlineSlackMs && current_ms >= wanted_ms / 2;
}

}  // namespace

bool SocketTransport::LimitReceiveTo(int64_t deadline_ms) {
  const int64_t wanted = deadline_ms - platform::MonotonicMs() + 1;
  if (wanted < 1) return false;
  if (LimitServes(receive_limit_ms_, wanted)) return true;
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

bool Transport::SendRanges(const platform::ByteRange* ranges, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (!SendAll(ranges[i].data, ranges[i].size)) return false;
  }
  return true;
}

// The time-out counts from the last progress, not from the first byte.
bool SocketTransport::WaitForRoom() {
  // A stopping server sends nothing more.
  return platform::WaitWritable(socket_, send_timeout_ms_) == platform::WaitResult::kReady;
}

bool SocketTransport::SendAll(const char* data, size_t size) {
  const platform::ByteRange range{data, size};
  return SendRanges(&range, 1);
}

bool SocketTransport::SendRanges(const platform::ByteRange* ranges, size_t count) {
  size_t first = 0;  // the first range not yet sent whole
  size_t skip = 0;   // bytes of it already sent
  while (first < count && ranges[first].size == 0) ++first;
  while (first < count) {
    const long n = platform::SendRangesSome(socket_, ranges + first, count - first, skip);
    if (n <= 0) {
      if (n == platform::kFailed || !WaitForRoom()) return false;
      continue;
    }
    skip += static_cast<size_t>(n);
    while (first < count && skip >= ranges[first].size) skip -= ranges[first++].size;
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

void OutputStream::AppendShared(store::SharedValue value) {
  shared_bytes_ += value.Bytes().size();
  shared_.push_back({text_.size(), std::move(value)});
}

bool OutputStream::SendWithShared() {
  std::vector<platform::ByteRange> ranges;
  ranges.reserve(2 * shared_.size() + 1);
  size_t text_start = 0;
  for (const SharedPiece& piece : shared_) {
    if (piece.text_end > text_start) ranges.push_back({text_.data() + text_start, piece.text_end - text_start});
    const std::string_view bytes = piece.value.Bytes();
    ranges.push_back({bytes.data(), bytes.size()});
    text_start = piece.text_end;
  }
  if (text_.size() > text_start) ranges.push_back({text_.data() + text_start, text_.size() - text_start});
  return transport_.SendRanges(ranges.data(), ranges.size());
}

void OutputStream::Flush() {
  if (!HasPending()) return;
  if (!io_error_) {
    const bool sent = shared_.empty() ? transport_.SendAll(text_.data(), text_.size()) : SendWithShared();
    if (!sent) io_error_ = true;
  }
  text_.clear();
  shared_.clear();
  shared_bytes_ = 0;
  if (text_.capacity() > 4 * kFlushAt) text_.shrink_to_fit();
}

}  // namespace karvel::protocol
