#include "platform/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <initializer_list>

namespace karvel::platform {
namespace {

FaultHandler g_fault_handler = nullptr;

void OnFaultSignal(int) {
  if (g_fault_handler != nullptr) g_fault_handler();
  _exit(0);
}

[[noreturn]] void OnTerminate() {
  if (g_fault_handler != nullptr) g_fault_handler();
  _exit(0);
}

sigset_t BreakSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  return set;
}

}  // namespace

int PrepareSignals(FaultHandler on_fault) {
  g_fault_handler = on_fault;
  signal(SIGPIPE, SIG_IGN);

  struct sigaction fault {};
  fault.sa_handler = OnFaultSignal;
  sigemptyset(&fault.sa_mask);
  fault.sa_flags = 0;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &fault, nullptr);
  std::set_terminate(OnTerminate);

  const sigset_t breaks = BreakSignals();
  pthread_sigmask(SIG_BLOCK, &breaks, nullptr);
  return signalfd(-1, &breaks, SFD_CLOEXEC | SFD_NONBLOCK);
}

bool WaitForBreak(int break_descriptor, int timeout_ms) {
  if (break_descriptor < 0) {
    if (timeout_ms > 0) poll(nullptr, 0, timeout_ms);
    return false;
  }
  pollfd fd{break_descriptor, POLLIN, 0};
  int n;
  do {
    n = poll(&fd, 1, timeout_ms);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  signalfd_siginfo info{};
  return read(break_descriptor, &info, sizeof info) == static_cast<ssize_t>(sizeof info);
}

}  // namespace karvel::platform
