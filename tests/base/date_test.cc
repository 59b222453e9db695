/*
 * Checks the conversions between Date, which counts nanoseconds from 1970, and the floating-point
 * numbers used outside it: milliseconds since 1970 and seconds since 2001. The two origins lie
 * 978,307,200 seconds apart. Most tests convert there and back and demand exact equality, since a
 * tolerance would hide the rounding they look for. The rest cover NaN, clamping at the ends of the
 * range, and the UTC text form.
 */
#include "base/date.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>

namespace tandrel::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(DateConversion, WholeMillisecondsReadAsThatExactInstant) {
  const std::int64_t cases[] = {0, 1, -1, 123, 1'560'950'575'246, 2'853'463'659'930, 1'700'000'000'123,
                                -978'307'200'001};
  for (std::int64_t ms : cases) {
    SCOPED_TRACE(ms);
    // Scaling to nanoseconds in floating point would not be exact: 1,560,950,575,246 ms is about
    // 1.56e18 ns, where doubles are 256 apart, and the result would be 128 ns off.
    const Date read = dateFromMillisecondsSince1970(static_cast<double>(ms));
    EXPECT_EQ(read, Date(milliseconds(ms)));
    EXPECT_EQ(millisecondsSince1970(read), static_cast<double>(ms));
  }
  EXPECT_EQ(dateFromMillisecondsSince1970(1.5), Date(nanoseconds(1'500'000)));
  EXPECT_EQ(dateFromMillisecondsSince1970(-0.25), Date(nanoseconds(-250'000)));
}

TEST(DateConversion, SecondsSince2001WriteBackAsRead) {
  // A date a device wrote reads and writes back to the same number.
  const double cases[] = {0.0, 12.5, -0.001, 211'239'111.528, 1'875'156'459.93, 760'000'000.25,
                          -978'307'200.0, 780'000'000.5};
  for (double seconds : cases) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(secondsSince2001(dateFromSecondsSince2001(seconds)), seconds);
  }
  // The fixed seed repeats the same values on every run, so a failure can be reproduced.
  std::mt19937_64 random(7);
  for (int i = 0; i < 20'000; ++i) {
    // Millisecond values from 2001 to about 2065, as seconds.
    const auto ms = static_cast<std::int64_t>(random() % 2'000'000'000'000ULL);
    const double seconds = static_cast<double>(ms) / 1000.0;
    ASSERT_EQ(secondsSince2001(dateFromSecondsSince2001(seconds)), seconds) << ms;
    // The same instant counted from 1970. The sum stays far below 2^53, so the double holds it
    // exactly.
    const double msSince1970 = static_cast<double>(ms + 978'307'200'000);
    ASSERT_EQ(millisecondsSince1970(dateFromMillisecondsSince1970(msSince1970)), msSince1970) << ms;
  }
}

TEST(DateConversion, WholeSecondsSince2001AreExact) {
  EXPECT_EQ(dateFromSecondsSince2001(0.0), Date(std::chrono::seconds(978'307'200)));
  EXPECT_EQ(secondsSince2001(Date(std::chrono::seconds(978'307'200))), 0.0);
  // One nanosecond after the origin. The origin has to be subtracted in integers: near 9.8e17
  // doubles are 128 apart, and converting first would lose the 1.
  EXPECT_EQ(secondsSince2001(Date(nanoseconds(978'307'200'000'000'001))), 1e-9);
}

TEST(DateConversion, NotANumberIsTheEpochAndExtremesClamp) {
  EXPECT_EQ(dateFromSecondsSince2001(std::nan("")), Date{});
  EXPECT_EQ(dateFromMillisecondsSince1970(std::nan("")), Date{});
  // Both values still fit, as 8.1e9 plus the offset is about 9.08e9 seconds and 64-bit nanoseconds
  // reach about 9.22e9. Clamping must not begin this early.
  EXPECT_GT(dateFromSecondsSince2001(8.1e9), dateFromSecondsSince2001(8e9));
  EXPECT_EQ(dateFromSecondsSince2001(1e300), dateFromSecondsSince2001(1e20));
  EXPECT_EQ(dateFromMillisecondsSince1970(-1e300), dateFromMillisecondsSince1970(-1e20));
  EXPECT_LT(dateFromMillisecondsSince1970(-1e300), Date{});
}

// Near the ends of the range the origin of 2001 must not push a step of the
// conversion past 64 bits (the sanitizer build reports such an overflow).
TEST(DateConversion, DatesNearTheEndsOfTheRangeConvertBothWays) {
  // Counted from 1970, -1e10 is about -9.02e9 seconds and fits, but counted from 2001 it is -1e19
  // ns, beyond 64 bits.
  struct Case {
    const char* name;
    double seconds;
  } cases[] = {
      {"ten billion seconds before 2001", -1e10},
      {"clamped far past", -1e300},
      {"clamped far future", 1e300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Date date = dateFromSecondsSince2001(c.seconds);
    const double written = secondsSince2001(date);
    EXPECT_TRUE(std::isfinite(written));
    // The sign must survive; a wrapped result would turn the far past into the future.
    EXPECT_EQ(written < 0, c.seconds < 0) << written;
    EXPECT_EQ(dateFromSecondsSince2001(written), date);
  }
  EXPECT_EQ(secondsSince2001(dateFromSecondsSince2001(-1e10)), -1e10);
}

TEST(DateTest, InternetDateTimeIsUtcWithWholeSeconds) {
  using namespace std::chrono;
  // The fraction is rounded down, not to the nearest second: 5.999 s prints as 05. Before 1970
  // that means one millisecond earlier shows 23:59:59 of the previous day, where cutting toward
  // zero would show the epoch.
  struct Case {
    const char* name;
    Date date;
    const char* text;
  } cases[] = {
      {"fraction dropped", sys_days{year{2026} / 3 / 1} + 12h + 5s + 999ms, "2026-03-01T12:00:05Z"},
      {"the epoch", Date{}, "1970-01-01T00:00:00Z"},
      {"leap day", sys_days{year{2024} / 2 / 29} + 23h + 59min + 59s, "2024-02-29T23:59:59Z"},
      {"before 1970", Date{} - 1ms, "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internetDateTime(c.date), c.text);
  }
}

}  // namespace
}  // namespace tandrel::base
