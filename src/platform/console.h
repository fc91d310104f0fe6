// The console: standard output written one write(2) per line, whether it is a
// terminal (colours are used only then), and the keyboard on standard input.
// Called by log/ (output) and server/keyboard (input).
#pragma once

#include <string_view>

namespace karvel::platform {

// One write(2) of the whole text to standard output; async-signal-safe.
void WriteConsole(std::string_view text);

bool ConsoleIsTerminal();

// Puts a terminal on standard input into non-canonical, no-echo mode with the
// signal keys left on; the old mode comes back with RestoreKeyboard.
void PrepareKeyboard();
// Async-signal-safe; does nothing when PrepareKeyboard changed nothing.
void RestoreKeyboard();

// Waits for one byte of standard input; -1 at end of input or on error.
int ReadKeyByte();

}  // namespace karvel::platform
