#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/test_environment.h"

namespace tandrel::testing {

// One helper program of an X session (window manager, tray host, AT-SPI
// bus), run on the test's display and, when given, the test's own session
// bus; it ends with the object. Its stderr goes to a log in a private
// folder, shown by failure().
class SessionHelper {
 public:
  SessionHelper(const std::string& display, const std::string& busAddress, std::vector<std::string> argv);
  bool running();
  std::string log() const;

 private:
  TempDir folder_;
  std::unique_ptr<ChildProcess> process_;
};

// The bus address for helpers that must not reach any session bus.
inline constexpr const char* kNoSessionBus = "disabled:";

// openbox, for tests that need stacking, focus and decorations. Ready when
// it manages the screen.
struct WindowManager {
  explicit WindowManager(const std::string& display);
  bool ready = false;
  std::unique_ptr<SessionHelper> process;
};

// trayer: an XEmbed system tray (the _NET_SYSTEM_TRAY_S0 selection) in a
// panel along the screen's top edge. Ready when its panel is mapped.
struct XEmbedTrayHost {
  XEmbedTrayHost(const std::string& display, const std::string& busAddress);
  bool ready = false;
  std::unique_ptr<SessionHelper> process;
};

// A StatusNotifierItem tray on the session bus: status-notifier-watcher
// plus gtk-sni-tray-standalone as the host. Ready when a host is registered
// with the watcher.
struct StatusNotifierTrayHost {
  StatusNotifierTrayHost(const std::string& display, const std::string& busAddress);
  bool ready = false;
  std::unique_ptr<SessionHelper> watcher;
  std::unique_ptr<SessionHelper> host;
};

// The AT-SPI bus (at-spi-bus-launcher) on the session bus; Qt programs
// started with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 export their widgets to
// it. Ready when org.a11y.Bus has an owner.
struct AccessibilityBus {
  AccessibilityBus(const std::string& display, const std::string& busAddress);
  TempDir runtime;  // its socket's folder: the default one is shared by every test
  bool ready = false;
  std::unique_ptr<SessionHelper> process;
};

// A program under test on the session: interactive (its stdout is read line
// by line, closing its stdin is how it is asked to end), with DISPLAY and
// the bus set, its widgets exported to AT-SPI and one device pixel per
// logical pixel. Its stderr is kept for failure messages.
class SessionProgram {
 public:
  SessionProgram(const std::string& display, const std::string& busAddress, std::vector<std::string> argv);
  ChildProcess* operator->() { return process_.get(); }
  std::string log() const;

 private:
  TempDir folder_;
  std::unique_ptr<ChildProcess> process_;
};


// Runs `check` (a shell command) until it exits 0 or `limit` passes.
bool waitForShell(const std::string& check, std::chrono::milliseconds limit = std::chrono::seconds(10));

// "dbus-send" asking whether `name` has an owner on `busAddress`.
std::string busNameOwnedCheck(const std::string& busAddress, const std::string& name);

}  // namespace tandrel::testing
