// The main executor on Qt's event loop: work from any thread runs on the GUI
// thread in order; delays come from timerfds on Qt's loop; nothing runs
// once it goes.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// GCC 12 sees a possible null thread-info in Asio's inlined scheduler code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#pragma GCC diagnostic pop

#include "platform/qt/qt_main_executor.h"
#include "qt_test_application.h"

namespace tandrel::platform {
namespace {

using namespace std::chrono_literals;
using testing::QtTestApplication;

class QtMainExecutorTest : public ::testing::Test {
 protected:
  QtMainExecutorTest() : guard_(asio::make_work_guard(timers_)), timerThread_([this] { timers_.run(); }) {}
  ~QtMainExecutorTest() override {
    guard_.reset();
    timers_.stop();
    timerThread_.join();
  }

  asio::io_context timers_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread timerThread_;
};

TEST_F(QtMainExecutorTest, WorkFromOtherThreadsRunsOnTheGuiThreadInOrder) {
  auto executor = std::make_unique<QtMainExecutor>(timers_);
  const auto guiThread = std::this_thread::get_id();
  EXPECT_TRUE(executor->isCurrent());

  constexpr int kPosters = 4;
  constexpr int kEach = 200;
  std::vector<std::vector<int>> seen(kPosters);
  std::atomic<int> ran{0};
  bool allOnGuiThread = true;
  std::atomic<bool> currentElsewhere{false};
  std::vector<std::thread> posters;
  for (int poster = 0; poster < kPosters; ++poster) {
    posters.emplace_back([&, poster] {
      if (executor->isCurrent()) currentElsewhere = true;
      for (int i = 0; i < kEach; ++i) {
        executor->post([&, poster, i] {
          allOnGuiThread = allOnGuiThread && std::this_thread::get_id() == guiThread && executor->isCurrent();
          seen[poster].push_back(i);
          ++ran;
        });
      }
    });
  }
  for (auto& thread : posters) thread.join();
  ASSERT_TRUE(QtTestApplication::processEventsUntil([&] { return ran == kPosters * kEach; }));
  EXPECT_TRUE(allOnGuiThread);
  EXPECT_FALSE(currentElsewhere);
  for (const auto& order : seen) {
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(order[i], i);
  }
}

TEST_F(QtMainExecutorTest, DelayedWorkRunsOnTheGuiThreadUnlessCancelled) {
  QtMainExecutor executor(timers_);
  std::vector<int> order;
  bool onGuiThread = true;
  const auto guiThread = std::this_thread::get_id();
  auto note = [&](int value) {
    return [&, value] {
      onGuiThread = onGuiThread && std::this_thread::get_id() == guiThread;
      order.push_back(value);
    };
  };
  executor.postAfter(150ms, note(3));
  auto cancelled = executor.postAfter(20ms, note(99));
  executor.postAfter(10ms, note(1));
  // Continuous delays (CLOCK_BOOTTIME) land on the GUI thread the same way.
  executor.postAfterContinuous(80ms, note(2));
  auto cancelledContinuous = executor.postAfterContinuous(30ms, note(98));
  executor.post(note(0));
  EXPECT_TRUE(cancelled.isScheduled());
  cancelled.cancel();
  cancelledContinuous.cancel();
  EXPECT_FALSE(cancelled.isScheduled());
  ASSERT_TRUE(QtTestApplication::processEventsUntil([&] { return order.size() == 4; }));
  QtTestApplication::processEventsUntil([] { return false; }, 50ms);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(onGuiThread);
}

// A delay wakes the GUI thread alone: no other thread runs the Asio
// context here, and the delayed work still comes.
TEST(QtMainExecutorDelays, NeedNoThreadBesideTheGuiThread) {
  asio::io_context unrun;
  QtMainExecutor executor(unrun);
  std::vector<int> order;
  executor.postAfterContinuous(40ms, [&] { order.push_back(2); });
  executor.postAfter(20ms, [&] { order.push_back(1); });
  auto cancelled = executor.postAfter(10ms, [&] { order.push_back(99); });
  cancelled.cancel();
  ASSERT_TRUE(QtTestApplication::processEventsUntil([&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(QtMainExecutorTest, NothingRunsOnceItIsGone) {
  std::atomic<int> ran{0};
  auto executor = std::make_unique<QtMainExecutor>(timers_);
  executor->post([&] { ++ran; });  // still queued when it goes
  std::atomic<bool> expired{false};
  executor->postAfter(20ms, [&] { ++ran; });
  executor->postAfterContinuous(20ms, [&] { ++ran; });
  executor.reset();
  // The gone executor's timer expires before this marker and finds nobody.
  std::promise<void> timerDone;
  asio::steady_timer marker(timers_, 60ms);
  marker.async_wait([&](const std::error_code&) {
    expired = true;
    timerDone.set_value();
  });
  timerDone.get_future().wait();
  QtTestApplication::processEventsUntil([] { return false; }, 50ms);
  EXPECT_TRUE(expired);
  EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace tandrel::platform
