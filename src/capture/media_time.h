#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tandrel::capture {

// A media timestamp as capture samples carry it: `value` ticks of
// 1/`timescale` seconds. Only value and timescale travel to the device.
struct MediaTime {
  static constexpr std::uint32_t kValid = 1;
  static constexpr std::int32_t kNanosecondTimescale = 1'000'000'000;

  std::int64_t value = 0;
  std::int32_t timescale = 0;
  std::uint32_t flags = 0;
  std::int64_t epoch = 0;

  static MediaTime fromNanoseconds(std::chrono::nanoseconds time) {
    return {time.count(), kNanosecondTimescale, kValid, 0};
  }

  bool isValid() const { return (flags & kValid) != 0 && timescale > 0; }

  // The time in nanoseconds, saturated; none when invalid.
  std::optional<std::chrono::nanoseconds> nanoseconds() const;

  bool operator==(const MediaTime&) const = default;
};

}  // namespace tandrel::capture
