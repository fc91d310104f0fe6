// Signals: the console break (SIGINT, SIGTERM, SIGQUIT, and SIGUSR1, which
// some process managers send to stop) and the hang-up (SIGHUP, which log
// rotation sends) arrive on a descriptor that the main thread watches; faults
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) and uncaught exceptions go to
// one handler; SIGPIPE and SIGUSR2 are ignored, so that no signal a process
// manager sends ends the process outright. Set up once by start-up in the
// main thread before any other thread exists, so every thread inherits the
// blocked break and hang-up signals.
#pragma once

namespace karvel::platform {

using FaultHandler = void (*)();
using HangupHandler = void (*)();

// Blocks the break and hang-up signals, opens their descriptor and installs
// the fault handler. on_hangup runs in the thread that takes the signal from
// the descriptor (TakeBreak, WaitForBreak), never in signal context. Returns
// the descriptor (-1 if it could not be opened).
int PrepareSignals(FaultHandler on_fault, HangupHandler on_hangup);

// Consumes every signal waiting on the descriptor, running the hang-up
// handler for each hang-up; true when a break was among them.
bool TakeBreak(int break_descriptor);

// True when a break arrives within timeout_ms (a waiting break is consumed).
// A hang-up is handled and ends the wait early without a break.
bool WaitForBreak(int break_descriptor, int timeout_ms);

}  // namespace karvel::platform
