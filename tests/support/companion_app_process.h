#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/child_process.h"
#include "network/paired_client.h"
#include "support/device_handshake.h"

namespace tandrel::testing {

// The port the app listens on with its default settings.
inline constexpr std::uint16_t kDefaultPort = 59590;

// The hello that tests/e2e/tailnet_device_peer.py reads at `host`:`port`
// inside `ns`; null when nothing answered.
base::Json tailnetHello(const std::string& ns, const std::string& host, std::uint16_t port);

// A device in the app's paired list (tests/support/paired_device_fixture.h)
// with its own side of the pairing: its keys and the file
// ({"fingerprint": .., "key": hex}) the Python peers read.
struct AppPairedDevice {
  std::string name;
  PairedDeviceKeys keys;
  std::filesystem::path pairingFile;
};

// The built tandrel-companion for end-to-end suites: a private copy, its
// XDG folders and the file secret store fresh below one folder, started
// inside a network namespace on the caller's X display and buses.
class CompanionAppProcess {
 public:
  struct Environment {
    std::string ns;           // the network namespace it runs in
    std::string display;      // the app needs an X session
    std::string sessionBus;   // DBUS_SESSION_BUS_ADDRESS
    std::string systemBus = "unix:path=/nonexistent/tandrel-no-system-bus";
    std::vector<std::string> extra = {};  // NAME=value, e.g. XDG_SESSION_ID
    // False: the Secret Service on the session bus instead of the file store.
    bool fileSecretStore = true;
  };

  // `built` is the build tree's executable; every file lives below `root`.
  CompanionAppProcess(const std::filesystem::path& built, std::filesystem::path root);
  ~CompanionAppProcess();
  CompanionAppProcess(const CompanionAppProcess&) = delete;
  CompanionAppProcess& operator=(const CompanionAppProcess&) = delete;

  // Adds a device to the paired list (before start()).
  AppPairedDevice addPairedDevice(const std::string& name);

  // The settings' port instead of the default one (before start()).
  void setListenPort(std::uint16_t port);

  // The paired list as stored now.
  std::vector<network::PairedClient> pairedDevices() const;

  // Starts the app; its stderr goes to log(). A second start() after the
  // last one exited keeps every file.
  bool start(const Environment& environment);
  // The hello the device reads on `host`:`port` once the app listens
  // there; null when none came within `limit` or the app exited.
  base::Json waitForHello(const std::string& ns, const std::string& host, std::uint16_t port = kDefaultPort,
                          std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits until the app's own window titled `title` is viewable on
  // `display` (without a tray host its content opens at launch).
  bool waitForWindow(const std::string& display, const std::string& title = "Tandrel Companion",
                     std::chrono::milliseconds limit = std::chrono::seconds(20));
  // SIGTERM, then its exit status (-1 when it did not exit in time).
  int stop(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // SIGKILL, as a crash would end it.
  void kill();
  ChildProcess* process() const { return process_.get(); }

  const std::filesystem::path& executable() const { return executable_; }
  std::filesystem::path log() const { return root_ / "app.log"; }
  std::string logText() const;
  std::filesystem::path secretsFolder() const { return root_ / "secrets"; }
  std::filesystem::path defaultsFile() const { return root_ / "config/tandrel-companion/defaults.json"; }
  std::filesystem::path runtimeFolder() const { return root_ / "run"; }
  std::filesystem::path transfersFolder() const { return root_ / "data" / "Tandrel Transfers"; }

 private:
  std::filesystem::path root_;
  std::filesystem::path executable_;
  int pairedCount_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace tandrel::testing
