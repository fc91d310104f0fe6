#include "warm/parallel.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "platform/clock.h"
#include "platform/futex.h"
#include "platform/threads.h"

namespace karvel::warm {
namespace {

constexpr size_t kStack = size_t{256} * 1024;
constexpr int kMaxThreads = 8;
constexpr int64_t kNsPerMs = 1000000;

struct Run {
  void (*body)(void*);
  void* context;
  std::atomic<uint32_t> running{0};
};

// The last thread to end wakes the caller at once: a stop waits for it.
void* RunOne(void* run) {
  Run& r = *static_cast<Run*>(run);
  r.body(r.context);
  if (r.running.fetch_sub(1, std::memory_order_acq_rel) == 1) platform::FutexWakeAll(r.running);
  return nullptr;
}

// Until every thread ended, ticking about every tick_ms when there is a tick.
void AwaitThreads(Run& run, int tick_ms, const std::function<void()>& tick) {
  int64_t next_tick = platform::MonotonicMs() + tick_ms;
  for (uint32_t running = run.running.load(std::memory_order_acquire); running > 0;
       running = run.running.load(std::memory_order_acquire)) {
    if (!tick) {
      platform::FutexWait(run.running, running);
      continue;
    }
    const int64_t now = platform::MonotonicMs();
    if (now >= next_tick) {
      tick();
      next_tick += tick_ms;
      continue;
    }
    platform::FutexWaitFor(run.running, running, (next_tick - now) * kNsPerMs);
  }
}

}  // namespace

// Beyond 8 threads the disk, or memory's bandwidth on tmpfs, is the limit.
int SnapshotThreads() { return std::clamp(platform::UsableCpuCount(), 1, kMaxThreads); }

void RunInParallel(int threads, void (*body)(void*), void* context, int tick_ms, const std::function<void()>& tick) {
  if (threads <= 1) {
    body(context);
    return;
  }
  Run run{body, context};
  std::vector<platform::JoinableThread> started(static_cast<size_t>(std::max(threads, 1)));
  int count = 0;
  for (platform::JoinableThread& thread : started) {
    run.running.fetch_add(1, std::memory_order_relaxed);
    if (thread.Start(RunOne, &run, kStack)) {
      ++count;
    } else {
      run.running.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  if (count == 0) {
    body(context);
    return;
  }
  AwaitThreads(run, tick_ms, tick);
  for (platform::JoinableThread& thread : started) thread.Join();
}

}  // namespace karvel::warm
