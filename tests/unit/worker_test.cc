// The connection engine over real loopback TCP connections: a client that
// never reads does not hold up another on the same worker and ends as an
// I/O error once the stall limit passes, as does a data block that stops
// arriving (while one that keeps coming, however slowly, is stored); the idle
// limit ends a silent connection; connections are dealt to workers evenly; the pool's stop ends
// every connection at once and joins the workers, also when it comes from
// another thread while connections are being handed over.

#include "server/worker.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/settings.h"
#include "log/log_setup.h"
#include "platform/sockets.h"
#include "protocol/conversation.h"
#include "stats/counters.h"
#include "store/item_store.h"
#include "temp_folder.h"

namespace karvel::server {
namespace {

using namespace std::chrono_literals;

using platform::Socket;

// The open conversations of each worker, told apart by the counters block
// every worker hands its own conversations.
class OpenConversations {
 public:
  void Opened(const stats::Counters* worker) {
    std::lock_guard lock(mutex_);
    ++open_[worker];
  }
  void Closed(const stats::Counters* worker) {
    std::lock_guard lock(mutex_);
    --open_[worker];
  }
  std::vector<size_t> PerWorker() {
    std::lock_guard lock(mutex_);
    std::vector<size_t> counts;
    for (const auto& [worker, count] : open_) counts.push_back(count);
    return counts;
  }
  size_t Total() {
    std::vector<size_t> counts = PerWorker();
    size_t total = 0;
    for (size_t count : counts) total += count;
    return total;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    open_.clear();
  }

 private:
  std::mutex mutex_;
  std::map<const stats::Counters*, size_t> open_;
};

OpenConversations& TheOpenConversations() {
  static OpenConversations open;
  return open;
}

// The KARVEL dialect's conversation, counted while it is open.
class CountedConversation : public protocol::Conversation {
 public:
  CountedConversation(std::unique_ptr<protocol::Conversation> inner, const stats::Counters* worker)
      : inner_(std::move(inner)), worker_(worker) {
    TheOpenConversations().Opened(worker_);
  }
  size_t Feed(const char* data, size_t size, int64_t now_ms, protocol::ReplyBuffer& out) override {
    return inner_->Feed(data, size, now_ms, out);
  }
  bool Finished() const override { return inner_->Finished(); }
  int64_t Deadline() const override { return inner_->Deadline(); }
  void WaitingEnded(protocol::ReplyBuffer& out) override { inner_->WaitingEnded(out); }
  void Close(const protocol::Ending& ending) override {
    inner_->Close(ending);
    TheOpenConversations().Closed(worker_);
  }

 private:
  std::unique_ptr<protocol::Conversation> inner_;
  const stats::Counters* worker_;
};

std::unique_ptr<protocol::Conversation> CountedKarvelConversation(const protocol::ConversationSetup& setup) {
  return std::make_unique<CountedConversation>(protocol::MakeKarvelConversation(setup), &setup.counters);
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetLogFolder(log_dir_.string());
    settings_.ChannelLogLevel = 1;
    TheOpenConversations().Clear();
    listener_ = Socket(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener_.Descriptor(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener_.Descriptor(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = address.sin_port;
    ASSERT_EQ(::listen(listener_.Descriptor(), 128), 0);
  }
  void TearDown() override {
    pool_.Stop();
    log::SetLogFolder("");
  }

  void StartWorkers(int count, EngineOptions options = {},
                    ConversationFactory conversations = CountedKarvelConversation) {
    ASSERT_EQ(pool_.Start(count, settings_, store_, conversations, options), count);
  }

  // A client connected through the pool; receive_buffer shrinks its window.
  Socket Connect(int receive_buffer = 0) {
    Socket client(::socket(AF_INET, SOCK_STREAM, 0));
    if (receive_buffer > 0)
      ::setsockopt(client.Descriptor(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    const int on = 1;
    ::setsockopt(client.Descriptor(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = port_;
    EXPECT_EQ(::connect(client.Descriptor(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    platform::PeerAddress peer;
    peer.ip = platform::IpAddress::V4(htonl(INADDR_LOOPBACK));
    pool_.HandOver(MakeChannel(Socket(::accept(listener_.Descriptor(), nullptr, nullptr)), peer));
    return client;
  }

  static void SendText(const Socket& socket, const std::string& text) {
    ASSERT_EQ(::send(socket.Descriptor(), text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }

  // Reads until size bytes came, the peer closed, or 10 s passed.
  static std::string Receive(const Socket& socket, size_t size) {
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    char buffer[65536];
    while (received.size() < size && std::chrono::steady_clock::now() < deadline) {
      pollfd wait{socket.Descriptor(), POLLIN, 0};
      if (::poll(&wait, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(socket.Descriptor(), buffer, std::min(sizeof buffer, size - received.size()), 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
    }
    return received;
  }

  // True once the server has closed the connection (within 10 s).
  static bool ClosedByServer(const Socket& socket) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    char buffer[65536];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd wait{socket.Descriptor(), POLLIN, 0};
      if (::poll(&wait, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(socket.Descriptor(), buffer, sizeof buffer, 0);
      if (n <= 0) return true;
    }
    return false;
  }

  // The messages of every channel log, time stamps removed.
  std::string ChannelMessages() const {
    std::string messages;
    for (const auto& entry : std::filesystem::directory_iterator(log_dir_)) {
      std::ifstream file(entry.path(), std::ios::binary);
      std::string line;
      while (std::getline(file, line)) messages += line.substr(18, line.size() - 19) + "|";
    }
    return messages;
  }

  static bool WaitForConnections(size_t total) {
    for (int i = 0; i < 1000; ++i) {
      if (TheOpenConversations().Total() == total) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  testing::TempFolder log_folder_;
  std::filesystem::path log_dir_ = log_folder_.Path();
  config::Settings settings_;
  store::ItemStore store_;
  WorkerPool pool_;  // declared after what its workers use, so it stops first
  Socket listener_;
  uint16_t port_ = 0;
};

const std::string kVersion = "VERSION Karvel v. 0.0.1\r\n";

TEST_F(WorkerTest, AClientThatNeverReadsHoldsUpNoOneOnItsWorkerAndEndsAsAnIoError) {
  StartWorkers(1, {1500, kChannelTimeout});
  const std::string value(100000, 'v');
  Socket writer = Connect();
  SendText(writer, "set big 0 0 100000\r\n" + value + "\r\n");
  ASSERT_EQ(Receive(writer, 8), "STORED\r\n");

  Socket stuck = Connect(4096);
  std::string gets;
  for (int i = 0; i < 200; ++i) gets += "get big\r\n";
  SendText(stuck, gets);  // 20 MB of replies that will never be read

  Socket fast = Connect();
  for (int i = 0; i < 200; ++i) {
    SendText(fast, "version\r\n");
    ASSERT_EQ(Receive(fast, kVersion.size()), kVersion) << "request " << i;
  }
  // The send limit passes without progress: the stuck connection ends alone.
  ASSERT_TRUE(WaitForConnections(2));
  SendText(fast, "version\r\n");
  EXPECT_EQ(Receive(fast, kVersion.size()), kVersion);
  EXPECT_NE(ChannelMessages().find("Channel closed, IO error"), std::string::npos) << ChannelMessages();
}

TEST_F(WorkerTest, ASlowReaderGetsEveryByteInOrder) {
  StartWorkers(1);
  std::string value;
  for (int i = 0; i < 300000; ++i) value.push_back(static_cast<char>('a' + i % 26));
  Socket client = Connect(4096);
  SendText(client, "set v 0 0 300000\r\n" + value + "\r\n");
  ASSERT_EQ(Receive(client, 8), "STORED\r\n");
  SendText(client, "get v\r\nget v\r\nversion\r\n");
  const std::string block = "VALUE v 0 300000\r\n" + value + "\r\nEND\r\n";
  const size_t expected = 2 * block.size() + kVersion.size();
  std::string received;
  while (received.size() < expected) {
    std::this_thread::sleep_for(1ms);
    const std::string piece = Receive(client, std::min<size_t>(7000, expected - received.size()));
    if (piece.empty()) break;
    received += piece;
  }
  EXPECT_TRUE(received == block + block + kVersion);
}

TEST_F(WorkerTest, ADataBlockThatStopsArrivingEndsItsConnectionOneThatKeepsComingIsStored) {
  StartWorkers(1, {1500, kChannelTimeout}, protocol::MakeMemcachedConversation);
  Socket slow = Connect();
  Socket stalled = Connect();
  SendText(slow, "set slow 0 0 8\r\n");
  SendText(stalled, "set stalled 0 0 8\r\nabc");
  // The slow sender's block takes longer than the limit in all, but never
  // pauses as long.
  for (const char* piece : {"ab", "cd", "ef", "gh", "\r\n"}) {
    std::this_thread::sleep_for(500ms);
    SendText(slow, piece);
  }
  EXPECT_EQ(Receive(slow, 8), "STORED\r\n");
  EXPECT_TRUE(ClosedByServer(stalled));
  SendText(slow, "get stalled\r\n");
  EXPECT_EQ(Receive(slow, 5), "END\r\n");
  const std::string messages = ChannelMessages();
  EXPECT_NE(messages.find("Channel timeout"), std::string::npos) << messages;
}

TEST_F(WorkerTest, TheIdleLimitEndsASilentConnection) {
  StartWorkers(1, {120000, 1});
  Socket client = Connect();
  SendText(client, "version\r\n");
  EXPECT_EQ(Receive(client, kVersion.size()), kVersion);
  EXPECT_TRUE(ClosedByServer(client));
  ASSERT_TRUE(WaitForConnections(0));
  EXPECT_EQ(ChannelMessages(), "Channel open|Channel timeout|");
}

TEST_F(WorkerTest, ConnectionsAreDealtToWorkersInTurn) {
  StartWorkers(4);
  std::vector<Socket> clients;
  for (int i = 0; i < 1000; ++i) clients.push_back(Connect());
  ASSERT_TRUE(WaitForConnections(1000));
  EXPECT_EQ(TheOpenConversations().PerWorker(), (std::vector<size_t>{250, 250, 250, 250}));
}

// Connections ready at once are all read before any is fed: each still gets
// its own replies whole, also for requests longer than what one of them is
// read at first, and one whose peer closed right after its request has it
// answered before the close.
TEST_F(WorkerTest, ConnectionsReadyTogetherEachGetTheirOwnRepliesWhole) {
  StartWorkers(1, {}, protocol::MakeMemcachedConversation);
  std::vector<Socket> clients;
  for (int i = 0; i < 12; ++i) clients.push_back(Connect());
  for (int round = 0; round < 20; ++round) {
    std::vector<std::string> expected;
    for (size_t i = 0; i < clients.size(); ++i) {
      const std::string key = "k" + std::to_string(i);
      const std::string value((i % 3 == 0 ? 5000 : 10) + static_cast<size_t>(round), static_cast<char>('a' + i));
      const std::string size = std::to_string(value.size());
      SendText(clients[i], "set " + key + " 0 0 " + size + "\r\n" + value + "\r\nget " + key + "\r\n");
      expected.push_back("STORED\r\nVALUE " + key + " 0 " + size + "\r\n" + value + "\r\nEND\r\n");
    }
    for (size_t i = 0; i < clients.size(); ++i) {
      ASSERT_EQ(Receive(clients[i], expected[i].size()), expected[i]) << "round " << round << ", client " << i;
    }
  }
  for (const Socket& client : clients) {
    SendText(client, "get k0\r\n");
    ::shutdown(client.Descriptor(), SHUT_WR);
  }
  const std::string last_k0 = "VALUE k0 0 5019\r\n" + std::string(5019, 'a') + "\r\nEND\r\n";
  for (const Socket& client : clients) {
    EXPECT_EQ(Receive(client, last_k0.size()), last_k0);
    EXPECT_TRUE(ClosedByServer(client));
  }
}

TEST_F(WorkerTest, TheStopEndsEveryConnectionAtOnceAndLaterOnesAreDeclined) {
  StartWorkers(2);
  std::vector<Socket> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(Connect());
    SendText(clients.back(), "version\r\nget k");
    ASSERT_EQ(Receive(clients.back(), kVersion.size()), kVersion);
  }
  pool_.Stop();  // returns once every worker has
  EXPECT_EQ(TheOpenConversations().Total(), 0u);
  // The partial line is still processed, then each connection closes.
  for (const Socket& client : clients) {
    EXPECT_EQ(Receive(client, 5), "END\r\n");
    EXPECT_TRUE(ClosedByServer(client));
  }
  Socket late = Connect();
  EXPECT_EQ(Receive(late, 7), "ERROR\n\r");
  EXPECT_TRUE(ClosedByServer(late));
}

// The keyboard's thread may stop the pool while the accepting thread still
// hands connections over (TSan checks the two meet safely): those that come
// after the stop are declined.
TEST_F(WorkerTest, AStopFromAnotherThreadMeetsHandOversSafely) {
  StartWorkers(2);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(5ms);
    pool_.Stop();
    stopped = true;
  });
  std::vector<Socket> clients;
  while (!stopped && clients.size() < 200) clients.push_back(Connect());
  stopper.join();
  Socket late = Connect();
  EXPECT_EQ(Receive(late, 7), "ERROR\n\r");
}

}  // namespace
}  // namespace karvel::server
