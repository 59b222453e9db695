#include "capture/dedicated_thread_executor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tandrel::capture {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `done` holds; the work runs on real threads.
template <class Predicate>
bool waitFor(std::mutex& mutex, std::condition_variable& changed, Predicate done) {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, 10s, done);
}

TEST(DedicatedThreadExecutor, RunsInOrderOnItsOwnThread) {
  DedicatedThreadExecutor executor;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> order;
  std::thread::id ranOn;
  bool sawCurrent = false;
  EXPECT_FALSE(executor.isCurrent());
  for (int i = 0; i < 100; ++i) {
    executor.post([&, i] {
      std::lock_guard guard(mutex);
      order.push_back(i);
      ranOn = std::this_thread::get_id();
      sawCurrent = executor.isCurrent();
      changed.notify_all();
    });
  }
  ASSERT_TRUE(waitFor(mutex, changed, [&] { return order.size() == 100; }));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(sawCurrent);
}

TEST(DedicatedThreadExecutor, DelayedWorkRunsAfterQueuedWorkAndCanBeCancelled) {
  DedicatedThreadExecutor executor;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> order;
  bool open = false;
  auto record = [&](std::string name) {
    return [&, name] {
      std::lock_guard guard(mutex);
      order.push_back(name);
      changed.notify_all();
    };
  };
  // Hold the thread so everything below is queued before anything runs.
  executor.post([&] {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return open; });
  });
  base::DelayedTask cancelled = executor.postAfter(1ms, record("cancelled"));
  executor.post([&cancelled] { cancelled.cancel(); });  // on the executor, as asked
  executor.postAfter(2ms, record("late"));
  executor.post(record("now"));
  {
    std::lock_guard guard(mutex);
    open = true;
    changed.notify_all();
  }
  ASSERT_TRUE(waitFor(mutex, changed, [&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<std::string>{"now", "late"}));
}

TEST(DedicatedThreadExecutor, CanBeDestroyedFromItsOwnThreadAndFinishesPostedWork) {
  std::mutex mutex;
  std::condition_variable changed;
  int ran = 0;
  auto executor = std::make_shared<DedicatedThreadExecutor>();
  for (int i = 0; i < 10; ++i) {
    executor->post([&] {
      std::lock_guard guard(mutex);
      ++ran;
      changed.notify_all();
    });
  }
  // The last owner lets go on the executor's own thread.
  DedicatedThreadExecutor* raw = executor.get();
  raw->post([owned = std::move(executor)]() mutable { owned.reset(); });
  ASSERT_TRUE(waitFor(mutex, changed, [&] { return ran == 10; }));
}

// The thread waits for the earliest delayed work while the destroyer drops
// it; the wait must not keep reading the dropped entry's deadline (the
// sanitizer builds see such a read).
TEST(DedicatedThreadExecutor, DestroyedWhileItsThreadWaitsForDelayedWork) {
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
    auto executor = std::make_unique<DedicatedThreadExecutor>();
    executor->postAfter(1h, [] { ADD_FAILURE() << "dropped work ran"; });
    executor->post([&] {
      std::lock_guard guard(mutex);
      reached = true;
      changed.notify_all();
    });
    ASSERT_TRUE(waitFor(mutex, changed, [&] { return reached; }));
    // Gives the thread the moment it needs to go back to its timed wait.
    std::this_thread::sleep_for(200us);
    executor.reset();
  }
}

}  // namespace
}  // namespace tandrel::capture
