#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/logind/dbus_connection.h"

namespace tandrel::platform {

// Where logind and the desktop's session manager are found.
struct LogindOptions {
  // None: the buses the environment names.
  std::optional<std::string> systemBusAddress;
  std::optional<std::string> sessionBusAddress;
  // Our login session; none: XDG_SESSION_ID, else logind's session of this
  // process.
  std::optional<std::string> sessionID;
  std::chrono::milliseconds callTimeout{10000};

  static LogindOptions fromEnvironment();
  // Whether a system bus is there to ask: DBUS_SYSTEM_BUS_ADDRESS is set or
  // the default socket exists. Does not connect.
  static bool systemBusPresent();
};

inline constexpr const char* kLogindService = "org.freedesktop.login1";
inline constexpr const char* kLogindPath = "/org/freedesktop/login1";
inline constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
inline constexpr const char* kLogindSession = "org.freedesktop.login1.Session";
inline constexpr const char* kLogindAutoSessionPath = "/org/freedesktop/login1/session/auto";

// logind on the system bus and our session there, found on first use and
// forgotten when the bus goes away. One queue only.
class LogindClient {
 public:
  explicit LogindClient(LogindOptions options) : options_(std::move(options)) {}

  const LogindOptions& options() const { return options_; }
  base::Expected<DBusConnection*, DBusCallError> systemBus();
  base::Expected<std::string, DBusCallError> sessionPath();
  base::Expected<std::string, DBusCallError> sessionID();
  // After an error that may mean the bus or logind restarted.
  void forget();

 private:
  LogindOptions options_;
  std::unique_ptr<DBusConnection> bus_;
  std::optional<std::string> sessionPath_;
  std::optional<std::string> sessionID_;
};

}  // namespace tandrel::platform
