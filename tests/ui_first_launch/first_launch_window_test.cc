// The first-launch window over the model on fakes: nothing while a device
// is paired, the automatic close at the first pairing, the will-close steps
// once per close of any kind but the application quitting, and the height
// that follows the content.

#include <gmock/gmock.h>

#include <QApplication>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <limits>

#include "app/app_model_fixture.h"
#include "app/companion_first_launch_steps.h"
#include "app/companion_permission_monitor.h"
#include "fakes/ui/fake_url_opener.h"
#include "network/secure_pairing_coordinator.h"
#include "support/runtime_test_dependencies.h"
#include "support/xvfb_server.h"
#include "ui/companion_status_indicator.h"
#include "ui/companion_text_label.h"
#include "ui/first_launch/first_launch_content.h"
#include "ui/first_launch/first_launch_parts.h"
#include "ui/first_launch/first_launch_window_controller.h"
#include "shell/gallery/reproducible_look.h"
#include "ui/pairing_qr_expiry.h"
#include "ui/pairing_qr_image.h"
#include "ui_rig/paint_log.h"
#include "qt_test_application.h"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;

class FirstLaunchWindowTest : public app::AppModelTest {
 protected:
  void SetUp() override {
    TANDREL_REQUIRE_QT_XCB();
    ui::applyReproducibleLook(ui::CompanionAppearance::light);
    build();
    listen();
    // Every will-close step clears the revealed code: count those.
    reveals_ = model_->firstLaunchCodeRevealed().subscribe([this](bool revealed) {
      if (!revealed) ++finishes_;
    });
    finishes_ = 0;
  }
  void TearDown() override {
    controller_.reset();
    reveals_.reset();
  }
  ui::FirstLaunchWindowController& controller() {
    if (!controller_) {
      ui::FirstLaunchWindowController::Options options;
      options.mainExecutor = &platform_->main;
      options.opener = &opener_;
      // The expiry line reads the model's wall clock.
      options.now = [wall = &platform_->wall] { return wall->now(); };
      controller_ = std::make_unique<ui::FirstLaunchWindowController>(model_, options);
    }
    return *controller_;
  }
  ui::FirstLaunchWindow& window() { return controller().window(); }
  void pair() {
    testing::addPairedDevice(*secrets_, *model_->pairing());
    run();
  }

  FakeUrlOpener opener_;
  std::unique_ptr<ui::FirstLaunchWindowController> controller_;
  base::Subscription reveals_;
  int finishes_ = 0;
};

TEST_F(FirstLaunchWindowTest, IsATitledWindow560WideAsHighAsItsContent) {
  controller().showWindow();
  EXPECT_TRUE(window().isVisible());
  EXPECT_TRUE(window().isWindow());
  EXPECT_EQ(window().windowTitle(), QStringLiteral("Welcome to Tandrel Companion"));
  EXPECT_EQ(window().width(), 560);
  EXPECT_EQ(window().height(), window().fittingHeight());
  EXPECT_GT(window().height(), 300);
  EXPECT_FALSE(window().testAttribute(Qt::WA_DeleteOnClose));
  EXPECT_TRUE(model_->hasFirstLaunchTask());
}

TEST_F(FirstLaunchWindowTest, ShowsNothingAndStartsNoFlowWhileADeviceIsPaired) {
  pair();
  controller().showWindow();
  EXPECT_FALSE(window().isVisible());
  EXPECT_FALSE(model_->hasFirstLaunchTask());
  controller().present();
  EXPECT_FALSE(window().isVisible());
  EXPECT_FALSE(model_->hasFirstLaunchTask());
  EXPECT_EQ(finishes_, 1) << "the window built with a device paired closed once, never shown";
}

TEST_F(FirstLaunchWindowTest, APairingWhileOpenClosesItAndEndsTheFlowOnce) {
  controller().showWindow();
  model_->firstLaunchCodeRevealed() = true;
  finishes_ = 0;
  pair();
  EXPECT_FALSE(window().isVisible());
  EXPECT_FALSE(model_->hasFirstLaunchTask());
  EXPECT_FALSE(*model_->firstLaunchCodeRevealed());
  EXPECT_EQ(finishes_, 1);
  // A second device changes nothing more.
  pair();
  EXPECT_EQ(finishes_, 1);
}

TEST_F(FirstLaunchWindowTest, EveryKindOfCloseRunsTheWillCloseStepsOnce) {
  // Never shown.
  window().close();
  EXPECT_EQ(finishes_, 1);
  window().close();
  EXPECT_EQ(finishes_, 1) << "a closed window closing again";

  // A user close, and the same window shown again: the kept window is reused.
  controller().showWindow();
  ui::FirstLaunchWindow* kept = &window();
  EXPECT_TRUE(model_->hasFirstLaunchTask());
  window().close();
  EXPECT_EQ(finishes_, 2);
  EXPECT_FALSE(model_->hasFirstLaunchTask());
  controller().showWindow();
  EXPECT_EQ(&window(), kept);
  EXPECT_TRUE(window().isVisible());
  EXPECT_TRUE(model_->hasFirstLaunchTask());

  // Presented above the others, then closed: back to the normal level.
  controller().present();
  EXPECT_TRUE(window().isVisible()) << "raising the level hides the window; it is shown again";
  EXPECT_TRUE(window().windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  window().close();
  EXPECT_EQ(finishes_, 3);
  EXPECT_FALSE(window().isVisible());
  EXPECT_FALSE(window().windowFlags().testFlag(Qt::WindowStaysOnTopHint));
}

TEST_F(FirstLaunchWindowTest, QuittingClosesTheWindowWithoutTheWillCloseSteps) {
  controller().showWindow();
  model_->firstLaunchCodeRevealed() = true;
  finishes_ = 0;
  // Qt's quit closes every window before the loop ends.
  QTimer::singleShot(0, qApp, [] { QCoreApplication::quit(); });
  QCoreApplication::exec();
  EXPECT_FALSE(window().isVisible());
  EXPECT_EQ(finishes_, 0) << "the open-at-login choice is applied only when the user closes the window";
  EXPECT_TRUE(model_->hasFirstLaunchTask());
}

TEST_F(FirstLaunchWindowTest, TheHeightFollowsTheContentAndIgnoresBrokenHeights) {
  controller().showWindow();
  run();
  const int before = window().height();
  // The content grows: an error notice appears under the pairing step.
  model_->firstLaunchPairingError() =
      std::string("Too many incorrect codes. Try again after a while, once the lock on this computer has ended.");
  run();
  EXPECT_GT(window().fittingHeight(), before);
  EXPECT_EQ(window().size(), QSize(560, window().fittingHeight()));

  const QSize grown = window().size();
  const double broken[] = {static_cast<double>(grown.height()), std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), 0.0,
                           -40.0};
  for (double height : broken) {
    SCOPED_TRACE(height);
    controller().resizeWindow(height);
    run();
    EXPECT_EQ(window().size(), grown);
  }
  controller().resizeWindow(grown.height() + 25.0);
  EXPECT_EQ(window().size(), grown) << "applied after the current pass, not during it";
  run();
  EXPECT_EQ(window().size(), QSize(560, grown.height() + 25));
}

TEST_F(FirstLaunchWindowTest, SnapshotCountsAGrantAwaitingARelaunchAsGranted) {
  model_->permissions()->screenRecordingAwaitsRelaunch() = true;
  const auto snapshot = app::makeFirstLaunchSnapshot(*model_);
  EXPECT_EQ(snapshot.screenRecording, app::CompanionPermissionState::granted);
  controller();
  EXPECT_EQ(window().snapshot(), snapshot) << "the window renders on the monitor's change";
}

// In a session that cannot grant either permission, the window says why
// under each step as it opens, with nothing asked and no spinner.
TEST_F(FirstLaunchWindowTest, AWaylandSessionSaysWhyUnderEachStepAsTheWindowOpens) {
  auto& backend = *platform_->permissionsAsked;
  backend.screenCaptureGranted = false;
  backend.trusted = false;
  backend.screenBlocker = app::CompanionPermissionBlocker::waylandSession;
  backend.inputBlocker = app::CompanionPermissionBlocker::waylandSession;
  model_->permissions()->refresh();
  controller().showWindow();
  run();
  EXPECT_FALSE(model_->firstLaunchPendingPermission().value());
  for (const char* name :
       {"companion.firstLaunch.screenRecording.waiting", "companion.firstLaunch.accessibility.waiting"}) {
    SCOPED_TRACE(name);
    auto* line = dynamic_cast<ui::FirstLaunchWaitingLine*>(window().findChild<QWidget*>(QString::fromUtf8(name)));
    ASSERT_NE(line, nullptr);
    EXPECT_TRUE(line->isVisible());
    EXPECT_TRUE(line->textLabel().text().endsWith(QStringLiteral("(often \u201CXorg\u201D).")));
    for (QWidget* child : line->findChildren<QWidget*>())
      EXPECT_EQ(dynamic_cast<ui::CompanionStatusIndicator*>(child), nullptr) << "no spinner";
  }
}

TEST_F(FirstLaunchWindowTest, TheRevealedCodeShowsTheActiveInvitation) {
  controller().showWindow();
  model_->firstLaunchCodeRevealed() = true;
  auto made = model_->pairing()->firstLaunchInvitation();
  ASSERT_TRUE(made && *made);
  const network::PairingInvitation* invitation = &**made;
  run();
  const auto& pairing = window().snapshot().pairing;
  ASSERT_EQ(pairing.kind, app::FirstLaunchSnapshot::Pairing::Kind::code);
  EXPECT_EQ(pairing.code->verificationCode, invitation->verificationCode);
  auto* code = window().findChild<QWidget*>(QStringLiteral("companion.firstLaunch.code"));
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->property("text").toString().toStdString(), invitation->verificationCode);
}

// Every 300 s the first device's QR gets a new code: the window shows it in
// the content it has, repainting the code's row and nothing else (not the
// header, the other steps, the switch, nor the card behind the image).
TEST_F(FirstLaunchWindowTest, ANewCodeRepaintsOnlyItsRowInTheContentShown) {
  model_->firstLaunchShowsQR = true;
  controller().showWindow();
  ASSERT_TRUE(tick());
  // The kit's widgets carry no meta-object of their own: found by name.
  const auto qrOf = [this] {
    return dynamic_cast<ui::PairingQRImage*>(window().findChild<QWidget*>(QString::fromUtf8(app::first_launch_id::kQR)));
  };
  const auto codeOf = [this] {
    return dynamic_cast<ui::CompanionTextLabel*>(
        window().findChild<QWidget*>(QString::fromUtf8(app::first_launch_id::kCode)));
  };
  run();
  ASSERT_TRUE(QtTestApplication::processEventsUntil([&] { return window().isVisible() && qrOf() && codeOf(); }));
  ui::FirstLaunchContent* const content = window().content();
  ui::PairingQRImage* const image = qrOf();
  const QImage firstImage = image->image();
  const auto first = **model_->pairing()->activeInvitation();

  PaintLog log;
  ASSERT_TRUE(QtTestApplication::processEventsUntil([&] { return log.painted.count(image) != 0; }))
      << "the window never painted";
  log.clear();

  platform_->wall.advance(301s);
  ASSERT_TRUE(tick());
  run();
  const auto next = **model_->pairing()->activeInvitation();
  ASSERT_NE(next.id, first.id);
  ui::CompanionTextLabel* const code = codeOf();
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->text().toStdString(), next.verificationCode);
  ASSERT_TRUE(QtTestApplication::processEventsUntil([&] { return log.painted.count(code) != 0; }))
      << "the new code was never painted";
  ASSERT_EQ(window().content(), content) << "the content was built again";
  ASSERT_EQ(qrOf(), image);
  EXPECT_NE(image->image(), firstImage) << "the new invitation's QR";

  // The card's ancestors paint under its row too.
  QWidget& card = content->pairingCard();
  EXPECT_THAT(log.paintedBeyond([&card](const QWidget& widget) {
    return &widget == &card || card.isAncestorOf(&widget) || widget.isAncestorOf(&card);
  }),
              ::testing::IsEmpty())
      << "painted again";
  const QRect behindImage(image->mapTo(&card, QPoint(0, 0)), image->size());
  EXPECT_FALSE(log.painted[&card].intersects(behindImage)) << "the card under the image was painted again";
}

// Each second the expiry line shows a new time: it repaints itself alone,
// not the card, the window or any other row under it.
TEST_F(FirstLaunchWindowTest, ANewTimeRepaintsTheExpiryLineAlone) {
  model_->firstLaunchShowsQR = true;
  controller().showWindow();
  ASSERT_TRUE(tick());
  run();
  // The kit's widgets carry no meta-object of their own: found by type.
  const auto expiryOf = [this]() -> ui::PairingQRExpiry* {
    for (QWidget* widget : window().findChildren<QWidget*>()) {
      if (auto* block = dynamic_cast<ui::FirstLaunchCodeBlock*>(widget)) return &block->expiry();
    }
    return nullptr;
  };
  ASSERT_TRUE(QtTestApplication::processEventsUntil([&] { return window().isVisible() && expiryOf(); }));
  ui::PairingQRExpiry* const expiry = expiryOf();
  PaintLog log;
  ASSERT_TRUE(QtTestApplication::processEventsUntil([&] { return log.painted.count(expiry) != 0; }))
      << "the window never painted";
  QtTestApplication::processEventsUntil([] { return false; }, 100ms);
  log.clear();

  const QString before = expiry->text();
  platform_->wall.advance(1s);
  expiry->refresh();
  ASSERT_NE(expiry->text(), before);
  ASSERT_TRUE(QtTestApplication::processEventsUntil([&] { return log.painted.count(expiry) != 0; }))
      << "the new time was never painted";
  QtTestApplication::processEventsUntil([] { return false; }, 100ms);
  EXPECT_THAT(log.paintedBeyond([expiry](const QWidget& widget) { return &widget == expiry; }), ::testing::IsEmpty())
      << "painted again";
}

}  // namespace
}  // namespace tandrel::testing
