#include "platform/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace karvel::platform {

// The kernel reads the word itself; a std::atomic of 32 bits is that word.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

namespace {

const uint32_t* WordOf(const std::atomic<uint32_t>& word) { return reinterpret_cast<const uint32_t*>(&word); }

}  // namespace

// The call's failures (EAGAIN: the word changed; EINTR: a signal;
// ETIMEDOUT) all mean "look again", which every caller does; the word is
// always valid memory.
void FutexWait(const std::atomic<uint32_t>& word, uint32_t expected) {
  static_cast<void>(syscall(SYS_futex, WordOf(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0));
}

void FutexWaitFor(const std::atomic<uint32_t>& word, uint32_t expected, int64_t nanoseconds) {
  constexpr int64_t kPerSecond = 1000000000;
  const timespec timeout{static_cast<time_t>(nanoseconds / kPerSecond), static_cast<long>(nanoseconds % kPerSecond)};
  static_cast<void>(syscall(SYS_futex, WordOf(word), FUTEX_WAIT_PRIVATE, expected, &timeout, nullptr, 0));
}

void FutexWakeAll(const std::atomic<uint32_t>& word) {
  static_cast<void>(syscall(SYS_futex, WordOf(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0));
}

}  // namespace karvel::platform
