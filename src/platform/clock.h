// Time as the server sees it. Owns the TDayTime form (days since 1899-12-30
// local time), the wall-clock parts used for time stamps, and sleeping.
// Called by every subsystem; all functions are thread-safe.
#pragma once

#include <cstdint>

namespace karvel::platform {

// Days since 1899-12-30 00:00 local time; the fraction is the time of day.
using TDayTime = double;
inline constexpr double kSecondsPerDay = 86400.0;

// The local wall-clock moment of start-up advanced by the monotonic clock, so
// that expiry and idle deadlines never jump with a DST change or clock step.
TDayTime Now();

// Milliseconds on the monotonic clock; for waits with deadlines.
int64_t MonotonicMs();

// Microseconds on the monotonic clock; for timing requests. A vDSO call, no
// system call: cheap enough to take around every command.
int64_t MonotonicUs();

struct LocalTime {
  int day, month, year, hour, minute, second;  // year is the full year
};
LocalTime LocalNow();

void SleepMs(int ms);

}  // namespace karvel::platform
