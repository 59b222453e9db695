/*
 * Converts ticks to nanoseconds by splitting off whole seconds first, since multiplying the full
 * tick count by a billion could overflow.
 */
#include "capture/media_time.h"

#include <limits>

namespace tandrel::capture {

std::optional<std::chrono::nanoseconds> MediaTime::nanoseconds() const {
  if (!isValid()) return std::nullopt;
  constexpr std::int64_t kBillion = 1'000'000'000;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t whole = value / timescale;
  const std::int64_t rest = value % timescale;  // |rest| < 2^31, so rest * 1e9 fits
  if (whole > kMax / kBillion) return std::chrono::nanoseconds(kMax);
  if (whole < -(kMax / kBillion)) return std::chrono::nanoseconds(-kMax);
  // For 135000 ticks at 90000, whole is 1 and rest is 45000, giving 1,000,000,000 + 500,000,000
  // ns. A negative value gives both parts its sign.
  return std::chrono::nanoseconds(whole * kBillion + rest * kBillion / timescale);
}

}  // namespace tandrel::capture
