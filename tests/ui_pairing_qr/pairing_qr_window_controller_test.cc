// The pairing QR window's controller on virtual time and the shared Xvfb:
// every close trigger, the close callback at most once, stale content never
// shown, and the expiry measured again from the wall clock.

#include <QApplication>
#include <QLayout>

#include "base/manual_executor.h"
#include "fakes/base/fake_wall_clock.h"
#include "platform/qrencode/pairing_qr_image.h"
#include "qt_test_application.h"
#include "ui/companion_text_label.h"
#include "ui/pairing_qr/pairing_qr_window_controller.h"
#include "ui/pairing_qr_image.h"

#include <gtest/gtest.h>

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;
using ListenerState = network::CompanionListenerState;
using Controller = ui::PairingQRWindowController;

// The sources a controller watches are members here, and the tests make content stale by changing
// them. Time has two parts: the executor ends waits, the wall clock says how much time is left,
// and each moves only by hand.
class PairingQRWindowControllerTest : public ::testing::Test {
 protected:
  PairingQRWindowControllerTest() {
    content_.invitationID = base::Uuid::random();
    content_.host = "100.64.1.2";
    content_.port = 59590;
    content_.verificationCode = "123456";
    content_.link = "tandrel://pair?host=100.64.1.2&port=59590&code=123456&name=Desk&fp=0A%3A1B";
    // Half a second short of 300 s: 299.5 s is cut to 299 whole seconds, 4 * 60 + 59, and the
    // window says 4:59.
    content_.expiresAt = clock_.now() + 299500ms;
    invitation_.set(invitationFor(content_.invitationID));
    // The host shown is the second address, so a match has to look through the whole list.
    listener_.set(ListenerState::ready({"100.64.0.9", "100.64.1.2"}, 59590));
  }
  void SetUp() override { TANDREL_REQUIRE_QT_XCB(); }

 public:

  // Public, like the helpers and members after it: the case tables reach them through a reference
  // to this fixture, and a test class derived from it may not use protected members that way.
  static network::PairingInvitation invitationFor(base::Uuid id) {
    network::PairingInvitation invitation;
    invitation.id = id;
    invitation.verificationCode = "123456";
    return invitation;
  }

  // Built, given a counting close callback and shown.
  std::shared_ptr<Controller> shown() {
    auto controller = build();
    if (!controller) return nullptr;
    // Set after the build, so a close inside create is not counted.
    controller->onClose = [this] { ++closes_; };
    controller->showWindow();
    QtTestApplication::processEventsUntil([&] { return controller->window()->isVisible(); });
    return controller;
  }
  std::shared_ptr<Controller> build() {
    auto image = platform::makePairingQRImage(content_.link);
    return build(image.value_or(base::PngImage{}));
  }
  std::shared_ptr<Controller> build(base::PngImage image) {
    // The sources are plain pointers to fixture members, which outlive the controller a test holds
    // in a local.
    return Controller::create(app::CompanionPairingQRDrawing{content_, std::move(image)},
                              Controller::Sources{&invitation_, &listener_, &executor_, &clock_});
  }

  base::ManualExecutor executor_;
  FakeWallClock clock_;
  base::Published<std::optional<network::PairingInvitation>> invitation_;
  base::Published<ListenerState> listener_{ListenerState::stopped()};
  app::CompanionPairingQRContent content_;
  int closes_ = 0;
};

TEST_F(PairingQRWindowControllerTest, FloatingWindowShowsTheCodeItsQRAndTheTimeLeft) {
  auto controller = shown();
  ASSERT_TRUE(controller);
  ui::PairingQRWindow& window = *controller->window();
  EXPECT_EQ(window.windowTitle(), "Pair your iPad or iPhone");
  EXPECT_EQ(window.width(), 360);
  EXPECT_EQ(window.minimumSize(), window.maximumSize()) << "not resizable";
  EXPECT_TRUE(window.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_FALSE(window.windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_EQ(controller->invitationID(), content_.invitationID);

  QStringList texts;
  for (const auto* label : window.findChildren<ui::CompanionTextLabel*>()) texts << label->text();
  // Compared as a whole list, so a missing, extra or reordered label fails.
  EXPECT_EQ(texts, (QStringList{"Pair your iPad or iPhone",
                                "Scan this code with the camera on your iPad or iPhone, then open it in Tandrel.",
                                "Or enter this code in Tandrel", "123456",
                                "Expires in 4:59 \xC2\xB7 works once"}));
  auto* image = window.findChild<ui::PairingQRImage*>("companion.pairingQR.image");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->size(), QSize(240, 240));
  EXPECT_EQ(image->accessibleName(), "Pairing QR code");
  auto* code = window.findChild<ui::CompanionTextLabel*>("companion.pairingQR.code");
  ASSERT_NE(code, nullptr);
  // Spaces between the digits make a screen reader say them one by one, not as the number 123456.
  EXPECT_EQ(code->accessibleName(), "1 2 3 4 5 6");
  EXPECT_EQ(code->textInteractionFlags(), Qt::NoTextInteraction) << "unlike the first-launch code, not selectable";
  // Everything fits: the window is as tall as its column needs.
  EXPECT_GE(window.height(), window.layout()->totalHeightForWidth(360));

  // Runs what the build queued without moving time; with 299.5 s left, nothing in it may close the
  // window.
  executor_.runUntilIdle();
  EXPECT_FALSE(controller->isClosed()) << "valid content stays";
}

TEST_F(PairingQRWindowControllerTest, ClosesOnceWhenWhatItShowsIsNoLongerValid) {
  struct Case {
    const char* name;
    std::function<void(PairingQRWindowControllerTest&)> trigger;
  } cases[] = {
      {"invitation ended", [](auto& t) { t.invitation_.set(std::nullopt); }},
      {"another invitation", [](auto& t) { t.invitation_.set(invitationFor(base::Uuid::random())); }},
      {"another port", [](auto& t) { t.listener_.set(ListenerState::ready({"100.64.1.2"}, 59591)); }},
      {"host no longer served", [](auto& t) { t.listener_.set(ListenerState::ready({"100.64.0.9"}, 59590)); }},
      {"host only as a prefix", [](auto& t) { t.listener_.set(ListenerState::ready({"100.64.1.23"}, 59590)); }},
      {"starting", [](auto& t) { t.listener_.set(ListenerState::starting()); }},
      {"waiting for the tailnet", [](auto& t) { t.listener_.set(ListenerState::waitingForTailnet()); }},
      {"stopped", [](auto& t) { t.listener_.set(ListenerState::stopped()); }},
      {"expired", [](auto& t) {
         // The clock goes first: the wait ends at 299.5 s and must then read a time past the
         // expiry, or the controller would wait again.
         t.clock_.advance(300s);
         t.executor_.advance(300s);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    closes_ = 0;
    // The case before left the sources invalid, so each starts from matching ones, with the expiry
    // taken anew from wherever the clock stands.
    invitation_.set(invitationFor(content_.invitationID));
    listener_.set(ListenerState::ready({"100.64.1.2"}, 59590));
    content_.expiresAt = clock_.now() + 299500ms;
    auto controller = shown();
    ASSERT_TRUE(controller);
    // The same values again change nothing.
    invitation_.set(invitationFor(content_.invitationID));
    listener_.set(ListenerState::ready({"100.64.0.9", "100.64.1.2"}, 59590));
    ASSERT_EQ(closes_, 0);

    c.trigger(*this);
    EXPECT_TRUE(controller->isClosed());
    EXPECT_EQ(closes_, 1);
    EXPECT_FALSE(controller->window()->isVisible());
    EXPECT_FALSE(controller->window()->windowFlags() & Qt::WindowStaysOnTopHint) << "back at the normal level";
    // Nothing fires after the close, and showing again does nothing.
    invitation_.set(std::nullopt);
    listener_.set(ListenerState::starting());
    // Past the 299.5 s expiry, so a wait that outlived the close would run here.
    executor_.advance(400s);
    controller->showWindow();
    QApplication::processEvents();
    EXPECT_FALSE(controller->window()->isVisible());
    EXPECT_EQ(closes_, 1);
  }
}

TEST_F(PairingQRWindowControllerTest, UserCloseRunsTheCallbackOnceAndStopsEveryTrigger) {
  auto controller = shown();
  ASSERT_TRUE(controller);
  controller->window()->close();  // what the window manager's close button asks
  EXPECT_EQ(closes_, 1);
  EXPECT_TRUE(controller->isClosed());
  invitation_.set(invitationFor(base::Uuid::random()));
  listener_.set(ListenerState::waitingForTailnet());
  clock_.advance(10min);
  executor_.advance(10min);
  controller->close();
  EXPECT_EQ(closes_, 1);
}

TEST_F(PairingQRWindowControllerTest, ContentStaleWhenBuiltIsNeverShown) {
  struct Case {
    const char* name;
    std::function<void(PairingQRWindowControllerTest&)> stale;
  } cases[] = {
      {"invitation replaced", [](auto& t) { t.invitation_.set(invitationFor(base::Uuid::random())); }},
      {"no invitation", [](auto& t) { t.invitation_.set(std::nullopt); }},
      {"listener moved", [](auto& t) { t.listener_.set(ListenerState::ready({"100.64.1.2"}, 41000)); }},
      {"listener restarting", [](auto& t) { t.listener_.set(ListenerState::starting()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    invitation_.set(invitationFor(content_.invitationID));
    listener_.set(ListenerState::ready({"100.64.1.2"}, 59590));
    c.stale(*this);
    auto controller = build();
    ASSERT_TRUE(controller);
    // create returns a controller already closed, not null. Its close came before onClose was set,
    // so the callback never hears of it and a caller has to ask isClosed().
    EXPECT_TRUE(controller->isClosed());
    controller->onClose = [this] { ++closes_; };
    controller->showWindow();
    QApplication::processEvents();
    EXPECT_FALSE(controller->window()->isVisible());
    EXPECT_EQ(closes_, 0);
    executor_.advance(10min);
    EXPECT_EQ(closes_, 0);
  }
}

TEST_F(PairingQRWindowControllerTest, ExpiryAlreadyPastClosesAtTheFirstRun) {
  content_.expiresAt = clock_.now() - 5s;
  auto controller = shown();
  ASSERT_TRUE(controller);
  // Unlike the invitation and the listener, the expiry is checked by a task on the executor. The
  // caller has time to set onClose first, and the count below reaches 1.
  EXPECT_FALSE(controller->isClosed()) << "not inside the build";
  executor_.runUntilIdle();
  EXPECT_TRUE(controller->isClosed());
  EXPECT_EQ(closes_, 1);
}

TEST_F(PairingQRWindowControllerTest, ExpiryIsMeasuredAgainFromTheWallClockWhenTheSleepEnds) {
  auto controller = shown();
  ASSERT_TRUE(controller);
  // The continuous clock ran ahead (the wall clock was set back): the
  // sleep ends, but the code still has time left.
  clock_.advance(200s);
  // The wait of 299.5 s ends with the clock at 200 s, so 99.5 s are left and the controller waits
  // for those.
  executor_.advance(299500ms);
  EXPECT_FALSE(controller->isClosed());
  clock_.advance(99s);
  executor_.advance(99s);
  EXPECT_FALSE(controller->isClosed());
  // The clock reaches 299.5 s, the expiry itself: a time left of zero already counts as expired.
  clock_.advance(500ms);
  executor_.advance(500ms);
  EXPECT_TRUE(controller->isClosed());
  EXPECT_EQ(closes_, 1);
}

TEST_F(PairingQRWindowControllerTest, DroppedControllerTakesItsWindowAndTriggersAlong) {
  auto controller = shown();
  ASSERT_TRUE(controller);
  std::weak_ptr<Controller> weak = controller;
  // This was the last strong pointer; dropping it is not a close, so the callback is not run
  // either.
  controller.reset();
  EXPECT_TRUE(weak.expired()) << "neither the subscriptions nor the task keep it";
  invitation_.set(std::nullopt);
  // The pending wait may still end here, but it must not reach the controller that is gone.
  executor_.advance(10min);
  EXPECT_EQ(closes_, 0);
}

TEST_F(PairingQRWindowControllerTest, NoControllerWhenTheDrawnImageCannotBeRead) {
  // The bytes lack the PNG signature though a size of 8 by 8 is given, and create answers null
  // instead of a closed controller.
  EXPECT_EQ(build(base::PngImage{8, 8, base::Bytes{'n', 'o', 't', ' ', 'p', 'n', 'g'}}), nullptr);
}

}  // namespace
}  // namespace tandrel::testing
