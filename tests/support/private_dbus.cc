/*
 * Starts a private dbus-daemon and, on top of it, a dbusmock service, each as a child process with
 * files in its own temporary folder. Both constructors block until the child is usable or a limit
 * passes, and report the outcome through ok() instead of throwing it. The bus has to be up before
 * a mock is built on it, since the mock takes its address. Tests then read the mock's call log or
 * steer its logind through gdbus command lines.
 */
#include "support/private_dbus.h"

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/logind/dbus_connection.h"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kStartLimit{20};

// The condition is tested before the clock, so it runs at least once even with a zero limit, and
// once more after the last sleep.
template <class Condition>
bool waitFor(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace

PrivateDBus::PrivateDBus() { start("system", ""); }

// Only a session bus starts services by itself; a system bus would ask a
// setuid helper.
PrivateDBus::PrivateDBus(const std::filesystem::path& serviceFolder) {
  start("session", "<servicedir>" + serviceFolder.string() + "</servicedir>");
}

void PrivateDBus::start(const std::string& type, const std::string& serviceDirectory) {
  const auto socket = folder_.path() / "bus_socket";
  const auto config = folder_.path() / "bus.conf";
  {
    // The inner scope closes the file, so the whole configuration is on disk before the daemon
    // reads it.
    std::ofstream file(config);
    file << "<busconfig><type>" << type << "</type><listen>unix:path=" << socket.string()
         << "</listen><auth>EXTERNAL</auth>" << serviceDirectory << "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
            "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
  }
  // With --nofork the daemon stays the direct child, so the ChildProcess keeps hold of it.
  daemon_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"dbus-daemon", "--config-file=" + config.string(), "--nofork"},
      ChildProcess::Options{false, (folder_.path() / "daemon.log").string()});
  address_ = "unix:path=" + socket.string();
  // A started process may not listen yet, so readiness means that a connection opens. The explicit
  // address decides which bus is reached, which is why the system kind serves for a session bus
  // too.
  ok_ = daemon_->started() && waitFor(
                                  [&] {
                                    return platform::DBusConnection::open(platform::DBusConnection::Bus::system,
                                                                          address_, 2s)
                                        .hasValue();
                                  },
                                  kStartLimit);
}

DBusMockService::DBusMockService(const PrivateDBus& bus, bool system, std::vector<std::string> mockArguments,
                                 const std::string& busName) {
  std::vector<std::string> argv = {
      "/usr/bin/env",
      (system ? "DBUS_SYSTEM_BUS_ADDRESS=" : "DBUS_SESSION_BUS_ADDRESS=") + bus.address(),
      "/usr/bin/python3",
      "-m",
      "dbusmock",
      system ? "--system" : "--session",
      "-l",
      (folder_.path() / "calls.log").string()};
  // The caller's arguments come last, behind the options for bus and log.
  argv.insert(argv.end(), mockArguments.begin(), mockArguments.end());
  mock_ = std::make_unique<ChildProcess>(std::move(argv),
                                         ChildProcess::Options{false, (folder_.path() / "mock.log").string()});
  auto connection = platform::DBusConnection::open(platform::DBusConnection::Bus::system, bus.address(), 2s);
  // The mock is ready once `busName` has an owner; a failed query counts as not yet. Without a
  // connection the wait is skipped and ok_ is false.
  ok_ = mock_->started() && connection && waitFor(
                                              [&] {
                                                auto owned = (*connection)->hasOwner(busName.c_str());
                                                return owned && *owned;
                                              },
                                              kStartLimit);
}

// Reads the file anew on each call; before the mock has created it the result is empty.
std::string DBusMockService::callLog() const {
  std::ifstream file(folder_.path() / "calls.log");
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Searches the whole log, so a matching call from before this wait also satisfies it.
bool DBusMockService::waitForCall(const std::string& text, std::chrono::milliseconds limit) const {
  return waitFor([&] { return callLog().find(text) != std::string::npos; }, limit);
}

// The parts are joined without quoting, so `arguments` must already be quoted for the shell.
std::string logindCall(const PrivateDBus& bus, const std::string& object, const std::string& method,
                       const std::string& arguments) {
  return "gdbus call --address " + bus.address() + " -d org.freedesktop.login1 -o " + object + " -m " + method + " " +
         arguments + " >/dev/null";
}

bool addLogindSession(const PrivateDBus& bus, const std::string& id) {
  // For id "c1" the arguments read "c1 seat0 1000 user true".
  return runShell(logindCall(bus, "/org/freedesktop/login1", "org.freedesktop.DBus.Mock.AddSession",
                             id + " seat0 1000 user true")) == 0;
}

}  // namespace tandrel::testing
