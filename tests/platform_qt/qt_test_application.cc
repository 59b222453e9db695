/*
 * Starts one QApplication for the whole test process and ends it after the last test. A global
 * gtest environment calls start() and stop() on the shared object; start() chooses a private X
 * server if one comes up, else Qt's offscreen platform. The argument strings, pointers and count
 * are members because Qt refers to them for as long as the application lives.
 */
#include "qt_test_application.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QApplication>
#include <QTimer>

#include <cstdlib>

#include "support/test_environment.h"
#include "support/xvfb_server.h"

namespace tandrel::testing {
namespace {

class QtEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override { QtTestApplication::shared().start(); }
  void TearDown() override { QtTestApplication::shared().stop(); }
};

// Registered during static initialisation, before main runs the tests; gtest owns and deletes the
// environment.
[[maybe_unused]] auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

QtTestApplication& QtTestApplication::shared() {
  static QtTestApplication application;
  return application;
}

void QtTestApplication::start() {
  if (application_) return;
  // A display without a session bus would make Qt's D-Bus users start one.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  // Windows are drawn at one logical pixel per device pixel everywhere.
  ::setenv("QT_SCALE_FACTOR", "1", 1);
  ::unsetenv("QT_SCREEN_SCALE_FACTORS");
  arguments_ = {"platform_qt_tests"};
  if (!hasTool("Xvfb")) {
    whyOffscreen_ = "needs Xvfb on PATH";
  } else {
    xvfb_ = std::make_unique<XvfbServer>();
    if (!xvfb_->started()) {
      whyOffscreen_ = "Xvfb did not start: " + xvfb_->failure();
      xvfb_.reset();
    }
  }
  if (xvfb_) {
    arguments_.insert(arguments_.end(), {"-platform", "xcb", "-display", xvfb_->displayName()});
  } else {
    arguments_.insert(arguments_.end(), {"-platform", "offscreen"});
  }
  // Pointers are taken only once arguments_ is complete: a later insert could move the strings and
  // leave them dangling.
  for (auto& argument : arguments_) argv_.push_back(argument.data());
  argv_.push_back(nullptr);
  argc_ = static_cast<int>(arguments_.size());
  application_ = std::make_unique<QApplication>(argc_, argv_.data());
}

void QtTestApplication::stop() {
  application_.reset();
  xvfb_.reset();
}

bool QtTestApplication::processEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Runs the loop for a moment, handling what arrives, then looks again.
    QEventLoop loop;
    // Ends the loop after 5 ms even when no event arrives, so that done and the deadline are
    // checked again.
    QTimer::singleShot(5, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

}  // namespace tandrel::testing
