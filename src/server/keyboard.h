// Keyboard control: the thread that reads keys from standard input and ends
// the process on Ctrl-X (0x18) or Alt-X (ESC then 'x'/'X', or 0x00 then the
// scan code 0x2D). Other keys are ignored; end of input ends key reading and
// the server runs on. Started by start-up when KbdEnabled.
#pragma once

#include <atomic>
#include <cstdint>

namespace karvel::server {

// Reads keys until a halt key; gives true for a halt key, false at end of
// input. The run flag is tested only before each key read.
bool WaitForHaltKey(const std::atomic<uint8_t>& run, int (*read_key)());

// Thread body; the argument is the keyboard run flag.
void* KeyboardThread(void* run_flag);

// Starts KeyboardThread; false when the thread could not be created.
bool StartKeyboardThread();

}  // namespace karvel::server
