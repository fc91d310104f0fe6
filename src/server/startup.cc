#include "server/startup.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "access/allow_list.h"
#include "access/password_file.h"
#include "access/tls.h"
#include "config/config_reader.h"
#include "config/settings.h"
#include "config/version.h"
#include "log/channel_log.h"
#include "log/console_log.h"
#include "log/log_setup.h"
#include "metrics/endpoint.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/signals.h"
#include "platform/sockets.h"
#include "platform/system_names.h"
#include "platform/termination.h"
#include "protocol/conversation.h"
#include "server/accept_pacing.h"
#include "server/channel.h"
#include "server/connection_limit.h"
#include "server/connection_listing.h"
#include "server/exit_handler.h"
#include "server/keyboard.h"
#include "server/reclaim_crawler.h"
#include "server/store_release.h"
#include "server/worker.h"
#include "stats/counters.h"
#include "stats/hot_keys.h"
#include "stats/server_facts.h"
#include "store/item_store.h"
#include "text/cut_text.h"
#include "warm/warm_restart.h"

namespace karvel::server {
namespace {

constexpr uint16_t kDefaultPort = 20527;
constexpr int kBindRetryMs = 500;
// Out of descriptors, the pending connection stays queued and poll says so at
// once: the back-off keeps the loop from spinning until something closes.
constexpr int kAcceptBackOffMs = 100;
constexpr int64_t kAcceptReportIntervalMs = 60000;

void ResolveDirectories() {
  std::string config_dir = platform::EnvironmentValue("KARVELETC");
  if (config_dir.empty()) config_dir = platform::EnvironmentValue("ETC");
  std::string log_dir = platform::EnvironmentValue("KARVELLOG");
  if (log_dir.empty()) log_dir = config_dir;
  config::MutableConfigDir() = text::CutText(config_dir);
  log::SetLogFolder(text::CutText(log_dir));
}

void HoldName(const char* name) {
  const platform::NameHold hold = platform::HoldSystemName(name);
  if (!hold.held) log::ConsoleText("!!! Error create Sem, rc= " + std::to_string(hold.error_number) + "\n");
}

uint16_t FindListenPort() {
  const auto entry = platform::LookupService("memcached", "tcp");
  if (!entry) {
    log::ConsoleLine("! Memcache Service [memcached/tcp] not available");
    return platform::PortToNetworkOrder(kDefaultPort);
  }
  log::ConsoleLine(text::CutText("■ Memcache Using service " + entry->name + "/" + entry->protocol + " on port " +
                                 std::to_string(platform::PortToHostOrder(entry->port_network_order))));
  return entry->port_network_order;
}

// Without LISTEN, every IPv4 address of the host.
std::vector<config::ListenAddress> ListenAddresses() {
  const std::vector<config::ListenAddress>& configured = config::CurrentSettings().Listen;
  if (!configured.empty()) return configured;
  return {config::ListenAddress{"0.0.0.0", platform::IpAddress{}, 0, {}}};
}

// A failure line: on the console after "! ", and in the main log.
void ReportFailure(const std::string& message) {
  log::ConsoleLine(text::CutText("! " + message));
  log::LogLine(text::CutText(message));
}

// Retries silently while the port is in use; gives no socket for an address the
// host does not have. A console break here ends the process without the
// accept loop's break line.
platform::Socket BindListener(const config::ListenAddress& address, uint16_t service_port, int break_descriptor) {
  if (address.IsUnix()) {
    platform::BoundSocket bound =
        platform::BindUnixListenSocket(address.unix_path, config::CurrentSettings().ListenMode);
    if (bound.outcome != platform::BindOutcome::kBound)
      ReportFailure("Listen address " + address.text + " not available");
    return std::move(bound.socket);
  }
  const uint16_t port = address.port != 0 ? platform::PortToNetworkOrder(address.port) : service_port;
  for (;;) {
    if (platform::WaitForBreak(break_descriptor, 0)) platform::EndProcess();
    platform::BoundSocket bound = platform::BindListenSocket(address.ip, port);
    if (bound.outcome == platform::BindOutcome::kBound) return std::move(bound.socket);
    if (bound.outcome == platform::BindOutcome::kUnavailable) {
      ReportFailure("Listen address " + address.text + " not available");
      return platform::Socket();
    }
    if (platform::WaitForBreak(break_descriptor, kBindRetryMs)) platform::EndProcess();
  }
}

// The port of the first TCP listener, host order; 0 when there is none.
uint16_t FirstTcpPort(uint16_t service_port) {
  for (const config::ListenAddress& address : ListenAddresses()) {
    if (address.IsUnix()) continue;
    return address.port != 0 ? address.port : platform::PortToHostOrder(service_port);
  }
  return 0;
}

std::vector<platform::Socket> BindListeners(uint16_t service_port, int break_descriptor) {
  std::vector<platform::Socket> listeners;
  for (const config::ListenAddress& address : ListenAddresses()) {
    platform::Socket socket = BindListener(address, service_port, break_descriptor);
    if (!socket.Open()) continue;
    if (log::MainLogWants(log::kConnectionRecords)) log::LogLine("Bind sock " + std::to_string(socket.Descriptor()));
    listeners.push_back(std::move(socket));
  }
  return listeners;
}

void ReportListening(const std::vector<platform::Socket>& listeners) {
  for (const platform::Socket& socket : listeners) {
    const std::string listening = "Listening on socket " + std::to_string(socket.Descriptor());
    log::LogLine(listening);
    log::ConsoleLine("■ " + listening);
  }
}

// The start-up error line on the console and in the main log; the process
// ends without serving.
[[noreturn]] void StopStarting(const std::string& error) {
  ReportFailure(error);
  platform::EndProcess();
}

// Without TLS settings, nullptr. Settings or files that cannot be used end
// the process here: karvel never serves plain text in place of TLS.
const access::TlsServer* LoadTls() {
  std::string error;
  std::unique_ptr<access::TlsServer> tls = access::TlsServer::Load(config::CurrentSettings(), error);
  if (!error.empty()) StopStarting(error);
  return tls.release();  // never freed: the workers use it until the process ends
}

// Without AUTHFILE, nullptr. A file that cannot be read, or authentication
// asked of a dialect that has none, ends the process here: karvel never
// serves without the logins it was told to require.
const access::PasswordFile* LoadPasswords() {
  const config::Settings& settings = config::CurrentSettings();
  if (settings.AuthFile.empty()) return nullptr;
  if (settings.Protocol != config::Dialect::kMemcached) StopStarting("AUTHFILE needs PROTOCOL MEMCACHED");
  std::string text;
  if (platform::ReadWholeFile(settings.AuthFile, text) != platform::ReadStatus::kOk) {
    StopStarting("AUTHFILE " + settings.AuthFile + " cannot be read");
  }
  if (platform::ReadableByOthers(settings.AuthFile)) {
    log::ConsoleLine(text::CutText("! AUTHFILE " + settings.AuthFile + " can be read by others than its owner"));
  }
  // Never freed: the workers use it until the process ends. The line itself
  // is not shown, since it may hold a password.
  const access::PasswordFile* const passwords = new access::PasswordFile(text);
  if (passwords->Malformed()) StopStarting("AUTHFILE " + settings.AuthFile + " has a line that is not user:password");
  return passwords;
}

void StartKeyboardControl() {
  if (!config::CurrentSettings().KbdEnabled) return;
  if (!StartKeyboardThread()) return;
  log::ConsoleLine("■ Keyboard control start");
  log::ConsoleLine("■ Using CTRL-X to exit");
}

int WorkerCount() {
  const int32_t configured = config::CurrentSettings().Threads;
  return configured > 0 ? configured : DefaultWorkerCount();
}

ConversationFactory Dialect() {
  return config::CurrentSettings().Protocol == config::Dialect::kMemcached ? protocol::MakeMemcachedConversation
                                                                           : protocol::MakeKarvelConversation;
}

// Without a worker no connection could be served; with fewer than asked,
// karvel serves with those it has and says so. The stats report the count
// that started.
void StartWorkers(WorkerPool& workers, const EngineOptions& engine, uint16_t tcp_port) {
  const int wanted = WorkerCount();
  const int started = workers.Start(wanted, config::CurrentSettings(), store::TheStore(), Dialect(), engine);
  if (started == 0) StopStarting("No worker thread started");
  if (started < wanted) {
    ReportFailure("Only " + std::to_string(started) + " of " + std::to_string(wanted) + " worker threads started");
  }
  const int32_t max_conns = config::CurrentSettings().MaxConns;
  stats::SetServerFacts({.worker_threads = started,
                         .max_connections = max_conns != 0 ? max_conns : platform::DescriptorLimit(),
                         .tcp_port = tcp_port});
}

// The memcached dialect treats a dead item as absent for every command, so
// it can go in the background; the design's dialect still acts on expired
// items (touch revives them), so they stay there.
void StartReclaim() {
  if (config::CurrentSettings().Protocol != config::Dialect::kMemcached) return;
  if (!StartReclaimCrawler(store::TheStore())) ReportFailure("Reclaim thread not started");
}

// Hot keys are an operator's view of the memcached dialect ("stats hotkeys");
// the design's dialect has no command that would show them.
void StartHotKeys() {
  const config::Settings& settings = config::CurrentSettings();
  if (!settings.HotKeys) return;
  if (settings.Protocol != config::Dialect::kMemcached) {
    ReportFailure("HOTKEYS needs PROTOCOL MEMCACHED: hot keys not kept");
    return;
  }
  stats::EnableHotKeys();
}

// Listening and the accept loop; returns when listening fails or a console
// break arrives.
// Listening fails as a whole when no address was available.
bool ListenOnAll(const std::vector<platform::Socket>& listeners) {
  // A backlog of 3 makes Linux drop the SYNs of a burst of clients, which then
  // wait a second or more to retry; the kernel's own maximum lets every client
  // of a burst in at once while the accept loop hands them to their threads.
  for (const platform::Socket& socket : listeners) {
    if (!platform::ListenOn(socket.Descriptor(), platform::LargestBacklog())) return false;
  }
  return !listeners.empty();
}

void AdmitConnection(TChannel channel, ConnectionLimit& limit, stats::Counters& counters, WorkerPool& workers) {
  channel.place = limit.TryAdmit();
  if (!channel.place.Held()) {
    counters.Add(stats::Counter::kDeclinedConnections);
    DeclineOverLimit(channel, config::CurrentSettings().Protocol);
    return;
  }
  workers.HandOver(std::move(channel));
}

// A channel with the names the connection listing gives it.
TChannel NamedChannel(platform::Socket socket, const platform::PeerAddress& peer, const std::string& listener) {
  TChannel channel = MakeChannel(std::move(socket), peer);
  channel.ListedPeer = ListedPeerText(peer);
  channel.ListedListener = listener;
  return channel;
}

void ServeConnections(const std::vector<platform::Socket>& listeners, int break_descriptor, WorkerPool& workers) {
  if (!ListenOnAll(listeners)) {
    ReportFailure("Listen error");
    return;
  }
  metrics::SetAccepting(true);
  AcceptFailurePacing pacing(kAcceptReportIntervalMs);
  const config::Settings& settings = config::CurrentSettings();
  // Never destroyed: the places of open connections point into it.
  ConnectionLimit* const limit = new ConnectionLimit(settings.MaxConns);
  stats::Counters& counters = stats::NewCounters();  // the accept loop's own
  const std::vector<std::string> listener_names = ListListeners(listeners);
  size_t turn = 0;
  for (;;) {
    platform::PeerAddress peer;
    platform::AcceptResult accepted = platform::AcceptOrBreak(listeners, break_descriptor, turn, peer);
    switch (accepted.status) {
      case platform::AcceptStatus::kAccepted:
        pacing.Accepted();
        // The allow-list is of networks; a peer on a Unix socket is on none.
        if (!peer.local && !access::Allowed(settings.Allow, peer.ip)) {
          Refuse(std::move(accepted.socket), peer, counters);
          break;
        }
        // AcceptOrBreak leaves turn one past the listener that gave it.
        AdmitConnection(NamedChannel(std::move(accepted.socket), peer, listener_names[turn - 1]), *limit, counters,
                        workers);
        break;
      case platform::AcceptStatus::kBreakArrived:
        metrics::SetAccepting(false);
        log::ConsoleLine("! Keyboard CTRL-C!");
        return;
      case platform::AcceptStatus::kTransient:
        break;  // that connection is gone; the next one is taken at once
      case platform::AcceptStatus::kOutOfResources:
      case platform::AcceptStatus::kFailed:
        if (pacing.ShouldReport(platform::MonotonicMs())) {
          log::ConsoleLine("! Accept error, rc= " + std::to_string(accepted.error_number));
        }
        platform::SleepMs(kAcceptBackOffMs);
        break;
    }
  }
}

WorkerPool* g_workers = nullptr;  // set once the workers started

// The connections and the reclaim crawler end first, so that nothing uses
// the store during the save nor after its memory went back; giving it back
// on several threads spares the exit the kernel's slower teardown on one.
void SaveWarmFile() {
  if (g_workers != nullptr) g_workers->Stop();
  StopReclaimCrawler();
  warm::SaveAtEnd(config::CurrentSettings().WarmFile, store::TheStore());
  ReleaseStoreMemory();
}

void PrepareWarmSave(int64_t pause_end_ms) {
  warm::PrepareSaveInPause(config::CurrentSettings().WarmFile, store::TheStore(), pause_end_ms);
}

// From here on every end is orderly and saves: a failure after the load
// would otherwise lose what it loaded, since the file is gone.
void LoadWarmFile() {
  const std::string& path = config::CurrentSettings().WarmFile;
  if (path.empty()) return;
  warm::LoadAtStart(path, store::TheStore());
  SetOrderlyEndWork(SaveWarmFile);
  SetPauseWork(PrepareWarmSave);
}

}  // namespace

void RunServer() {
  platform::RegisterExitHandler(ExitHandler);
  const int break_descriptor = platform::PrepareSignals(EndAfterFault, log::ReopenChannelLogs);
  platform::CreateStopDescriptor();
  platform::RaiseDescriptorLimit();
  platform::Now();  // anchors the steady clock at start-up

  ResolveDirectories();
  log::ConsoleText(std::string(config::kBanner) + "\n\n");
  log::LogLine("Memcache Daemon running");
  config::ReadConfig();
  log::SetMainLogLevel(config::CurrentSettings().LogLevel);
  store::TheStore().SetMemoryLimit(config::CurrentSettings().MemLimitMiB << 20);
  log::LogLine("Ini file read");
  HoldName("\\SEM32\\KARVELListSync");
  HoldName("\\SEM32\\KARVELConsol");
  log::ConsoleText("■ Initialize sockets OK\n");

  const uint16_t port = FindListenPort();
  EngineOptions engine;
  engine.tls = LoadTls();
  engine.passwords = LoadPasswords();
  // Before the load, whose items' last access times are ticks, and before
  // the workers time their first request.
  platform::CalibrateTicks();
  LoadWarmFile();
  std::vector<platform::Socket> listeners = BindListeners(port, break_descriptor);
  ReportListening(listeners);
  StartKeyboardControl();

  StartHotKeys();
  // Never destroyed: the workers serve until the process ends.
  WorkerPool* const workers = new WorkerPool();
  StartWorkers(*workers, engine, FirstTcpPort(port));
  g_workers = workers;
  StartReclaim();
  const std::string& metrics_address = config::CurrentSettings().MetricsAddress;
  if (!metrics_address.empty()) metrics::StartEndpoint(metrics_address, store::TheStore());
  ServeConnections(listeners, break_descriptor, *workers);
  for (platform::Socket& socket : listeners) socket.ShutDownAndClose();
  platform::EndProcess();
}

}  // namespace karvel::server
