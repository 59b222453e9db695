#pragma once

#include <chrono>

namespace tandrel::base {

// Periodic work of one period wakes together when it is due on the period's
// beat, the whole multiples of the period on the continuous clock, rather
// than at the phase it happened to start at. The next beat is the first at
// least half a period away: work that reschedules itself right after a beat
// keeps the period exactly, a first wait lasts between a half and one and a
// half periods.
constexpr std::chrono::nanoseconds nextBeat(std::chrono::nanoseconds now, std::chrono::nanoseconds period) {
  if (period <= std::chrono::nanoseconds::zero()) return now;
  const auto earliest = now + period / 2;
  const auto beats = (earliest + period - std::chrono::nanoseconds(1)) / period;
  return beats * period;
}

}  // namespace tandrel::base
