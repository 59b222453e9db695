// Wake-ups and session activation from python3-dbusmock's logind on a
// private system bus: PrepareForSleep(false) and Active turning true each
// report once; going to sleep and a session that stays active report
// nothing.

#include "platform/logind/logind_workspace_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "mock_logind.h"
#include "support/polling.h"
// GCC 12 sees a possible null thread-info in Asio's inlined scheduler code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include "platform/asio/asio_executor.h"
#pragma GCC diagnostic pop

namespace tandrel::platform {
namespace {

using namespace std::chrono_literals;

TEST(LogindWorkspaceWatcher, ReportsWakeAndSessionActivationOnce) {
  TANDREL_REQUIRE_DBUSMOCK();
  testing::MockLogind mock;
  ASSERT_TRUE(mock.ok());
  IoThreadPool pool(1);
  auto main = pool.makeStrand();
  std::atomic<int> wakes{0};
  std::atomic<int> activations{0};
  {
    auto watcher = LogindWorkspaceWatcher::start(mock.options(), *main, {[&] { ++wakes; }, [&] { ++activations; }});
    ASSERT_TRUE(watcher) << watcher.error();

    auto emitSleep = [&](bool sleeping) {
      return mock.control
          ->call(kLogindService, kLogindPath, testing::MockLogind::kMock, "EmitSignal", "sssav", kLogindManager,
                 "PrepareForSleep", "b", 1, "b", int{sleeping})
          .hasValue();
    };
    ASSERT_TRUE(emitSleep(true));
    ASSERT_TRUE(emitSleep(false));
    EXPECT_TRUE(testing::eventually([&] { return wakes.load() == 1; }, 5s)) << wakes.load();

    // The session starts active: staying active is no activation.
    ASSERT_TRUE(mock.setSessionProperty("Active", true));
    ASSERT_TRUE(mock.setSessionProperty("Active", false));
    ASSERT_TRUE(mock.setSessionProperty("Active", true));
    EXPECT_TRUE(testing::eventually([&] { return activations.load() == 1; }, 5s)) << activations.load();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(wakes.load(), 1) << "going to sleep reports nothing";
    EXPECT_EQ(activations.load(), 1);
  }
  // Gone: nothing more arrives.
  ASSERT_TRUE(mock.setSessionProperty("Active", false));
  ASSERT_TRUE(mock.setSessionProperty("Active", true));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(activations.load(), 1);
  pool.drain();
}

TEST(LogindWorkspaceWatcher, FailsWithoutABus) {
  LogindOptions options;
  options.systemBusAddress = "unix:path=/nonexistent/tandrel-no-bus";
  IoThreadPool pool(1);
  auto main = pool.makeStrand();
  auto watcher = LogindWorkspaceWatcher::start(options, *main, {});
  EXPECT_FALSE(watcher);
  pool.drain();
}

}  // namespace
}  // namespace tandrel::platform
