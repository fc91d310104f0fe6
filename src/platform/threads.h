// Detached threads with an explicit stack size, and the CPU count. Called by
// server/ for the worker threads and the keyboard thread.
#pragma once

#include <cstddef>

namespace karvel::platform {

using ThreadBody = void* (*)(void*);

// Starts a detached thread; false when the thread could not be created.
// Stack sizes below the platform minimum are raised to it.
bool StartThread(ThreadBody body, void* argument, size_t stack_size);

// The CPUs this process may run on (its affinity, as taskset or a container
// limits it); at least 1.
int UsableCpuCount();

}  // namespace karvel::platform
