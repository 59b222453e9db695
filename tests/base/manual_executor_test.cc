#include "base/manual_executor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tandrel::base {
namespace {

using namespace std::chrono_literals;

TEST(ManualScheduler, RunsDueWorkInTimeThenPostOrderAcrossQueues) {
  ManualScheduler scheduler;
  ManualExecutor& a = scheduler.makeExecutor();
  ManualExecutor& b = scheduler.makeExecutor();
  std::vector<std::string> ran;
  a.postAfter(2s, [&] { ran.push_back("a+2s"); });
  b.post([&] {
    ran.push_back("b");
    EXPECT_TRUE(b.isCurrent());
    EXPECT_FALSE(a.isCurrent());
    a.post([&] { ran.push_back("a posted by b"); });
    b.postAfter(1s, [&] { ran.push_back("b+1s"); });
  });
  a.post([&] { ran.push_back("a"); });

  EXPECT_EQ(scheduler.runUntilIdle(), 3u);
  EXPECT_EQ(ran, (std::vector<std::string>{"b", "a", "a posted by b"}));
  EXPECT_FALSE(a.isCurrent());
  scheduler.advance(1500ms);
  EXPECT_EQ(ran.back(), "b+1s");
  EXPECT_EQ(scheduler.now(), Executor::Duration(1500ms));
  scheduler.advance(500ms);
  EXPECT_EQ(ran.back(), "a+2s");
  EXPECT_EQ(ran.size(), 5u);
}

TEST(ManualScheduler, CancelledWorkNeitherRunsNorCounts) {
  ManualExecutor executor;
  int ran = 0;
  DelayedTask cancelled = executor.postAfter(0s, [&] { ran += 10; });
  DelayedTask kept = executor.postAfter(0s, [&] { ran += 1; });
  EXPECT_TRUE(cancelled.isScheduled());
  cancelled.cancel();
  EXPECT_FALSE(cancelled.isScheduled());
  EXPECT_EQ(executor.runUntilIdle(), 1u);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(executor.scheduler().pendingCount(), 0u);
}

}  // namespace
}  // namespace tandrel::base
