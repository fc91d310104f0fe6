// Connections as the accept loop hands them on: the TChannel record of each
// accepted socket, the connection lines of the console and main log,
// refusing a peer the allow-list leaves out, and declining a connection that
// cannot be taken on with the 7 bytes "ERROR" LF CR, or one over MAXCONNS
// with its dialect's refusal. Called by the accept
// loop and the workers.
#pragma once

#include <cstdint>
#include <string>

#include "config/settings.h"
#include "platform/sockets.h"
#include "server/connection_limit.h"
#include "stats/counters.h"

namespace karvel::server {

struct TChannel {
  ConnectionPlace place;     // first, so that it is given back after the socket is closed
  platform::Socket Socket;   // the connection's, until it is closed
  uint32_t PeerIp = 0;       // IPv4 peers; 0 for IPv6 ones
  platform::IpAddress Peer;  // either family
  std::string AddrText;      // dotted decimal cut to 20 characters, the whole IPv6 text, or "unix"
  // The peer and the listener it came in on, as the connection listing names them.
  std::string ListedPeer;
  std::string ListedListener;
};

// The idle limit of a connection, in seconds per line.
inline constexpr int32_t kChannelTimeout = 120000;

TChannel MakeChannel(platform::Socket socket, const platform::PeerAddress& peer);

// "Memcache request from <addr> - accepted." on the console, and in the main
// log at LOGLEVEL 2 and above.
void ReportAccepted(const TChannel& channel);

// A peer outside the allow-list: closed without a byte, counted, and
// "Connection refused from <addr>" in the main log at LOGLEVEL 2 and above.
void Refuse(platform::Socket socket, const platform::PeerAddress& peer, stats::Counters& counters);

// Reports the connection as declined, sends the decline bytes and closes it.
void Decline(TChannel& channel);

// A connection over MAXCONNS: declined as above in karvel's dialect; in
// memcached's, "ERROR Too many open connections" CR LF, as memcached tells
// such a client, and a declined line that says why.
void DeclineOverLimit(TChannel& channel, config::Dialect dialect);

}  // namespace karvel::server
