/*
 * Writes text to standard output and reads single key presses from standard input. PrepareKeyboard
 * saves the terminal mode before changing it, and RestoreKeyboard puts that copy back if a change
 * was made.
 */
#include "platform/console.h"

#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace karvel::platform {
namespace {

termios g_saved_mode{};
std::atomic<bool> g_mode_changed{false};

}  // namespace

void WriteConsole(std::string_view text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    // Any other failure drops the rest of the text; the caller is not told.
    if (n <= 0) return;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

bool ConsoleIsTerminal() {
  static const bool is_terminal = ::isatty(STDOUT_FILENO) == 1;
  return is_terminal;
}

void PrepareKeyboard() {
  if (::isatty(STDIN_FILENO) != 1) return;
  termios mode{};
  if (tcgetattr(STDIN_FILENO, &mode) != 0) return;
  g_saved_mode = mode;
  mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  mode.c_lflag |= ISIG;
  // A read returns as soon as one byte is there and waits without a time limit until then.
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &mode) == 0) g_mode_changed = true;
}

void RestoreKeyboard() {
  // The exchange lets only one caller restore, even if a signal handler and normal shutdown both
  // get here.
  if (g_mode_changed.exchange(false)) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_mode);
}

int ReadKeyByte() {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && errno == EINTR) continue;
    return -1;
  }
}

}  // namespace karvel::platform
