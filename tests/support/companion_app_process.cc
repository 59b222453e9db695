#include "support/companion_app_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <utility>

#include "app/companion_configuration_store.h"
#include "base/bytes.h"
#include "base/crypto.h"
#include "network/companion_identity.h"
#include "network/pairing_metadata_store.h"
#include "platform/defaults/json_file_user_defaults.h"
#include "platform/filestore/file_secret_store.h"
#include "support/netns_lab.h"
#include "support/polling.h"
#include "support/test_environment.h"

namespace tandrel::testing {

namespace fs = std::filesystem;

namespace {

// A hard link where the file system allows it, else a copy.
void linkOrCopy(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  std::error_code linked;
  fs::create_hard_link(from, to, linked);
  if (linked) fs::copy_file(from, to);
}

}  // namespace

PairedDeviceFixture writePairedDevice(const fs::path& secretsFolder, const fs::path& defaultsFile,
                                      const std::string& name, const fs::path& pairingFile) {
  const base::Bytes publicKey = base::crypto::randomBytes(32).value();
  const base::Bytes sharedKey = base::crypto::randomBytes(32).value();
  PairedDeviceFixture device{name, {network::CompanionIdentity::fingerprint(publicKey), {}}, pairingFile};
  std::copy(sharedKey.begin(), sharedKey.end(), device.keys.sharedKey.begin());
  platform::FileSecretStore secrets(secretsFolder);
  if (!secrets.write(sharedKey, "pairing.shared-key." + device.keys.fingerprint)) {
    ADD_FAILURE() << "cannot store the device's key";
  }
  network::UserDefaultsPairingMetadataStore list(std::make_shared<platform::JsonFileUserDefaults>(defaultsFile));
  auto paired = list.load();
  paired.push_back({name, device.keys.fingerprint, publicKey, std::chrono::system_clock::now()});
  if (!list.save(paired)) ADD_FAILURE() << "cannot save the paired list";
  std::ofstream(pairingFile) << base::Json{{"fingerprint", device.keys.fingerprint},
                                           {"key", base::toHex(sharedKey)}}.dump();
  return device;
}

fs::path installPrivateCompanionCopy(const fs::path& built, const fs::path& prefix) {
  const fs::path canonical = fs::canonical(built);
  const fs::path source = canonical.parent_path().parent_path();
  const fs::path executable = prefix / "bin" / ("tandrel-companion-" + std::to_string(::getpid()));
  linkOrCopy(source / "share/tandrel-companion/bundle-info.json", prefix / "share/tandrel-companion/bundle-info.json");
  const fs::path keeper = source / "libexec/tandrel-companion/tandrel-curtain-keeper";
  if (fs::exists(keeper)) linkOrCopy(keeper, prefix / "libexec/tandrel-companion/tandrel-curtain-keeper");
  linkOrCopy(canonical, executable);
  return executable;
}

CompanionAppProcess::CompanionAppProcess(const fs::path& built, fs::path root) : root_(std::move(root)) {
  for (const char* folder : {"config", "data", "state", "run", "home", "secrets"}) {
    fs::create_directories(root_ / folder);
    fs::permissions(root_ / folder, fs::perms::owner_all);
  }
  executable_ = installPrivateCompanionCopy(built, root_ / "prefix");
}

CompanionAppProcess::~CompanionAppProcess() {
  if (process_) process_->terminate();
}

PairedDeviceFixture CompanionAppProcess::addPairedDevice(const std::string& name) {
  return writePairedDevice(secretsFolder(), defaultsFile(), name,
                           root_ / ("device-" + std::to_string(++pairedCount_) + ".json"));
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
  std::vector<std::string> command{"ip", "netns", "exec", environment.ns, "/usr/bin/env", "-i",
                                   "PATH=/usr/bin:/bin", "LANG=C.UTF-8",
                                   "HOME=" + (root_ / "home").string(),
                                   "DISPLAY=" + environment.display,
                                   "DBUS_SESSION_BUS_ADDRESS=" + environment.sessionBus,
                                   "DBUS_SYSTEM_BUS_ADDRESS=" + environment.systemBus,
                                   "XDG_CONFIG_HOME=" + (root_ / "config").string(),
                                   "XDG_DATA_HOME=" + (root_ / "data").string(),
                                   "XDG_STATE_HOME=" + (root_ / "state").string(),
                                   "XDG_RUNTIME_DIR=" + runtimeFolder().string(),
                                   "TANDREL_SECRET_STORE_DIR=" + secretsFolder().string()};
  // Sanitizer settings of the test run reach the app.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) command.push_back(std::string(name) + "=" + value);
  }
  command.insert(command.end(), environment.extra.begin(), environment.extra.end());
  command.push_back(executable_.string());
  process_ = std::make_unique<ChildProcess>(command, ChildProcess::Options{false, log().string()});
  return process_->started();
}

int CompanionAppProcess::stop(std::chrono::milliseconds limit) {
  if (!process_) return -1;
  ::kill(process_->pid(), SIGTERM);
  const int status = process_->waitForExit(limit).value_or(-1);
  if (status == -1) process_->terminate();
  process_.reset();
  return status;
}

void CompanionAppProcess::kill() {
  if (!process_) return;
  ::kill(process_->pid(), SIGKILL);
  process_->waitForExit(std::chrono::seconds(10));
  process_.reset();
}

base::Json tailnetHello(const std::string& ns, const std::string& host, std::uint16_t port) {
  std::string output;
  runShell("timeout 20 " + NetnsLab::exec(ns) + "/usr/bin/python3 " +
               (sourceDir() / "tests/e2e/tailnet_device_peer.py").string() + " " + host + " " + std::to_string(port) +
               " --hello 2>/dev/null",
           &output);
  auto json = base::parseJson(output.substr(0, output.find('\n')));
  return json && json->contains("identityFingerprint") ? *json : base::Json();
}

base::Json CompanionAppProcess::waitForHello(const std::string& ns, const std::string& host, std::uint16_t port,
                                             std::chrono::milliseconds limit) {
  base::Json hello;
  eventually([&] { return (process_ && !process_->isRunning()) || !(hello = tailnetHello(ns, host, port)).is_null(); },
             limit);
  return hello;
}

bool CompanionAppProcess::waitForWindow(const std::string& display, const std::string& title,
                                        std::chrono::milliseconds limit) {
  // xdotool reads the title as a regular expression.
  const std::string search =
      "DISPLAY=" + display + " xdotool search --onlyvisible --name '^" + title + "$' >/dev/null 2>&1";
  return eventually([&] { return runShell(search) == 0; }, limit);
}

std::string CompanionAppProcess::logText() const { return readFile(log()); }

}  // namespace tandrel::testing
