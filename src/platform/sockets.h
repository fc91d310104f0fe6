// TCP sockets for the listener and the connections, and the stop descriptor
// that every worker watches. Thin wrappers over the socket calls; called by
// server/ (listener, accept, declining, the connection engine). Every
// function is thread-safe for distinct sockets.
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

// No Nagle delay: replies are already coalesced by the server. Receives and
// sends on connections never wait (see ReceiveSome and SendRangesSome); the
// connection engine waits for readiness instead.
void PrepareConnectionSocket(int socket);
// One send of the whole buffer, result not examined (used to decline).
void SendOnce(int socket, const char* data, size_t size);

inline constexpr long kWouldBlock = -2;  // nothing could be taken or sent now
inline constexpr long kFailed = -1;
// Receives without waiting: >0 bytes; 0 the peer closed; kWouldBlock none
// yet; kFailed error.
long ReceiveSome(int socket, char* buffer, size_t capacity);

struct ByteRange {
  const char* data;
  size_t size;
};
// Sends without waiting, gathering the ranges in one write: >0 bytes taken;
// kWouldBlock none; kFailed error.
long SendRangesSome(int socket, const ByteRange* ranges, size_t count);

// The stop: raised once when the process terminates. The stop descriptor
// stays readable from then on, and every worker's event set watches it.
// RaiseStop is async-signal-safe.
void CreateStopDescriptor();
void RaiseStop();
bool StopRaised();

// Raises the soft limit of open descriptors to the hard limit.
void RaiseDescriptorLimit();

}  // namespace karvel::platform
