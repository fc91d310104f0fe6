/*
 * Routes signals two ways: faults and uncaught exceptions run one process-wide handler on the spot
 * and end the process, while break and hang-up signals stay blocked and wait in a signalfd.
 * PrepareSignals comes first, since it stores both handlers and opens the descriptor that
 * WaitForBreak polls and TakeBreak drains.
 */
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
HangupHandler g_hangup_handler = nullptr;

void OnFaultSignal(int) {
  if (g_fault_handler != nullptr) g_fault_handler();
  // _exit runs no exit handlers or static destructors, which may not run in signal context.
  _exit(0);
}

[[noreturn]] void OnTerminate() {
  if (g_fault_handler != nullptr) g_fault_handler();
  _exit(0);
}

// The signals read from the descriptor: every break, and the hang-up.
sigset_t BreakSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

int PrepareSignals(FaultHandler on_fault, HangupHandler on_hangup) {
  // Stored before any handler is installed, so a fault during the rest of the set-up already finds
  // it.
  g_fault_handler = on_fault;
  g_hangup_handler = on_hangup;
  signal(SIGPIPE, SIG_IGN);
  signal(SIGUSR2, SIG_IGN);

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

bool TakeBreak(int break_descriptor) {
  bool broke = false;
  signalfd_siginfo info{};
  for (;;) {
    const ssize_t n = read(break_descriptor, &info, sizeof info);
    if (n < 0 && errno == EINTR) continue;
    // The descriptor is non-blocking, so a drained queue fails with EAGAIN and ends the loop here.
    if (n != static_cast<ssize_t>(sizeof info)) return broke;
    if (info.ssi_signo != SIGHUP) {
      broke = true;
    } else if (g_hangup_handler != nullptr) {
      g_hangup_handler();
    }
  }
}

bool WaitForBreak(int break_descriptor, int timeout_ms) {
  if (break_descriptor < 0) {
    // Polling nothing is a plain sleep, which keeps a caller's loop at its pace without a
    // descriptor.
    if (timeout_ms > 0) poll(nullptr, 0, timeout_ms);
    return false;
  }
  pollfd fd{break_descriptor, POLLIN, 0};
  int n;
  do {
    n = poll(&fd, 1, timeout_ms);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  return TakeBreak(break_descriptor);
}

}  // namespace karvel::platform
