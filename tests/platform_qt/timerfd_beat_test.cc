// Periodic work on one timerfd: work of one period started at different
// moments comes due together once each has waited once, so one expiry of
// the descriptor serves all of it.

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/asio/timerfd_schedule.h"
#include "timerfd_readable.h"

namespace tandrel::platform {
namespace {

using namespace std::chrono_literals;

TEST(TimerfdBeat, WorkOfOnePeriodStartedApartRunsInOneExpiry) {
  constexpr auto kPeriod = 400ms;
  auto schedule = TimerfdSchedule::create(CLOCK_MONOTONIC);
  ASSERT_TRUE(schedule);
  std::vector<std::string> ran;
  std::function<void(std::string)> start = [&](std::string name) {
    schedule->addOnBeat(kPeriod, [&, name] {
      ran.push_back(name);
      start(name);
    });
  };
  start("first");
  // Another phase: a wait that is not a whole period.
  std::this_thread::sleep_for(130ms);
  start("second");

  bool together = false;
  for (int expiry = 0; expiry < 6 && !together; ++expiry) {
    ASSERT_TRUE(waitReadable(schedule->descriptor()));
    auto due = schedule->takeDue();
    ran.clear();
    TimerfdSchedule::run(due);
    together = ran.size() == 2;
  }
  EXPECT_TRUE(together) << "each expiry ran one of the two";
}

}  // namespace
}  // namespace tandrel::platform
