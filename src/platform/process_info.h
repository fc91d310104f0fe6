// What the process and the machine report about themselves: the process id,
// the CPU time used, the wall clock as Unix time, and the physical memory.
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

// 0 when the machine does not tell.
uint64_t PhysicalMemoryBytes();

}  // namespace karvel::platform
