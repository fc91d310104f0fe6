/*
 * Reads the system clocks and turns them into day times, ticks and time stamps. Now takes the
 * local wall clock once, on its first call, and from then on adds only monotonic time elapsed
 * since that anchor. CalibrateTicks sets the shared scale and flag that the header's Ticks and
 * TicksToNs read without a lock, so it has to finish before other threads use them.
 */
#include "platform/clock.h"

#include <time.h>

#include <string>

#include "platform/files.h"

namespace karvel::platform {
namespace {

double MonotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Local wall clock as TDayTime: the epoch in days since 1899-12-30 is 25569.
TDayTime WallClockDayTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  // tm_gmtoff is the zone's offset east of UTC in seconds, DST included. At 12:00 UTC on
  // 1970-01-01 with an offset of 3600 this gives 46800 s, so the result is about 25569.5417.
  const double local_seconds =
      static_cast<double>(ts.tv_sec) + static_cast<double>(local.tm_gmtoff) + static_cast<double>(ts.tv_nsec) / 1e9;
  return 25569.0 + local_seconds / kSecondsPerDay;
}

struct Anchor {
  TDayTime wall = WallClockDayTime();
  double mono = MonotonicSeconds();
};

const Anchor& StartAnchor() {
  // Initialised once even when several threads arrive together, so all of them measure from the
  // same pair of readings.
  static const Anchor anchor;
  return anchor;
}

}  // namespace

TDayTime Now() {
  const Anchor& a = StartAnchor();
  return a.wall + (MonotonicSeconds() - a.mono) / kSecondsPerDay;
}

int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace detail {

bool g_ticks_are_tsc = false;
double g_ns_per_tick = 1.0;

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace detail

void CalibrateTicks() {
#if defined(__x86_64__)
  std::string source;
  // The kernel ends this text with a newline, so it is compared by its beginning.
  if (ReadWholeFile("/sys/devices/system/clocksource/clocksource0/current_clocksource", source) != ReadStatus::kOk ||
      !source.starts_with("tsc")) {
    return;
  }
  // The counter's rate against the monotonic clock over a few ms: its read
  // costs tens of ns, an error of about 1e-5.
  constexpr int64_t kSpanNs = 3000000;
  const int64_t start_ns = detail::MonotonicNs();
  const uint64_t start_tsc = __builtin_ia32_rdtsc();
  int64_t now_ns = start_ns;
  while (now_ns - start_ns < kSpanNs) now_ns = detail::MonotonicNs();
  const uint64_t end_tsc = __builtin_ia32_rdtsc();
  if (end_tsc <= start_tsc) return;
  const double ticks_per_ns = static_cast<double>(end_tsc - start_tsc) / static_cast<double>(now_ns - start_ns);
  if (ticks_per_ns < 0.1 || ticks_per_ns > 20) return;  // not a rate any CPU counts at
  // For example, 9000000 ticks in 3000000 ns are 3 ticks per ns, so one tick counts as about 0.333
  // ns. The returns above leave the scale at 1 and ticks in nanoseconds.
  detail::g_ns_per_tick = 1.0 / ticks_per_ns;
  detail::g_ticks_are_tsc = true;
#endif
}

LocalTime LocalNow() {
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  // tm counts months from 0 and years from 1900: 0 and 124 become 1 and 2024.
  return {local.tm_mday, local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec};
}

int64_t WallClockSecond() { return static_cast<int64_t>(time(nullptr)); }

void SleepMs(int ms) {
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  // An interrupted nanosleep leaves the remaining time in ts, so the next round sleeps only for
  // the rest.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

}  // namespace karvel::platform
