#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/expected.h"

class QApplication;

namespace tandrel::platform {

// The process's one QApplication (widgets need it), on the X display named
// by $DISPLAY (the xcb platform), its windows' pixels sent over the socket
// rather than through shared memory. Build it before any other thread
// starts; run and release it on the process's main thread.
class QtGuiApplication {
 public:
  // Fails with the reason when $DISPLAY is unset or cannot be opened, which
  // Qt itself would answer by aborting. Without a session bus, Qt is kept
  // from starting one for the display ($DBUS_SESSION_BUS_ADDRESS becomes
  // "disabled:").
  static base::Expected<std::unique_ptr<QtGuiApplication>, std::string> openX11(const std::string& programName);
  QtGuiApplication(const QtGuiApplication&) = delete;
  QtGuiApplication& operator=(const QtGuiApplication&) = delete;
  ~QtGuiApplication();

  // Runs the event loop until quit().
  void exec();
  // Ends exec(), or the next one when it has not started yet. Any thread.
  void quit();

 private:
  explicit QtGuiApplication(std::vector<std::string> arguments);

  std::vector<std::string> arguments_;
  std::vector<char*> argv_;
  int argc_ = 0;  // Qt keeps a reference to it
  std::unique_ptr<QApplication> application_;
};

}  // namespace tandrel::platform
