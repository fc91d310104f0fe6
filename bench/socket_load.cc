// Closed-loop load over TCP or a Unix socket with the same client code, so
// that the two transports are compared and nothing else: one thread per
// connection sends a batch of requests (gets and sets of the memcached text
// protocol), reads every reply, and starts again until the time is up.
//
//   socket_load (--tcp HOST:PORT | --unix PATH) [--conns N] [--depth D]
//               [--seconds S] [--get-ratio R] [--value-size B] [--keys K]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// Filled once by ReadOptions before the first thread starts, then read by every RunConnection
// through one const reference, so it needs no lock. Exactly one of tcp and unix_path is non-empty
// once ReadOptions has returned, and RunConnection picks the transport by testing tcp.
struct Options {
  std::string tcp;
  std::string unix_path;
  int conns = 50;
  int depth = 1;
  double seconds = 5;
  double get_ratio = 0.9;
  int value_size = 32;
  int keys = 10000;
};

int ConnectTcp(const std::string& host_port) {
  const size_t colon = host_port.rfind(':');
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(host_port.c_str() + colon + 1)));
  inet_pton(AF_INET, host_port.substr(0, colon).c_str(), &address.sin_addr);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  const int on = 1;
  // Without this, Nagle's algorithm could hold back a small batch until earlier data is
  // acknowledged, and the TCP figure would measure that wait.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

int ConnectUnix(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying one byte less than the array holds leaves the last byte of the zeroed struct as the
  // terminator.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  return fd;
}

// send may take only part of a large batch, so the loop resumes at the first unsent byte.
// MSG_NOSIGNAL turns a closed peer into an error return, where SIGPIPE would end the whole
// process.
bool SendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Replies end in "END\r\n" (get) or "STORED\r\n" (set); values are all 'v',
// so neither ending can appear inside one.
size_t CountReplies(std::string& pending) {
  size_t count = 0;
  size_t consumed = 0;
  for (;;) {
    const size_t end = pending.find("\r\n", consumed);
    if (end == std::string::npos) break;
    const std::string_view line(pending.data() + consumed, end - consumed);
    if (line == "END" || line == "STORED") ++count;
    consumed = end + 2;
  }
  // Only whole lines are dropped; a partial one waits for the next recv. From "VALUE key:7 0
  // 2\r\nvv\r\nEND\r\nSTO" the count is 1 and "STO" stays, to become "STORED" later.
  pending.erase(0, consumed);
  return count;
}

void RunConnection(const Options& options, int index, std::atomic<bool>& stop, std::atomic<uint64_t>& done,
                   std::atomic<uint64_t>& failures) {
  const int fd = options.tcp.empty() ? ConnectUnix(options.unix_path) : ConnectTcp(options.tcp);
  if (fd < 0) {
    failures.fetch_add(1);
    return;
  }
  // Each connection gets its own fixed seed (1 for index 0, 7920 for index 1), so its request
  // sequence repeats from run to run.
  std::mt19937 random(static_cast<uint32_t>(index) * 7919U + 1U);
  std::uniform_real_distribution<double> coin(0, 1);
  std::uniform_int_distribution<int> key(0, options.keys - 1);
  const std::string value(static_cast<size_t>(options.value_size), 'v');
  std::string batch;
  std::string pending;
  char buffer[65536];
  uint64_t local = 0;
  // The flag is looked at only between batches, so a batch already sent is read to its last reply
  // before the thread leaves. Relaxed order is enough because the flag guards no other data.
  while (!stop.load(std::memory_order_relaxed)) {
    batch.clear();
    for (int i = 0; i < options.depth; ++i) {
      const std::string name = "key:" + std::to_string(key(random));
      // coin lies in [0, 1), so a ratio of 1 gives only gets and 0 only sets.
      if (coin(random) < options.get_ratio) {
        batch += "get " + name + "\r\n";
      } else {
        batch += "set " + name + " 0 0 " + std::to_string(value.size()) + "\r\n" + value + "\r\n";
      }
    }
    if (!SendAll(fd, batch)) break;
    size_t answered = 0;
    while (answered < static_cast<size_t>(options.depth)) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        failures.fetch_add(1);
        close(fd);
        return;
      }
      pending.append(buffer, static_cast<size_t>(n));
      answered += CountReplies(pending);
    }
    // Counted locally and added to done once at the end, so that threads do not contend for one
    // atomic while being measured.
    local += answered;
  }
  done.fetch_add(local);
  close(fd);
}

Options ReadOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--tcp")
      options.tcp = value;
    else if (name == "--unix")
      options.unix_path = value;
    else if (name == "--conns")
      options.conns = std::atoi(value);
    else if (name == "--depth")
      options.depth = std::atoi(value);
    else if (name == "--seconds")
      options.seconds = std::atof(value);
    else if (name == "--get-ratio")
      options.get_ratio = std::atof(value);
    else if (name == "--value-size")
      options.value_size = std::atoi(value);
    else if (name == "--keys")
      options.keys = std::atoi(value);
    else {
      std::fprintf(stderr, "socket_load: unknown option %s\n", name.c_str());
      std::exit(2);
    }
  }
  // Equal means both were given or neither was.
  if (options.tcp.empty() == options.unix_path.empty()) {
    std::fprintf(stderr, "socket_load: give exactly one of --tcp HOST:PORT and --unix PATH\n");
    std::exit(2);
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ReadOptions(argc, argv);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> failures{0};
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < options.conns; ++i) {
    // std::thread copies its arguments, hence the reference wrappers; the locals they refer to
    // stay alive until the joins below.
    threads.emplace_back(RunConnection, std::cref(options), i, std::ref(stop), std::ref(done), std::ref(failures));
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
  stop = true;
  // Joining comes before both the clock and the total are read: threads add to done only as they
  // finish, and the time spent on their last batches belongs in elapsed. If 5 seconds of load take
  // 0.1 more to drain, the total is divided by 5.1.
  for (std::thread& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s requests/s %.0f failures %llu\n", options.tcp.empty() ? "unix" : "tcp",
              static_cast<double>(done.load()) / elapsed, static_cast<unsigned long long>(failures.load()));
  return failures.load() == 0 ? 0 : 1;
}
