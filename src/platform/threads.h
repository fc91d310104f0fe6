// Detached threads with an explicit stack size. Called by server/ for the
// connection threads and the keyboard thread.
#pragma once

#include <cstddef>

namespace karvel::platform {

using ThreadBody = void* (*)(void*);

// Starts a detached thread; false when the thread could not be created.
// Stack sizes below the platform minimum are raised to it.
bool StartThread(ThreadBody body, void* argument, size_t stack_size);

}  // namespace karvel::platform
