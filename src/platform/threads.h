// Threads with an explicit stack size, detached or joined by their owner, and
// the CPU count. Called by server/ for the worker threads and the keyboard
// thread.
#pragma once

#include <cstddef>
#include <memory>

namespace karvel::platform {

using ThreadBody = void* (*)(void*);

// Starts a detached thread; false when the thread could not be created.
// Stack sizes below the platform minimum are raised to it.
bool StartThread(ThreadBody body, void* argument, size_t stack_size);

// A thread its owner waits for: the destructor joins it, so the body must
// have been told to end by then.
class JoinableThread {
 public:
  JoinableThread();
  ~JoinableThread();
  JoinableThread(JoinableThread&&) noexcept;
  JoinableThread& operator=(JoinableThread&&) = delete;
  JoinableThread(const JoinableThread&) = delete;
  JoinableThread& operator=(const JoinableThread&) = delete;

  // As StartThread, once per object.
  bool Start(ThreadBody body, void* argument, size_t stack_size);
  // Waits for the body to return; nothing when the thread never started or
  // was joined already.
  void Join();

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;  // nullptr: not running
};

// The CPUs this process may run on (its affinity, as taskset or a container
// limits it); at least 1.
int UsableCpuCount();

}  // namespace karvel::platform
