#include "base/date.h"

#include <cmath>

namespace tandrel::base {
namespace {

double secondsSince1970(Date date) {
  return std::chrono::duration<double>(date.time_since_epoch()).count();
}

Date dateFromSecondsSince1970(double seconds) {
  // A nanosecond count holds about ±292 years; clamp so that any double a
  // peer sends converts without overflow (NaN becomes the epoch).
  constexpr double kLimit = 9.2e9;
  if (!(seconds > -kLimit)) seconds = std::isnan(seconds) ? 0.0 : -kLimit;
  if (seconds > kLimit) seconds = kLimit;
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds)));
}

}  // namespace

double secondsSince2001(Date date) { return secondsSince1970(date) - kSecondsFrom1970To2001; }
Date dateFromSecondsSince2001(double seconds) {
  return dateFromSecondsSince1970(seconds + kSecondsFrom1970To2001);
}
double millisecondsSince1970(Date date) {
  // Straight from the tick count, so whole milliseconds stay whole.
  return std::chrono::duration<double, std::milli>(date.time_since_epoch()).count();
}
Date dateFromMillisecondsSince1970(double milliseconds) {
  return dateFromSecondsSince1970(milliseconds / 1000.0);
}

}  // namespace tandrel::base
