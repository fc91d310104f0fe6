// Runs a save's or a load's work on several threads while the calling
// thread reports progress. Called by warm/save and warm/load.
#pragma once

#include <functional>

namespace karvel::warm {

// Runs body(context) on `threads` threads at once, each taking work from
// what context shares until none is left; calls tick() on the calling
// thread about every tick_ms until all have returned (without a tick, it
// only waits). With one thread, or
// when no thread can be started, the calling thread runs the body itself,
// without ticks.
void RunInParallel(int threads, void (*body)(void*), void* context, int tick_ms, const std::function<void()>& tick);

// The threads a save or load uses: one per CPU the process may use, at most 8.
int SnapshotThreads();

}  // namespace karvel::warm
