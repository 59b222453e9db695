/*
 * Prepares a home folder for a companion process and the command that starts it in a network
 * namespace. companionCommand makes the folders and returns the arguments; pairDevices then fills
 * in the secrets and the paired list, in the places that the environment variables in those
 * arguments point to. Both build their paths from the same `home`, so a folder renamed in one must
 * be renamed in the other. loadAverage stands apart and reads the machine's load.
 */
#include "storm/companion_process.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>

#include "base/crypto.h"
#include "network/companion_identity.h"
#include "network/pairing_metadata_store.h"
#include "platform/defaults/json_file_user_defaults.h"
#include "platform/filestore/file_secret_store.h"

namespace tandrel::bench {

std::vector<testing::PairedDeviceKeys> pairDevices(const std::filesystem::path& home, int count) {
  std::vector<testing::PairedDeviceKeys> devices;
  std::vector<network::PairedClient> clients;
  platform::FileSecretStore secrets(home / "secrets");
  for (int index = 0; index < count; ++index) {
    const base::Bytes publicKey = base::crypto::randomBytes(32).value();
    const base::Bytes sharedKey = base::crypto::randomBytes(32).value();
    testing::PairedDeviceKeys keys;
    keys.fingerprint = network::CompanionIdentity::fingerprint(publicKey);
    std::copy(sharedKey.begin(), sharedKey.end(), keys.sharedKey.begin());
    // The secret is filed under the fingerprint, which the paired list repeats, so the two can be
    // matched. A failure returns an empty list but leaves the secrets already written.
    if (!secrets.write(sharedKey, "pairing.shared-key." + keys.fingerprint)) return {};
    clients.push_back({"Bench device " + std::to_string(index + 1), keys.fingerprint, publicKey,
                       std::chrono::system_clock::now()});
    devices.push_back(std::move(keys));
  }
  network::UserDefaultsPairingMetadataStore paired(
      std::make_shared<platform::JsonFileUserDefaults>(home / "config/tandrel-companion/defaults.json"));
  if (!paired.save(clients)) return {};
  return devices;
}

std::vector<std::string> companionCommand(const std::string& ns, const std::string& display,
                                          const std::filesystem::path& home) {
  for (const char* folder : {"config", "data", "state", "run", "secrets"}) {
    std::filesystem::create_directories(home / folder);
    // This replaces the mode, so each folder ends as 0700 whatever the umask was; `home` itself
    // may be created along the way but gets the default mode.
    std::filesystem::permissions(home / folder, std::filesystem::perms::owner_all);
  }
  return {"ip", "netns", "exec", ns, "/usr/bin/env", "DISPLAY=" + display, "DBUS_SESSION_BUS_ADDRESS=disabled:",
          "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/tandrel-no-system-bus",
          "XDG_CONFIG_HOME=" + (home / "config").string(), "XDG_DATA_HOME=" + (home / "data").string(),
          "XDG_STATE_HOME=" + (home / "state").string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
          "TANDREL_SECRET_STORE_DIR=" + (home / "secrets").string(), TANDREL_COMPANION};
}

std::string loadAverage() {
  std::ifstream load("/proc/loadavg");
  std::string one, five, fifteen;
  load >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace tandrel::bench
