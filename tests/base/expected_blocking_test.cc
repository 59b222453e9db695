/*
 * Checks the counter behind expectingBlocking: depth is raised while a main-thread call runs, and
 * the epoch goes up by one when depth has come back down, also after an exception. Calls from
 * other threads change neither. The counter is one object shared by the process, so each test
 * takes a snapshot first and compares with that.
 */
#include "base/expected_blocking.h"

#include <gtest/gtest.h>

#include <thread>

namespace tandrel::base {
namespace {

TEST(ExpectedBlocking, MainThreadCallRaisesDepthDuringTheCallAndTheEpochAfter) {
  ASSERT_TRUE(isMainThread());
  auto& counter = ExpectedBlocking::shared();
  const auto before = counter.snapshot();
  ExpectedBlocking::Snapshot during;
  int result = expectingBlocking([&] {
    // Has to be taken inside the callable: once the call returns, depth is back down and the epoch
    // has moved.
    during = counter.snapshot();
    return 7;
  });
  EXPECT_EQ(result, 7);
  EXPECT_EQ(during.depth, before.depth + 1);
  EXPECT_EQ(during.epoch, before.epoch);
  EXPECT_EQ(counter.snapshot(), (ExpectedBlocking::Snapshot{before.depth, before.epoch + 1}));
}

TEST(ExpectedBlocking, NestedCallsAdvanceTheEpochOnceWhenDepthReturnsToZero) {
  auto& counter = ExpectedBlocking::shared();
  const auto before = counter.snapshot();
  // The depths 2, 1 and 0 expected below are absolute, so the test has to start from zero.
  ASSERT_EQ(before.depth, 0);
  expectingBlocking([&] {
    expectingBlocking([&] { EXPECT_EQ(counter.snapshot().depth, 2); });
    // Leaving the inner call lowers depth from 2 to 1, not to zero, so the epoch has not moved
    // yet.
    EXPECT_EQ(counter.snapshot(), (ExpectedBlocking::Snapshot{1, before.epoch}));
  });
  EXPECT_EQ(counter.snapshot(), (ExpectedBlocking::Snapshot{0, before.epoch + 1}));
}

TEST(ExpectedBlocking, BackgroundThreadCallsLeaveTheCounterAlone) {
  auto& counter = ExpectedBlocking::shared();
  const auto before = counter.snapshot();
  std::thread background([&] {
    EXPECT_FALSE(isMainThread());
    // Compared while the call is running, so that a rise undone before the join would still be
    // noticed.
    expectingBlocking([&] { EXPECT_EQ(counter.snapshot(), before); });
  });
  background.join();
  EXPECT_EQ(counter.snapshot(), before);
}

TEST(ExpectedBlocking, AnExceptionStillLowersTheDepth) {
  auto& counter = ExpectedBlocking::shared();
  const auto before = counter.snapshot();
  // The return type is spelled out because a body that only throws would deduce void; this way the
  // value-returning form is tested.
  EXPECT_THROW(expectingBlocking([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_EQ(counter.snapshot(), (ExpectedBlocking::Snapshot{before.depth, before.epoch + 1}));
}

}  // namespace
}  // namespace tandrel::base
