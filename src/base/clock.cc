/*
 * Turns the kernel's boot-time and monotonic counters into nanosecond durations and hands out one
 * process-wide instance of each clock.
 */
#include "base/clock.h"

#include <time.h>

namespace tandrel::base {
namespace {

Clock::Duration readClock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

Clock::Duration SystemClock::continuousNow() const { return readClock(CLOCK_BOOTTIME); }
Clock::Duration SystemClock::uptimeNow() const { return readClock(CLOCK_MONOTONIC); }

SystemClock& SystemClock::shared() {
  // Built on first use; C++ does this once even when threads race.
  static SystemClock clock;
  return clock;
}

SystemWallClock& SystemWallClock::shared() {
  static SystemWallClock clock;
  return clock;
}

}  // namespace tandrel::base
