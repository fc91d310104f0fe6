// TCP sockets for the listener and the connections, and the stop descriptor
// that every connection wait watches. Thin wrappers over the socket calls;
// called by server/ (listener, accept, declining) and protocol/socket_text
// (connection I/O). Every function is thread-safe for distinct sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace karvel::platform {

struct ServiceEntry {
  std::string name;
  std::string protocol;
  uint16_t port_network_order = 0;
};
std::optional<ServiceEntry> LookupService(const char* name, const char* protocol);

// The 16-byte IPv4 address that accept returns.
struct PeerAddress {
  uint16_t family = 0;
  uint16_t port_network_order = 0;
  uint32_t ip_network_order = 0;
};
std::string AddressText(uint32_t ip_network_order);

int CreateStreamSocket();  // -1 on failure
bool BindAnyAddress(int socket, uint16_t port_network_order);
bool ListenOn(int socket, int backlog);
// The kernel's largest listen backlog.
int LargestBacklog();
uint16_t PortToNetworkOrder(uint16_t port);
uint16_t PortToHostOrder(uint16_t port);
// Waits for a connection or for a console break on break_descriptor; gives the
// accepted socket, -1 when accept failed, or -2 when the break arrived.
int AcceptOrBreak(int listen_socket, int break_descriptor, PeerAddress& peer);
inline constexpr int kBreakArrived = -2;

void CloseSocket(int& socket);  // shutdown both directions, close, -1
void ClosePlain(int socket);    // close without shutdown

// No Nagle delay: replies are already coalesced by the server. The socket
// stays blocking for receives (each receive waits in the kernel until bytes
// come or its time limit passes); sends never block (see SendSome).
void PrepareConnectionSocket(int socket);
// One send of the whole buffer, result not examined (used to decline).
void SendOnce(int socket, const char* data, size_t size);

enum class WaitResult { kReady, kTimedOut, kStopped, kFailed };
// Waits until the socket is writable, timeout_ms passes, or the server's stop
// descriptor is raised.
WaitResult WaitWritable(int socket, int64_t timeout_ms);

inline constexpr long kWouldBlock = -2;  // nothing could be sent, or the receive time limit passed
inline constexpr long kFailed = -1;
// Limits how long one receive on the socket may wait; false on failure.
bool SetReceiveTimeLimit(int socket, int64_t limit_ms);
// Waits for bytes: >0 bytes; 0 the peer closed (or the server stopped, see
// StopRaised); kWouldBlock the time limit passed; kFailed error.
long Receive(int socket, char* buffer, size_t capacity);
// Sends without waiting: >0 bytes taken; kWouldBlock none; kFailed error.
long SendSome(int socket, const char* data, size_t size);

struct ByteRange {
  const char* data;
  size_t size;
};
// The same for several ranges in one gathering write, leaving out the first
// skip bytes of the first range (those already sent).
long SendRangesSome(int socket, const ByteRange* ranges, size_t count, size_t skip);

// The stop: raised once when the process terminates. Every wait for
// writability watches the stop descriptor, and every tracked connection is
// shut down for reading so that its receive returns at once. RaiseStop is
// async-signal-safe.
void CreateStopDescriptor();
void RaiseStop();
bool StopRaised();

// Keeps a connection's socket known to RaiseStop while the owner lives. Owned
// by the connection's thread; the socket must outlive it.
class TrackedConnection {
 public:
  explicit TrackedConnection(int socket);
  ~TrackedConnection();
  TrackedConnection(const TrackedConnection&) = delete;
  TrackedConnection& operator=(const TrackedConnection&) = delete;

 private:
  friend void RaiseStop();
  int socket_;
  TrackedConnection* previous_ = nullptr;
  TrackedConnection* next_ = nullptr;
};

// Raises the soft limit of open descriptors to the hard limit.
void RaiseDescriptorLimit();

}  // namespace karvel::platform
