#include "base/date.h"

#include <cmath>
#include <cstdio>

namespace tandrel::base {
namespace {

using std::chrono::nanoseconds;

constexpr std::int64_t kNanosecondsPerMillisecond = 1'000'000;
constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
constexpr std::int64_t kNanosecondsFrom1970To2001 = 978'307'200 * kNanosecondsPerSecond;
// The conversions below divide an origin by its unit exactly.
static_assert(kNanosecondsFrom1970To2001 % kNanosecondsPerSecond == 0);

// The date `count` units of `unit` nanoseconds after `origin` (nanoseconds
// since 1970), to the nearest nanosecond. Whole units and the fraction are
// converted apart, so a whole number of units lands exactly on its instant.
Date dateFromCount(double count, std::int64_t unit, std::int64_t origin) {
  // A nanosecond count holds about ±292 years; clamp so that any double a
  // peer sends converts without overflow (NaN becomes the epoch).
  constexpr std::int64_t kLimit = 9'200'000'000'000'000'000;
  if (std::isnan(count)) return Date{};
  const double approximate = count * static_cast<double>(unit) + static_cast<double>(origin);
  if (approximate <= -static_cast<double>(kLimit)) return Date(nanoseconds(-kLimit));
  if (approximate >= static_cast<double>(kLimit)) return Date(nanoseconds(kLimit));
  const double whole = std::trunc(count);
  const auto fraction = std::llround((count - whole) * static_cast<double>(unit));  // exact difference
  // Origin first: whole units alone may lie beyond the range that the
  // result, checked above, stays within.
  return Date(nanoseconds((static_cast<std::int64_t>(whole) + origin / unit) * unit + fraction));
}

// The time from `origin` to `date` in units of `unit` nanoseconds, from the
// exact integer difference, so the result is the double nearest to it.
double countSince(Date date, std::int64_t unit, std::int64_t origin) {
  // Split before taking the origin away: the difference itself may not fit
  // in 64 bits for a date near the end of the range.
  const std::int64_t since1970 = std::chrono::duration_cast<nanoseconds>(date.time_since_epoch()).count();
  std::int64_t whole = since1970 / unit - origin / unit;
  std::int64_t rest = since1970 % unit;
  // Both parts carry the sign of the difference, so adding them rounds only once.
  if (whole > 0 && rest < 0) {
    --whole;
    rest += unit;
  } else if (whole < 0 && rest > 0) {
    ++whole;
    rest -= unit;
  }
  return static_cast<double>(whole) + static_cast<double>(rest) / static_cast<double>(unit);
}

}  // namespace

double secondsSince2001(Date date) { return countSince(date, kNanosecondsPerSecond, kNanosecondsFrom1970To2001); }
Date dateFromSecondsSince2001(double seconds) {
  return dateFromCount(seconds, kNanosecondsPerSecond, kNanosecondsFrom1970To2001);
}
double millisecondsSince1970(Date date) { return countSince(date, kNanosecondsPerMillisecond, 0); }
Date dateFromMillisecondsSince1970(double milliseconds) {
  return dateFromCount(milliseconds, kNanosecondsPerMillisecond, 0);
}

std::string internetDateTime(Date date) {
  using namespace std::chrono;
  const auto second = floor<seconds>(date);
  const auto day = floor<days>(second);
  const year_month_day calendar{day};
  const hh_mm_ss time{second - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(calendar.year()),
                static_cast<unsigned>(calendar.month()), static_cast<unsigned>(calendar.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

}  // namespace tandrel::base
