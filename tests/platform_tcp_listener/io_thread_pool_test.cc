#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tandrel::platform
