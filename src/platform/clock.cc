#include "platform/clock.h"

#include <time.h>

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
  const double local_seconds = static_cast<double>(ts.tv_sec) + static_cast<double>(local.tm_gmtoff) +
                               static_cast<double>(ts.tv_nsec) / 1e9;
  return 25569.0 + local_seconds / kSecondsPerDay;
}

struct Anchor {
  TDayTime wall = WallClockDayTime();
  double mono = MonotonicSeconds();
};

const Anchor& StartAnchor() {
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

int64_t MonotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

LocalTime LocalNow() {
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  return {local.tm_mday, local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec};
}

void SleepMs(int ms) {
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

}  // namespace karvel::platform
