// The one way the process ends: the registered exit handler runs exactly
// once, then _exit(0). A second request while the handler runs waits for the
// first to finish the process. Async-signal-safe, so fault handlers use it.
#pragma once

namespace karvel::platform {

using ExitHandlerFn = void (*)();

void RegisterExitHandler(ExitHandlerFn handler);

[[noreturn]] void EndProcess();

}  // namespace karvel::platform
