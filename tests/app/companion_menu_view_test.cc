/*
 * Drives the tray menu's view against an app model on fake platform services and checks the
 * snapshots it produces, both those pushed to the apply callback and the one read back from the
 * view. A test builds the model, makes the view, acts on one of them, runs the queued work and
 * then reads the result. Time is virtual, so expiries and refresh passes happen when a test
 * advances the clocks. The view holds on to the model it was made with, so build() comes before
 * makeView(), and a view is dropped before the model is built anew.
 */
#include "ui/menu/companion_menu_view.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app_model_fixture.h"

namespace tandrel::app {
namespace {

using ui::CompanionMenuView;
using Kind = ui::CompanionStatusLinePolicy::Status::Kind;

class MenuViewTest : public AppModelTest {
 protected:
  // The apply callback can fire before this returns: the first test finds one snapshot right after
  // the call. The view gets the platform's own executor and wall clock, so advance() moves the
  // time it sees.
  std::unique_ptr<CompanionMenuView> makeView() {
    CompanionMenuView::Environment environment;
    environment.mainExecutor = &platform_->main;
    environment.clock = &platform_->wall;
    environment.canonical = [](std::string_view text) { return std::string(text); };
    environment.quit = [this] { ++quits_; };
    return std::make_unique<CompanionMenuView>(
        *model_, environment, [this](const ui::CompanionMenuSnapshot& s) { applied_.push_back(s); });
  }
  // The wall clock first: work due within `by` reads the wall clock at its
  // end.
  void advance(std::chrono::nanoseconds by) {
    platform_->wall.advance(by);
    platform_->scheduler.advance(by);
  }

  // Snapshots in the order they were applied. Tests compare its size before and after a step to
  // learn whether the content was updated.
  std::vector<ui::CompanionMenuSnapshot> applied_;
  int quits_ = 0;
};

TEST_F(MenuViewTest, AppliesEachDistinctSnapshotOnce) {
  build();
  auto view = makeView();
  ASSERT_EQ(applied_.size(), 1u) << "one snapshot for the whole subscription burst";
  listen();
  // Compares neighbours: the same snapshot may come back later, but not twice in a row.
  for (std::size_t i = 1; i < applied_.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(applied_[i], applied_[i - 1]);
  }
  EXPECT_EQ(view->snapshot(), applied_.back());
  EXPECT_TRUE(view->snapshot().isListenerEnabled);
  EXPECT_TRUE(view->snapshot().canBeginPairing);
}

TEST_F(MenuViewTest, BootstrapsAfterTheShowAndTheShownContentFollows) {
  build();
  platform_->resolver->setAddresses({kTailnet});
  auto view = makeView();
  const ui::CompanionMenuSnapshot before = view->snapshot();
  const std::size_t applied = applied_.size();
  // Showing merely queues the bootstrap. Nothing has changed until run() executes the task, which
  // the next two checks rely on.
  view->setShown(true);
  EXPECT_FALSE(*model_->didBootstrap()) << "not inside the Show event";
  EXPECT_EQ(applied_.size(), applied) << "the content is shown as it was";
  run();
  // The first run() starts the bootstrap, these two calls supply the results it waits for, and the
  // second run() delivers them to the view.
  platform_->finishIdentityLoad();
  platform_->makeListenersReady();
  run();
  ASSERT_TRUE(*model_->didBootstrap());
  ASSERT_GT(applied_.size(), applied);
  EXPECT_NE(applied_.back(), before);
  EXPECT_EQ(applied_.back(), view->snapshot()) << "the content shows what the bootstrap brought";
  EXPECT_TRUE(view->snapshot().isListenerEnabled);

  // A view gone before its task runs bootstraps nothing.
  view.reset();
  build();
  view = makeView();
  view->setShown(true);
  // The task queued by setShown is still pending here, so run() executes it with the view already
  // destroyed.
  view.reset();
  run();
  EXPECT_FALSE(*model_->didBootstrap());
}

TEST_F(MenuViewTest, ShowingBootstrapsAndActionsReachTheModel) {
  build();
  platform_->resolver->setAddresses({kTailnet});
  auto view = makeView();
  view->setShown(true);
  run();
  platform_->finishIdentityLoad();
  platform_->makeListenersReady();
  EXPECT_TRUE(*model_->didBootstrap());
  // Taken once and used after the model has changed: the actions reach the model itself, not a
  // snapshot of it. Turning the listener off needs run() to show, while quit calls back at once.
  ui::CompanionMenuActions actions = view->actions();
  actions.setListenerEnabled(false);
  run();
  EXPECT_EQ(view->snapshot().status.kind(), Kind::off);
  EXPECT_FALSE(view->snapshot().isListenerEnabled);
  actions.quit();
  EXPECT_EQ(quits_, 1);
}

TEST_F(MenuViewTest, ANewCodeShowsAndHidesAtItsExpiryWhileShown) {
  build();
  auto view = makeView();
  listen();
  view->setShown(true);
  view->actions().beginPairing();
  run();
  ASSERT_TRUE(view->snapshot().pairingCode);
  EXPECT_EQ(view->snapshot().pairingCode->code.size(), 6u);
  // The outer dereference reads the published value, the arrow the invitation held in it. The menu
  // has to show the model's own code, not one of its own.
  EXPECT_EQ(view->snapshot().pairingCode->code,
            (*model_->pairing()->activeInvitation())->verificationCode);
  // One second past the lifetime, so the code has certainly expired when the snapshot is read.
  advance(std::chrono::seconds(kPairingCodeLifetime) + std::chrono::seconds(1));
  run();
  EXPECT_FALSE(view->snapshot().pairingCode);
  view->actions().beginPairing();
  run();
  EXPECT_TRUE(view->snapshot().pairingCode) << "a new id shows at once";
}

// The first-launch flow renews the code it shows at its expiry, where the
// watcher hides it: the tray window goes from one code to the next in that
// wake. Here the code is a new one asked for between two of the flow's
// passes.
TEST_F(MenuViewTest, AFirstLaunchCodeIsReplacedAtItsExpiry) {
  platform_->permissionsAsked->screenCaptureGranted = true;
  platform_->permissionsAsked->trusted = true;
  build();
  auto view = makeView();
  listen();
  view->setShown(true);
  model_->startFirstLaunchFlow();
  run();
  // Moves the request 400 ms off the start of the flow. The code then expires at 0.4 s plus its
  // lifetime; the steps below stop 1 ms before that moment and then land on it.
  advance(std::chrono::milliseconds(400));
  view->actions().beginPairing();
  run();
  ASSERT_TRUE(view->snapshot().pairingCode);
  const ui::CompanionMenuSnapshot::PairingCode first = *view->snapshot().pairingCode;
  advance(kPairingCodeLifetime - std::chrono::milliseconds(1));
  ASSERT_EQ(view->snapshot().pairingCode, first) << "the pass before still shows it";
  advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(view->snapshot().pairingCode) << "no second of \"New code\"";
  // Counting from the old expiry shows that the renewal happened in that very wake. A renewal by a
  // pass 600 ms later would give an expiry 600 ms later.
  EXPECT_EQ(view->snapshot().pairingCode->expiresAt, first.expiresAt + kFirstLaunchInvitationLifetime);
  EXPECT_EQ(view->snapshot().pairingCode->code, (*model_->pairing()->activeInvitation())->verificationCode);
}

TEST_F(MenuViewTest, ADeviceTakingOverARunningTestShowsWithoutAClick) {
  platform_->permissionsAsked->screenCaptureGranted = true;
  build();
  listen();
  // Makes the monitor read the grant, so that the test stream can start.
  model_->permissions()->refresh();
  auto view = makeView();
  view->setShown(true);
  model_->startTestStream();
  run();
  ASSERT_EQ(view->snapshot().status.kind(), Kind::streamingTest) << view->snapshot().status.title();
  EXPECT_TRUE(view->snapshot().showsLocalTestNotice);
  const std::size_t applied = applied_.size();

  Device device;
  startDeviceStream(device);
  // The device already holds the lease here, although the view may still show the local test.
  ASSERT_FALSE(model_->secureRuntime()->streamLease().isIdle());
  // The lease is read, not observed: the listener's refresh brings it.
  for (int second = 0; second < 3 && view->snapshot().status.kind() != Kind::streaming; ++second) {
    // Up to three steps of one second, ending as soon as the title kind changes. The test
    // therefore does not depend on where in the refresh period the takeover fell.
    advance(std::chrono::seconds(1));
    run();
  }
  EXPECT_EQ(view->snapshot().status.kind(), Kind::streaming) << view->snapshot().status.title();
  // A prefix test that leaves the text after the middle dot open.
  EXPECT_EQ(view->snapshot().status.title().rfind("Streaming \u00B7 ", 0), 0u) << view->snapshot().status.title();
  EXPECT_FALSE(view->snapshot().showsLocalTestNotice) << "the Stop notice goes";
  EXPECT_GT(applied_.size(), applied);
}

TEST_F(MenuViewTest, ADeviceStreamShowsEachCaptureChangeAsItHappens) {
  platform_->permissionsAsked->screenCaptureGranted = true;
  // Bound before build() so the display is in place when the model starts; its name is what the
  // titles below show.
  testing::FakeScreenCapturePipeline& capture = *platform_->neighbours.capture;
  capture.setDisplays({{7, "Studio Display", 2560, 1440, true}});
  build();
  listen();
  model_->permissions()->refresh();
  auto view = makeView();
  view->setShown(true);
  run();
  const auto title = [&] { return view->snapshot().status.title(); };

  // Virtual time stands still throughout: no refresh pass runs.
  capture.holdStarts(true);
  Device device;
  startDeviceStream(device, Route::listener);
  EXPECT_EQ(title(), "Preparing the stream\u2026");
  // Lets the held start finish. The title moves from preparing to streaming once run() has
  // delivered the new capture state.
  ASSERT_TRUE(capture.completeHeldStart());
  run();
  EXPECT_EQ(title(), "Streaming \u00B7 Studio Display");

  using Message = protocol::CompanionSecureMessage;
  sendSecure(device, Message::make<protocol::CompanionSecureMessageKind::stopStream>(
                         protocol::CompanionRequestID::random()));
  // Stopping the stream leaves the connection open, hence "connected" and not the plain ready
  // state.
  EXPECT_EQ(title(), "Ready \u00B7 connected");

  // With starts no longer held, the request goes through to streaming without completeHeldStart().
  capture.holdStarts(false);
  requestStream(device);
  ASSERT_EQ(title(), "Streaming \u00B7 Studio Display");
  // The failure text reaches the menu unchanged as its sole error message, while the title gives
  // just the general state.
  capture.fail("The display went away.");
  run();
  EXPECT_EQ(title(), "Needs attention");
  EXPECT_EQ(view->snapshot().errorMessages, std::vector<std::string>{"The display went away."});
}

}  // namespace
}  // namespace tandrel::app
