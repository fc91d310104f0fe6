// Time as the server sees it. Owns the TDayTime form (days since 1899-12-30
// local time), the wall-clock parts used for time stamps, and sleeping.
// Called by every subsystem; all functions are thread-safe.
#pragma once

#include <cstdint>
#include <limits>

namespace karvel::platform {

// Days since 1899-12-30 00:00 local time; the fraction is the time of day.
using TDayTime = double;
inline constexpr double kSecondsPerDay = 86400.0;
// A moment later than every other: an expiry that never comes.
inline constexpr TDayTime kNeverExpires = std::numeric_limits<TDayTime>::infinity();

// The local wall-clock moment of start-up advanced by the monotonic clock, so
// that expiry and idle deadlines never jump with a DST change or clock step.
TDayTime Now();

// Milliseconds on the monotonic clock; for waits with deadlines.
int64_t MonotonicMs();

// Ticks of a cheap monotonic counter, for timing every request: the CPU's
// time-stamp counter when the kernel keeps its own clock on it (so it runs
// at one rate and alike on every core), read in about 9 ns here against
// about 21 ns for the vDSO's clock_gettime; otherwise nanoseconds of the
// monotonic clock. CalibrateTicks, called once before other threads start,
// chooses; until then ticks are nanoseconds.
void CalibrateTicks();
int64_t Ticks();
// A difference of two Ticks in ns; 0 for none or a negative one.
uint64_t TicksToNs(int64_t ticks);

namespace detail {
extern bool g_ticks_are_tsc;
extern double g_ns_per_tick;
int64_t MonotonicNs();
}  // namespace detail

inline int64_t Ticks() {
#if defined(__x86_64__)
  if (detail::g_ticks_are_tsc) return static_cast<int64_t>(__builtin_ia32_rdtsc());
#endif
  return detail::MonotonicNs();
}

inline uint64_t TicksToNs(int64_t ticks) {
  return ticks <= 0 ? 0 : static_cast<uint64_t>(static_cast<double>(ticks) * detail::g_ns_per_tick);
}

struct LocalTime {
  int day, month, year, hour, minute, second;  // year is the full year
};
LocalTime LocalNow();
// The wall clock's whole seconds since 1970, as LocalNow reads them.
int64_t WallClockSecond();

void SleepMs(int ms);

}  // namespace karvel::platform
