#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/expected.h"

namespace tandrel::platform {

// What went wrong with a D-Bus call: the error's name and message (or the
// local failure's), and the errno that sd-bus maps it to.
struct DBusCallError {
  std::string name;
  std::string message;
  int errorNumber = 0;
  // The call never reached a service that could answer it: no bus, no
  // owner of the name, no such object or method, or no answer in time.
  bool isUnreachable = false;

  std::string text() const { return name.empty() ? message : name + ": " + message; }
};

// A reply message; owns it.
class DBusReply {
 public:
  explicit DBusReply(sd_bus_message* message) : message_(message, &sd_bus_message_unref) {}
  sd_bus_message* get() const { return message_.get(); }

 private:
  std::unique_ptr<sd_bus_message, sd_bus_message* (*)(sd_bus_message*)> message_;
};

// One client connection to the system or the session bus, for blocking
// calls. Not thread-safe: each user keeps its own and calls it from one
// queue.
class DBusConnection {
 public:
  enum class Bus { system, session };

  // `address` none: the bus the environment names (DBUS_SYSTEM_BUS_ADDRESS
  // or the default system socket; DBUS_SESSION_BUS_ADDRESS or the user's).
  static base::Expected<std::unique_ptr<DBusConnection>, DBusCallError> open(
      Bus bus, const std::optional<std::string>& address, std::chrono::milliseconds callTimeout);

  template <class... Arguments>
  base::Expected<DBusReply, DBusCallError> call(const char* destination, const char* path, const char* interface,
                                                const char* member, const char* types, Arguments... arguments) {
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
    sd_bus_message* reply = nullptr;
    const int result =
        sd_bus_call_method(bus_.get(), destination, path, interface, member, &error, &reply, types, arguments...);
    if (result < 0) return base::unexpected(takeError(&error, result));
    sd_bus_error_free(&error);
    return DBusReply(reply);
  }

  base::Expected<bool, DBusCallError> booleanProperty(const char* destination, const char* path,
                                                      const char* interface, const char* member);
  base::Expected<std::string, DBusCallError> stringProperty(const char* destination, const char* path,
                                                            const char* interface, const char* member);
  // Whether some client owns the well-known `name` now.
  base::Expected<bool, DBusCallError> hasOwner(const char* name);

  // Reads one basic value of D-Bus type `type` from a reply.
  static base::Expected<std::string, DBusCallError> readString(const DBusReply& reply, char type);

  bool isOpen() const { return sd_bus_is_open(bus_.get()) > 0; }
  // For signal matches and an event loop of the caller's own.
  sd_bus* get() const { return bus_.get(); }

 private:
  explicit DBusConnection(sd_bus* bus) : bus_(bus, &sd_bus_flush_close_unref) {}
  // Frees `error`.
  static DBusCallError takeError(sd_bus_error* error, int result);

  std::unique_ptr<sd_bus, sd_bus* (*)(sd_bus*)> bus_;
};

}  // namespace tandrel::platform
