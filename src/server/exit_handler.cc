#include "server/exit_handler.h"

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/sockets.h"

namespace karvel::server {

std::atomic<uint8_t>& StopFlag() {
  static std::atomic<uint8_t> flag{0};
  return flag;
}

std::atomic<uint8_t>& KeyboardRun() {
  static std::atomic<uint8_t> flag{1};
  return flag;
}

void ExitHandler() {
  KeyboardRun() = 0;
  // Connections go on being served during the pause.
  platform::SleepMs(1200);
  platform::WriteConsole("\n\n");
  StopFlag() = 1;
  platform::RaiseStop();
  platform::WriteConsole("----! Process terminated !-----\n");
  platform::RemoveUnixSocketFiles();
  platform::RestoreKeyboard();
}

}  // namespace karvel::server
