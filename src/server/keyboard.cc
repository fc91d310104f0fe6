/*
 * Reads keys byte by byte on a small-stack thread and ends the process once a halt key is
 * recognised.
 */
#include "server/keyboard.h"

#include "log/console_log.h"
#include "platform/console.h"
#include "platform/termination.h"
#include "platform/threads.h"
#include "server/exit_handler.h"

namespace karvel::server {
namespace {

// What read_key gives: a byte of the terminal's input, or the end of it.
enum Key : int {
  kEndOfInput = -1,
  kExtendedKey = 0x00,
  kCtrlX = 0x18,
  kEscape = 0x1B,
  kAltXScanCode = 0x2D,
};

constexpr size_t kKeyboardStack = 8192;

}  // namespace

bool WaitForHaltKey(const std::atomic<uint8_t>& run, int (*read_key)()) {
  while (run.load() != 0) {
    const int key = read_key();
    if (key == kEndOfInput) return false;
    if (key == kCtrlX) break;
    // Both prefixes take the next byte with them, whatever it is: ESC followed by Ctrl-X is
    // consumed as a pair and does not halt.
    if (key == kExtendedKey || key == kEscape) {
      const int second = read_key();
      if (second == kEndOfInput) return false;
      const bool alt_x = key == kExtendedKey ? second == kAltXScanCode : (second == 'x' || second == 'X');
      if (alt_x) break;
    }
  }
  return true;
}

void* KeyboardThread(void* run_flag) {
  const auto& run = *static_cast<const std::atomic<uint8_t>*>(run_flag);
  if (!WaitForHaltKey(run, platform::ReadKeyByte)) return nullptr;
  log::ConsoleLine("■ Keyboard Halt!");
  platform::EndProcess();
}

bool StartKeyboardThread() {
  platform::PrepareKeyboard();
  if (platform::StartThread(KeyboardThread, &KeyboardRun(), kKeyboardStack)) return true;
  // The keyboard was prepared before the thread existed, so a failed start has to undo that here,
  // as no key reader will run.
  platform::RestoreKeyboard();
  return false;
}

}  // namespace karvel::server
