/*
 * Turns an accepted socket into a channel that owns it and carries its peer's printable address,
 * then reports or declines it. MakeChannel has to run before the reporting and declining
 * functions, because they read AddrText and the socket from the channel. Refuse works on the bare
 * socket and peer instead, so it needs no channel.
 */
#include "server/channel.h"

#include <algorithm>
#include <utility>

#include "log/console_log.h"
#include "log/log_setup.h"
#include "text/cut_text.h"

namespace karvel::server {
namespace {

constexpr char kDeclineBytes[] = {'E', 'R', 'R', 'O', 'R', '\n', '\r'};
constexpr char kTooManyConnections[] = "ERROR Too many open connections\r\n";
constexpr size_t kMaxAddrText = 20;
constexpr char kLocalPeerText[] = "unix";

void ReportConnection(const TChannel& channel, std::string_view outcome) {
  const std::string message = text::CutText("Memcache request from " + channel.AddrText + " " + std::string(outcome));
  log::ConsoleLine(message);
  if (log::MainLogWants(log::kConnectionRecords)) log::LogLine(message);
}

}  // namespace

TChannel MakeChannel(platform::Socket socket, const platform::PeerAddress& peer) {
  TChannel channel;
  channel.Socket = std::move(socket);
  channel.Peer = peer.ip;
  channel.PeerIp = peer.ip.v6 ? 0 : peer.ip.V4NetworkOrder();
  // A local peer gets a fixed name, and the early return keeps IpText from being called for it.
  if (peer.local) {
    channel.AddrText = kLocalPeerText;
    return channel;
  }
  channel.AddrText = platform::IpText(peer.ip);
  if (!peer.ip.v6) channel.AddrText.resize(std::min(channel.AddrText.size(), kMaxAddrText));
  return channel;
}

void ReportAccepted(const TChannel& channel) { ReportConnection(channel, "- accepted."); }

void Refuse(platform::Socket socket, const platform::PeerAddress& peer, stats::Counters& counters) {
  socket.ShutDownAndClose();
  counters.Add(stats::Counter::kRefusedConnections);
  if (log::MainLogWants(log::kConnectionRecords)) log::LogLine("Connection refused from " + platform::IpText(peer.ip));
}

void Decline(TChannel& channel) {
  ReportConnection(channel, "- declined. Error thread create.");
  // The bytes have to go out before the close, and the result is ignored because the connection
  // ends either way.
  platform::SendOnce(channel.Socket.Descriptor(), kDeclineBytes, sizeof kDeclineBytes);
  channel.Socket.ShutDownAndClose();
}

void DeclineOverLimit(TChannel& channel, config::Dialect dialect) {
  if (dialect == config::Dialect::kKarvel) {
    Decline(channel);
    return;
  }
  ReportConnection(channel, "- declined. Too many open connections.");
  // The size leaves out the literal's terminating NUL; kDeclineBytes is a plain character list
  // without one and is sent whole.
  platform::SendOnce(channel.Socket.Descriptor(), kTooManyConnections, sizeof kTooManyConnections - 1);
  channel.Socket.ShutDownAndClose();
}

}  // namespace karvel::server
