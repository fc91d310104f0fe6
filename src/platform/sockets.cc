/*
 * Opens TCP and Unix listening sockets, accepts connections from them in turn and moves bytes over
 * the connections. Binding a Unix socket also records the identity of its file, by which
 * RemoveUnixSocketFiles later unlinks just the files this process made. AcceptOrBreak sleeps on
 * the listeners and the break descriptor together, while ReceiveSome and SendRangesSome do not
 * wait at all and report would-block instead. A process-wide eventfd carries the stop: RaiseStop
 * makes it readable, and nothing here reads it back, so it stays raised for whoever polls it.
 */
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/events.h"
#include "platform/signals.h"

namespace karvel::platform {
namespace {

// -1 until CreateStopDescriptor succeeds; RaiseStop does nothing before that.
int g_stop_descriptor = -1;

// The socket files this process bound: written at start-up before any other
// thread exists, read by the termination path.
struct UnixSocketFile {
  std::string path;
  // Device and inode together identify the file itself, since another process may later put its
  // own socket at the same path.
  dev_t device;
  ino_t inode;
};
std::vector<UnixSocketFile>& BoundUnixFiles() {
  static std::vector<UnixSocketFile> files;
  return files;
}

// Linux hands pending network errors of the new connection to accept; they
// concern that connection only, so they are passed over like an abort.
AcceptStatus SortAcceptError(int error_number) {
  switch (error_number) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      // Kept apart from the transient errors because the connection stays queued: an immediate
      // retry would fail the same way until resources are freed.
      return AcceptStatus::kOutOfResources;
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return AcceptStatus::kTransient;
    default:
      return AcceptStatus::kFailed;
  }
}

IoStatus SortIoError(int error_number) {
  return error_number == EAGAIN || error_number == EWOULDBLOCK ? IoStatus::kWouldBlock : IoStatus::kFailed;
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before it is overwritten, or it would leak.
    Close();
    descriptor_ = other.descriptor_;
    other.descriptor_ = -1;
  }
  return *this;
}

void Socket::Close() {
  if (descriptor_ < 0) return;
  ::close(descriptor_);
  // Makes a second Close harmless: the kernel may by then have given the same number to another
  // file.
  descriptor_ = -1;
}

void Socket::ShutDownAndClose() {
  // shutdown acts on the connection, not just this descriptor, so it also wakes a thread blocked
  // in recv on it.
  if (descriptor_ >= 0) ::shutdown(descriptor_, SHUT_RDWR);
  Close();
}

std::optional<ServiceEntry> LookupService(const char* name, const char* protocol) {
  const servent* entry = ::getservbyname(name, protocol);
  if (entry == nullptr) return std::nullopt;
  // s_port is already in network byte order and is passed on unconverted.
  return ServiceEntry{entry->s_name != nullptr ? entry->s_name : "", entry->s_proto != nullptr ? entry->s_proto : "",
                      static_cast<uint16_t>(entry->s_port)};
}

// kUnavailable means that the machine lacks the address or its family; any other failure, such as
// a port in use, is kRetry.
BoundSocket BindListenSocket(const IpAddress& address, uint16_t port_network_order) {
  Socket socket(::socket(address.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.Open()) return {errno == EAFNOSUPPORT ? BindOutcome::kUnavailable : BindOutcome::kRetry, Socket()};
  int bound = -1;
  if (address.v6) {
    const int on = 1;
    // Without this, a socket on the IPv6 wildcard address could also claim the port for IPv4, and
    // a separate IPv4 bind to it would fail.
    if (::setsockopt(socket.Descriptor(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
      return {BindOutcome::kRetry, Socket()};
    }
    sockaddr_in6 target{};
    target.sin6_family = AF_INET6;
    target.sin6_port = port_network_order;
    std::memcpy(&target.sin6_addr, address.bytes.data(), 16);
    bound = ::bind(socket.Descriptor(), reinterpret_cast<const sockaddr*>(&target), sizeof target);
  } else {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = port_network_order;
    target.sin_addr.s_addr = address.V4NetworkOrder();
    bound = ::bind(socket.Descriptor(), reinterpret_cast<const sockaddr*>(&target), sizeof target);
  }
  if (bound == 0) return {BindOutcome::kBound, std::move(socket)};
  // errno is read at once, before another system call can replace it.
  const bool unavailable = errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT;
  return {unavailable ? BindOutcome::kUnavailable : BindOutcome::kRetry, Socket()};
}

namespace {

sockaddr_un UnixAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most 107 of the 108 bytes, so the zeroed last byte ends the string. A longer path is
  // cut here, and BindUnixListenSocket turns it away by its length.
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
  return address;
}

// Whether a server accepts on the socket file: a connection is taken or
// queued (a full queue says EAGAIN), while a file nobody listens on refuses.
enum class SocketFileState { kStale, kLive, kUnknown };
SocketFileState ProbeSocketFile(const sockaddr_un& address) {
  // Non-blocking, so that a full queue answers with EAGAIN instead of holding up start-up.
  Socket probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe.Open()) return SocketFileState::kUnknown;
  if (::connect(probe.Descriptor(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return SocketFileState::kLive;
  }
  if (errno == ECONNREFUSED) return SocketFileState::kStale;
  // Any other error, such as a lack of permission, proves nothing about a listener, so the caller
  // leaves the file alone.
  return errno == EAGAIN ? SocketFileState::kLive : SocketFileState::kUnknown;
}

// Makes room for binding at the path: true when nothing is there, or when a
// stale socket file was there and is gone.
bool ClearStaleSocketFile(const std::string& path, const sockaddr_un& address) {
  struct stat status {};
  // lstat does not follow links, so a link at the path counts as no socket and is kept.
  if (::lstat(path.c_str(), &status) != 0) return errno == ENOENT;
  if (!S_ISSOCK(status.st_mode)) return false;
  if (ProbeSocketFile(address) != SocketFileState::kStale) return false;
  // ENOENT means that someone else removed the file in between, which leaves the path just as
  // free.
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace

BoundSocket BindUnixListenSocket(const std::string& path, unsigned mode) {
  const sockaddr_un address = UnixAddress(path);
  // The length is tested first, so a path that was cut short is neither probed nor unlinked.
  if (path.size() >= sizeof address.sun_path || !ClearStaleSocketFile(path, address)) {
    return {BindOutcome::kUnavailable, Socket()};
  }
  Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.Open()) return {BindOutcome::kUnavailable, Socket()};
  if (::bind(socket.Descriptor(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return {BindOutcome::kUnavailable, Socket()};
  }
  // Until listen, connecting is refused, so the mode is in place before the
  // first peer can reach the socket. Listening at once then closes the window
  // in which a client started beside the server finds the file and is refused:
  // its connection waits in the queue until the accept loop runs.
  struct stat status {};
  // bind has created the file by now, so a failure of any of these calls has to remove it again.
  // lstat takes the identity that the clean-up compares.
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0 || ::lstat(path.c_str(), &status) != 0 ||
      ::listen(socket.Descriptor(), SOMAXCONN) != 0) {
    ::unlink(path.c_str());
    return {BindOutcome::kUnavailable, Socket()};
  }
  BoundUnixFiles().push_back({path, status.st_dev, status.st_ino});
  return {BindOutcome::kBound, std::move(socket)};
}

void RemoveUnixSocketFiles() {
  for (const UnixSocketFile& file : BoundUnixFiles()) {
    struct stat status {};
    if (::lstat(file.path.c_str(), &status) != 0) continue;
    // If another server has since replaced the file, the device or inode differs and its socket
    // stays.
    if (status.st_dev == file.device && status.st_ino == file.inode) ::unlink(file.path.c_str());
  }
}

// On a socket that already listens, such as one from BindUnixListenSocket, this only changes the
// backlog.
bool ListenOn(int socket, int backlog) { return ::listen(socket, backlog) == 0; }

int LargestBacklog() { return SOMAXCONN; }
uint16_t PortToNetworkOrder(uint16_t port) { return htons(port); }
uint16_t PortToHostOrder(uint16_t port) { return ntohs(port); }

namespace {

void ReadPeer(const sockaddr_storage& address, PeerAddress& peer) {
  if (address.ss_family == AF_UNIX) {
    // A Unix peer has no IP address or port, so those fields stay as they came in. local is set
    // but not cleared in this function, so peer should arrive freshly initialised.
    peer.local = true;
    return;
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    peer.ip.v6 = true;
    std::memcpy(peer.ip.bytes.data(), &v6.sin6_addr, 16);
    peer.port_network_order = v6.sin6_port;
    return;
  }
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
  peer.ip = IpAddress::V4(v4.sin_addr.s_addr);
  peer.port_network_order = v4.sin_port;
}

}  // namespace

BoundAddress BoundAddressOf(int socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  BoundAddress bound;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return bound;
  ReadPeer(address, bound.address);
  if (bound.address.local) {
    const auto& unix_address = reinterpret_cast<const sockaddr_un&>(address);
    // A path that fills sun_path need not end in a zero byte, hence the bounded length.
    bound.unix_path.assign(unix_address.sun_path, strnlen(unix_address.sun_path, sizeof unix_address.sun_path));
  }
  return bound;
}

namespace {

AcceptResult Failure() {
  // Copied once, so that the status and the reported number come from the same error.
  const int error_number = errno;
  return {SortAcceptError(error_number), Socket(), error_number};
}

}  // namespace

// Waits without a time limit, then accepts at most one connection. turn belongs to the caller and
// carries the rotation from call to call, so that a busy listener cannot starve the others.
AcceptResult AcceptOrBreak(const std::vector<Socket>& listen_sockets, int break_descriptor, size_t& turn,
                           PeerAddress& peer) {
  const size_t count = listen_sockets.size();
  // The break comes first: a break and a waiting client together end the loop.
  std::vector<pollfd> fds;
  // poll skips a negative descriptor, so -1 here simply means that no break can arrive. This entry
  // shifts the listeners by one: fds[i + 1] belongs to listen_sockets[i].
  fds.push_back({break_descriptor, POLLIN, 0});
  for (const Socket& listen_socket : listen_sockets) fds.push_back({listen_socket.Descriptor(), POLLIN, 0});
  const int n = ::poll(fds.data(), fds.size(), -1);
  // A hang-up also makes the descriptor readable, but TakeBreak handles it and returns false, so
  // the listeners are still looked at.
  if (n > 0 && break_descriptor >= 0 && (fds[0].revents & POLLIN) != 0 && TakeBreak(break_descriptor))
    return {AcceptStatus::kBreakArrived, Socket(), 0};
  if (n < 0) return Failure();
  for (size_t tried = 0; tried < count; ++tried) {
    // With three listeners, turn 2 and listeners 0 and 2 ready, listener 2 is accepted and turn
    // becomes 3; the next call starts at 3 % 3 = 0.
    const size_t index = (turn + tried) % count;
    // Any event counts, errors included, so that accept4 fetches the listener's error and Failure
    // sorts it.
    if (fds[index + 1].revents == 0) continue;
    turn = index + 1;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    Socket socket(
        ::accept4(listen_sockets[index].Descriptor(), reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC));
    if (!socket.Open()) return Failure();
    ReadPeer(address, peer);
    return {AcceptStatus::kAccepted, std::move(socket), 0};
  }
  // Reached when, for instance, only a hang-up ended the poll; the caller can just call again.
  return {AcceptStatus::kTransient, Socket(), 0};
}

void PrepareConnectionSocket(int socket) {
  // Turns off Nagle's algorithm, so that small replies leave at once. On a Unix socket the option
  // fails without effect, so the result is not checked.
  const int on = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool MakeNonBlocking(int socket) {
  const int flags = ::fcntl(socket, F_GETFL);
  // The flags read before are kept, as F_SETFL replaces the whole set.
  return flags >= 0 && ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

void SendOnce(int socket, const char* data, size_t size) {
  // One attempt, which may send only part. MSG_NOSIGNAL turns a closed peer into an error instead
  // of a SIGPIPE.
  ssize_t ignored = ::send(socket, data, size, MSG_NOSIGNAL);
  (void)ignored;
}

IoResult ReceiveSome(int socket, char* buffer, size_t capacity) {
  for (;;) {
    const ssize_t n = ::recv(socket, buffer, capacity, MSG_DONTWAIT);
    if (n > 0) return {IoStatus::kDone, static_cast<size_t>(n)};
    // recv gives 0 once the peer has finished sending, but also for a capacity of 0, so the buffer
    // must not be empty.
    if (n == 0) return {IoStatus::kClosed};
    if (errno != EINTR) return {SortIoError(errno)};
  }
}

namespace {

// A reply in one piece, the common case, skips sendmsg's copying in of the
// message header and its vector.
IoResult SendOneRange(int socket, const ByteRange& range) {
  for (;;) {
    const ssize_t n = ::send(socket, range.data, range.size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return {IoStatus::kDone, static_cast<size_t>(n)};
    if (errno != EINTR) return {SortIoError(errno)};
  }
}

}  // namespace

// The count returned may end in the middle of a range, and ranges past kMaxRangesPerSend are not
// offered at all, so the caller has to advance by the bytes sent and call again for the rest.
IoResult SendRangesSome(int socket, const ByteRange* ranges, size_t count) {
  if (count == 1) return SendOneRange(socket, ranges[0]);
  iovec vectors[kMaxRangesPerSend];
  const size_t used = count < kMaxRangesPerSend ? count : kMaxRangesPerSend;
  // iovec has no const form; sendmsg only reads through the pointer.
  for (size_t i = 0; i < used; ++i) vectors[i] = {const_cast<char*>(ranges[i].data), ranges[i].size};
  msghdr message{};
  message.msg_iov = vectors;
  message.msg_iovlen = used;
  for (;;) {
    const ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return {IoStatus::kDone, static_cast<size_t>(n)};
    if (errno != EINTR) return {SortIoError(errno)};
  }
}

void CreateStopDescriptor() {
  // A repeated call keeps the first descriptor, which other threads may already be polling.
  if (g_stop_descriptor < 0) g_stop_descriptor = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void RaiseStop() {
  if (g_stop_descriptor < 0) return;
  const uint64_t one = 1;
  // Adds 1 to the eventfd's counter, which stays readable until someone reads it. The write does
  // not block, and raising the stop again is harmless.
  ssize_t ignored = ::write(g_stop_descriptor, &one, sizeof one);
  (void)ignored;
}

int StopDescriptor() { return g_stop_descriptor; }

int32_t DescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return INT32_MAX;
  // An unlimited setting is a huge number and is cut to INT32_MAX, the same value as when the
  // limit cannot be read.
  return limit.rlim_cur > static_cast<rlim_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(limit.rlim_cur);
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // A process may raise its soft limit up to the hard one without privileges. DescriptorLimit
  // reads the soft limit, so it shows the gain only when called afterwards.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace karvel::platform
