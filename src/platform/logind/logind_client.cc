/*
 * Finds the login session through logind and caches the connection, the session's object path and
 * its id. sessionPath and sessionID both get their connection from systemBus, which replaces a
 * closed one and drops the cached values with it. Caches are filled only on success, so a failed
 * lookup is tried again on the next call.
 */
#include "platform/logind/logind_client.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace tandrel::platform {

LogindOptions LogindOptions::fromEnvironment() {
  LogindOptions options;
  // An empty variable counts as unset, leaving the lookup to logind.
  if (const char* id = std::getenv("XDG_SESSION_ID"); id != nullptr && *id != '\0') options.sessionID = id;
  return options;
}

bool LogindOptions::systemBusPresent() {
  if (const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); address != nullptr && *address != '\0') {
    return true;
  }
  return ::access("/run/dbus/system_bus_socket", F_OK) == 0;
}

// The pointer stays owned by this object and is valid until forget runs, which also happens here
// when the connection has closed.
base::Expected<DBusConnection*, DBusCallError> LogindClient::systemBus() {
  if (bus_ && bus_->isOpen()) return bus_.get();
  forget();
  auto opened = DBusConnection::open(DBusConnection::Bus::system, options_.systemBusAddress, options_.callTimeout);
  if (!opened) return base::unexpected(opened.error());
  bus_ = std::move(*opened);
  return bus_.get();
}

base::Expected<std::string, DBusCallError> LogindClient::sessionPath() {
  // A cached path is returned without checking the bus, so after a logind restart it stays until
  // forget is called.
  if (sessionPath_) return *sessionPath_;
  auto bus = systemBus();
  if (!bus) return base::unexpected(bus.error());
  // A configured id is asked for by name and has no fallback; without one, logind looks up the
  // session by process id.
  auto reply = options_.sessionID
                   ? (*bus)->call(kLogindService, kLogindPath, kLogindManager, "GetSession", "s",
                                  options_.sessionID->c_str())
                   : (*bus)->call(kLogindService, kLogindPath, kLogindManager, "GetSessionByPID", "u",
                                  static_cast<std::uint32_t>(::getpid()));
  if (!reply && !options_.sessionID) {
    // Started outside any session (a user service, say): logind's "auto"
    // session is the user's graphical one.
    auto id = (*bus)->stringProperty(kLogindService, kLogindAutoSessionPath, kLogindSession, "Id");
    if (!id) return base::unexpected(id.error());
    // Kept right away, which spares sessionID a second query.
    sessionID_ = *id;
    reply = (*bus)->call(kLogindService, kLogindPath, kLogindManager, "GetSession", "s", id->c_str());
  }
  if (!reply) return base::unexpected(reply.error());
  auto path = DBusConnection::readString(*reply, 'o');
  if (!path) return base::unexpected(path.error());
  sessionPath_ = *path;
  return *path;
}

// A configured id is returned as it is, without contacting the bus.
base::Expected<std::string, DBusCallError> LogindClient::sessionID() {
  if (options_.sessionID) return *options_.sessionID;
  if (sessionID_) return *sessionID_;
  auto path = sessionPath();
  if (!path) return base::unexpected(path.error());
  // May reconnect and clear the cached path; `path` is a copy and remains usable.
  auto bus = systemBus();
  if (!bus) return base::unexpected(bus.error());
  auto id = (*bus)->stringProperty(kLogindService, path->c_str(), kLogindSession, "Id");
  if (!id) return base::unexpected(id.error());
  sessionID_ = *id;
  return *id;
}

// The three go together, so a path or id found over an old connection is not used with a new one.
void LogindClient::forget() {
  bus_.reset();
  sessionPath_.reset();
  sessionID_.reset();
}

}  // namespace tandrel::platform
