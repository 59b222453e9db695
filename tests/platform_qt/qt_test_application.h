#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QApplication;

namespace tandrel::testing {

class XvfbServer;

// The test process's one QApplication: on a private Xvfb with the xcb
// platform when Xvfb starts, else offscreen. Built before the first test
// on the main thread and kept until the process ends.
class QtTestApplication {
 public:
  static QtTestApplication& shared();

  // The private X server, or null when Qt runs offscreen.
  const XvfbServer* xvfb() const { return xvfb_.get(); }
  // Why there is no X server.
  const std::string& whyOffscreen() const { return whyOffscreen_; }

  // Runs Qt's events until `done` holds; false when `timeout` passes first.
  static bool processEventsUntil(const std::function<bool()>& done,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20));

  void start();
  // Qt first, then the X server it talks to.
  void stop();

 private:
  QtTestApplication() = default;

  std::unique_ptr<XvfbServer> xvfb_;
  std::unique_ptr<QApplication> application_;
  std::string whyOffscreen_;
  int argc_ = 0;
  std::vector<std::string> arguments_;
  std::vector<char*> argv_;
};

}  // namespace tandrel::testing

// Skips the test when Qt has no X display.
#define TANDREL_REQUIRE_QT_XCB()                                                        \
  do {                                                                                  \
    if (::tandrel::testing::QtTestApplication::shared().xvfb() == nullptr)              \
      GTEST_SKIP() << ::tandrel::testing::QtTestApplication::shared().whyOffscreen();   \
  } while (0)
