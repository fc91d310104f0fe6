// TCP and Unix sockets for the listeners and the connections, and the stop descriptor
// that every worker watches. Thin wrappers over the socket calls; called by
// server/ (listener, accept, declining, the connection engine). Every
// function is thread-safe for distinct sockets. Socket owns a descriptor:
// whoever holds one closes it, and nothing else does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ip_address.h"

namespace karvel::platform {

// An open socket descriptor, closed when its owner lets go of it. The plain
// close frees the number before the peer sees the end; ShutDownAndClose tells
// the peer first.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int descriptor) : descriptor_(descriptor) {}
  Socket(Socket&& other) noexcept : descriptor_(other.descriptor_) { other.descriptor_ = -1; }
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { Close(); }

  int Descriptor() const { return descriptor_; }
  bool Open() const { return descriptor_ >= 0; }
  void Close();
  void ShutDownAndClose();

 private:
  int descriptor_ = -1;
};

struct ServiceEntry {
  std::string name;
  std::string protocol;
  uint16_t port_network_order = 0;
};
std::optional<ServiceEntry> LookupService(const char* name, const char* protocol);

// The address of an accepted peer, IPv4 or IPv6, or a peer on a Unix
// socket (local), which has no address.
struct PeerAddress {
  IpAddress ip;
  uint16_t port_network_order = 0;
  bool local = false;
};

// The address a socket is bound to, as a listener names itself: its IP
// address and port, or (local) its Unix socket's path.
struct BoundAddress {
  PeerAddress address;
  std::string unix_path;
};
BoundAddress BoundAddressOf(int socket);

// A stream socket of the address's family, bound to it. An IPv6 socket takes
// IPv6 peers only, so IPv4 peers always arrive as IPv4 addresses.
enum class BindOutcome {
  kBound,
  kUnavailable,  // the host has no such address or no such family
  kRetry,        // the port is in use, or the socket could not be had now
};
struct BoundSocket {
  BindOutcome outcome;
  Socket socket;  // only for kBound
};
BoundSocket BindListenSocket(const IpAddress& address, uint16_t port_network_order);
// A stream socket bound to a Unix socket file at path, its file given mode's
// permission bits before anyone can connect. A socket file nobody accepts on
// (connecting is refused) is replaced; anything else at the path (a file
// that is not a socket, a socket a live server accepts on, a path that cannot
// be checked) is left alone and gives kUnavailable. A bound file is removed
// by RemoveUnixSocketFiles.
BoundSocket BindUnixListenSocket(const std::string& path, unsigned mode);
// Removes the socket files this process bound, each only while it is still
// the one bound. Async-signal-safe; for the termination path.
void RemoveUnixSocketFiles();
bool ListenOn(int socket, int backlog);
// The kernel's largest listen backlog.
int LargestBacklog();
uint16_t PortToNetworkOrder(uint16_t port);
uint16_t PortToHostOrder(uint16_t port);
// What waiting for a connection came to. Accept failures are sorted so that
// the accept loop can retry the passing ones at once and back off from the
// lasting ones: kOutOfResources is descriptor or memory exhaustion (EMFILE,
// ENFILE, ENOBUFS, ENOMEM), which lasts until something is closed;
// kTransient is a connection that went away before it was taken, an
// interrupted wait or a network error the next accept does not repeat;
// kFailed is anything else (the listening socket itself is unusable).
enum class AcceptStatus { kAccepted, kBreakArrived, kTransient, kOutOfResources, kFailed };
struct AcceptResult {
  AcceptStatus status = AcceptStatus::kFailed;
  Socket socket;         // kAccepted only
  int error_number = 0;  // kTransient, kOutOfResources and kFailed
};
// Waits for a connection on any of the listeners or for a console break on
// break_descriptor (see TakeBreak: a hang-up alone is handled there and comes
// back as kTransient). turn is the caller's: listeners that are ready
// together are served in turn across calls.
AcceptResult AcceptOrBreak(const std::vector<Socket>& listen_sockets, int break_descriptor, size_t& turn,
                           PeerAddress& peer);

// No Nagle delay: replies are already coalesced by the server. Receives and
// sends on connections never wait (see ReceiveSome and SendRangesSome); the
// connection engine waits for readiness instead.
void PrepareConnectionSocket(int socket);
// For code that calls the socket functions itself (OpenSSL): every call on
// the socket returns at once instead of waiting.
bool MakeNonBlocking(int socket);
// One send of the whole buffer, result not examined (used to decline).
void SendOnce(int socket, const char* data, size_t size);

// What one receive or send without waiting did: kDone moved bytes (a send may
// move 0 when it was given nothing), kWouldBlock moved nothing now, kClosed the
// peer closed (receives only), kFailed the connection is broken.
enum class IoStatus { kDone, kWouldBlock, kClosed, kFailed };
struct IoResult {
  IoStatus status = IoStatus::kFailed;
  size_t bytes = 0;  // kDone only
};
IoResult ReceiveSome(int socket, char* buffer, size_t capacity);

struct ByteRange {
  const char* data;
  size_t size;
};
// The most ranges one send gathers; more are left for the next send.
inline constexpr size_t kMaxRangesPerSend = 64;
// Sends without waiting, gathering the ranges in one write.
IoResult SendRangesSome(int socket, const ByteRange* ranges, size_t count);

// The stop: raised once when the process terminates. The stop descriptor
// stays readable from then on, and every worker's event set watches it.
// RaiseStop is async-signal-safe.
void CreateStopDescriptor();
void RaiseStop();

// Raises the soft limit of open descriptors to the hard limit.
void RaiseDescriptorLimit();
// The soft limit of open descriptors, at most INT32_MAX.
int32_t DescriptorLimit();

}  // namespace karvel::platform
