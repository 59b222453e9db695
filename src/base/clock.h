#pragma once

#include <chrono>

namespace tandrel::base {

// Time since an arbitrary fixed origin. "continuous" keeps counting through
// system sleep (CLOCK_BOOTTIME); "uptime" stops during sleep (CLOCK_MONOTONIC).
class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  virtual ~Clock() = default;
  virtual Duration continuousNow() const = 0;
  virtual Duration uptimeNow() const = 0;
};

// Reads the kernel clocks.
class SystemClock final : public Clock {
 public:
  Duration continuousNow() const override;
  Duration uptimeNow() const override;

  static SystemClock& shared();
};

// Wall-clock time, for dates that leave the process (plain messages, pairing
// dates). A separate interface so tests can fix it.
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
};

class SystemWallClock final : public WallClock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
  static SystemWallClock& shared();
};

}  // namespace tandrel::base
