// The process's resident memory as the kernel counts it, for the metrics
// endpoint. Thread-safe.
#pragma once

#include <cstdint>

namespace karvel::platform {

// Bytes of the process's pages in RAM; 0 when the kernel does not tell.
uint64_t ResidentBytes();

}  // namespace karvel::platform
