/*
 * Checks the scheduler that tests drive by hand: posted work waits until runUntilIdle or advance
 * is called, and advance also moves the clock. Executors made by one scheduler share its clock and
 * its order of work, while each remains a queue of its own. isCurrent tells whether the calling
 * thread is on that queue, either because its work is running or because a Scope says so.
 */
#include "base/manual_executor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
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
    // Posted during the run, it still belongs to the same runUntilIdle, but comes after "a", which
    // was posted before the run began.
    a.post([&] { ran.push_back("a posted by b"); });
    b.postAfter(1s, [&] { ran.push_back("b+1s"); });
  });
  a.post([&] { ran.push_back("a"); });

  // Three tasks run; the delayed ones are due at 1 s and 2 s and the clock still stands at 0.
  EXPECT_EQ(scheduler.runUntilIdle(), 3u);
  EXPECT_EQ(ran, (std::vector<std::string>{"b", "a", "a posted by b"}));
  EXPECT_FALSE(a.isCurrent());
  // At 1.5 s the task due at 1 s has run and the one due at 2 s has not. The next 500 ms reach
  // exactly 2 s, and work due at that very moment runs.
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
  // The weights 10 and 1 make the sum tell which task ran: 1 is the kept one alone, 11 would be
  // both.
  DelayedTask cancelled = executor.postAfter(0s, [&] { ran += 10; });
  DelayedTask kept = executor.postAfter(0s, [&] { ran += 1; });
  EXPECT_TRUE(cancelled.isScheduled());
  cancelled.cancel();
  EXPECT_FALSE(cancelled.isScheduled());
  EXPECT_EQ(executor.runUntilIdle(), 1u);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(executor.scheduler().pendingCount(), 0u);
}

// A scope makes the test body its executor's queue, while work run inside
// it runs on its own queue; scopes nest.
TEST(ManualScheduler, AScopeMakesTheCallerItsQueueAndRunningWorkStillNamesTheWorksQueue) {
  ManualScheduler scheduler;
  ManualExecutor& a = scheduler.makeExecutor();
  ManualExecutor& b = scheduler.makeExecutor();
  std::vector<std::string> seen;
  // Records every queue that claims to be current, so the outer scope still counting during b's
  // work would show as "ab".
  b.post([&] { seen.push_back(std::string(a.isCurrent() ? "a" : "") + (b.isCurrent() ? "b" : "")); });
  {
    ManualExecutor::Scope onA(a);
    EXPECT_TRUE(a.isCurrent());
    EXPECT_FALSE(b.isCurrent());
    {
      ManualExecutor::Scope onB(b);
      EXPECT_FALSE(a.isCurrent());
      EXPECT_TRUE(b.isCurrent());
    }
    EXPECT_TRUE(a.isCurrent());
    scheduler.runUntilIdle();
    // Running b's work must give the thread back to the scope it interrupted.
    EXPECT_TRUE(a.isCurrent());
  }
  EXPECT_FALSE(a.isCurrent());
  EXPECT_EQ(seen, (std::vector<std::string>{"b"}));
}

// A fixture replaced by a new one ends its scope after the new one began:
// the newest live scope still counts.
TEST(ManualScheduler, AScopeEndingOutOfOrderLeavesTheNewestCurrent) {
  ManualScheduler scheduler;
  ManualExecutor& a = scheduler.makeExecutor();
  ManualExecutor& b = scheduler.makeExecutor();
  // Held by pointer so that it can end before onB, which block order would not allow.
  auto onA = std::make_unique<ManualExecutor::Scope>(a);
  ManualExecutor::Scope onB(b);
  onA.reset();
  EXPECT_TRUE(b.isCurrent());
  EXPECT_FALSE(a.isCurrent());
}

// Current means on this thread: another thread is never on the queue.
TEST(ManualScheduler, AnotherThreadIsNotOnTheQueue) {
  ManualExecutor executor;
  ManualExecutor::Scope onIt(executor);
  // Starts as true, so the check passes only if the thread has really written false.
  bool elsewhere = true;
  std::thread([&] { elsewhere = executor.isCurrent(); }).join();
  EXPECT_FALSE(elsewhere);
}

}  // namespace
}  // namespace tandrel::base
