/*
 * Creates POSIX threads with a chosen stack size, either detached or held by an object that joins
 * them, and counts the usable CPUs. Both ways of starting go through CreateThread, which reports a
 * failure in the attributes or the creation as false. A joinable thread's Handle doubles as its
 * state: it is stored once creation has succeeded and dropped by the join.
 */
#include "platform/threads.h"

#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <new>

namespace karvel::platform {
namespace {

enum class Joining { kDetached, kJoinable };

// Owns a pthread attribute object for the duration of one thread creation.
class ThreadAttributes {
 public:
  ThreadAttributes() : ok_(pthread_attr_init(&attr_) == 0) {}
  ~ThreadAttributes() {
    if (ok_) pthread_attr_destroy(&attr_);
  }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;

  // pthread_attr_setstacksize refuses sizes below PTHREAD_STACK_MIN, so a request of 0 is raised
  // to that minimum instead of failing.
  bool Configure(size_t stack_size, Joining joining) {
    const int detach = joining == Joining::kDetached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE;
    return ok_ &&
           pthread_attr_setstacksize(&attr_, std::max(stack_size, static_cast<size_t>(PTHREAD_STACK_MIN))) == 0 &&
           pthread_attr_setdetachstate(&attr_, detach) == 0;
  }
  const pthread_attr_t* Get() const { return &attr_; }

 private:
  pthread_attr_t attr_{};
  bool ok_;
};

bool CreateThread(pthread_t& thread, ThreadBody body, void* argument, size_t stack_size, Joining joining) {
  ThreadAttributes attributes;
  if (!attributes.Configure(stack_size, joining)) return false;
  return pthread_create(&thread, attributes.Get(), body, argument) == 0;
}

}  // namespace

bool StartThread(ThreadBody body, void* argument, size_t stack_size) {
  pthread_t thread{};
  return CreateThread(thread, body, argument, stack_size, Joining::kDetached);
}

struct JoinableThread::Handle {
  pthread_t thread{};
};

JoinableThread::JoinableThread() = default;
JoinableThread::JoinableThread(JoinableThread&&) noexcept = default;
JoinableThread::~JoinableThread() { Join(); }

bool JoinableThread::Start(ThreadBody body, void* argument, size_t stack_size) {
  if (handle_) return false;
  std::unique_ptr<Handle> handle(new (std::nothrow) Handle);
  // On failure the local handle frees itself and handle_ stays null, so the destructor has nothing
  // to join.
  if (!handle || !CreateThread(handle->thread, body, argument, stack_size, Joining::kJoinable)) return false;
  handle_ = std::move(handle);
  return true;
}

void JoinableThread::Join() {
  if (!handle_) return;
  pthread_join(handle_->thread, nullptr);
  handle_.reset();
}

int UsableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails when the kernel's CPU mask is larger than cpu_set_t; the count of online CPUs
  // then stands in.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return count < 1 ? 1 : static_cast<int>(count);
}

}  // namespace karvel::platform
