/*
 * Ends the process in a fixed order: the keyboard loop is told to stop, connections get a pause,
 * the stop is raised, and only then do the end work and the clean-up run.
 */
#include "server/exit_handler.h"

#include <algorithm>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/sockets.h"
#include "platform/termination.h"

namespace karvel::server {

std::atomic<uint8_t>& StopFlag() {
  static std::atomic<uint8_t> flag{0};
  return flag;
}

std::atomic<uint8_t>& KeyboardRun() {
  static std::atomic<uint8_t> flag{1};
  return flag;
}

namespace {

std::atomic<void (*)()> g_orderly_end_work{nullptr};
std::atomic<void (*)(int64_t)> g_pause_work{nullptr};
constexpr int kPauseMs = 1200;

}  // namespace

void SetOrderlyEndWork(void (*work)()) { g_orderly_end_work = work; }
void SetPauseWork(void (*work)(int64_t)) { g_pause_work = work; }

void EndAfterFault() {
  // Clearing both hooks first makes ExitHandler find null and skip them, while its pause, stop and
  // clean-up stay in place.
  g_orderly_end_work = nullptr;
  g_pause_work = nullptr;
  platform::EndProcess();
}

void ExitHandler() {
  KeyboardRun() = 0;
  // Connections go on being served during the pause.
  const int64_t pause_end_ms = platform::MonotonicMs() + kPauseMs;
  if (void (*const work)(int64_t) = g_pause_work.exchange(nullptr)) work(pause_end_ms);
  // Sleeps only what the pause work left over: after 500 ms of work 700 remain, and an overrun
  // gives 0 instead of a negative time.
  platform::SleepMs(static_cast<int>(std::max<int64_t>(pause_end_ms - platform::MonotonicMs(), 0)));
  platform::WriteConsole("\n\n");
  StopFlag() = 1;
  platform::RaiseStop();
  if (void (*const work)() = g_orderly_end_work.exchange(nullptr)) work();
  platform::WriteConsole("----! Process terminated !-----\n");
  platform::RemoveUnixSocketFiles();
  platform::RestoreKeyboard();
}

}  // namespace karvel::server
