// The byte streams of one connection. A Transport moves bytes to and from the
// peer (SocketTransport over a TCP socket; tests and fuzzers use in-memory
// ones). InputStream reads large pieces and keeps the IoError, RemoteClosed
// and DataReady flags the command loop tests; OutputStream collects replies
// and sends them in one go when the loop is about to wait, when they grow
// large, and before the connection closes. Owned by one connection thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sockets.h"
#include "store/item_store.h"

namespace karvel::protocol {

enum class ReceiveStatus { kData, kClosed, kFailed, kTimedOut, kStopped };

class Transport {
 public:
  virtual ~Transport() = default;
  // Waits until bytes arrive, deadline_ms (monotonic) passes or the server
  // stops; on kData, received is the count of bytes put into buffer.
  virtual ReceiveStatus Receive(char* buffer, size_t capacity, size_t& received, int64_t deadline_ms) = 0;
  // Sends every byte; false when they could not all be delivered.
  virtual bool SendAll(const char* data, size_t size) = 0;
  // The same for several ranges, in order; this one sends them one by one.
  virtual bool SendRanges(const platform::ByteRange* ranges, size_t count);
  // The connection's socket number, which names its channel log.
  virtual int Handle() const = 0;
};

inline constexpr int64_t kSendTimeoutMs = 120000;

// A connected TCP socket. A receive waits in the kernel, under a time limit
// that is changed only when it would reach past the deadline (or falls short
// of it), so a busy connection pays one system call per receive. A send that
// makes no progress for send_timeout_ms fails.
class SocketTransport final : public Transport {
 public:
  explicit SocketTransport(int socket, int64_t send_timeout_ms = kSendTimeoutMs)
      : socket_(socket), send_timeout_ms_(send_timeout_ms) {}
  ReceiveStatus Receive(char* buffer, size_t capacity, size_t& received, int64_t deadline_ms) override;
  bool SendAll(const char* data, size_t size) override;
  bool SendRanges(const platform::ByteRange* ranges, size_t count) override;
  int Handle() const override { return socket_; }

 private:
  bool LimitReceiveTo(int64_t deadline_ms);
  // Waits for room after a send that took nothing; false when none came.
  bool WaitForRoom();

  int socket_;
  int64_t send_timeout_ms_;
  int64_t receive_limit_ms_ = -1;  // the socket's current limit, -1 before the first
};

class InputStream {
 public:
  explicit InputStream(Transport& transport);
  ~InputStream();
  // False when the buffer could not be obtained.
  bool Usable() const { return buffer_ != nullptr; }
  int Handle() const { return transport_.Handle(); }
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  // Takes the next piece from the transport; clears DataReady first and sets
  // it when bytes came. Gives false when no bytes came.
  bool Fill(int64_t deadline_ms);

  const char* Begin() const { return buffer_ + position_; }
  size_t Available() const { return end_ - position_; }
  void Consume(size_t count) { position_ += count; }

  bool IoError() const { return io_error_; }
  bool RemoteClosed() const { return remote_closed_; }
  bool DataReady() const { return data_ready_; }
  bool Stopped() const { return stopped_; }
  void SetIoError() { io_error_ = true; }

  static constexpr size_t kCapacity = 16 * 1024;

 private:
  Transport& transport_;
  char* buffer_;
  size_t position_ = 0;
  size_t end_ = 0;
  bool io_error_ = false;
  bool remote_closed_ = false;
  bool data_ready_ = false;
  bool stopped_ = false;
};

class OutputStream {
 public:
  explicit OutputStream(Transport& transport) : transport_(transport) {}

  void WriteLine(std::string_view text) {
    text_.append(text.data(), text.size());
    text_.append("\r\n", 2);
    FlushIfLarge();
  }
  // Room for a reply assembled in place (a retrieval's VALUE block).
  std::string& Pending() { return text_; }
  // Puts a shared value after the text written so far; it is sent straight
  // from the item's memory.
  void AppendShared(store::SharedValue value);
  void FlushIfLarge() {
    if (text_.size() + shared_bytes_ >= kFlushAt) Flush();
  }

  // Sends what is waiting; a failure sets IoError and drops the bytes.
  void Flush();
  bool IoError() const { return io_error_; }
  bool HasPending() const { return !text_.empty() || !shared_.empty(); }

  static constexpr size_t kFlushAt = 256 * 1024;

 private:
  struct SharedPiece {
    size_t text_end;  // the text before this value ends here
    store::SharedValue value;
  };
  bool SendWithShared();

  Transport& transport_;
  std::string text_;
  std::vector<SharedPiece> shared_;
  size_t shared_bytes_ = 0;
  bool io_error_ = false;
};

}  // namespace karvel::protocol
