/*
 * Starts the programs an X session test needs around it and waits until they can be used. Command
 * lines go through withEnvironment, so the display and bus are set for the child alone and not for
 * the test process. The window manager, tray hosts and accessibility bus start their program in
 * the constructor and then poll a shell command through waitForShell. A program that never comes
 * up leaves ready false, which the caller has to check before relying on it.
 */
#include "ui_rig/session_helpers.h"

#include <thread>

namespace tandrel::testing {
namespace {

// env takes every leading NAME=value entry as a variable, so argv may begin with more of them:
// with a bus address given, {"XDG_RUNTIME_DIR=/tmp/a", "prog"} runs prog with three variables set.
std::vector<std::string> withEnvironment(const std::string& display, const std::string& busAddress,
                                         std::vector<std::string> argv) {
  std::vector<std::string> command{"/usr/bin/env", "DISPLAY=" + display};
  // An empty address leaves the inherited variable alone, while kNoSessionBus is not empty and so
  // replaces it.
  if (!busAddress.empty()) command.push_back("DBUS_SESSION_BUS_ADDRESS=" + busAddress);
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

}  // namespace

// folder_ is declared before process_, so its path exists when the child is given its log file,
// and the child is destroyed before the folder.
SessionHelper::SessionHelper(const std::string& display, const std::string& busAddress, std::vector<std::string> argv)
    : process_(std::make_unique<ChildProcess>(withEnvironment(display, busAddress, std::move(argv)),
                                              ChildProcess::Options{false, (folder_.path() / "log").string()})) {}

bool SessionHelper::running() { return process_->started() && process_->isRunning(); }

std::string SessionHelper::log() const { return readFile(folder_.path() / "log"); }

SessionProgram::SessionProgram(const std::string& display, const std::string& busAddress,
                               std::vector<std::string> argv) {
  // These go in front of the program name, where env reads them as variables.
  argv.insert(argv.begin(), {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "QT_SCALE_FACTOR=1",
                              "LSAN_OPTIONS=suppressions=" TANDREL_QT_LEAK_SUPPRESSIONS});
  process_ = std::make_unique<ChildProcess>(withEnvironment(display, busAddress, std::move(argv)),
                                            ChildProcess::Options{true, (folder_.path() / "log").string()});
}

std::string SessionProgram::log() const { return readFile(folder_.path() / "log"); }

bool waitForShell(const std::string& check, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The limit is checked only between tries: a slow check is not cut short, and a limit of zero
  // runs none.
  while (std::chrono::steady_clock::now() < deadline) {
    if (runShell(check + " >/dev/null 2>&1") == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string busNameOwnedCheck(const std::string& busAddress, const std::string& name) {
  // dbus-send succeeds whether the answer is true or false, so grep turns the answer into the exit
  // status.
  return "dbus-send --bus=" + shellQuoted(busAddress) +
         " --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:" +
         shellQuoted(name) + " | grep -q 'boolean true'";
}

WindowManager::WindowManager(const std::string& display)
    : process(std::make_unique<SessionHelper>(display, kNoSessionBus,
                                              std::vector<std::string>{"openbox", "--sm-disable"})) {
  // A managing window manager sets _NET_SUPPORTING_WM_CHECK on the root.
  ready = waitForShell("DISPLAY=" + display + " xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'");
}

XEmbedTrayHost::XEmbedTrayHost(const std::string& display, const std::string& busAddress)
    : process(std::make_unique<SessionHelper>(
          display, busAddress,
          std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                                   "160", "--height", "24", "--SetDockType", "true", "--SetPartialStrut", "false"})) {
  ready = waitForShell("DISPLAY=" + display + " xdotool search --onlyvisible --class trayer");
}

StatusNotifierTrayHost::StatusNotifierTrayHost(const std::string& display, const std::string& busAddress)
    : watcher(
          std::make_unique<SessionHelper>(display, busAddress, std::vector<std::string>{"status-notifier-watcher"})) {
  // The host registers with the watcher, so it starts only once the watcher owns its name;
  // otherwise host stays null and ready false.
  if (!waitForShell(busNameOwnedCheck(busAddress, "org.kde.StatusNotifierWatcher"))) return;
  host = std::make_unique<SessionHelper>(display, busAddress, std::vector<std::string>{"gtk-sni-tray-standalone"});
  ready = waitForShell("dbus-send --bus=" + shellQuoted(busAddress) +
                       " --print-reply --dest=org.kde.StatusNotifierWatcher /StatusNotifierWatcher "
                       "org.freedesktop.DBus.Properties.Get string:org.kde.StatusNotifierWatcher "
                       "string:IsStatusNotifierHostRegistered | grep -q 'boolean true'");
}

// runtime is declared before process, so its path is ready for the command line.
AccessibilityBus::AccessibilityBus(const std::string& display, const std::string& busAddress)
    : process(std::make_unique<SessionHelper>(
          display, busAddress,
          std::vector<std::string>{"XDG_RUNTIME_DIR=" + runtime.path().string(), "/usr/libexec/at-spi-bus-launcher",
                                   "--launch-immediately"})) {
  ready = waitForShell(busNameOwnedCheck(busAddress, "org.a11y.Bus"));
}

}  // namespace tandrel::testing
