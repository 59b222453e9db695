/*
 * Floors the date to whole seconds, so half a second before the epoch gives -1, not 0, then splits
 * it with localtime_r; failure yields the default fields.
 */
#include "base/local_time.h"

#include <time.h>

#include <chrono>

namespace tandrel::base {

LocalDateTime toLocalDateTime(Date date) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(date.time_since_epoch()).count();
  const time_t time = static_cast<time_t>(seconds);
  tm fields{};
  if (localtime_r(&time, &fields) == nullptr) return {};
  return {fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday,
          fields.tm_hour,        fields.tm_min,     fields.tm_sec};
}

}  // namespace tandrel::base
