#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/child_process.h"
#include "support/private_dbus.h"

namespace tandrel::testing {

// gnome-keyring-daemon's Secret Service, its login collection unlocked with
// a password of the test's own, on a private session bus that starts gcr's
// prompter on `display` when the daemon asks for the password. The keyrings
// live below `folder`, so a restart finds what was stored. Needs
// gnome-keyring-daemon, gcr's prompter, gdbus, dbus-monitor and xdotool.
class GnomeKeyring {
 public:
  static constexpr const char* kPrompter = "/usr/libexec/gcr-prompter";

  GnomeKeyring(std::filesystem::path folder, const std::string& display);
  GnomeKeyring(const GnomeKeyring&) = delete;
  GnomeKeyring& operator=(const GnomeKeyring&) = delete;
  ~GnomeKeyring();

  // The daemon owns the service name and its login collection is unlocked.
  bool ok() { return ok_; }
  const std::string& busAddress() const { return bus_.address(); }
  // Locks the login collection, as a screen locker would; the next read
  // makes the daemon prompt for the password.
  bool lock();
  // The login collection's Locked property; none when it cannot be read.
  std::optional<bool> locked() const;
  // Ends the daemon (and with it any prompt it showed) and starts it again
  // on the same keyrings, unlocked.
  bool restartUnlocked();
  // The prompter's windows showing on the display now.
  int promptsShowing() const;
  // The prompts clients asked the daemon to show so far (Secret Service
  // Prompt calls on the bus), each a password dialog when locked.
  int promptsRequested() const;
  // Why it is not ok(): the daemon's log.
  std::string log() const;

 private:
  bool startDaemon();

  std::filesystem::path folder_;
  std::string display_;
  PrivateDBus bus_;
  std::unique_ptr<ChildProcess> monitor_;  // dbus-monitor, for the prompt calls
  std::unique_ptr<ChildProcess> daemon_;
  int starts_ = 0;
  bool ok_ = false;
};

}  // namespace tandrel::testing

#define TANDREL_REQUIRE_GNOME_KEYRING()                                \
  do {                                                                 \
    TANDREL_REQUIRE_TOOL("gnome-keyring-daemon");                      \
    TANDREL_REQUIRE_TOOL(::tandrel::testing::GnomeKeyring::kPrompter); \
    TANDREL_REQUIRE_TOOL("gdbus");                                     \
    TANDREL_REQUIRE_TOOL("dbus-monitor");                              \
    TANDREL_REQUIRE_TOOL("xdotool");                                   \
  } while (0)
