// Connections as the accept loop hands them on: the TChannel record of each
// accepted socket, the connection lines of the console and main log, and
// declining a connection that cannot be taken on with the 7 bytes "ERROR"
// LF CR. Called by the accept loop and the workers.
#pragma once

#include <cstdint>
#include <string>

#include "platform/sockets.h"

namespace karvel::server {

struct TChannel {
  int Socket = -1;
  uint32_t PeerIp = 0;
  std::string AddrText;  // dotted decimal, at most 20 characters
};

// The idle limit of a connection, in seconds per line.
inline constexpr int32_t kChannelTimeout = 120000;

TChannel MakeChannel(int socket, const platform::PeerAddress& peer);

// "Memcache request from <addr> - accepted." on the console, and in the main
// log at LOGLEVEL 2 and above.
void ReportAccepted(const TChannel& channel);

// Reports the connection as declined, sends the decline bytes and closes it.
void Decline(TChannel& channel);

}  // namespace karvel::server
