#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "platform/asio/asio_executor.h"

namespace tandrel::platform {
namespace {

// Closing work posts more closing work across queues; drain() runs all of
// it on the caller's thread once the threads are gone, and nothing later.
TEST(IoThreadPool, DrainRunsReadyWorkAndWhatItPostsOnTheCallersThread) {
  IoThreadPool pool(2);
  auto first = pool.makeStrand();
  auto second = pool.makeStrand();
  std::vector<int> ran;  // written only by the draining thread
  bool delayedRan = false;
  {
    // Queued while the threads are stopped, so only drain() can run them.
    pool.stop();
    first->post([&] {
      ran.push_back(1);
      second->post([&] {
        ran.push_back(2);
        first->post([&] { ran.push_back(3); });
      });
    });
    auto delayed = first->postAfter(std::chrono::hours(1), [&] { delayedRan = true; });
    pool.drain();
  }
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(delayedRan) << "work waiting on a timer is not run";
}

// A handler blocked on a person must not hold termination: the bounded
// drain gives up on it and runs nothing; once it returns, the pool drains.
TEST(IoThreadPool, ABoundedDrainGivesUpOnABlockedHandler) {
  IoThreadPool pool(2);
  auto strand = pool.makeStrand();
  std::promise<void> answered;
  std::promise<void> blocking;
  strand->post([&] {
    blocking.set_value();
    answered.get_future().wait();
  });
  blocking.get_future().wait();
  bool laterRan = false;
  strand->post([&] { laterRan = true; });
  EXPECT_FALSE(pool.drainWithin(std::chrono::milliseconds(50)));
  EXPECT_FALSE(laterRan);
  answered.set_value();
  EXPECT_TRUE(pool.drainWithin(std::chrono::seconds(60)));
  EXPECT_TRUE(laterRan);
}

}  // namespace
}  // namespace tandrel::platform
