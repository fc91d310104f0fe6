#include "server/startup.h"

#include <optional>
#include <string>

#include "config/config_reader.h"
#include "config/settings.h"
#include "config/version.h"
#include "log/console_log.h"
#include "metrics/endpoint.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/signals.h"
#include "platform/sockets.h"
#include "platform/system_names.h"
#include "platform/termination.h"
#include "server/accept_pacing.h"
#include "server/channel.h"
#include "server/exit_handler.h"
#include "server/keyboard.h"
#include "server/worker.h"
#include "store/item_store.h"
#include "text/cut_text.h"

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
  config::ConfigDir() = text::CutText(config_dir);
  config::LogDir() = text::CutText(log_dir);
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

// Retries silently until the port is ours. A console break here ends the
// process without the accept loop's break line.
int BindListenSocket(uint16_t port, int break_descriptor) {
  for (;;) {
    if (platform::WaitForBreak(break_descriptor, 0)) platform::EndProcess();
    const std::optional<int> socket = platform::CreateStreamSocket();
    if (socket) {
      if (platform::BindAnyAddress(*socket, port)) return *socket;
      platform::ClosePlain(*socket);
    }
    if (platform::WaitForBreak(break_descriptor, kBindRetryMs)) platform::EndProcess();
  }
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

// Listening and the accept loop; returns when listening fails or a console
// break arrives.
void ServeConnections(int listen_socket, int break_descriptor, WorkerPool& workers) {
  // A backlog of 3 makes Linux drop the SYNs of a burst of clients, which then
  // wait a second or more to retry; the kernel's own maximum lets every client
  // of a burst in at once while the accept loop hands them to their threads.
  if (!platform::ListenOn(listen_socket, platform::LargestBacklog())) {
    log::ConsoleLine("! Listen error");
    log::LogLine("Listen error");
    return;
  }
  metrics::SetAccepting(true);
  AcceptFailurePacing pacing(kAcceptReportIntervalMs);
  for (;;) {
    platform::PeerAddress peer;
    const platform::AcceptResult accepted = platform::AcceptOrBreak(listen_socket, break_descriptor, peer);
    switch (accepted.status) {
      case platform::AcceptStatus::kAccepted:
        pacing.Accepted();
        workers.HandOver(MakeChannel(accepted.socket, peer));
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

}  // namespace

void RunServer() {
  platform::RegisterExitHandler(ExitHandler);
  const int break_descriptor = platform::PrepareSignals(platform::EndProcess);
  platform::CreateStopDescriptor();
  platform::RaiseDescriptorLimit();
  platform::Now();  // anchors the steady clock at start-up

  ResolveDirectories();
  log::ConsoleText(std::string(config::kBanner) + "\n\n");
  log::LogLine("Memcache Daemon running");
  config::ReadConfig();
  store::TheStore().SetMemoryLimit(config::CurrentSettings().MemLimitMiB << 20);
  log::LogLine("Ini file read");
  HoldName("\\SEM32\\KARVELListSync");
  HoldName("\\SEM32\\KARVELConsol");
  log::ConsoleText("■ Initialize sockets OK\n");

  const uint16_t port = FindListenPort();
  int listen_socket = BindListenSocket(port, break_descriptor);
  if (config::CurrentSettings().LogLevel > 1) log::LogLine("Bind sock " + std::to_string(listen_socket));
  const std::string listening = "Listening on socket " + std::to_string(listen_socket);
  log::LogLine(listening);
  log::ConsoleLine("■ " + listening);
  StartKeyboardControl();

  platform::CalibrateTicks();  // before the workers time their first request
  // Never destroyed: the workers serve until the process ends.
  WorkerPool* const workers = new WorkerPool();
  workers->Start(WorkerCount(), config::CurrentSettings(), store::TheStore());
  const std::string& metrics_address = config::CurrentSettings().MetricsAddress;
  if (!metrics_address.empty()) metrics::StartEndpoint(metrics_address, store::TheStore());
  ServeConnections(listen_socket, break_descriptor, *workers);
  platform::CloseSocket(listen_socket);
  platform::EndProcess();
}

}  // namespace karvel::server
