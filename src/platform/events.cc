/*
 * Wraps epoll and eventfd so that a thread can sleep until a descriptor is ready or another thread
 * wakes it. The token given to Add or Change is stored in the kernel's event and comes back from
 * Wait, which is how the caller tells descriptors apart. A Wakeup's descriptor can be watched like
 * any other: Raise makes it readable and Drain makes it quiet again.
 */
#include "platform/events.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace karvel::platform {
namespace {

uint32_t Interest(bool readable, bool writable) {
  return (readable ? static_cast<uint32_t>(EPOLLIN) : 0u) | (writable ? static_cast<uint32_t>(EPOLLOUT) : 0u);
}

// Any negative time means no limit to epoll_wait. Longer times than an int holds are cut to
// INT_MAX, about 24.8 days, after which Wait gives 0 events.
int ClampWait(int64_t timeout_ms) {
  if (timeout_ms < 0) return -1;
  return timeout_ms > INT_MAX ? INT_MAX : static_cast<int>(timeout_ms);
}

}  // namespace

EventSet::EventSet() : descriptor_(::epoll_create1(EPOLL_CLOEXEC)) {}

EventSet::~EventSet() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

bool EventSet::Add(int descriptor, uint64_t token, bool readable, bool writable) {
  epoll_event event{};
  event.events = Interest(readable, writable);
  event.data.u64 = token;
  return ::epoll_ctl(descriptor_, EPOLL_CTL_ADD, descriptor, &event) == 0;
}

// Replaces both the interest and the token, so the token must be passed again even when it stays
// the same.
bool EventSet::Change(int descriptor, uint64_t token, bool readable, bool writable) {
  epoll_event event{};
  event.events = Interest(readable, writable);
  event.data.u64 = token;
  return ::epoll_ctl(descriptor_, EPOLL_CTL_MOD, descriptor, &event) == 0;
}

void EventSet::Remove(int descriptor) { ::epoll_ctl(descriptor_, EPOLL_CTL_DEL, descriptor, nullptr); }

size_t EventSet::Wait(ReadyEvent* events, size_t capacity, int64_t timeout_ms) {
  epoll_event raw[kMaxEventsPerWait];
  const int wanted = static_cast<int>(capacity < kMaxEventsPerWait ? capacity : kMaxEventsPerWait);
  const int n = ::epoll_wait(descriptor_, raw, wanted, ClampWait(timeout_ms));
  if (n <= 0) return 0;  // a time-out, or a signal (EINTR): the caller looks at its clock again
  for (int i = 0; i < n; ++i) {
    const uint32_t flags = raw[i].events;
    events[i].token = raw[i].data.u64;
    // epoll reports hang-ups and errors even when they were not asked for, so both flags can be
    // set for a descriptor watched for only one.
    events[i].readable = (flags & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0;
    events[i].writable = (flags & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0;
  }
  return static_cast<size_t>(n);
}

Wakeup::Wakeup() : descriptor_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Wakeup::~Wakeup() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

void Wakeup::Raise() {
  const uint64_t one = 1;
  while (::write(descriptor_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// One read takes the whole count and resets it to 0, so three raises need one Drain. With nothing
// raised the non-blocking read fails at once and the loop ends.
void Wakeup::Drain() {
  uint64_t count = 0;
  while (::read(descriptor_, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

}  // namespace karvel::platform
