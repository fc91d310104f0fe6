// Sleeping on a 32-bit atomic word until another thread changes it: Linux's
// futex, private to the process, and the processor's spin hint. Called by the
// locks of platform/ that sleep rather than spin without a bound.
#pragma once

#include <atomic>
#include <cstdint>

namespace karvel::platform {

// Sleeps while word holds expected. Returns at once when it does not, and
// may return early (a signal, a wake meant for an earlier value): callers
// look at their condition again.
void FutexWait(const std::atomic<uint32_t>& word, uint32_t expected);
// As FutexWait, for at most `nanoseconds`.
void FutexWaitFor(const std::atomic<uint32_t>& word, uint32_t expected, int64_t nanoseconds);
// Wakes every thread sleeping on word.
void FutexWakeAll(const std::atomic<uint32_t>& word);

// Tells the processor that this thread spins waiting for another, so that
// it yields the core's shared resources to its sibling meanwhile.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace karvel::platform
