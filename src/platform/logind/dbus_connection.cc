/*
 * Makes blocking D-Bus calls through sd-bus and turns its results into values or DBusCallError.
 * open creates the connection that the property and call methods share; each failed call goes
 * through takeError, and failures without a D-Bus error object go through localError. Both
 * classify the failure, so callers can tell an unreachable service from one that refused.
 */
#include "platform/logind/dbus_connection.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace tandrel::platform {
namespace {

// Error names that count as unreachable. Others, such as denied access, mean that something
// answered and refused.
constexpr std::string_view kUnreachableErrors[] = {
    SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER, SD_BUS_ERROR_UNKNOWN_METHOD,
    SD_BUS_ERROR_UNKNOWN_OBJECT,  SD_BUS_ERROR_UNKNOWN_INTERFACE, SD_BUS_ERROR_UNKNOWN_PROPERTY,
    SD_BUS_ERROR_NO_REPLY,        SD_BUS_ERROR_TIMEOUT,           SD_BUS_ERROR_DISCONNECTED,
    SD_BUS_ERROR_NO_SERVER,
};

// `result` is a negative errno as sd-bus returns it: -2 is stored as 2 and described by
// strerror(2).
DBusCallError localError(std::string what, int result) {
  DBusCallError error;
  error.message = std::move(what) + ": " + std::strerror(-result);
  error.errorNumber = -result;
  error.isUnreachable = true;
  return error;
}

}  // namespace

base::Expected<std::unique_ptr<DBusConnection>, DBusCallError> DBusConnection::open(
    Bus bus, const std::optional<std::string>& address, std::chrono::milliseconds callTimeout) {
  sd_bus* raw = nullptr;
  int result = 0;
  const char* what = bus == Bus::system ? "cannot connect to the system bus" : "cannot connect to the session bus";
  if (!address) {
    result = bus == Bus::system ? sd_bus_open_system(&raw) : sd_bus_open_user(&raw);
    if (result < 0) return base::unexpected(localError(what, result));
  } else {
    result = sd_bus_new(&raw);
    if (result < 0) return base::unexpected(localError(what, result));
    // Owns the raw bus from here on, so each early return below releases it.
    std::unique_ptr<DBusConnection> pending(new DBusConnection(raw));
    // The address and the client flag must be set before the start. The flag makes sd-bus say
    // hello to the bus daemon, which a bus requires before other calls.
    if ((result = sd_bus_set_address(raw, address->c_str())) < 0 || (result = sd_bus_set_bus_client(raw, 1)) < 0 ||
        (result = sd_bus_start(raw)) < 0) {
      return base::unexpected(localError(what, result));
    }
    // sd-bus counts in microseconds: 10000 ms become 10,000,000.
    sd_bus_set_method_call_timeout(raw, static_cast<std::uint64_t>(callTimeout.count()) * 1000);
    return pending;
  }
  std::unique_ptr<DBusConnection> connection(new DBusConnection(raw));
  sd_bus_set_method_call_timeout(raw, static_cast<std::uint64_t>(callTimeout.count()) * 1000);
  return connection;
}

// Copies the texts before freeing `error`, which owns them; callers must not free it again.
DBusCallError DBusConnection::takeError(sd_bus_error* error, int result) {
  DBusCallError taken;
  taken.errorNumber = -result;
  if (sd_bus_error_is_set(error)) {
    taken.name = error->name ? error->name : "";
    taken.message = error->message ? error->message : "";
  } else {
    taken.message = std::strerror(-result);
  }
  // With no D-Bus error set, the failure arose locally and counts as unreachable. A set error
  // counts only if its name is in the list.
  taken.isUnreachable = !sd_bus_error_is_set(error);
  for (std::string_view name : kUnreachableErrors) {
    if (taken.name == name) taken.isUnreachable = true;
  }
  sd_bus_error_free(error);
  return taken;
}

base::Expected<bool, DBusCallError> DBusConnection::booleanProperty(const char* destination, const char* path,
                                                                    const char* interface, const char* member) {
  sd_bus_error error{};
  // sd-bus stores a D-Bus boolean as an int, so a C++ bool would be too small for it.
  int value = 0;
  const int result = sd_bus_get_property_trivial(bus_.get(), destination, path, interface, member, &error, 'b', &value);
  if (result < 0) return base::unexpected(takeError(&error, result));
  sd_bus_error_free(&error);
  return value != 0;
}

base::Expected<std::string, DBusCallError> DBusConnection::stringProperty(const char* destination, const char* path,
                                                                          const char* interface, const char* member) {
  sd_bus_error error{};
  char* value = nullptr;
  const int result = sd_bus_get_property_string(bus_.get(), destination, path, interface, member, &error, &value);
  if (result < 0) return base::unexpected(takeError(&error, result));
  sd_bus_error_free(&error);
  // sd-bus allocates the string and leaves it to the caller, so it is copied and then freed.
  std::string text = value ? value : "";
  free(value);
  return text;
}

// Asks the bus daemon itself, so the service behind `name` is neither called nor started.
base::Expected<bool, DBusCallError> DBusConnection::hasOwner(const char* name) {
  auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner", "s", name);
  if (!reply) return base::unexpected(reply.error());
  int owned = 0;
  const int result = sd_bus_message_read_basic(reply->get(), 'b', &owned);
  if (result < 0) return base::unexpected(localError("unreadable reply", result));
  return owned != 0;
}

// `type` must be a string-like one such as 's' or 'o', since others would not store a pointer. The
// text belongs to the message, so it is copied and may outlive the reply.
base::Expected<std::string, DBusCallError> DBusConnection::readString(const DBusReply& reply, char type) {
  const char* value = nullptr;
  const int result = sd_bus_message_read_basic(reply.get(), type, &value);
  // A result of 0 means the message has no more values; it carries no errno, so EBADMSG is
  // supplied.
  if (result <= 0) return base::unexpected(localError("unreadable reply", result < 0 ? result : -EBADMSG));
  return std::string(value ? value : "");
}

}  // namespace tandrel::platform
