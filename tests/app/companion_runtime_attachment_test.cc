// The attachment ties the runtime to the listener and its neighbours with
// closures that hold their targets weakly: once a target is gone, what
// still arrives for it is dropped, and a frame's completion still runs.

#include "app/companion_runtime_attachment.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/manual_executor.h"
#include "fakes/base/captured_log.h"
#include "fakes/base/fake_wall_clock.h"
#include "fakes/base/in_memory_user_defaults.h"
#include "fakes/capture/fake_display_source.h"
#include "fakes/network/fake_bonjour_advertiser.h"
#include "fakes/network/fake_connection_listener.h"
#include "fakes/network/fake_secret_store.h"
#include "fakes/network/fake_tailnet_address_resolver.h"
#include "fakes/network/in_memory_connection.h"
#include "fakes/runtime/fake_screen_capture_pipeline.h"
#include "fakes/runtime/fake_session_lock_monitor.h"
#include "network/pairing_metadata_store.h"
#include "platform/icu/localized_standard_order.h"
#include "support/runtime_test_dependencies.h"

namespace tandrel::app {
namespace {

using namespace std::chrono_literals;

class RuntimeAttachmentTest : public ::testing::Test {
 protected:
  RuntimeAttachmentTest() {
    coordinator_ = network::SecurePairingCoordinator::create(
        {std::make_shared<testing::FakeSecretStore>(),
         std::make_shared<network::UserDefaultsPairingMetadataStore>(defaults_), &wallClock_, &main_, &background_,
         platform::localizedStandardLess});
    coordinator_->loadIdentity();
    scheduler_.runUntilIdle();

    network::CompanionListener::Dependencies listener;
    listener.mainExecutor = &main_;
    listener.queue = &queue_;
    listener.clock = &scheduler_;
    listener.addressResolver = std::make_shared<testing::FakeTailnetAddressResolver>();
    listener.listenerFactory = std::make_shared<testing::FakeConnectionListenerFactory>();
    listener.advertiser = std::make_shared<testing::FakeBonjourAdvertiser>();
    listener_ = network::CompanionListener::create(std::move(listener));

    auto dependencies = testing::runtimeTestDependencies(neighbours_, defaults_);
    dependencies.mainExecutor = &main_;
    base::ManualScheduler& scheduler = scheduler_;
    dependencies.makeChannelQueue = [&scheduler]() -> std::shared_ptr<base::Executor> {
      return {&scheduler.makeExecutor(), [](base::Executor*) {}};
    };
    dependencies.clock = &scheduler_;
    dependencies.wallClock = &wallClock_;
    dependencies.pairing = coordinator_;
    runtime_ = attachSecureRuntime(*listener_, std::move(dependencies), [] { return network::CompanionPermissionSnapshot{}; });
  }

  // Both the listener and our reference let go: the runtime is gone.
  void dropRuntime() {
    std::weak_ptr<runtime::CompanionServerRuntime> weak = runtime_;
    listener_.reset();
    runtime_.reset();
    scheduler_.runUntilIdle();
    ASSERT_TRUE(weak.expired());
  }

  base::ManualScheduler scheduler_;
  base::ManualExecutor& main_ = scheduler_.makeExecutor();
  base::ManualExecutor::Scope onMain_{main_};  // the test body calls as the app would
  base::ManualExecutor& queue_ = scheduler_.makeExecutor();
  base::ManualExecutor& background_ = scheduler_.makeExecutor();
  testing::FakeWallClock wallClock_;
  std::shared_ptr<testing::InMemoryUserDefaults> defaults_ = std::make_shared<testing::InMemoryUserDefaults>();
  testing::RuntimeTestNeighbours neighbours_ = testing::makeRuntimeTestNeighbours();
  std::shared_ptr<network::SecurePairingCoordinator> coordinator_;
  std::shared_ptr<network::CompanionListener> listener_;
  std::shared_ptr<runtime::CompanionServerRuntime> runtime_;
};

TEST_F(RuntimeAttachmentTest, AFrameAfterTheRuntimeIsGoneIsCompletedAtOnce) {
  int completions = 0;
  neighbours_.capture->deliver({}, [&] { ++completions; });
  EXPECT_EQ(completions, 1) << "no session owns the stream: dropped, completed";
  dropRuntime();
  neighbours_.capture->deliver({}, [&] { ++completions; });
  EXPECT_EQ(completions, 2);
}

TEST_F(RuntimeAttachmentTest, ACaptureFailureReachesTheRuntimeWhileItLives) {
  testing::CapturedCategoryLog log("secure-runtime");
  neighbours_.capture->fail("The display went away.");
  scheduler_.runUntilIdle();
  EXPECT_EQ(log.lines(), (std::vector<testing::CapturedCategoryLog::Line>{
                             {base::LogLevel::error, "Capture failed without an owner: The display went away."}}));
  dropRuntime();
  neighbours_.capture->fail("Again.");
  scheduler_.runUntilIdle();
  EXPECT_EQ(log.lines().size(), 1u) << "dropped once the runtime is gone";
}

TEST_F(RuntimeAttachmentTest, ReportsAfterTheirTargetsAreGoneAreDropped) {
  // A connection's first message reports progress to the listener, which
  // is gone by then; the runtime goes on serving.
  auto connection = testing::InMemoryConnection::create();
  connection->start(queue_, [](const network::ConnectionEvent&) {});
  const auto id = base::Uuid::random();
  runtime_->acceptConnection(id, connection);
  listener_.reset();
  scheduler_.runUntilIdle();
  connection->peerSend(base::toBytes(std::string("\0\0\0\x02{}", 6)));
  scheduler_.runUntilIdle();
  EXPECT_TRUE(connection->isCancelled()) << "the runtime still judged the unit";

  dropRuntime();
  neighbours_.lockMonitor->start();
  neighbours_.lockMonitor->setReading(true);
  neighbours_.displaySource->announceChange();
  scheduler_.advance(2s);
  scheduler_.runUntilIdle();
}

TEST_F(RuntimeAttachmentTest, TheListenerHasTheRuntimeAndAsksThePairingState) {
  EXPECT_EQ(runtime_.use_count(), 2) << "held by the listener and by us";
  std::weak_ptr<runtime::CompanionServerRuntime> weak = runtime_;
  runtime_.reset();
  EXPECT_FALSE(weak.expired()) << "the listener keeps the runtime";
  listener_.reset();
  EXPECT_TRUE(weak.expired()) << "nothing else does";
}

}  // namespace
}  // namespace tandrel::app
