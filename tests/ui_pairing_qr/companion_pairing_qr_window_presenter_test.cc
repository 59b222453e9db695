// The delegate's pairing QR window over the model on fakes, on the shared
// Xvfb: one window per invitation, reused, replaced, forgotten when it
// closes, and never shown for content that was stale when it arrived.

#include <QApplication>

#include "app/app_model_fixture.h"
#include "qt_test_application.h"
#include "shell/linux/companion_pairing_qr_window_presenter.h"
#include "support/runtime_test_dependencies.h"
#include "ui/pairing_qr/pairing_qr_window_controller.h"

namespace tandrel::app {
namespace {

using namespace std::chrono_literals;
using Presentation = CompanionPairingQRPresentation;

// Every test starts with one paired device and a listening model. The presenter works on the
// fixture's own main executor and wall clock, so time moves only when a test moves it.
class PairingQRWindowPresenterTest : public AppModelTest {
 protected:
  void SetUp() override {
    TANDREL_REQUIRE_QT_XCB();
    build();
    listen();
    testing::addPairedDevice(*secrets_, *model_->pairing());
    run();
    presenter_ = std::make_unique<CompanionPairingQRWindowPresenter>(model_, platform_->main, platform_->wall);
  }
  void TearDown() override { presenter_.reset(); }

  // A failed make is recorded as a test failure with its code, and empty content comes back in
  // place of reading the error as a value.
  CompanionPairingQRContent content() {
    auto made = model_->makePairingQRContent();
    EXPECT_TRUE(made) << (made ? "" : made.error().code());
    return made ? *made : CompanionPairingQRContent{};
  }
  // The pairing QR windows on screen.
  static int shownWindows() {
    int count = 0;
    for (const QWidget* widget : QApplication::topLevelWidgets()) {
      // A closed window may still be among the top-level widgets until it is deleted, so only
      // visible ones count.
      if (widget->objectName() == "companion.pairingQR.window" && widget->isVisible()) ++count;
    }
    return count;
  }

  std::unique_ptr<CompanionPairingQRWindowPresenter> presenter_;
};

TEST_F(PairingQRWindowPresenterTest, SameInvitationShowsTheSameWindowAgain) {
  const auto first = content();
  ASSERT_EQ(presenter_->showInQRWindow(first), Presentation::shown);
  auto* window = presenter_->pairingQRWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->invitationID(), first.invitationID);
  EXPECT_TRUE(window->window()->isVisible());

  const auto again = content();
  ASSERT_EQ(again.invitationID, first.invitationID) << "the model reuses an open invitation";
  EXPECT_EQ(presenter_->showInQRWindow(again), Presentation::shown);
  EXPECT_EQ(presenter_->pairingQRWindow(), window);
  QApplication::processEvents();
  EXPECT_EQ(shownWindows(), 1);
}

TEST_F(PairingQRWindowPresenterTest, AWindowForAnotherInvitationReplacesTheOld) {
  ASSERT_EQ(presenter_->showInQRWindow(content()), Presentation::shown);
  auto* old = presenter_->pairingQRWindow();
  // A weak pointer watches the controller without keeping it alive, so expired() shows that nobody
  // else holds it after the close.
  std::weak_ptr<ui::PairingQRWindowController> oldLife = old->shared_from_this();

  // As the tray's "New code" does: the old window closes by itself.
  ASSERT_TRUE(model_->pairing()->beginPairing(std::nullopt, 300s).hasValue());
  // No event pass or executor run comes between beginPairing and this check, so the window has to
  // close and be forgotten inside that call.
  EXPECT_EQ(presenter_->pairingQRWindow(), nullptr) << "forgotten when it closed";
  EXPECT_TRUE(oldLife.expired());

  const auto next = content();
  ASSERT_EQ(presenter_->showInQRWindow(next), Presentation::shown);
  ASSERT_NE(presenter_->pairingQRWindow(), nullptr);
  EXPECT_EQ(presenter_->pairingQRWindow()->invitationID(), next.invitationID);
  QApplication::processEvents();
  EXPECT_EQ(shownWindows(), 1);
}

TEST_F(PairingQRWindowPresenterTest, OpenWindowForAnotherInvitationIsClosedFirst) {
  ASSERT_EQ(presenter_->showInQRWindow(content()), Presentation::shown);
  std::weak_ptr<ui::PairingQRWindowController> old = presenter_->pairingQRWindow()->shared_from_this();
  // Content for an invitation that is not the active one: the open window
  // goes, and the new one closes while it is built.
  auto stale = content();
  // The rest of the content still matches the model, so the identifier alone makes it stale.
  stale.invitationID = base::Uuid::random();
  EXPECT_EQ(presenter_->showInQRWindow(stale), Presentation::closedBeforeShown);
  EXPECT_TRUE(old.expired());
  EXPECT_EQ(presenter_->pairingQRWindow(), nullptr);
  QApplication::processEvents();
  EXPECT_EQ(shownWindows(), 0);
}

TEST_F(PairingQRWindowPresenterTest, ContentForAnAddressNoLongerServedIsNeverShown) {
  auto moved = content();
  // The sum is an int and is cut back to 16 bits: 65535 would become 0, which is still another
  // port.
  moved.port = static_cast<std::uint16_t>(moved.port + 1);
  EXPECT_EQ(presenter_->showInQRWindow(moved), Presentation::closedBeforeShown);
  EXPECT_EQ(presenter_->pairingQRWindow(), nullptr);
  QApplication::processEvents();
  EXPECT_EQ(shownWindows(), 0);
  // The next request, with the model's content, gets a window.
  EXPECT_EQ(presenter_->showInQRWindow(content()), Presentation::shown);
}

TEST_F(PairingQRWindowPresenterTest, UserCloseForgetsTheWindowSoTheNextRequestBuildsAnother) {
  const auto shown = content();
  ASSERT_EQ(presenter_->showInQRWindow(shown), Presentation::shown);
  std::weak_ptr<ui::PairingQRWindowController> first = presenter_->pairingQRWindow()->shared_from_this();
  // The pointer from lock() lives to the end of this statement, so the controller outlasts the
  // close it is handling and is released right after.
  first.lock()->window()->close();
  EXPECT_EQ(presenter_->pairingQRWindow(), nullptr);
  EXPECT_TRUE(first.expired());
  // The same content is accepted again: a user close drops the window but leaves the invitation
  // active, or this would be closedBeforeShown.
  ASSERT_EQ(presenter_->showInQRWindow(shown), Presentation::shown);
  EXPECT_NE(presenter_->pairingQRWindow(), nullptr);
}

TEST_F(PairingQRWindowPresenterTest, ExpiryClosesAndForgetsTheWindow) {
  ASSERT_EQ(presenter_->showInQRWindow(content()), Presentation::shown);
  // The wall clock moves first, so a wait that the scheduler ends reads a time already past the
  // expiry. In the other order the window could find time left and wait again.
  platform_->wall.advance(301s);
  platform_->scheduler.advance(301s);
  EXPECT_EQ(presenter_->pairingQRWindow(), nullptr);
}

TEST_F(PairingQRWindowPresenterTest, UndrawableQRFails) {
  auto content = this->content();
  // A QR code holds at most 2953 bytes, so 5000 cannot be drawn. Nothing else in the content is
  // stale, which keeps this result apart from closedBeforeShown.
  content.link = std::string(5000, 'x');
  EXPECT_EQ(presenter_->showInQRWindow(content), Presentation::failed);
  EXPECT_EQ(presenter_->pairingQRWindow(), nullptr);
}

}  // namespace
}  // namespace tandrel::app
