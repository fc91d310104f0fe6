// Load client for TLS against plain text: each of C connections (one thread
// each) repeats a set of a 32-byte value and a get of it, D pairs in flight,
// for S seconds, and the total requests per second are printed. With --tls
// every connection first completes a TLS handshake (the server's
// certificate is not checked: this measures cost, not trust).
//
// Usage: tls_roundtrips PORT [--tls] [--conns C] [--depth D] [--seconds S]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
  int port = 0;
  bool tls = false;
  int conns = 8;
  int depth = 1;
  double seconds = 5;
};

class Link {
 public:
  Link(int port, SSL_CTX* context) {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Die("connect");
    if (context == nullptr) return;
    ssl_ = SSL_new(context);
    SSL_set_fd(ssl_, socket_);
    if (SSL_connect(ssl_) != 1) Die("TLS handshake");
  }
  ~Link() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ::close(socket_);
  }

  void Send(const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      const long n = ssl_ ? SSL_write(ssl_, data.data() + sent, static_cast<int>(data.size() - sent))
                          : ::send(socket_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) Die("send");
      sent += static_cast<size_t>(n);
    }
  }

  void Receive(size_t size) {
    char buffer[65536];
    while (size > 0) {
      const size_t want = size < sizeof buffer ? size : sizeof buffer;
      const long n = ssl_ ? SSL_read(ssl_, buffer, static_cast<int>(want)) : ::recv(socket_, buffer, want, 0);
      if (n <= 0) Die("receive");
      size -= static_cast<size_t>(n);
    }
  }

 private:
  [[noreturn]] static void Die(const char* what) {
    std::fprintf(stderr, "tls_roundtrips: %s failed\n", what);
    std::exit(1);
  }
  int socket_ = -1;
  SSL* ssl_ = nullptr;
};

Options Parse(int argc, char** argv) {
  Options options;
  if (argc < 2) {
    std::fprintf(stderr, "usage: tls_roundtrips PORT [--tls] [--conns C] [--depth D] [--seconds S]\n");
    std::exit(2);
  }
  options.port = std::atoi(argv[1]);
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--tls")
      options.tls = true;
    else if (arg == "--conns" && i + 1 < argc)
      options.conns = std::atoi(argv[++i]);
    else if (arg == "--depth" && i + 1 < argc)
      options.depth = std::atoi(argv[++i]);
    else if (arg == "--seconds" && i + 1 < argc)
      options.seconds = std::atof(argv[++i]);
  }
  return options;
}

// A set and a get of one key per pair; every reply has a known length.
void Run(const Options& options, SSL_CTX* context, int index, std::atomic<bool>& stop, std::atomic<long>& requests) {
  Link link(options.port, context);
  const std::string value(32, 'v');
  std::string batch;
  size_t reply_bytes = 0;
  for (int i = 0; i < options.depth; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "k%04d%04d", index % 10000, i % 10000);
    batch += std::string("set ") + key + " 0 0 32\r\n" + value + "\r\nget " + key + "\r\n";
    reply_bytes += 8 + (std::strlen("VALUE ") + std::strlen(key) + std::strlen(" 0 32\r\n") + 32 + 2 + 5);
  }
  long done = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    link.Send(batch);
    link.Receive(reply_bytes);
    done += 2L * options.depth;
  }
  requests += done;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = Parse(argc, argv);
  SSL_CTX* context = nullptr;
  if (options.tls) {
    context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  }
  std::atomic<bool> stop{false};
  std::atomic<long> requests{0};
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < options.conns; ++i) {
    threads.emplace_back(Run, std::cref(options), context, i, std::ref(stop), std::ref(requests));
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
  stop = true;
  for (std::thread& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.0f\n", static_cast<double>(requests.load()) / elapsed);
  if (context != nullptr) SSL_CTX_free(context);
  return 0;
}
