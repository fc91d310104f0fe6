#include "server/channel.h"

#include <memory>
#include <new>

#include "config/settings.h"
#include "log/console_log.h"
#include "protocol/command_loop.h"
#include "protocol/socket_text.h"
#include "server/exit_handler.h"
#include "store/item_store.h"

namespace karvel::server {
namespace {

constexpr char kDeclineBytes[] = {'E', 'R', 'R', 'O', 'R', '\n', '\r'};
constexpr size_t kMaxAddrText = 20;

void ReportConnection(const TChannel& channel, std::string_view outcome) {
  const std::string message = log::CutText("Memcache request from " + channel.AddrText + " " + std::string(outcome));
  log::ConsoleLine(message);
  if (config::CurrentSettings().LogLevel > 1) log::LogLine(message);
}

void Decline(std::unique_ptr<TChannel> channel) {
  ReportConnection(*channel, "- declined. Error thread create.");
  platform::SendOnce(channel->Socket, kDeclineBytes, sizeof kDeclineBytes);
  platform::CloseSocket(channel->Socket);
}

}  // namespace

void StartChannel(int socket, const platform::PeerAddress& peer, ThreadStarter start_thread) {
  std::unique_ptr<TChannel> channel(new TChannel);
  channel->Socket = socket;
  channel->PeerAddr = peer;
  channel->PeerIp = peer.ip_network_order;
  channel->AddrText = platform::AddressText(channel->PeerIp).substr(0, kMaxAddrText);
  if (start_thread(ChannelThread, channel.get(), kChannelStack)) {
    // The record is the thread's now, and the thread may already be done with it.
    channel.release();
    return;
  }
  Decline(std::move(channel));
}

void* ChannelThread(void* record) {
  std::unique_ptr<TChannel> channel(static_cast<TChannel*>(record));
  channel->Timeout = kChannelTimeout;
  ReportConnection(*channel, "- accepted.");
  platform::PrepareConnectionSocket(channel->Socket);
  try {
    const platform::TrackedConnection tracked(channel->Socket);
    protocol::SocketTransport transport(channel->Socket);
    protocol::InputStream in(transport);
    protocol::OutputStream out(transport);
    protocol::CommandLoop(in, out, channel->Timeout, StopFlag(), store::TheStore());
  } catch (const std::bad_alloc&) {
    // Memory ran out for this connection's own buffers: it ends here, and the
    // server and every other connection go on.
  }
  platform::CloseSocket(channel->Socket);
  return nullptr;
}

}  // namespace karvel::server
