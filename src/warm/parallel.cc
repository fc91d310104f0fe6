#include "warm/parallel.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "platform/clock.h"
#include "platform/threads.h"

namespace karvel::warm {
namespace {

constexpr size_t kStack = size_t{256} * 1024;
constexpr int kMaxThreads = 8;
constexpr int kWaitSliceMs = 20;

struct Run {
  void (*body)(void*);
  void* context;
  std::atomic<int> running{0};
};

void* RunOne(void* run) {
  Run& r = *static_cast<Run*>(run);
  r.body(r.context);
  r.running.fetch_sub(1, std::memory_order_release);
  return nullptr;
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
  int64_t next_tick = platform::MonotonicMs() + tick_ms;
  while (run.running.load(std::memory_order_acquire) > 0) {
    platform::SleepMs(kWaitSliceMs);
    if (platform::MonotonicMs() >= next_tick) {
      tick();
      next_tick += tick_ms;
    }
  }
  for (platform::JoinableThread& thread : started) thread.Join();
}

}  // namespace karvel::warm
