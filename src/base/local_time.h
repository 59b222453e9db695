#pragma once

#include "base/date.h"

namespace tandrel::base {

// A date's calendar fields in the process's local time zone (TZ).
struct LocalDateTime {
  int year = 0;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;   // 0-23
  int minute = 0;
  int second = 0;
  bool operator==(const LocalDateTime&) const = default;
};

LocalDateTime toLocalDateTime(Date date);

}  // namespace tandrel::base
