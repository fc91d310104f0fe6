// The termination procedure and the two process-wide flags it writes.
// ExitHandler is registered first thing at start-up and runs exactly once,
// in whichever thread ends the process (platform::EndProcess), signal
// handlers included: it only uses async-signal-safe calls.
#pragma once

#include <atomic>
#include <cstdint>

namespace karvel::server {

// 0: channels run; non-zero: channels are to stop. Written only by ExitHandler.
std::atomic<uint8_t>& StopFlag();
// Non-zero: the keyboard thread goes on reading keys. Written only by ExitHandler.
std::atomic<uint8_t>& KeyboardRun();

void ExitHandler();

// What an orderly end does after the connections were told to stop and
// before the termination line (saving the warm file); set once start-up
// has reached the point where an end is orderly.
void SetOrderlyEndWork(void (*work)());
// What an orderly end does during the pause while connections are still
// served, given the moment the pause ends (platform::MonotonicMs), which it
// must not pass; set with SetOrderlyEndWork.
void SetPauseWork(void (*work)(int64_t pause_end_ms));
// The fault path: ends the process without the orderly end's work.
void EndAfterFault();

}  // namespace karvel::server
