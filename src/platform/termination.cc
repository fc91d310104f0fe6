/*
 * Lets the first caller to end the process run the registered handler and exit, while later
 * callers sleep until that happens.
 */
#include "platform/termination.h"

#include <time.h>
#include <unistd.h>

#include <atomic>

namespace karvel::platform {
namespace {

std::atomic<ExitHandlerFn> g_exit_handler{nullptr};
std::atomic<bool> g_ending{false};

[[noreturn]] void WaitForTheEnd() {
  for (;;) {
    timespec second{1, 0};
    nanosleep(&second, nullptr);
  }
}

}  // namespace

void RegisterExitHandler(ExitHandlerFn handler) { g_exit_handler = handler; }

void EndProcess() {
  // exchange returns the old value, so a single caller sees false and goes on.
  if (g_ending.exchange(true)) WaitForTheEnd();
  if (ExitHandlerFn handler = g_exit_handler.load()) handler();
  _exit(0);
}

}  // namespace karvel::platform
