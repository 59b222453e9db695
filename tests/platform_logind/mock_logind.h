#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/logind/logind_client.h"
#include "support/private_dbus.h"

namespace tandrel::testing {

// python3-dbusmock's logind on a private system bus, with our session "c7"
// active on seat0, and a second private bus standing in for the session bus.
// Check ok() (or use TANDREL_REQUIRE_DBUSMOCK first).
class MockLogind {
 public:
  static constexpr const char* kMock = "org.freedesktop.DBus.Mock";
  static constexpr const char* kSessionPath = "/org/freedesktop/login1/session/c7";

  MockLogind() {
    if (!systemBus.ok() || !sessionBus.ok()) return;
    logind = std::make_unique<DBusMockService>(systemBus, true, std::vector<std::string>{"--template", "logind"},
                                               platform::kLogindService);
    if (!logind->ok()) return;
    auto opened = platform::DBusConnection::open(platform::DBusConnection::Bus::system, systemBus.address(),
                                                 std::chrono::seconds(10));
    if (!opened) return;
    control = std::move(*opened);
    ok_ = control
              ->call(platform::kLogindService, platform::kLogindPath, kMock, "AddSession", "ssusb", "c7", "seat0",
                     std::uint32_t{1000}, "user", 1)
              .hasValue();
  }

  bool ok() const { return ok_; }

  // Replaces a method of the logind manager with Python code.
  bool replaceManagerMethod(const char* name, const char* in, const char* out, const std::string& code) {
    return control
        ->call(platform::kLogindService, platform::kLogindPath, kMock, "AddMethod", "sssss", platform::kLogindManager,
               name, in, out, code.c_str())
        .hasValue();
  }
  bool setLockedHint(bool locked) {
    return control
        ->call(platform::kLogindService, kSessionPath, platform::kLogindSession, "SetLockedHint", "b", int{locked})
        .hasValue();
  }
  bool setSessionProperty(const char* name, bool value) {
    return control
        ->call(platform::kLogindService, kSessionPath, "org.freedesktop.DBus.Properties", "Set", "ssv",
               platform::kLogindSession, name, "b", int{value})
        .hasValue();
  }

  platform::LogindOptions options(std::optional<std::string> sessionID = "c7") const {
    platform::LogindOptions options;
    options.systemBusAddress = systemBus.address();
    options.sessionBusAddress = sessionBus.address();
    options.sessionID = std::move(sessionID);
    return options;
  }

  PrivateDBus systemBus;
  PrivateDBus sessionBus;  // no session manager unless a test adds one
  std::unique_ptr<DBusMockService> logind;
  std::unique_ptr<platform::DBusConnection> control;

 private:
  bool ok_ = false;
};

}  // namespace tandrel::testing
