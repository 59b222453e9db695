/*
 * Runs a real keyring daemon on a bus of its own and drives it over D-Bus. The constructor writes
 * the service folder, the bus starts on it, then a dbus-monitor, then the daemon, which reads its
 * password from a file on standard input. Lock, unlock and state queries each open a short-lived
 * connection, and lock and unlock count as done only when the Locked property agrees. Prompts are
 * counted from outside: requested ones in the monitor's log, visible ones as windows on the
 * display.
 */
#include "support/gnome_keyring.h"

#include <systemd/sd-bus.h>

#include <fstream>
#include <memory>
#include <utility>
#include <vector>

#include "platform/logind/dbus_connection.h"
#include "support/polling.h"
#include "support/test_environment.h"

namespace tandrel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kSecretsPath = "/org/freedesktop/secrets";
constexpr const char* kSecretService = "org.freedesktop.Secret.Service";
constexpr const char* kLogin = "/org/freedesktop/secrets/collection/login";
constexpr const char* kPassword = "keyring-test-password";

// The folder the bus reads, written before the bus starts: gcr's prompter
// on `display`, or nothing to start.
fs::path serviceFolder(const fs::path& folder, const std::optional<std::string>& display) {
  const fs::path services = folder / "services";
  fs::create_directories(services);
  // Without this file the bus has nothing to activate under the prompter's name. The temporary
  // stream closes at the end of its statement, so the file is complete before the bus reads it.
  if (display) {
    // NO_AT_BRIDGE: the prompter looks for no accessibility bus.
    std::ofstream(services / "org.gnome.keyring.SystemPrompter.service")
        << "[D-BUS Service]\nName=org.gnome.keyring.SystemPrompter\nExec=/usr/bin/env DISPLAY=" << *display
        << " NO_AT_BRIDGE=1 " << GnomeKeyring::kPrompter << "\n";
  }
  return services;
}

std::unique_ptr<platform::DBusConnection> connect(const std::string& address) {
  auto connection = platform::DBusConnection::open(platform::DBusConnection::Bus::session, address, 10s);
  return connection ? std::move(*connection) : nullptr;
}

// gnome-keyring's own unlock, as its login module does: the password in a
// plain secret of a session this connection opened.
bool unlockWithPassword(platform::DBusConnection& bus, const std::string& password) {
  // The reply holds a variant and then the session's object path, so the variant is skipped first.
  // The path points into the reply message, which must stay alive until the unlock call has been
  // built.
  auto opened = bus.call(kSecrets, kSecretsPath, kSecretService, "OpenSession", "sv", "plain", "s", "");
  const char* session = nullptr;
  if (!opened || sd_bus_message_skip(opened->get(), "v") < 0 || sd_bus_message_read(opened->get(), "o", &session) < 0) {
    return false;
  }
  sd_bus_message* call = nullptr;
  if (sd_bus_message_new_method_call(bus.get(), &call, kSecrets, kSecretsPath,
                                     "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                                     "UnlockWithMasterPassword") < 0) {
    return false;
  }
  // Releases the call message on every return from here on.
  const std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> owned(call, &sd_bus_message_unref);
  sd_bus_error error{};
  sd_bus_message* reply = nullptr;
  // Builds the secret as a struct of session path, parameters, value and content type; the
  // parameters are empty because a plain session encrypts nothing. The && chain stops at the first
  // failure, so a half-built message is never sent.
  const bool unlocked =
      sd_bus_message_append(call, "o", kLogin) >= 0 && sd_bus_message_open_container(call, 'r', "oayays") >= 0 &&
      sd_bus_message_append(call, "o", session) >= 0 && sd_bus_message_append_array(call, 'y', "", 0) >= 0 &&
      sd_bus_message_append_array(call, 'y', password.data(), password.size()) >= 0 &&
      sd_bus_message_append(call, "s", "text/plain") >= 0 && sd_bus_message_close_container(call) >= 0 &&
      sd_bus_call(bus.get(), call, 0, &error, &reply) >= 0;
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  return unlocked;
}

}  // namespace

std::optional<std::string> GnomeKeyring::missingTool(bool withDisplay) {
  std::vector<std::string> tools = {"dbus-daemon", "gnome-keyring-daemon", "dbus-monitor"};
  // The prompter is looked up by its full path, the other tools by name.
  if (withDisplay) tools.insert(tools.end(), {kPrompter, "xdotool"});
  for (const auto& tool : tools) {
    if (!hasTool(tool)) return tool;
  }
  return std::nullopt;
}

// The bus is built from folder_ and display_, not from the moved-from parameters. This relies on
// both being declared before bus_ in the class, as members initialize in declaration order.
GnomeKeyring::GnomeKeyring(fs::path folder, std::optional<std::string> display)
    : folder_(std::move(folder)), display_(std::move(display)), bus_(serviceFolder(folder_, display_)) {
  for (const char* sub : {"home", "run"}) {
    fs::create_directories(folder_ / sub);
    // The runtime directory is expected to be accessible to its owner alone.
    fs::permissions(folder_ / sub, fs::perms::owner_all);
  }
  // No newline: the daemon takes all of its input as the password.
  std::ofstream(folder_ / "password") << kPassword;
  // Started before the daemon and left running across restarts, so its log covers every daemon
  // this object starts.
  monitor_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"dbus-monitor", "--address", bus_.address(),
                               "type='method_call',interface='org.freedesktop.Secret.Prompt',member='Prompt'"},
      ChildProcess::Options{false, (folder_ / "prompt-calls.log").string()});
  ok_ = bus_.ok() && startDaemon();
}

// The daemon goes first, while its bus is still running.
GnomeKeyring::~GnomeKeyring() { daemon_.reset(); }

// Every start gets its own log, daemon-1.log, then daemon-2.log, and log() reads the latest. env
// -i keeps the caller's session out, so the daemon sees just these directories and this bus. The
// exec and --foreground keep the daemon in the child process itself, so that terminate reaches it.
bool GnomeKeyring::startDaemon() {
  const std::string logFile = (folder_ / ("daemon-" + std::to_string(++starts_) + ".log")).string();
  daemon_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "HOME=" + (folder_ / "home").string(),
                               "XDG_DATA_HOME=" + (folder_ / "home/data").string(),
                               "XDG_RUNTIME_DIR=" + (folder_ / "run").string(),
                               "DBUS_SESSION_BUS_ADDRESS=" + bus_.address(), "/bin/sh", "-c",
                               "exec gnome-keyring-daemon --foreground --unlock --components=secrets < " +
                                   shellQuoted((folder_ / "password").string())},
      ChildProcess::Options{false, logFile});
  // An unreadable property gives none, which is not equal to false, so polling goes on until the
  // daemon answers and reports unlocked, or 20 seconds pass.
  return daemon_->started() && eventually([&] { return locked() == false; }, 20s);
}

std::optional<bool> GnomeKeyring::locked() const {
  auto bus = connect(bus_.address());
  if (!bus) return std::nullopt;
  auto value = bus->booleanProperty(kSecrets, kLogin, "org.freedesktop.Secret.Collection", "Locked");
  if (!value) return std::nullopt;
  return *value;
}

bool GnomeKeyring::lock() {
  auto bus = connect(bus_.address());
  // The "ao" argument is an array of one path: its length, 1u, comes before the element.
  return bus && bus->call(kSecrets, kSecretsPath, kSecretService, "Lock", "ao", 1u, kLogin) && locked() == true;
}

bool GnomeKeyring::unlock() {
  auto bus = connect(bus_.address());
  return bus && unlockWithPassword(*bus, kPassword) && locked() == false;
}

bool GnomeKeyring::restartUnlocked() {
  // The old daemon has to end first, since both would use the same bus name and keyring folder.
  daemon_->terminate();
  return startDaemon();
}

int GnomeKeyring::promptsShowing() const {
  if (!display_) return 0;
  std::string windows;
  runShell("DISPLAY=" + *display_ + " xdotool search --onlyvisible --class gcr-prompter 2>/dev/null", &windows);
  int count = 0;
  // xdotool prints one window id per line, so two windows give two newlines and no match gives 0.
  for (char c : windows) count += c == '\n';
  return count;
}

int GnomeKeyring::promptsRequested() const {
  // Counts since construction and never goes down; to test one step, compare the values before and
  // after it.
  return static_cast<int>(occurrences(readFile(folder_ / "prompt-calls.log"), "member=Prompt"));
}

std::string GnomeKeyring::log() const { return readFile(folder_ / ("daemon-" + std::to_string(starts_) + ".log")); }

}  // namespace tandrel::testing
