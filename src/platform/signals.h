// Signals: the console break (SIGINT, SIGTERM, SIGQUIT) arrives on a
// descriptor that the main thread watches, faults (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT) and uncaught exceptions go to one handler, SIGPIPE is
// ignored. Set up once by start-up in the main thread before any other thread
// exists, so every thread inherits the blocked break signals.
#pragma once

namespace karvel::platform {

using FaultHandler = void (*)();

// Blocks the break signals, opens the break descriptor and installs the fault
// handler. Returns the break descriptor (-1 if it could not be opened).
int PrepareSignals(FaultHandler on_fault);

// True when a break is waiting on the descriptor, waiting at most timeout_ms;
// a waiting break is consumed.
bool WaitForBreak(int break_descriptor, int timeout_ms);

}  // namespace karvel::platform
