/*
 * Runs the app against a private folder tree and observes it from outside. Setup goes through
 * files: addPairedDevice() and setListenPort() write below root_, where start() points the app's
 * environment. stop() and kill() drop process_ but leave the files, so the next start() continues
 * from the same state. Readiness is polled, with a Python peer for the port and xdotool for the
 * window.
 */
#include "support/companion_app_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <utility>

#include "app/companion_configuration_store.h"
#include "base/bytes.h"
#include "network/pairing_metadata_store.h"
#include "platform/defaults/json_file_user_defaults.h"
#include "support/netns_lab.h"
#include "support/paired_device_fixture.h"
#include "support/polling.h"
#include "support/private_companion_copy.h"
#include "support/test_environment.h"

namespace tandrel::testing {

namespace fs = std::filesystem;

CompanionAppProcess::CompanionAppProcess(const fs::path& built, fs::path root) : root_(std::move(root)) {
  for (const char* folder : {"config", "data", "state", "run", "home", "secrets"}) {
    fs::create_directories(root_ / folder);
    // Set explicitly because the umask decides the mode of a new folder; XDG_RUNTIME_DIR in
    // particular has to be private to its owner.
    fs::permissions(root_ / folder, fs::perms::owner_all);
  }
  executable_ = installPrivateCompanionCopy(built, root_ / "prefix");
}

CompanionAppProcess::~CompanionAppProcess() {
  if (process_) process_->terminate();
}

AppPairedDevice CompanionAppProcess::addPairedDevice(const std::string& name) {
  bool written = false;
  const PairedDeviceFixture fixture = writePairedDeviceFixture(secretsFolder(), defaultsFile(), name, written);
  if (!written) ADD_FAILURE() << "cannot write the paired device " << name;
  // The counter names the file, device-1.json and then device-2.json, so two devices of one name
  // keep separate files.
  AppPairedDevice device{name, {fixture.fingerprint, {}}, root_ / ("device-" + std::to_string(++pairedCount_) + ".json")};
  std::copy_n(fixture.sharedKey.begin(), std::min(fixture.sharedKey.size(), device.keys.sharedKey.size()),
              device.keys.sharedKey.begin());
  std::ofstream(device.pairingFile) << base::Json{{"fingerprint", fixture.fingerprint},
                                                  {"key", base::toHex(fixture.sharedKey)}}.dump();
  return device;
}

void CompanionAppProcess::setListenPort(std::uint16_t port) {
  app::CompanionConfigurationStore store(std::make_shared<platform::JsonFileUserDefaults>(defaultsFile()));
  app::CompanionConfiguration settings = store.current();
  settings.listenPort = port;
  auto validated = settings.validated();
  if (!validated || !store.publishAndStore(*validated)) ADD_FAILURE() << "cannot store the port " << port;
}

std::vector<network::PairedClient> CompanionAppProcess::pairedDevices() const {
  return network::UserDefaultsPairingMetadataStore(std::make_shared<platform::JsonFileUserDefaults>(defaultsFile()))
      .load();
}

bool CompanionAppProcess::start(const Environment& environment) {
  // `ip netns exec` and `env` each replace themselves by exec, so pid() is the app's own and
  // signals reach it directly. `env -i` drops the test's environment; the app gets just the
  // variables put on this command line.
  std::vector<std::string> command{"ip", "netns", "exec", environment.ns, "/usr/bin/env", "-i",
                                   "PATH=/usr/bin:/bin", "LANG=C.UTF-8",
                                   "HOME=" + (root_ / "home").string(),
                                   "DISPLAY=" + environment.display,
                                   "DBUS_SESSION_BUS_ADDRESS=" + environment.sessionBus,
                                   "DBUS_SYSTEM_BUS_ADDRESS=" + environment.systemBus,
                                   "XDG_CONFIG_HOME=" + (root_ / "config").string(),
                                   "XDG_DATA_HOME=" + (root_ / "data").string(),
                                   "XDG_STATE_HOME=" + (root_ / "state").string(),
                                   "XDG_RUNTIME_DIR=" + runtimeFolder().string()};
  if (environment.fileSecretStore) command.push_back("TANDREL_SECRET_STORE_DIR=" + secretsFolder().string());
  // Sanitizer settings of the test run reach the app.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) command.push_back(std::string(name) + "=" + value);
  }
  // These follow the fixed variables because env lets a later NAME=value win, and precede the
  // executable because env takes the first argument without `=` as the command.
  command.insert(command.end(), environment.extra.begin(), environment.extra.end());
  command.push_back(executable_.string());
  process_ = std::make_unique<ChildProcess>(command, ChildProcess::Options{false, log().string()});
  return process_->started();
}

int CompanionAppProcess::stop(std::chrono::milliseconds limit) {
  if (!process_) return -1;
  ::kill(process_->pid(), SIGTERM);
  const int status = process_->waitForExit(limit).value_or(-1);
  // -1 also stands for death by a signal; then the status is known and terminate() returns at
  // once.
  if (status == -1) process_->terminate();
  process_.reset();
  return status;
}

void CompanionAppProcess::kill() {
  if (!process_) return;
  ::kill(process_->pid(), SIGKILL);
  // The signal returns before the process is gone; waiting lets its sockets close before another
  // start().
  process_->waitForExit(std::chrono::seconds(10));
  process_.reset();
}

base::Json tailnetHello(const std::string& ns, const std::string& host, std::uint16_t port) {
  std::string output;
  runShell("timeout 20 " + NetnsLab::exec(ns) + "/usr/bin/python3 " +
               (sourceDir() / "tests/e2e/tailnet_device_peer.py").string() + " " + host + " " + std::to_string(port) +
               " --hello 2>/dev/null",
           &output);
  // Only the first line counts; without a newline find() gives npos and substr() takes the whole
  // output.
  auto json = base::parseJson(output.substr(0, output.find('\n')));
  return json && json->contains("identityFingerprint") ? *json : base::Json();
}

base::Json CompanionAppProcess::waitForHello(const std::string& ns, const std::string& host, std::uint16_t port,
                                             std::chrono::milliseconds limit) {
  base::Json hello;
  // The condition holds for an exit as well as for a hello, so its result is ignored and a null
  // hello tells the caller that none came.
  eventually([&] { return (process_ && !process_->isRunning()) || !(hello = tailnetHello(ns, host, port)).is_null(); },
             limit);
  return hello;
}

// The title is matched whole, so `Tandrel Companion Settings` does not pass for the default one.
bool CompanionAppProcess::waitForWindow(const std::string& display, const std::string& title,
                                        std::chrono::milliseconds limit) {
  // xdotool reads the title as a regular expression.
  const std::string search =
      "DISPLAY=" + display + " xdotool search --onlyvisible --name '^" + title + "$' >/dev/null 2>&1";
  return eventually([&] { return runShell(search) == 0; }, limit);
}

// Holds the output of earlier starts too, since the log is opened for appending.
std::string CompanionAppProcess::logText() const { return readFile(log()); }

}  // namespace tandrel::testing
