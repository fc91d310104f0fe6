// SocketTransport over a real TCP connection on loopback: sends that must
// wait for a slow peer are completed, a peer that never reads makes a send
// fail after the send time-out, and Receive tells data, a close, a reset and
// a passed deadline apart.

#include "protocol/socket_text.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/sockets.h"

namespace karvel::protocol {
namespace {

// Owns one file descriptor, with -1 for none, and closes it when it goes out of scope. Copies are
// forbidden because two owners would close the same number twice, and the second close could hit a
// descriptor opened in between.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { Close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Setting fd_ to -1 makes a second call harmless: ResetPeer closes early and the destructor
  // still runs later.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

void SetBufferSize(int fd, int option, int bytes) {
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes), 0);
}

// One accepted loopback connection: server is prepared as the server prepares
// its connections (non-blocking); peer is an ordinary blocking socket. Small
// buffers make a full pipe quick to reach.
class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Descriptor listener(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_GE(listener.get(), 0);
    sockaddr_in address{};
    // The port stays zero from the initialiser, so the kernel picks a free one at bind;
    // getsockname below reads it back for connect.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The backlog lets connect complete before accept is called, so one thread can play both
    // sides.
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    peer_ = std::make_unique<Descriptor>(::socket(AF_INET, SOCK_STREAM, 0));
    // Set before connect, because TCP settles its window scaling during the handshake.
    SetBufferSize(peer_->get(), SO_RCVBUF, 16 * 1024);
    ASSERT_EQ(::connect(peer_->get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    server_ = std::make_unique<Descriptor>(::accept(listener.get(), nullptr, nullptr));
    ASSERT_GE(server_->get(), 0);
    SetBufferSize(server_->get(), SO_SNDBUF, 16 * 1024);
    platform::PrepareConnectionSocket(server_->get());
    // A peer recv that gets nothing for 10 seconds returns -1, which ReadSlowly takes as the end,
    // so a stalled transfer shows up as a failed comparison.
    timeval wait{10, 0};  // nothing in a test may hang
    ::setsockopt(peer_->get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }

  // Closing with a zero linger time resets the connection.
  void ResetPeer() {
    const linger abort_on_close{1, 0};
    ::setsockopt(peer_->get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    peer_->Close();
  }

  void PeerSends(const std::string& bytes) {
    ASSERT_EQ(::send(peer_->get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }

  std::unique_ptr<Descriptor> server_;
  std::unique_ptr<Descriptor> peer_;
};

// The first term alone repeats every 256 bytes; i / 4096 shifts it by one per 4 KiB, so a lost,
// doubled or swapped block is noticed. Byte 0 is 0, while byte 4096 is 1.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
  return bytes;
}

int64_t MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Reads until the close, pausing every 64 KiB so that the sender must wait.
std::string ReadSlowly(int socket) {
  std::string received;
  char piece[4096];
  for (;;) {
    const ssize_t n = ::recv(socket, piece, sizeof piece, 0);
    if (n <= 0) return received;
    received.append(piece, static_cast<size_t>(n));
    // A piece is at most 4096 bytes, so crossing a 64 KiB multiple always leaves a remainder below
    // that: 65000 + 4096 = 69096 leaves 3560, and the reader pauses.
    if (received.size() % (64 * 1024) < sizeof piece) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// 2 MiB is far more than the 16 KiB requested for each buffer, so SendAll depends on the reader
// draining the connection meanwhile and needs it on another thread.
TEST_F(LoopbackTest, ASendToASlowReaderIsCompletedInOrder) {
  const std::string bytes = Pattern(2 * 1024 * 1024 + 17);
  std::string received;
  std::thread reader([&] { received = ReadSlowly(peer_->get()); });
  SocketTransport transport(server_->get());
  EXPECT_TRUE(transport.SendAll(bytes.data(), bytes.size()));
  ::shutdown(server_->get(), SHUT_WR);
  // The shutdown above ends the reader's loop; received may be read only after this join.
  reader.join();
  EXPECT_EQ(received.size(), bytes.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes.
  EXPECT_TRUE(received == bytes);
}

TEST_F(LoopbackTest, RangesToASlowReaderAreCompletedInOrder) {
  const std::string bytes = Pattern(3 * 1024 * 1024 + 5);
  std::vector<platform::ByteRange> ranges;
  // Step and length use the same formula, so the ranges adjoin without gaps: offsets 0, 1000,
  // 3000, 7000 get lengths 1000, 2000, 4000, 8000. The min cuts the last one at the end of bytes.
  for (size_t at = 0; at < bytes.size(); at += 1000 + at % 7777) {
    ranges.push_back({bytes.data() + at, std::min<size_t>(1000 + at % 7777, bytes.size() - at)});
  }
  std::string received;
  std::thread reader([&] { received = ReadSlowly(peer_->get()); });
  SocketTransport transport(server_->get());
  EXPECT_TRUE(transport.SendRanges(ranges.data(), ranges.size()));
  ::shutdown(server_->get(), SHUT_WR);
  reader.join();
  EXPECT_TRUE(received == bytes);
}

TEST_F(LoopbackTest, ASendToAPeerThatNeverReadsFailsAfterTheSendTimeOut) {
  constexpr int64_t kShortTimeoutMs = 300;
  const std::string bytes = Pattern(16 * 1024 * 1024);
  SocketTransport transport(server_->get(), kShortTimeoutMs);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(transport.SendAll(bytes.data(), bytes.size()));
  const int64_t elapsed = MillisecondsSince(start);
  // The lower bound shows that the send really waited; the upper one is loose to allow for slow
  // machines.
  EXPECT_GE(elapsed, kShortTimeoutMs);
  EXPECT_LT(elapsed, 60000);
}

// Writing to a reset connection raises SIGPIPE by default, which would kill the test program
// before the expectation is reached.
TEST_F(LoopbackTest, ASendToAResetPeerFailsWithoutEndingTheProcess) {
  ResetPeer();
  SocketTransport transport(server_->get(), 5000);
  const std::string bytes = Pattern(1024 * 1024);
  bool delivered = true;
  // The first send may still be taken by the kernel before the reset is seen.
  for (int attempt = 0; attempt < 20 && delivered; ++attempt) delivered = transport.SendAll(bytes.data(), bytes.size());
  EXPECT_FALSE(delivered);
}

TEST_F(LoopbackTest, ReceiveGivesTheBytesThenTheClose) {
  PeerSends("version\r\n");
  ::shutdown(peer_->get(), SHUT_WR);
  SocketTransport transport(server_->get());
  char buffer[64];
  size_t received = 0;
  std::string got;
  ReceiveStatus status = ReceiveStatus::kData;
  while (status == ReceiveStatus::kData) {
    status = transport.Receive(buffer, sizeof buffer, received, platform::MonotonicMs() + 10000);
    // This also runs for the call that reports the close, so the expected text holds only if
    // received is zero then.
    got.append(buffer, received);
  }
  EXPECT_EQ(got, "version\r\n");
  EXPECT_EQ(status, ReceiveStatus::kClosed);
}

TEST_F(LoopbackTest, ReceiveWaitsForBytesThatComeLater) {
  std::thread sender([&] {
    // The delay gives Receive time to start waiting on an empty connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    PeerSends("x");
  });
  SocketTransport transport(server_->get());
  char buffer[8];
  size_t received = 0;
  EXPECT_EQ(transport.Receive(buffer, sizeof buffer, received, platform::MonotonicMs() + 20000), ReceiveStatus::kData);
  EXPECT_EQ(std::string(buffer, received), "x");
  sender.join();
}

TEST_F(LoopbackTest, ReceiveTimesOutOnceItsDeadlinePasses) {
  constexpr int64_t kWaitMs = 200;
  SocketTransport transport(server_->get());
  char buffer[8];
  // Starts non-zero so that the check for 0 proves Receive sets it on a time-out.
  size_t received = 7;
  // Taken before the deadline is computed, so elapsed covers the whole wait.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(transport.Receive(buffer, sizeof buffer, received, platform::MonotonicMs() + kWaitMs),
            ReceiveStatus::kTimedOut);
  EXPECT_EQ(received, 0u);
  const int64_t elapsed = MillisecondsSince(start);
  EXPECT_GE(elapsed, kWaitMs);
  EXPECT_LT(elapsed, 30000);
}

// After a reset, recv reports an error, whereas an orderly close makes it return zero; Receive
// must keep the two apart.
TEST_F(LoopbackTest, AResetIsAFailureNotAClose) {
  ResetPeer();
  SocketTransport transport(server_->get());
  char buffer[8];
  size_t received = 0;
  EXPECT_EQ(transport.Receive(buffer, sizeof buffer, received, platform::MonotonicMs() + 10000),
            ReceiveStatus::kFailed);
}

}  // namespace
}  // namespace karvel::protocol
