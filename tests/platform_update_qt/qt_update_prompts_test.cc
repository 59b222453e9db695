// The updater's windows as a user meets them: a QApplication on a private
// Xvfb, the buttons found by their accessible names and clicked with
// xdotool.
#include "platform/update_qt/qt_update_prompts.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QWindow>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

#include "support/test_environment.h"
#include "support/xvfb_server.h"

namespace tandrel::platform {
namespace {

// The X server and the QApplication are made once for the whole suite and shared through static
// pointers, since a process can have only one QApplication at a time.
class QtUpdatePromptsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning early leaves application_ null, and SetUp then skips each test rather than failing
    // it.
    if (!testing::hasTool("Xvfb") || !testing::hasTool("xdotool")) return;
    xvfb_ = new testing::XvfbServer();
    if (!xvfb_->started()) return;
    ::setenv("DISPLAY", xvfb_->displayName().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // QApplication keeps references to argc and argv, so they must outlive this function; hence
    // the statics.
    static int argc = 1;
    static char name[] = "qt_update_prompts_test";
    static char* argv[] = {name, nullptr};
    application_ = new QApplication(argc, argv);
  }
  static void TearDownTestSuite() {
    // The application is a client of the X server, so it has to go before the server does.
    delete application_;
    application_ = nullptr;
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    if (!application_) GTEST_SKIP() << "needs Xvfb and xdotool";
  }

  // Runs the event loop by hand until `done` holds, or gives up after ten seconds. The condition
  // is tested before the first round, so one that already holds returns true without handling
  // events. The 20 ms limit on a round keeps a busy queue from holding off the deadline.
  static bool processUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
  }

  template <class T>
  static T* byAccessibleName(QWidget* window, const QString& name) {
    for (auto* widget : window->findChildren<T*>()) {
      if (widget->accessibleName() == name) return widget;
    }
    return nullptr;
  }

  // A real pointer click in the middle of `widget`.
  static bool click(QWidget* widget) {
    // Before the window is exposed its place on the screen may not be settled, and the click could
    // miss. The result tells only that xdotool ran: the press reaches Qt as an X event, so callers
    // must go on processing events to see its effect.
    if (!processUntil([&] { return widget->isVisible() && widget->window()->windowHandle() &&
                                   widget->window()->windowHandle()->isExposed(); })) {
      return false;
    }
    const QPoint center = widget->mapToGlobal(widget->rect().center());
    return xvfb_->run("xdotool mousemove --sync " + std::to_string(center.x()) + " " + std::to_string(center.y()) +
                      " click 1") == 0;
  }

  static testing::XvfbServer* xvfb_;
  static QApplication* application_;
};

testing::XvfbServer* QtUpdatePromptsTest::xvfb_ = nullptr;
QApplication* QtUpdatePromptsTest::application_ = nullptr;

TEST_F(QtUpdatePromptsTest, TheOfferShowsVersionAndNotesAsPlainTextAndAnswersOnce) {
  const struct {
    const char* what;
    bool installable;
    const char* press;  // accessible name; null closes the window
    bool agreed;
  } cases[] = {
      {"install", true, "Install and Relaunch", true},
      {"not now", true, "Not Now", false},
      {"closed", true, nullptr, false},
      {"not installable", false, "OK", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has its own prompts and its own answers, so a count of one below belongs to this
    // case alone.
    QtUpdatePrompts prompts;
    std::vector<bool> answers;
    prompts.offer({"1.3.0", "<b>Faster</b> video\nsecond line", c.installable},
                  [&](bool agreed) { answers.push_back(agreed); });
    QDialog* window = prompts.openWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), "Update Available");
    auto* headline = byAccessibleName<QLabel>(window, "Tandrel Companion 1.3.0 is available.");
    ASSERT_NE(headline, nullptr);
    EXPECT_EQ(headline->textFormat(), Qt::PlainText);
    auto* notes = window->findChild<QPlainTextEdit*>("companion.update.notes");
    ASSERT_NE(notes, nullptr);
    EXPECT_EQ(notes->toPlainText(), "<b>Faster</b> video\nsecond line") << "markup is shown, not run";
    EXPECT_TRUE(notes->isReadOnly());
    // Comparing presence with a flag checks both directions: an installable offer must not carry
    // this label, and any other offer must.
    EXPECT_EQ(byAccessibleName<QLabel>(window, "This copy is updated by whoever installed it.") != nullptr,
              !c.installable);
    EXPECT_EQ(byAccessibleName<QAbstractButton>(window, "Install and Relaunch") != nullptr, c.installable);

    if (c.press) {
      auto* pressed = byAccessibleName<QAbstractButton>(window, c.press);
      ASSERT_NE(pressed, nullptr);
      ASSERT_TRUE(click(pressed));
    } else {
      // Closing waits for exposure too, so that the window is dismissed after it was really shown.
      ASSERT_TRUE(processUntil([&] { return window->windowHandle() && window->windowHandle()->isExposed(); }));
      window->close();
    }
    ASSERT_TRUE(processUntil([&] { return !answers.empty(); }));
    // Comparing the whole vector checks the count as well as the value: a second callback, say one
    // from the button and another from the closing window, would give two elements and fail.
    EXPECT_EQ(answers, std::vector<bool>{c.agreed});
    EXPECT_EQ(prompts.openWindow(), nullptr);
  }
}

TEST_F(QtUpdatePromptsTest, ACheckThatFoundNothingSaysSoInASmallWindow) {
  QtUpdatePrompts prompts;
  prompts.inform("You’re up to date.");
  QDialog* window = prompts.openWindow();
  ASSERT_NE(window, nullptr);
  ASSERT_NE(byAccessibleName<QLabel>(window, "You’re up to date."), nullptr);
  auto* ok = byAccessibleName<QAbstractButton>(window, "OK");
  ASSERT_NE(ok, nullptr);
  ASSERT_TRUE(click(ok));
  // The click is handled only while events are processed, so the window cannot be expected to be
  // gone right after click() returns.
  EXPECT_TRUE(processUntil([&] { return prompts.openWindow() == nullptr; }));
}

}  // namespace
}  // namespace tandrel::platform
