#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/child_process.h"
#include "support/private_dbus.h"

namespace tandrel::testing {

// gnome-keyring-daemon's Secret Service, its login collection unlocked with
// a password of the test's own, on a private session bus. With a display,
// the bus starts gcr's prompter there when the daemon asks for the
// password; without one, nothing can answer and a prompt fails at once. The
// keyrings live below `folder`, so a restart finds what was stored.
class GnomeKeyring {
 public:
  static constexpr const char* kPrompter = "/usr/libexec/gcr-prompter";

  // The first tool the rig needs that is not there (with the prompter's
  // when `withDisplay`); none when all are.
  static std::optional<std::string> missingTool(bool withDisplay);

  // `display` none: no prompter.
  explicit GnomeKeyring(std::filesystem::path folder, std::optional<std::string> display = std::nullopt);
  GnomeKeyring(const GnomeKeyring&) = delete;
  GnomeKeyring& operator=(const GnomeKeyring&) = delete;
  ~GnomeKeyring();

  // The daemon owns the service name and its login collection is unlocked.
  bool ok() { return ok_; }
  const std::string& busAddress() const { return bus_.address(); }
  // Locks the login collection, as a screen locker would; the next read
  // makes the daemon prompt for the password.
  bool lock();
  // Unlocks it with its password through gnome-keyring's own interface,
  // as a login would, without a prompt.
  bool unlock();
  // The login collection's Locked property; none when it cannot be read.
  std::optional<bool> locked() const;
  // Ends the daemon (and with it any prompt it showed) and starts it again
  // on the same keyrings, unlocked.
  bool restartUnlocked();
  // The prompter's windows showing on the display now (none without one).
  int promptsShowing() const;
  // The prompts clients asked the daemon to show so far (Secret Service
  // Prompt calls on the bus), each a password dialog when locked.
  int promptsRequested() const;
  // Why it is not ok(): the daemon's log.
  std::string log() const;

 private:
  bool startDaemon();

  std::filesystem::path folder_;
  std::optional<std::string> display_;
  PrivateDBus bus_;
  std::unique_ptr<ChildProcess> monitor_;  // dbus-monitor, for the prompt calls
  std::unique_ptr<ChildProcess> daemon_;
  int starts_ = 0;
  bool ok_ = false;
};

}  // namespace tandrel::testing

// Skips the current test unless the rig's tools are there: with gcr's
// prompter on a display, or, _WITHOUT_DISPLAY, the daemon alone.
#define TANDREL_REQUIRE_GNOME_KEYRING() TANDREL_REQUIRE_GNOME_KEYRING_TOOLS(true)
#define TANDREL_REQUIRE_GNOME_KEYRING_WITHOUT_DISPLAY() TANDREL_REQUIRE_GNOME_KEYRING_TOOLS(false)
#define TANDREL_REQUIRE_GNOME_KEYRING_TOOLS(withDisplay)                             \
  do {                                                                               \
    if (auto missing = ::tandrel::testing::GnomeKeyring::missingTool(withDisplay)) { \
      GTEST_SKIP() << "needs " << *missing << " on PATH";                            \
    }                                                                                \
  } while (0)
