#include "server/connection_listing.h"

#include "platform/clock.h"
#include "stats/connection_table.h"

namespace karvel::server {
namespace {

// memcached prints "?:<AF 0>" for such a peer; karvel names it as its
// console and log lines do.
constexpr char kUnnamedPeer[] = "unix";

std::string IpPortText(const platform::PeerAddress& address) {
  const std::string port = std::to_string(platform::PortToHostOrder(address.port_network_order));
  const std::string ip = platform::IpText(address.ip);
  return address.ip.v6 ? "tcp6:[" + ip + "]:" + port : "tcp:" + ip + ":" + port;
}

}  // namespace

std::string ListedPeerText(const platform::PeerAddress& peer) {
  return peer.local ? std::string(kUnnamedPeer) : IpPortText(peer);
}

std::vector<std::string> ListListeners(const std::vector<platform::Socket>& listeners) {
  std::vector<std::string> names;
  stats::ConnectionTable& table = stats::NewConnectionTable();
  const int64_t now_s = platform::MonotonicMs() / 1000;
  for (const platform::Socket& socket : listeners) {
    const platform::BoundAddress bound = platform::BoundAddressOf(socket.Descriptor());
    names.push_back(bound.address.local ? "unix:" + bound.unix_path : IpPortText(bound.address));
    // Listed for the process's life: the listeners close only as it ends.
    auto* const facts = new stats::ConnectionFacts();
    facts->SetTexts(socket.Descriptor(), names.back(), "");
    facts->SetState(stats::ConnectionState::kListening);
    facts->SetLastRequest(now_s);
    table.List(*facts);
  }
  return names;
}

}  // namespace karvel::server
