// The runtime over the logind services and a device on loopback TCP: lock
// changes reach the sessions that asked for them, and a slow system command
// leaves the main executor free.

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "capture/dedicated_thread_executor.h"
#include "mock_logind.h"
#include "platform/logind/logind_session_lock_reader.h"
#include "platform/logind/logind_system_command_performer.h"
#include "runtime/polling_session_lock_monitor.h"
#include "support/device_client.h"
#include "support/runtime_test_server.h"

namespace tandrel::platform {
namespace {

using namespace std::chrono_literals;
using protocol::CompanionSecureMessage;
using Kind = protocol::CompanionSecureMessageKind;

std::optional<CompanionSecureMessage> received(base::Expected<CompanionSecureMessage, std::string> message) {
  if (!message) {
    ADD_FAILURE() << message.error();
    return std::nullopt;
  }
  return std::move(*message);
}

class LogindRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TANDREL_REQUIRE_DBUSMOCK();
    mock_ = std::make_unique<testing::MockLogind>();
    ASSERT_TRUE(mock_->ok());
  }

  std::unique_ptr<testing::DeviceClient> connect(testing::RuntimeTestServer& server) {
    std::string error;
    auto device = testing::DeviceClient::connect(server.port(), &error);
    EXPECT_TRUE(device) << error;
    return device;
  }

  std::unique_ptr<testing::MockLogind> mock_;
};

// The queue's thread is detached: after the answer reached the device it may
// still be inside its post to the main executor, which the server destroys.
// The queue is serial, so a marker behind the command runs once it is out.
void waitUntilIdle(base::Executor& queue) {
  std::promise<void> reached;
  queue.post([&reached] { reached.set_value(); });
  reached.get_future().wait();
}

TEST_F(LogindRuntimeTest, LockedHintReachesTheSessionsThatAskedForIt) {
  std::shared_ptr<runtime::PollingSessionLockMonitor> monitor;
  testing::RuntimeTestServer server([&](runtime::CompanionServerRuntime::Dependencies& dependencies) {
    monitor = runtime::PollingSessionLockMonitor::create(*dependencies.mainExecutor,
                                                         std::make_shared<capture::DedicatedThreadExecutor>(),
                                                         std::make_shared<LogindSessionLockReader>(mock_->options()));
    dependencies.sessionLockMonitor = monitor;
  });
  auto keys = server.addPairedDevice();
  auto interested = connect(server);
  ASSERT_TRUE(interested);
  ASSERT_TRUE(server.waitUntil([&] { return monitor->isLocked().has_value(); }));
  ASSERT_TRUE(interested->startSession(keys, CompanionSecureMessage::sessionReadyWithClientCapabilities(
                                                 {"sessionLockState"})));
  EXPECT_EQ(received(interested->readSecure()),
            std::optional(CompanionSecureMessage::make<Kind::sessionLockState>({false})));
  auto other = connect(server);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->startSession(keys));

  ASSERT_TRUE(mock_->setLockedHint(true));
  EXPECT_EQ(received(interested->readSecure(15s)),
            std::optional(CompanionSecureMessage::make<Kind::sessionLockState>({true})));
  // Nothing came to the session that did not ask: the pong is next.
  EXPECT_TRUE(other->roundTrip(5));
  ASSERT_TRUE(mock_->setLockedHint(false));
  EXPECT_EQ(received(interested->readSecure(15s)),
            std::optional(CompanionSecureMessage::make<Kind::sessionLockState>({false})));
}

TEST_F(LogindRuntimeTest, SlowCommandLeavesTheMainExecutorFree) {
  // A locker that needs three seconds before the session reads as locked.
  ASSERT_TRUE(mock_->replaceManagerMethod("LockSession", "s", "",
                                          "import time\n"
                                          "time.sleep(3)\n"
                                          "objects['/org/freedesktop/login1/session/' + args[0]].UpdateProperties("
                                          "'org.freedesktop.login1.Session', {'LockedHint': dbus.Boolean(True)})"));
  auto commandQueue = std::make_shared<capture::DedicatedThreadExecutor>();
  testing::RuntimeTestServer server([&](runtime::CompanionServerRuntime::Dependencies& dependencies) {
    LogindSystemCommandPerformer::Options options;
    options.logind = mock_->options();
    dependencies.systemCommandPerformer = std::make_shared<LogindSystemCommandPerformer>(options);
    dependencies.systemCommandQueue = commandQueue;
  });
  auto keys = server.addPairedDevice();
  auto device = connect(server);
  ASSERT_TRUE(device);
  ASSERT_TRUE(device->startSession(keys));

  const auto id = protocol::CompanionRequestID::random();
  ASSERT_TRUE(device->sendSecure(
      CompanionSecureMessage::make<Kind::systemCommand>({id, protocol::CompanionSystemAction::lock})));
  ASSERT_TRUE(mock_->logind->waitForCall("LockSession \"c7\""));
  // The lock is still under way: another session is answered meanwhile, and
  // this session's next message waits for the lock's answer.
  auto other = connect(server);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->startSession(server.addPairedDevice()));
  auto pong = other->roundTrip(41);
  EXPECT_TRUE(pong) << (pong ? "" : pong.error());
  ASSERT_TRUE(device->sendSecure(CompanionSecureMessage::ping(42)));
  EXPECT_EQ(received(device->readSecure(20s)),
            std::optional(CompanionSecureMessage::make<Kind::acknowledgement>({id, std::nullopt})));
  EXPECT_EQ(received(device->readSecure(20s)), std::optional(CompanionSecureMessage::pong(42)));
  waitUntilIdle(*commandQueue);
}

}  // namespace
}  // namespace tandrel::platform
