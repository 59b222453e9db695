// The composition root and the recovery that keeps the listener running,
// on virtual time: the identity load waits on a held queue, the sockets
// are fakes that report ready when told.

#include "app/companion_app_model.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "app/app_model_fixture.h"
#include "fakes/base/captured_log.h"
#include "fakes/network/in_memory_connection.h"

namespace tandrel::app {
namespace {

using namespace std::chrono_literals;
using network::CompanionListenerState;

// Building the model only connects its parts. Work that touches the keyring, the network or the
// path monitor waits for bootstrap.
TEST_F(AppModelTest, AfterTheInitializerNothingRunsAndTheRuntimeIsAttached) {
  build();
  // Gives any queued task the chance to run; without it the zero counts below could just mean that
  // the work was still waiting.
  run();
  EXPECT_EQ(state(), State::stopped);
  EXPECT_FALSE(model_->pairing()->identity().has_value());
  EXPECT_FALSE(model_->lastError()->has_value());
  EXPECT_TRUE(*model_->firstLaunchOpensAtLogin());
  EXPECT_FALSE(*model_->didBootstrap());
  EXPECT_NE(model_->secureRuntime(), nullptr);
  EXPECT_EQ(secrets_->readCount() + secrets_->writeCount() + secrets_->deleteCount(), 0) << "no secret-store call";
  EXPECT_EQ(socketsMade(), 0u) << "no socket";
  EXPECT_EQ(platform_->background.heldCount(), 0u) << "no identity load queued";
  EXPECT_EQ(platform_->pathMonitorsBuilt, 0);
  // The listener object exists from the start, while its sockets come only when it is started.
  EXPECT_EQ(platform_->listenersBuilt, 1);
}

TEST_F(AppModelTest, AGivenListenerAndControllersAreKeptAndOnlyTheOthersBuilt) {
  auto given = network::CompanionListener::create(platform_->listenerDependencies({}));
  // Making the listener through the platform's dependencies may count as a build, so the count is
  // cleared before the model is made.
  platform_->listenersBuilt = 0;
  auto updates = std::make_shared<CompanionUpdateController>(std::nullopt, nullptr);
  auto loginItem = CompanionLaunchAtLoginController::create(std::make_shared<testing::CountingLaunchAtLoginService>());
  CompanionAppModel::Given controllers;
  controllers.listener = given;
  controllers.updates = updates;
  controllers.launchAtLogin = loginItem;
  build(std::move(controllers));
  EXPECT_EQ(model_->listener(), given);
  EXPECT_EQ(model_->updates(), updates);
  EXPECT_EQ(model_->launchAtLogin(), loginItem);
  // The counts cannot be negative, so a sum of zero means that none of the three was built.
  EXPECT_EQ(platform_->listenersBuilt + platform_->updatersBuilt + platform_->loginItemsBuilt, 0);
  EXPECT_NE(model_->secureRuntime(), nullptr) << "the given listener holds the runtime";
  ASSERT_NE(model_->permissions(), nullptr) << "the permission monitor is always the model's";

  // The opposite case: with nothing given, the model has each of them built once.
  fresh();
  EXPECT_EQ(platform_->listenersBuilt, 1);
  EXPECT_EQ(platform_->updatersBuilt, 1);
  EXPECT_EQ(platform_->loginItemsBuilt, 1);
  EXPECT_EQ(model_->permissions()->snapshot()->screenRecording, CompanionPermissionState::required)
      << "required until the first refresh";
}

// One row of the recovery table: a name for the failure trace and a scenario that works on a newly
// built model.
struct RecoveryCase {
  const char* name;
  std::function<void(AppModelTest&, testing::FakeCompanionAppPlatform&, CompanionAppModel&)> scenario;
};

// A recovery run loads the identity if needed, then reads the addresses and starts the listener
// where the settings allow it. Runs come from bootstrap, from path changes and from a loop every 5
// s; each row fixes one rule about when they happen or what they may do.
TEST_F(AppModelTest, RecoveryRunsLoadTheIdentityAndKeepTheListenerGoing) {
  const RecoveryCase cases[] = {
      {"two path messages during the identity load make one run",
       [](AppModelTest& test, testing::FakeCompanionAppPlatform& platform, CompanionAppModel& model) {
         // Set before bootstrap, so that the run can start the listener as soon as the identity is
         // there.
         platform.resolver->setAddresses({kTailnet});
         model.bootstrap();
         test.run();
         // The run stays open while the load is held, which is the state the two path changes have
         // to meet.
         ASSERT_TRUE(model.isRecoveringService());
         platform.firePathChange();
         platform.firePathChange();
         test.run();
         // Taken right before the load finishes, so the difference covers only the rest of this
         // run.
         const int readsBefore = platform.resolver->callCount();
         platform.finishIdentityLoad();
         EXPECT_FALSE(model.isRecoveringService());
         EXPECT_EQ(model.listener()->state()->kind, State::starting);
         // One run reads the addresses once, its start once more; a second
         // run would read them again.
         EXPECT_EQ(platform.resolver->callCount() - readsBefore, 2);
         EXPECT_EQ(platform.sockets->made().size(), 1u);
       }},
      {"connections switched off during the load leave the listener alone",
       [](AppModelTest& test, testing::FakeCompanionAppPlatform& platform, CompanionAppModel& model) {
         platform.resolver->setAddresses({kTailnet});
         model.bootstrap();
         test.run();
         CompanionConfiguration off = model.configurationStore().current();
         off.isListenerEnabled = false;
         // Written straight to the store because setListenerEnabled would act on the listener
         // itself. This way the run has to notice the change when it continues after the load.
         ASSERT_TRUE(model.configurationStore().publishAndStore(off));
         platform.finishIdentityLoad();
         EXPECT_TRUE(model.pairing()->identity().has_value());
         EXPECT_EQ(model.listener()->state()->kind, State::stopped);
         // No address was read at all, so the run looked at the setting before going on to the
         // network.
         EXPECT_EQ(platform.resolver->callCount(), 0);
         EXPECT_FALSE(model.isRecoveringService());
       }},
      {"an identity refused without text shows the fixed message",
       [](AppModelTest& test, testing::FakeCompanionAppPlatform& platform, CompanionAppModel& model) {
         test.secrets_->failReads(network::KeychainSecretStoreError::operationFailed(-1));
         model.bootstrap();
         test.run();
         platform.finishIdentityLoad();
         ASSERT_FALSE(model.pairing()->identity().has_value());
         EXPECT_TRUE(model.lastError()->has_value()) << "the load's own text";
         // Clearing the text leaves a missing identity with no reason attached, the one case in
         // which the fixed message is used.
         model.pairing()->identityError() = std::nullopt;  // a refusal that gave no text
         model.startListener();
         EXPECT_EQ(*model.lastError(), std::string(kMissingIdentityText));
       }},
      {"no tailnet: no error, then listening on the first run after an address appears",
       [](AppModelTest& test, testing::FakeCompanionAppPlatform& platform, CompanionAppModel& model) {
         model.bootstrap();
         test.run();
         platform.finishIdentityLoad();
         // A missing tailnet is a state to wait in and not an error, so the error line stays
         // empty.
         EXPECT_EQ(model.listener()->state()->kind, State::waitingForTailnet);
         EXPECT_FALSE(model.lastError()->has_value());
         platform.resolver->setAddresses({kTailnet});
         // 4900 ms and then 100 ms bring the loop to its 5 s wake, where the new address is found.
         platform.scheduler.advance(4900ms);
         EXPECT_EQ(platform.sockets->made().size(), 0u) << "the loop sleeps 5 s";
         platform.scheduler.advance(100ms);
         ASSERT_EQ(platform.sockets->made().size(), 1u);
         platform.makeListenersReady();
         EXPECT_EQ(*model.listener()->state(), CompanionListenerState::ready({"100.64.1.2"}, 59590));
         EXPECT_FALSE(model.lastError()->has_value());
       }},
      {"no tailnet, then a path change: listening at once, not on the loop's next run",
       [](AppModelTest& test, testing::FakeCompanionAppPlatform& platform, CompanionAppModel& model) {
         model.bootstrap();
         test.run();
         platform.finishIdentityLoad();
         ASSERT_EQ(model.listener()->state()->kind, State::waitingForTailnet);
         platform.resolver->setAddresses({kTailnet});
         // The scheduler is not advanced after this, so a socket can come only from the path
         // change and not from the loop.
         platform.firePathChange();
         test.run();
         EXPECT_EQ(platform.sockets->made().size(), 1u) << "no virtual time passed";
       }},
      {"bootstrap on each activation: one monitor and loop, one immediate run per call",
       [](AppModelTest& test, testing::FakeCompanionAppPlatform& platform, CompanionAppModel& model) {
         // Baselines, so that refreshes made while the model was built do not count towards the
         // three calls.
         const int updatesBefore = platform.updateRefreshes;
         const int loginItemBefore = platform.loginItem->statusReads;
         platform.resolver->setAddresses({kTailnet});
         model.bootstrap();
         test.run();
         platform.finishIdentityLoad();
         platform.makeListenersReady();
         // Taken once the listener is ready, because a run that starts it reads the addresses once
         // more.
         const int reads = platform.resolver->callCount();
         model.bootstrap();
         model.bootstrap();
         test.run();
         EXPECT_EQ(platform.pathMonitorsBuilt, 1);
         // A lower bound only: other passes may check the permission as well, so an exact count
         // would not hold.
         EXPECT_GE(platform.permissionsAsked->screenCaptureChecks.load(), 3);
         EXPECT_EQ(platform.updateRefreshes - updatesBefore, 3);
         EXPECT_EQ(platform.loginItem->statusReads - loginItemBefore, 3);
         // A run on a ready listener reads the addresses once, for its
         // refresh and its judgement alike: listing interfaces is its cost.
         EXPECT_EQ(platform.resolver->callCount() - reads, 2) << "each call made one run";
         // One loop: a run every 5 s, not three.
         const int before = platform.resolver->callCount();
         // One loop period. If each bootstrap had started its own loop, there would be three reads
         // here instead of one.
         platform.scheduler.advance(5s);
         EXPECT_EQ(platform.resolver->callCount() - before, 1);
       }},
      {"15 s in starting restarts the listener",
       [](AppModelTest& test, testing::FakeCompanionAppPlatform& platform, CompanionAppModel& model) {
         platform.resolver->setAddresses({kTailnet});
         model.bootstrap();
         test.run();
         platform.finishIdentityLoad();
         ASSERT_EQ(platform.sockets->made().size(), 1u);
         // The sockets are never told to report ready. The loop's runs at 5 s and 10 s leave the
         // listener alone, and the one at 15 s starts it again.
         platform.scheduler.advance(10s);
         EXPECT_EQ(platform.sockets->made().size(), 1u);
         platform.scheduler.advance(5s);
         EXPECT_EQ(platform.sockets->made().size(), 2u) << "started again";
         // The stuck socket is cancelled as part of the restart, not left open beside the new one.
         EXPECT_GE(platform.sockets->made().front()->cancelCount(), 1);
       }},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    fresh();
    // A failed ASSERT inside a scenario returns from that function only, so the remaining rows
    // still run.
    testCase.scenario(*this, *platform_, *model_);
  }
}

TEST_F(AppModelTest, StartListenerLogsWhatItRequested) {
  // Set up before the model is built, so that it is in place for the lines logged during
  // bootstrap.
  testing::CapturedCategoryLog log("bootstrap");
  platform_->resolver->setAddresses({kTailnet});
  build();
  model_->bootstrap();
  run();
  platform_->finishIdentityLoad();
  EXPECT_EQ(log.count("Tailnet listener requested on port 59590"), 1);
  // Taking the address away and restarting leads to the other log line. Waiting for an interface
  // is logged but not shown as an error.
  platform_->resolver->setAddresses({});
  model_->restartListener();
  EXPECT_EQ(log.count("Tailnet listener waiting for a Tailscale interface."), 1);
  EXPECT_FALSE(model_->lastError()->has_value());
}

// One check is set to yes and the other to no, so a hello with fixed values could not pass both
// expectations.
TEST_F(AppModelTest, TheHelloTakesTheLiveChecks) {
  platform_->resolver->setAddresses({kTailnet});
  platform_->vncListening = true;
  // Without Accessibility the input capability must be missing from the hello altogether.
  platform_->permissionsAsked->trusted = false;
  build();
  model_->bootstrap();
  run();
  platform_->finishIdentityLoad();
  platform_->makeListenersReady();
  ASSERT_EQ(state(), State::ready);
  auto connection = testing::InMemoryConnection::create();
  // The fake socket hands over the connection as if a device had connected, and the hello goes out
  // during the run that follows.
  platform_->sockets->made().back()->accept(connection);
  run();
  const auto sent = connection->sentBytes();
  const std::string hello(base::asText(sent));
  EXPECT_NE(hello.find("\"vncFallbackAvailable\":true"), std::string::npos) << hello;
  EXPECT_EQ(hello.find("accessibilityInput"), std::string::npos) << hello;
  // The fingerprint is the one of the loaded identity, which is why the load is finished before
  // the device connects.
  EXPECT_NE(hello.find(model_->pairing()->identity()->fingerprint()), std::string::npos) << hello;
}

// Shutdown must end both sources of later runs, the loop and the path monitor.
TEST_F(AppModelTest, ShutdownEndsTheLoopAndThePathMonitor) {
  build();
  model_->bootstrap();
  run();
  platform_->finishIdentityLoad();
  model_->shutdown();
  EXPECT_TRUE(platform_->pathMonitor->cancelled);
  EXPECT_FALSE(model_->hasRecoveryMonitor());
  // Read after the shutdown, so that what came before it does not count.
  const int reads = platform_->resolver->callCount();
  // Six periods of the 5 s loop, enough for a surviving one to show itself.
  platform_->scheduler.advance(30s);
  EXPECT_EQ(platform_->resolver->callCount(), reads) << "no run after shutdown";
}

}  // namespace
}  // namespace tandrel::app
