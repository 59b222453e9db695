// The first-launch flow on the model over fakes: the wizard's effects as the
// model applies them (the self-restart through the platform's relaunch and
// quit), the pairing QR of the first device, the loop on the continuous
// clock, and closing the window with the real autostart entry.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "app/app_model_fixture.h"
#include "app/companion_permission_flow.h"
#include "network/secure_pairing_error.h"
#include "platform/autostart/system_companion_launch_at_login_service.h"
#include "support/scoped_environment.h"
#include "support/test_environment.h"

namespace tandrel::app {
namespace {

using namespace std::chrono_literals;

// Adds shorthands over the fake permission backend and the stored defaults to the shared model
// fixture. The tests work with two separate clocks: platform_->wall gives the dates for stamps and
// expiries, platform_->scheduler wakes sleeping tasks. Moving one leaves the other where it was,
// so a test that needs both must advance both.
class AppModelFirstLaunchTest : public AppModelTest {
 protected:
  testing::CountingPermissionBackend& permissions() { return *platform_->permissionsAsked; }
  // Sets the three flags together, so a call without the last argument also withdraws an earlier
  // grant to new processes. The first flag is what the running process can use; toNewProcess
  // stands for a grant that takes effect only after a restart.
  void grant(bool screenRecording, bool accessibility, bool toNewProcess = false) {
    permissions().screenCaptureGranted = screenRecording;
    permissions().trusted = accessibility;
    permissions().grantedToNewProcess = toNewProcess;
  }
  // Reads the defaults rather than the model, so it shows what a relaunched process would find. A
  // removed or unset key gives nullopt.
  std::optional<base::Date> stored(std::string_view key) { return platform_->defaults->date(key); }
};

// Screen Recording granted to new processes only, then Accessibility: one
// tick does every step and asks to quit; the new copy does not restart.
TEST_F(AppModelFirstLaunchTest, AGrantOnlyANewProcessCanUseRelaunchesOnceAndQuits) {
  // Nothing is usable in this process yet, but a new one could already record the screen.
  grant(false, false, true);
  build();
  listen();
  model_->requestPermission(CompanionPrivacyPane::screenRecording);
  ASSERT_TRUE(tick());
  // Screen Recording counts as done although this process cannot use it, so the flow moves to the
  // next step. With Accessibility still missing, a relaunch now would come too early.
  EXPECT_EQ(*model_->firstLaunchPendingPermission(), CompanionPrivacyPane::accessibility);
  EXPECT_EQ(platform_->relaunches, 0);

  // Only Accessibility changes here. Screen capture stays unusable in this process, which leaves
  // the restart as the one thing to do.
  permissions().trusted = true;
  ASSERT_TRUE(tick());
  EXPECT_EQ(*model_->firstLaunchPendingPermission(), std::nullopt);
  // The flow's stamp goes with its last step, so a later start has no step to resume. The restart
  // stamp is stored in its place, and it outlives the process.
  EXPECT_EQ(stored(kPermissionFlowStartedAtKey), std::nullopt);
  EXPECT_EQ(stored(kSelfRestartedAtKey), platform_->wall.now());
  EXPECT_TRUE(model_->didRequestSelfRestart);
  EXPECT_EQ(platform_->relaunches, 1);
  EXPECT_EQ(platform_->terminationRequests, 1);
  EXPECT_EQ(*model_->firstLaunchPairingQR(), std::nullopt) << "no QR while the restart is pending";

  // The relaunched process sees the grant itself.
  model_.reset();
  // The platform and its defaults are kept, so the second model starts with the restart stamp of
  // the first. This call also clears the flag for new processes.
  grant(true, true);
  build();
  listen();
  ASSERT_TRUE(tick());
  EXPECT_FALSE(model_->restartPending());
  EXPECT_TRUE(model_->permissionsReady());
  // The counters belong to the platform and span both models: still 1 means the second model added
  // none.
  EXPECT_EQ(platform_->relaunches, 1);
  EXPECT_EQ(platform_->terminationRequests, 1);
}

// The quit is requested only when the relaunch has started. Quitting after a refused one would
// leave the user with no running app.
TEST_F(AppModelFirstLaunchTest, ARefusedRelaunchKeepsTheAppRunningWithTheRestartPending) {
  // Accessibility is already there, so the first tick goes straight to the restart with no
  // permission step before it.
  grant(false, true, true);
  platform_->relaunchStarts = false;
  build();
  listen();
  ASSERT_TRUE(tick());
  EXPECT_EQ(platform_->relaunches, 1);
  EXPECT_EQ(platform_->terminationRequests, 0);
  EXPECT_TRUE(model_->didRequestSelfRestart);
  // The stamp is written even though the relaunch was refused, and it is what spaces out the
  // attempts.
  EXPECT_TRUE(model_->restartedRecently());
  EXPECT_TRUE(model_->restartPending()) << "its own request outweighs the recent stamp";
  EXPECT_FALSE(model_->refreshPermissionsReadyWithoutRestart()) << "a pairing-QR request sees the pending restart";
  // The wall clock has not moved since the first attempt, so this tick falls inside the 300 s.
  ASSERT_TRUE(tick());
  EXPECT_EQ(platform_->relaunches, 1) << "once per 300 s";
}

// The system prompt is asked for once, and the stored flag remembers it. Later requests still set
// the pending step and renew the flow's stamp.
TEST_F(AppModelFirstLaunchTest, OnlyTheFirstScreenRecordingRequestPrompts) {
  grant(false, false);
  build();
  for (int request = 0; request < 2; ++request) {
    SCOPED_TRACE(request);
    // Moving the clock gives each request its own date. Without it, a second request that failed
    // to renew the stamp would go unnoticed.
    platform_->wall.advance(10s);
    model_->requestPermission(CompanionPrivacyPane::screenRecording);
    EXPECT_EQ(permissions().accessRequests, 1);
    EXPECT_EQ(platform_->defaults->valueOf<bool>(kScreenRecordingRequestedKey), true);
    EXPECT_EQ(*model_->firstLaunchPendingPermission(), CompanionPrivacyPane::screenRecording);
    EXPECT_EQ(stored(kPermissionFlowStartedAtKey), platform_->wall.now());
  }
  // This request changes the pending step but must not reach the screen capture prompt, so the
  // count stays at 1.
  model_->requestPermission(CompanionPrivacyPane::accessibility);
  EXPECT_EQ(permissions().accessRequests, 1);
  EXPECT_EQ(*model_->firstLaunchPendingPermission(), CompanionPrivacyPane::accessibility);
}

// Ticks at 0 s, 100 s and 301 s: the first makes an invitation, the second finds it still valid,
// the third is past its expiry and makes another. The QR follows the invitation's id, so an
// unchanged id means no new drawing.
TEST_F(AppModelFirstLaunchTest, TheFirstDevicesQRIsDrawnOncePerInvitation) {
  grant(true, true);
  build();
  listen();
  // Set before the tick, because a tick that finds it false publishes no QR, as the end of this
  // test shows.
  model_->firstLaunchShowsQR = true;
  int publications = 0;
  auto watching = model_->firstLaunchPairingQR().subscribe([&](const auto&) { ++publications; });
  // The window renders again on each; a pass that finds no error says none.
  int errorPublications = 0;
  auto errors = model_->firstLaunchPairingError().subscribe([&](const auto&) { ++errorPublications; });
  ASSERT_TRUE(tick());
  ASSERT_TRUE(model_->firstLaunchPairingQR()->has_value());
  // A copy, so the first id and expiry remain for comparison after the model replaces its
  // invitation.
  const auto invitation = *model_->pairing()->activeInvitation();
  ASSERT_TRUE(invitation);
  EXPECT_EQ((*model_->firstLaunchPairingQR())->content.invitationID, invitation->id);
  EXPECT_EQ(invitation->expiresAt, platform_->wall.now() + kFirstLaunchInvitationLifetime);
  EXPECT_EQ(*model_->firstLaunchPairingError(), std::nullopt);
  // The count includes the call made on subscribing, so the later check compares with this
  // baseline and not with a fixed number.
  const int afterFirst = publications;

  platform_->wall.advance(100s);
  ASSERT_TRUE(tick());
  EXPECT_EQ(model_->pairing()->activeInvitation()->value().id, invitation->id) << "the unexpired one is reused";
  EXPECT_EQ(publications, afterFirst) << "not drawn again";

  // 100 s and 201 s make 301 s since the invitation was made, just past its lifetime.
  platform_->wall.advance(201s);
  ASSERT_TRUE(tick());
  ASSERT_TRUE(model_->firstLaunchPairingQR()->has_value());
  EXPECT_NE((*model_->firstLaunchPairingQR())->content.invitationID, invitation->id) << "a new one once expired";
  EXPECT_EQ(errorPublications, 1) << "only on subscribing";

  // Once the window no longer shows the code, the next tick withdraws the QR.
  model_->firstLaunchShowsQR = false;
  ASSERT_TRUE(tick());
  EXPECT_EQ(*model_->firstLaunchPairingQR(), std::nullopt);
}

// A code expiring between two beats is replaced at its expiry, not at the
// next beat. A wake that comes before the wall clock reaches the expiry (a
// slewed clock) waits the rest.
TEST_F(AppModelFirstLaunchTest, ACodeExpiringBetweenBeatsIsRenewedAtItsExpiry) {
  grant(true, true);
  build();
  listen();
  model_->firstLaunchShowsQR = true;
  // The wall clock moves first because the scheduler runs the tasks it wakes, and these read the
  // wall clock. In the other order a task woken at the expiry would still see the earlier time.
  const auto later = [&](std::chrono::nanoseconds by) {
    platform_->wall.advance(by);
    platform_->scheduler.advance(by);
  };
  later(400ms);  // off the beat
  // The code is made 400 ms after a beat, so it also expires 400 ms after one. A renewal that
  // waited for the next beat would come 600 ms late.
  model_->startFirstLaunchFlow();
  run();
  const auto first = *model_->pairing()->activeInvitation();
  ASSERT_TRUE(first);
  // Reads the QR afresh on each call and needs one to be present, since the optional is
  // dereferenced unchecked.
  const auto shown = [&] { return (*model_->firstLaunchPairingQR())->content.invitationID; };
  ASSERT_EQ(shown(), first->id);

  // Both clocks now stand 1 ms before the expiry.
  later(kFirstLaunchInvitationLifetime - 1ms);
  EXPECT_EQ((*model_->pairing()->activeInvitation())->id, first->id) << "the beat before still shows it";
  // Only the scheduler moves, so the wake for the expiry comes while the wall clock is still 1 ms
  // short. Renewing here would replace a code that is still valid.
  platform_->scheduler.advance(1ms);
  EXPECT_EQ((*model_->pairing()->activeInvitation())->id, first->id) << "open until the wall clock says so";
  // The wall clock now reaches the expiry exactly, and the remaining wait ends with it.
  later(1ms);
  const auto renewed = *model_->pairing()->activeInvitation();
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->id, first->id);
  // A new invitation expires one lifetime after it is made. This sum therefore holds only if it
  // was made at the very moment the first one expired.
  EXPECT_EQ(renewed->expiresAt, first->expiresAt + kFirstLaunchInvitationLifetime);
  EXPECT_EQ(shown(), renewed->id) << "its QR with it";

  model_->finishFirstLaunch();
  run();
  // A whole lifetime passes, enough for the renewed code to expire. Its id staying in place shows
  // that no loop was left to replace it.
  later(kFirstLaunchInvitationLifetime);
  EXPECT_EQ((*model_->pairing()->activeInvitation())->id, renewed->id) << "none after the window closed";
}

// The launch's recovery run starts the identity load; a tick meanwhile
// finds it running and must not call the identity unavailable.
TEST_F(AppModelFirstLaunchTest, AnIdentityStillLoadingIsNoPairingError) {
  grant(true, true);
  build();
  platform_->resolver->setAddresses({kTailnet});
  // Bootstrap is called directly, without listen(), because the identity load must still be held
  // on its queue when the tick comes.
  model_->bootstrap();
  run();
  ASSERT_TRUE(*model_->pairing()->isLoadingIdentity());
  ASSERT_TRUE(tick());
  EXPECT_EQ(*model_->firstLaunchPairingError(), std::nullopt);
  // No error and no code either: an invitation has to wait for the identity.
  EXPECT_EQ(*model_->pairing()->activeInvitation(), std::nullopt);

  platform_->finishIdentityLoad();
  // An ordinary tick picks the identity up, so the flow needs no restart after the load.
  ASSERT_TRUE(tick());
  EXPECT_EQ(*model_->firstLaunchPairingError(), std::nullopt);
  EXPECT_TRUE(model_->pairing()->activeInvitation()->has_value()) << "the code once the identity is there";
}

// A lockout replaces the shown QR with an error text in the first-launch window and leaves the
// model's general error alone.
TEST_F(AppModelFirstLaunchTest, ALockoutGoesToThePairingErrorAndShowsNoQR) {
  grant(true, true);
  build();
  listen();
  model_->firstLaunchShowsQR = true;
  ASSERT_TRUE(tick());
  const auto invitation = *model_->pairing()->activeInvitation();
  ASSERT_TRUE(invitation);
  // Must differ from the real code whatever it is: for 482913 this gives 000000, and only for
  // 000000 itself does it give 111111.
  const std::string wrong = invitation->verificationCode == "000000" ? "111111" : "000000";
  // Five wrong codes bring the lockout. Each attempt comes with a new device key, so the limit
  // does not depend on one device repeating itself.
  for (int attempt = 0; attempt < 5; ++attempt) {
    model_->pairing()->completePairing("iPad", testing::DeviceHandshake().publicKey(), wrong, nullptr, [](auto) {});
  }
  // The wall clock stood still during the attempts, so the 60 s count from this same moment.
  const base::Date until = platform_->wall.now() + 60s;
  // Emptied first, so that a value found after the tick could only have come from the tick.
  model_->lastError() = std::nullopt;
  ASSERT_TRUE(tick());
  const std::string expected = network::SecurePairingError::rateLimited(until).errorDescription();
  // The opening words are checked by themselves, since comparing two texts from the same function
  // would also pass if both were empty.
  EXPECT_TRUE(expected.starts_with("Too many incorrect codes. Try again after ")) << expected;
  EXPECT_EQ(*model_->firstLaunchPairingError(), expected);
  EXPECT_EQ(*model_->firstLaunchPairingQR(), std::nullopt);
  EXPECT_EQ(*model_->lastError(), std::nullopt) << "never the menu's error line";
}

TEST_F(AppModelFirstLaunchTest, TheLoopTicksAtOnceThenEverySecondUntilTheWindowCloses) {
  // With Accessibility missing there is no QR, and each tick publishes that again. This makes the
  // publications usable as a tick counter.
  grant(true, false);
  build();
  listen();
  // Every tick publishes the QR (none while Accessibility is missing).
  int ticks = -1;  // the subscription's first call
  auto watching = model_->firstLaunchPairingQR().subscribe([&](const auto&) { ++ticks; });
  // A restart 100 s after the Screen Recording step resumes it.
  ASSERT_TRUE(platform_->defaults->setValue(kPermissionFlowStartedAtKey, platform_->wall.now() - 100s));
  // The pending step is restored inside this call, before any task runs. The first tick then needs
  // run(), but no virtual time.
  model_->startFirstLaunchFlow();
  EXPECT_TRUE(model_->hasFirstLaunchTask());
  EXPECT_EQ(*model_->firstLaunchPendingPermission(), CompanionPrivacyPane::screenRecording);
  run();
  EXPECT_EQ(ticks, 1) << "the first tick runs at once";
  EXPECT_EQ(*model_->firstLaunchPendingPermission(), CompanionPrivacyPane::accessibility)
      << "Screen Recording usable, Accessibility missing: its step";
  // Moving to the next step stamps the flow anew: the stored date goes from 100 s ago to now.
  EXPECT_EQ(stored(kPermissionFlowStartedAtKey), platform_->wall.now());
  // A second start while the loop runs changes nothing. Two loops would double every later count.
  model_->startFirstLaunchFlow();
  run();
  EXPECT_EQ(ticks, 1) << "one loop";

  // 999 ms and then 1 ms pin the period to one second; three more seconds add three ticks, from 2
  // to 5.
  platform_->scheduler.advance(999ms);
  EXPECT_EQ(ticks, 1);
  platform_->scheduler.advance(1ms);
  EXPECT_EQ(ticks, 2);
  platform_->scheduler.advance(3s);
  EXPECT_EQ(ticks, 5);

  // The run after the finish lets the loop end before the count is taken.
  model_->finishFirstLaunch();
  run();
  EXPECT_FALSE(model_->hasFirstLaunchTask());
  const int closed = ticks;  // the finish clears the QR once
  platform_->scheduler.advance(5s);
  EXPECT_EQ(ticks, closed) << "no tick after the window closed";
}

// The listener's readiness pass and the first-launch tick wake on one beat:
// one permission check serves both, and a change between beats shows on the
// next one.
TEST_F(AppModelFirstLaunchTest, TheReadinessPassAndTheTickOfOneBeatMakeOneCheck) {
  grant(true, true);
  build();
  listen();
  ASSERT_EQ(state(), State::ready);
  model_->startFirstLaunchFlow();
  run();
  ASSERT_TRUE(model_->permissionsReady());
  for (int beat = 1; beat <= 3; ++beat) {
    SCOPED_TRACE(beat);
    // Taken anew for each beat, so the difference covers that beat alone. Two passes that each
    // asked the backend would give 2.
    const int before = permissions().screenCaptureChecks;
    platform_->scheduler.advance(1s);
    EXPECT_EQ(permissions().screenCaptureChecks - before, 1);
  }
  // A shared check must not outlive its beat, or this change would stay hidden behind the earlier
  // answer.
  permissions().trusted = false;
  platform_->scheduler.advance(1s);
  EXPECT_FALSE(model_->permissionsReady()) << "read on this beat";
}

TEST_F(AppModelFirstLaunchTest, NoFlowOnceADeviceIsPairedAndNoResumeAfterTenMinutes) {
  build();
  listen();
  // Exactly ten minutes old, which is already too old to resume; the 100 s stamp in the loop's
  // test is still accepted.
  ASSERT_TRUE(platform_->defaults->setValue(kPermissionFlowStartedAtKey, platform_->wall.now() - 600s));
  testing::addPairedDevice(*secrets_, *model_->pairing());
  run();
  // A paired device keeps the flow from starting, whatever stamp is stored.
  model_->startFirstLaunchFlow();
  EXPECT_FALSE(model_->hasFirstLaunchTask());
  // Straight from the published list, which the forget replaces.
  model_->forgetPairedClient(model_->pairing()->pairedClients()->front());
  // Forgetting finishes only after the keyring has deleted the key, so a plain run() would leave
  // the device in the list.
  runWithKeyring();
  model_->startFirstLaunchFlow();
  EXPECT_TRUE(model_->hasFirstLaunchTask());
  // The loop starts again, but the old stamp restores no step.
  EXPECT_EQ(*model_->firstLaunchPendingPermission(), std::nullopt);
}

// Closing the window applies the open-at-login choice to the real entry.
TEST_F(AppModelFirstLaunchTest, ClosingTheWindowWritesOrRemovesTheAutostartEntry) {
  if (!testing::hasTool("desktop-file-validate")) GTEST_SKIP() << "desktop-file-validate is not installed";
  testing::TempDir config;
  // Set before the service is made and kept to the end, so the entry goes to the temporary folder
  // and not to the user's own autostart. It is declared after the folder and so is undone before
  // the folder is deleted.
  testing::ScopedEnvironment xdg("XDG_CONFIG_HOME", config.path().c_str());
  auto service = std::make_shared<platform::autostart::SystemCompanionLaunchAtLoginService>(
      platform::autostart::SystemCompanionLaunchAtLoginService::forThisProcess());
  CompanionAppModel::Given given;
  // The real service goes in through the given controller, in place of the one the platform would
  // supply.
  given.launchAtLogin = CompanionLaunchAtLoginController::create(service);
  build(given);
  // Both are switched on so that the finish can be seen to clear them.
  model_->firstLaunchShowsQR = true;
  model_->firstLaunchCodeRevealed() = true;

  bool done = false;
  // Open-at-login is on by default, so this first close writes the entry without the test setting
  // the choice.
  model_->finishFirstLaunch([&] { done = true; });
  run();
  EXPECT_TRUE(done);
  EXPECT_FALSE(model_->firstLaunchShowsQR);
  EXPECT_FALSE(*model_->firstLaunchCodeRevealed());
  ASSERT_TRUE(std::filesystem::exists(service->entryPath())) << service->entryPath();
  EXPECT_EQ(service->entryPath().parent_path(), config.path() / "autostart");
  EXPECT_EQ(*model_->launchAtLogin()->status(), CompanionLaunchAtLoginStatus::enabled);
  std::string output;  // the temporary folder's name needs no quoting
  EXPECT_EQ(testing::runShell("desktop-file-validate '" + service->entryPath().string() + "' 2>&1", &output), 0)
      << output;

  // The same finish with the choice turned off must remove the entry that the first one wrote.
  model_->firstLaunchOpensAtLogin() = false;
  done = false;
  model_->finishFirstLaunch([&] { done = true; });
  run();
  EXPECT_TRUE(done);
  EXPECT_FALSE(std::filesystem::exists(service->entryPath()));
  EXPECT_EQ(*model_->launchAtLogin()->status(), CompanionLaunchAtLoginStatus::disabled);
}

}  // namespace
}  // namespace tandrel::app
