/*
 * Checks that checkOnQueue lets work pass on its own queue and aborts elsewhere with a message
 * naming function and queue. The failing calls are death tests: they run in a child process whose
 * error output is matched, so the test itself goes on.
 */
#include "base/queue_check.h"

#include <gtest/gtest.h>

#include "base/manual_executor.h"

namespace tandrel::base {
namespace {

TEST(QueueCheck, PassesOnItsQueueAndAbortsNamingFunctionAndQueueElsewhere) {
  ManualScheduler scheduler;
  ManualExecutor& queue = scheduler.makeExecutor();
  ManualExecutor& other = scheduler.makeExecutor();
  bool checked = false;
  queue.post([&] {
    checkOnQueue(queue, "Service::handle", "queue");
    checked = true;
  });
  scheduler.runUntilIdle();
  EXPECT_TRUE(checked);

  EXPECT_DEATH(checkOnQueue(queue, "Service::handle", "queue"),
               "queue check failed: Service::handle runs off its queue \\(queue\\)");
  // Being on some queue is not enough; it has to be the one passed in.
  other.post([&] { EXPECT_DEATH(checkOnQueue(queue, "Service::handle", "queue"), "Service::handle"); });
  scheduler.runUntilIdle();
}

#ifdef TANDREL_QUEUE_CHECKS
// TestBody is the method that the TEST macro wraps around this code, hence the enclosing function.
TEST(QueueCheck, TheMacroNamesTheEnclosingFunctionAndTheExecutorExpression) {
  ManualExecutor executor_;
  EXPECT_DEATH(TANDREL_CHECK_ON_QUEUE(executor_), "TestBody.* runs off its queue \\(executor_\\)");
}
#endif

}  // namespace
}  // namespace tandrel::base
