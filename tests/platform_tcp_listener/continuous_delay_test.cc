// Delayed work on the continuous clock (CLOCK_BOOTTIME) of the Asio
// executor: order, cancellation, the strand, and the kernel clock it waits on.

#include <gtest/gtest.h>

#include <dirent.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/asio/asio_executor.h"

namespace tandrel::platform {
namespace {

using namespace std::chrono_literals;

// What ran, in order, and on which executor.
class Runs {
 public:
  void ran(int id, bool onStrand) {
    std::lock_guard guard(mutex_);
    order_.push_back(id);
    allOnStrand_ = allOnStrand_ && onStrand;
    changed_.notify_all();
  }
  std::vector<int> waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 15s, [&] { return order_.size() >= count; });
    return order_;
  }
  bool allOnStrand() {
    std::lock_guard guard(mutex_);
    return allOnStrand_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> order_;
  bool allOnStrand_ = true;
};

// The clock ids of this process's timerfds, from /proc/self/fdinfo.
std::vector<int> timerFdClockIds() {
  std::vector<int> ids;
  DIR* folder = ::opendir("/proc/self/fdinfo");
  if (!folder) return ids;
  while (dirent* entry = ::readdir(folder)) {
    std::ifstream info(std::string("/proc/self/fdinfo/") + entry->d_name);
    std::string line;
    while (std::getline(info, line)) {
      if (line.rfind("clockid:", 0) == 0) ids.push_back(std::stoi(line.substr(8)));
    }
  }
  ::closedir(folder);
  return ids;
}

TEST(ContinuousDelay, RunsInDueOrderOnTheStrandAfterTheDelayAndSkipsCancelledWork) {
  IoThreadPool pool(2);
  auto strand = pool.makeStrand();
  Runs runs;
  auto& executor = *strand;
  const auto start = base::SystemClock::shared().continuousNow();
  auto task = [&](int id) { return [&runs, &executor, id] { runs.ran(id, executor.isCurrent()); }; };
  strand->postAfterContinuous(120ms, task(3));
  strand->postAfterContinuous(40ms, task(1));
  auto cancelled = strand->postAfterContinuous(60ms, task(99));
  strand->postAfterContinuous(80ms, task(2));
  strand->postAfterContinuous(0ms, task(0));
  strand->post([&cancelled] { cancelled.cancel(); });  // cancelled on its executor
  EXPECT_EQ(runs.waitFor(4), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_GE(base::SystemClock::shared().continuousNow() - start, 120ms);
  EXPECT_TRUE(runs.allOnStrand());

  // The queue keeps working after it ran dry.
  strand->postAfterContinuous(10ms, task(4));
  EXPECT_EQ(runs.waitFor(5).size(), 5u);
  pool.drain();
}

TEST(ContinuousDelay, WaitsOnABoottimeTimerFd) {
  IoThreadPool pool(1);
  auto strand = pool.makeStrand();
  auto task = strand->postAfterContinuous(1h, [] {});
  const auto ids = timerFdClockIds();
  EXPECT_NE(std::find(ids.begin(), ids.end(), CLOCK_BOOTTIME), ids.end()) << "no timerfd on CLOCK_BOOTTIME";
  strand->post([&task] { task.cancel(); });
  pool.drain();
}

TEST(ContinuousDelay, DestroyingTheExecutorDropsWorkNotYetDue) {
  IoThreadPool pool(1);
  bool ran = false;
  {
    auto strand = pool.makeStrand();
    strand->postAfterContinuous(10ms, [&ran] { ran = true; });
  }
  std::this_thread::sleep_for(50ms);  // past the due time: nothing may run
  pool.drain();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tandrel::platform
