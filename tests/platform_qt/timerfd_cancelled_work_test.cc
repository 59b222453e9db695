// Work cancelled long before its time on one timerfd: a flood of
// connections whose handshake deadlines are each cancelled within a moment
// must not keep every one of them until its timeout.

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <vector>

#include "platform/asio/timerfd_schedule.h"
#include "timerfd_readable.h"

namespace tandrel::platform {
namespace {

using namespace std::chrono_literals;

TEST(TimerfdCancelledWork, AFloodOfCancelledDeadlinesIsDroppedAsTheScheduleRuns) {
  auto schedule = TimerfdSchedule::create(CLOCK_MONOTONIC);
  ASSERT_TRUE(schedule);
  // What the work holds goes with it: a sweep releases it.
  auto held = std::make_shared<int>(0);
  int ran = 0;
  constexpr int kConnections = 10'000;
  constexpr int kLive = 10;
  for (int i = 0; i < kConnections; ++i) {
    schedule->add(305s, [held] {}).cancel();
    // Now and then one whose time comes: the schedule runs meanwhile.
    if (i % (kConnections / kLive) == 0) {
      schedule->add(1ms, [&ran] { ++ran; });
      ASSERT_TRUE(waitReadable(schedule->descriptor()));
      auto due = schedule->takeDue();
      TimerfdSchedule::run(due);
    }
  }
  EXPECT_EQ(ran, kLive);
  // Twice the live entries at the last sweep and what came since.
  EXPECT_LT(schedule->size(), 2'000u);
  EXPECT_LT(held.use_count(), 2'000);
}

TEST(TimerfdCancelledWork, ASweepKeepsWorkNotCancelledAndItsOrder) {
  auto schedule = TimerfdSchedule::create(CLOCK_MONOTONIC);
  ASSERT_TRUE(schedule);
  std::vector<int> ran;
  for (int i = 0; i < 500; ++i) schedule->add(1h, [] {}).cancel();
  for (int i = 0; i < 3; ++i) schedule->add(std::chrono::milliseconds(1 + i), [&ran, i] { ran.push_back(i); });
  for (int i = 0; i < 500; ++i) schedule->add(1h, [] {}).cancel();
  while (ran.size() < 3) {
    ASSERT_TRUE(waitReadable(schedule->descriptor()));
    auto due = schedule->takeDue();
    TimerfdSchedule::run(due);
  }
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(schedule->size(), 0u);
}

}  // namespace
}  // namespace tandrel::platform
