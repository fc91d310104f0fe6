#include "platform/threads.h"

#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>

namespace karvel::platform {
namespace {

// Owns a pthread attribute object for the duration of one thread creation.
class ThreadAttributes {
 public:
  ThreadAttributes() : ok_(pthread_attr_init(&attr_) == 0) {}
  ~ThreadAttributes() {
    if (ok_) pthread_attr_destroy(&attr_);
  }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;

  bool Configure(size_t stack_size) {
    return ok_ &&
           pthread_attr_setstacksize(&attr_, std::max(stack_size, static_cast<size_t>(PTHREAD_STACK_MIN))) == 0 &&
           pthread_attr_setdetachstate(&attr_, PTHREAD_CREATE_DETACHED) == 0;
  }
  const pthread_attr_t* Get() const { return &attr_; }

 private:
  pthread_attr_t attr_{};
  bool ok_;
};

}  // namespace

bool StartThread(ThreadBody body, void* argument, size_t stack_size) {
  ThreadAttributes attributes;
  if (!attributes.Configure(stack_size)) return false;
  pthread_t thread{};
  return pthread_create(&thread, attributes.Get(), body, argument) == 0;
}

int UsableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return count < 1 ? 1 : static_cast<int>(count);
}

}  // namespace karvel::platform
