// What the process reports about itself: the process id, the CPU time used,
// and the wall clock as Unix time (the physical memory is in memory.h).
// Read by the memcached dialect's statistics. Thread-safe.
#pragma once

#include <cstdint>

namespace karvel::platform {

int64_t ProcessId();

// Seconds since 1970-01-01 UTC.
int64_t UnixTimeSeconds();

struct CpuTime {
  int64_t user_us = 0;
  int64_t system_us = 0;
};
CpuTime ProcessCpuTime();

}  // namespace karvel::platform
