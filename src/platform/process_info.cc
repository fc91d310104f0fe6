/*
 * Asks the system for the process id, the Unix time and the CPU time used so far.
 */
#include "platform/process_info.h"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

namespace karvel::platform {
namespace {

// For example, 2 s and 500000 us give 2500000.
int64_t Microseconds(const timeval& time) { return static_cast<int64_t>(time.tv_sec) * 1000000 + time.tv_usec; }

}  // namespace

int64_t ProcessId() { return static_cast<int64_t>(getpid()); }

int64_t UnixTimeSeconds() { return static_cast<int64_t>(time(nullptr)); }

CpuTime ProcessCpuTime() {
  rusage usage{};
  // On failure both times read as 0.
  if (getrusage(RUSAGE_SELF, &usage) != 0) return {};
  return {Microseconds(usage.ru_utime), Microseconds(usage.ru_stime)};
}

}  // namespace karvel::platform
