#pragma once

#include <chrono>

#include "base/clock.h"
#include "base/date.h"

namespace tandrel::testing {

// A wall clock that moves only when told to.
class FakeWallClock final : public base::WallClock {
 public:
  explicit FakeWallClock(base::Date start = base::dateFromSecondsSince2001(760'000'000.0)) : now_(start) {}
  std::chrono::system_clock::time_point now() const override { return now_; }
  void set(base::Date date) { now_ = date; }
  void advance(std::chrono::nanoseconds by) { now_ += by; }

 private:
  base::Date now_;
};

}  // namespace tandrel::testing
