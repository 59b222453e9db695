#include "support/gnome_keyring.h"

#include <fstream>
#include <utility>

#include "support/polling.h"
#include "support/test_environment.h"

namespace tandrel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kLogin = "/org/freedesktop/secrets/collection/login";

// The folder the bus reads, written before the bus starts.
fs::path prompterServiceFolder(const fs::path& folder, const std::string& display) {
  const fs::path services = folder / "services";
  fs::create_directories(services);
  // NO_AT_BRIDGE: the prompter looks for no accessibility bus.
  std::ofstream(services / "org.gnome.keyring.SystemPrompter.service")
      << "[D-BUS Service]\nName=org.gnome.keyring.SystemPrompter\nExec=/usr/bin/env DISPLAY=" << display
      << " NO_AT_BRIDGE=1 " << GnomeKeyring::kPrompter << "\n";
  return services;
}

}  // namespace

GnomeKeyring::GnomeKeyring(fs::path folder, const std::string& display)
    : folder_(std::move(folder)), display_(display), bus_(prompterServiceFolder(folder_, display)) {
  for (const char* sub : {"home", "run"}) {
    fs::create_directories(folder_ / sub);
    fs::permissions(folder_ / sub, fs::perms::owner_all);
  }
  // No newline: the daemon takes all of its input as the password.
  std::ofstream(folder_ / "password") << "keyring-test-password";
  monitor_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"dbus-monitor", "--address", bus_.address(),
                               "type='method_call',interface='org.freedesktop.Secret.Prompt',member='Prompt'"},
      ChildProcess::Options{false, (folder_ / "prompt-calls.log").string()});
  ok_ = bus_.ok() && startDaemon();
}

GnomeKeyring::~GnomeKeyring() { daemon_.reset(); }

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
  return daemon_->started() && eventually([&] { return locked() == false; }, 20s);
}

std::optional<bool> GnomeKeyring::locked() const {
  std::string output;
  if (runShell("gdbus call --address " + shellQuoted(bus_.address()) + " -d org.freedesktop.secrets -o " + kLogin +
                   " -m org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked 2>/dev/null",
               &output) != 0) {
    return std::nullopt;
  }
  if (output.find("true") != std::string::npos) return true;
  if (output.find("false") != std::string::npos) return false;
  return std::nullopt;
}

bool GnomeKeyring::lock() {
  return runShell("gdbus call --address " + shellQuoted(bus_.address()) +
                  " -d org.freedesktop.secrets -o /org/freedesktop/secrets -m org.freedesktop.Secret.Service.Lock "
                  "\"['" +
                  std::string(kLogin) + "']\" >/dev/null") == 0 &&
         locked() == true;
}

bool GnomeKeyring::restartUnlocked() {
  daemon_->terminate();
  return startDaemon();
}

int GnomeKeyring::promptsShowing() const {
  std::string windows;
  runShell("DISPLAY=" + display_ + " xdotool search --onlyvisible --class gcr-prompter 2>/dev/null", &windows);
  int count = 0;
  for (char c : windows) count += c == '\n';
  return count;
}

int GnomeKeyring::promptsRequested() const {
  return static_cast<int>(occurrences(readFile(folder_ / "prompt-calls.log"), "member=Prompt"));
}

std::string GnomeKeyring::log() const { return readFile(folder_ / ("daemon-" + std::to_string(starts_) + ".log")); }

}  // namespace tandrel::testing
