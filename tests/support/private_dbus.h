#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/test_environment.h"

namespace tandrel::testing {

// A dbus-daemon of the test's own on a socket in a private folder, open to
// every local client; it ends with the object. Needs dbus-daemon.
class PrivateDBus {
 public:
  PrivateDBus();
  // A session bus instead that starts the services described in
  // `serviceFolder` (D-Bus .service files) when a client asks for them.
  explicit PrivateDBus(const std::filesystem::path& serviceFolder);
  bool ok() const { return ok_; }
  const std::string& address() const { return address_; }

 private:
  void start(const std::string& type, const std::string& serviceDirectory);

  TempDir folder_;
  std::unique_ptr<ChildProcess> daemon_;
  std::string address_;
  bool ok_ = false;
};

// python3-dbusmock on a private bus, as the system bus (`system`) or the
// session bus, with a template ("logind") or a name, path and interface.
// Every call it receives goes to its call log. Needs /usr/bin/python3 with
// dbusmock.
class DBusMockService {
 public:
  DBusMockService(const PrivateDBus& bus, bool system, std::vector<std::string> mockArguments,
                  const std::string& busName);
  bool ok() const { return ok_; }
  // The call log so far, one line per call ("<time> <Method> <arguments>").
  std::string callLog() const;
  // Waits (bounded) until the log has a line containing `text`.
  bool waitForCall(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(15)) const;

 private:
  TempDir folder_;
  std::unique_ptr<ChildProcess> mock_;
  bool ok_ = false;
};

// A call to dbusmock's logind on `bus` as a command line for runShell
// (gdbus, output discarded).
std::string logindCall(const PrivateDBus& bus, const std::string& object, const std::string& method,
                       const std::string& arguments);
// Adds session `id` (uid 1000, seat0, active) to dbusmock's logind on `bus`.
bool addLogindSession(const PrivateDBus& bus, const std::string& id);

}  // namespace tandrel::testing

#define TANDREL_REQUIRE_DBUSMOCK()                                                                 \
  do {                                                                                             \
    TANDREL_REQUIRE_TOOL("dbus-daemon");                                                           \
    if (::tandrel::testing::runShell("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null") != 0) { \
      GTEST_SKIP() << "needs python3-dbusmock for /usr/bin/python3";                               \
    }                                                                                              \
  } while (0)
