#include "base/executor_relay.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tandrel::base {
namespace {

// Runs nothing: records what was posted, and can hold a post until released.
class HoldingExecutor final : public Executor {
 public:
  void post(Work work) override {
    std::unique_lock lock(mutex_);
    posted_.push_back(std::move(work));
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !holding_; });
    if (onLeave_) onLeave_();
  }
  DelayedTask postAfter(Duration, Work work) override {
    post(std::move(work));
    return DelayedTask(std::make_shared<bool>(false));
  }
  bool isCurrent() const override { return false; }

  // Holds every post until release(), calling `onLeave` as each returns.
  void hold(std::function<void()> onLeave) {
    holding_ = true;
    onLeave_ = std::move(onLeave);
  }
  void waitUntilEntered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    changed_.notify_all();
  }
  std::size_t postedCount() {
    std::lock_guard lock(mutex_);
    return posted_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Work> posted_;
  std::function<void()> onLeave_;
  bool holding_ = false;
  bool entered_ = false;
};

// A worker that outlives the relay's owner and its executor: what it posts
// after the close reaches nothing (under ASan a touch of the freed executor
// would fail the test).
TEST(ExecutorRelay, WorkPostedAfterTheCloseReachesNothingEvenOnceTheTargetIsGone) {
  auto target = std::make_unique<HoldingExecutor>();
  auto relay = std::make_shared<ExecutorRelay>(*target);
  relay->post([] {});
  EXPECT_EQ(target->postedCount(), 1u);
  relay->close();
  target.reset();
  std::thread late([relay] { relay->post([] { ADD_FAILURE() << "late work ran"; }); });
  late.join();
}

// The owner may free the target as soon as close() returns, so a post under
// way on another thread finishes first.
TEST(ExecutorRelay, CloseWaitsForAPostUnderWay) {
  std::mutex orderMutex;
  std::vector<std::string> order;
  const auto record = [&](const char* what) {
    std::lock_guard lock(orderMutex);
    order.emplace_back(what);
  };
  HoldingExecutor target;
  target.hold([&] { record("post returned"); });
  auto relay = std::make_shared<ExecutorRelay>(target);
  std::thread worker([&] { relay->post([] {}); });
  target.waitUntilEntered();
  std::thread owner([&] {
    relay->close();
    record("close returned");
  });
  target.release();
  worker.join();
  owner.join();
  EXPECT_EQ(order, (std::vector<std::string>{"post returned", "close returned"}));
}

}  // namespace
}  // namespace tandrel::base
