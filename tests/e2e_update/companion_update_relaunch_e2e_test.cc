// An update as a user meets it: the built tandrel-companion, installed per
// user, finds a newer signed release on a loopback HTTPS server and offers
// it; after "Install and Relaunch" is clicked it installs the archive (a
// copy of the same build whose bundle information names the newer
// version), quits, and the copy that comes back runs the new version and
// says so through --status.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/polling.h"
#include "support/private_dbus.h"
#include "support/process_scan.h"
#include "support/update_test_peers.h"
#include "support/xvfb_server.h"
#include "ui_rig/accessible_elements.h"
#include "ui_rig/screen_capture.h"
#include "ui_rig/session_helpers.h"

namespace tandrel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kOldVersion = "1.2.0";
constexpr const char* kNewVersion = "1.3.0";

class CompanionUpdateRelaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!hasUpdatePeers()) GTEST_SKIP() << "needs openssl and python3";
    TANDREL_REQUIRE_XVFB(xvfb_);
    TANDREL_REQUIRE_TOOL("xdotool");
    TANDREL_REQUIRE_TOOL("dbus-daemon");
    TANDREL_REQUIRE_PYATSPI();
    ASSERT_TRUE(bus_.ok());
    ASSERT_TRUE(server_.started());
    ASSERT_TRUE(signer_.valid());
    for (const char* folder : {"home", "config", "data", "state", "run", "secrets"}) {
      fs::create_directories(temp_.path() / folder);
      fs::permissions(temp_.path() / folder, fs::perms::owner_all);
    }
  }

  void TearDown() override {
    app_.reset();
    // The relaunched copy is no child of this test; its environment marks it.
    endProcessesWith(runEntry());
  }

  fs::path installFolder() const { return temp_.path() / "data/tandrel-companion"; }
  fs::path currentExecutable() const { return installFolder() / "current/bin/tandrel-companion"; }
  fs::path versionExecutable(const std::string& version) const {
    return installFolder() / "versions" / version / "bin/tandrel-companion";
  }
  std::string log() const { return readFile(temp_.path() / "app.log"); }

  // Marks every process this test starts, also the relaunched one.
  std::string runEntry() const { return "TANDREL_TEST_RUN=" + temp_.path().string(); }

  // This test's own, so copies that other tests run at the same time
  // never take this one for theirs.
  static std::string bundleIdentifier() {
    return "com.quillfen.tandrel.companion.updatetest" + std::to_string(::getpid());
  }

  // The bundle information of a per-user release with the test's feed.
  std::string bundleInfo(const std::string& version) const {
    return nlohmann::json{{"CFBundleIdentifier", bundleIdentifier()},
                          {"CFBundleName", "Tandrel Companion"},
                          {"CFBundleShortVersionString", version},
                          {"TandrelUpdateFeedURL", server_.url("feed.xml")},
                          {"TandrelUpdatePublicKey", signer_.publicKeyBase64()}}
        .dump();
  }

  // The old version as a per-user install has it, reached through
  // `current`: a hard link to the build (a copy across file systems).
  void installOldVersion() {
    const fs::path version = installFolder() / "versions" / kOldVersion;
    fs::create_directories(version / "bin");
    fs::create_directories(version / "share/tandrel-companion");
    std::ofstream(version / "share/tandrel-companion/bundle-info.json") << bundleInfo(kOldVersion);
    std::error_code linked;
    fs::create_hard_link(fs::canonical(TANDREL_COMPANION), versionExecutable(kOldVersion), linked);
    if (linked) fs::copy_file(fs::canonical(TANDREL_COMPANION), versionExecutable(kOldVersion));
    fs::create_symlink(fs::path("versions") / kOldVersion, installFolder() / "current");
  }

  // The new release on the server: the same build under the new version,
  // in a signed feed.
  void publishNewVersion() {
    const nlohmann::json entries = nlohmann::json::array(
        {{{"name", "bin/tandrel-companion"}, {"mode", "755"}, {"source", fs::canonical(TANDREL_COMPANION).string()}},
         {{"name", "share/tandrel-companion/bundle-info.json"}, {"data", bundleInfo(kNewVersion)}}});
    const fs::path archive = server_.root() / "1.3.0.tar";
    ASSERT_TRUE(writeUstar(archive, entries.dump()));
    std::ofstream(server_.root() / "feed.xml")
        << appcast({{kNewVersion, server_.url("1.3.0.tar")}}, fs::file_size(archive), sha256Hex(archive));
    ASSERT_TRUE(signer_.sign(server_.root() / "feed.xml"));
  }

  // A clean environment of the test's own folders; the server's CA is the
  // only one the updater trusts.
  std::vector<std::string> environment() const {
    const fs::path& t = temp_.path();
    return {"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + (t / "home").string(), "DISPLAY=" + xvfb_.displayName(),
            "XDG_CONFIG_HOME=" + (t / "config").string(), "XDG_DATA_HOME=" + (t / "data").string(),
            "XDG_STATE_HOME=" + (t / "state").string(), "XDG_RUNTIME_DIR=" + (t / "run").string(),
            "TANDREL_SECRET_STORE_DIR=" + (t / "secrets").string(), "DBUS_SESSION_BUS_ADDRESS=" + bus_.address(),
            "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (t / "no-system-bus").string(),
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "QT_SCALE_FACTOR=1",
            "TANDREL_TEST_UPDATE_CA_FILE=" + server_.caFile().string(), runEntry()};
  }

  // The running copy of `version`: a process of this test's whose
  // executable is that version's.
  std::optional<pid_t> runningCopyOf(const std::string& version) const {
    std::error_code error;
    const fs::path wanted = fs::canonical(versionExecutable(version), error);
    if (error) return std::nullopt;
    for (pid_t pid : processesWith(runEntry())) {
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == wanted && !error) return pid;
    }
    return std::nullopt;
  }

  // The copy `current` names, run with `option` as the user types it; its
  // JSON reply.
  nlohmann::json command(const std::string& option) const {
    std::string line;
    for (const auto& word : environment()) line += "'" + word + "' ";
    line += "'" + currentExecutable().string() + "' " + option + " 2>/dev/null";
    std::string output;
    if (runShell(line, &output) != 0) return nullptr;
    return nlohmann::json::parse(output, nullptr, false);
  }

  // The Exec line of the autostart entry.
  std::string autostartExec() const {
    const std::string entry = readFile(temp_.path() / "config/autostart/com.quillfen.tandrel.companion.desktop");
    const auto at = entry.find("\nExec=");
    return at == std::string::npos ? std::string() : entry.substr(at + 1, entry.find('\n', at + 1) - at - 1);
  }

  // The offer's button, once the window shows it.
  std::optional<AccessibleElement> installButton(std::vector<AccessibleElement>& elements) const {
    std::optional<AccessibleElement> button;
    eventually(
        [&] {
          elements = accessibleElements(bus_.address(), kCompanionApplicationName, 1s);
          button = findAccessible(elements, "push button", "Install and Relaunch");
          return button && button->showing && !button->extents.isEmpty();
        },
        20s);
    return button;
  }

  TempDir temp_;
  XvfbServer xvfb_;
  PrivateDBus bus_;
  TestUpdateServer server_;
  TestUpdateSigner signer_;
  std::unique_ptr<ChildProcess> app_;
};

TEST_F(CompanionUpdateRelaunchTest, AfterConsentTheNewVersionIsInstalledRelaunchedAndReportsItself) {
  installOldVersion();
  publishNewVersion();
  // Opening at login names `current`, so the next login starts whatever
  // version it links to.
  ASSERT_EQ(command("--enable-launch-at-login").value("launchAtLogin", ""), "Enabled");
  EXPECT_EQ(autostartExec(), "Exec=\"" + currentExecutable().string() + "\"");
  AccessibilityBus accessibility(xvfb_.displayName(), bus_.address());
  ASSERT_TRUE(accessibility.ready) << accessibility.process->log();

  // Started as the autostart entry of a per-user install starts it; fresh
  // state, so the first automatic check runs at once.
  auto launch = environment();
  launch.push_back(currentExecutable().string());
  app_ = std::make_unique<ChildProcess>(launch, ChildProcess::Options{false, (temp_.path() / "app.log").string()});
  ASSERT_TRUE(app_->started());
  const pid_t oldPid = app_->pid();

  std::vector<AccessibleElement> elements;
  auto install = installButton(elements);
  ASSERT_TRUE(install) << log();
  const fs::path socket = temp_.path() / "run" / (bundleIdentifier() + ".control");
  struct stat oldSocket {};
  ASSERT_EQ(::stat(socket.c_str(), &oldSocket), 0) << "the old copy serves its socket";
  EXPECT_TRUE(findAccessible(elements, "label", "Tandrel Companion 1.3.0 is available.")) << log();
  // A click that came before the window took input leaves the offer open:
  // it is clicked again.
  for (int attempt = 0; attempt < 3 && install; ++attempt) {
    ASSERT_TRUE(clickAt(xvfb_.displayName(), install->centre()));
    eventually(
        [&] {
          install = findAccessible(accessibleElements(bus_.address(), kCompanionApplicationName, 1s), "push button",
                                   "Install and Relaunch");
          return !install || !install->showing || !app_->isRunning();
        },
        5s);
    if (install && !install->showing) install.reset();
  }

  // The old copy quits by itself once the new version is in place.
  const auto exited = app_->waitForExit(30s);
  ASSERT_TRUE(exited) << "the old copy still runs: " << log();
  EXPECT_EQ(*exited, 0) << log();
  EXPECT_EQ(fs::read_symlink(installFolder() / "current"), fs::path("versions") / kNewVersion);
  EXPECT_TRUE(fs::exists(versionExecutable(kOldVersion))) << "the previous version stays";

  // The copy that comes back is the new version's executable, a new
  // process, serving a control socket of its own.
  std::optional<pid_t> relaunched;
  const auto servedAnew = [&] {
    struct stat now {};
    return ::stat(socket.c_str(), &now) == 0 && now.st_ino != oldSocket.st_ino;
  };
  ASSERT_TRUE(eventually([&] { return (relaunched = runningCopyOf(kNewVersion)) && servedAnew(); }, 20s)) << log();
  EXPECT_NE(*relaunched, oldPid);
  EXPECT_FALSE(runningCopyOf(kOldVersion)) << "the old process is gone";

  EXPECT_EQ(autostartExec(), "Exec=\"" + currentExecutable().string() + "\"") << "rewritten, still through `current`";

  const auto reported = command("--status");
  ASSERT_TRUE(reported.is_object()) << reported.dump() << log();
  EXPECT_EQ(reported.value("version", ""), kNewVersion) << reported.dump();
  EXPECT_EQ(reported.value("streamingClientCount", -1), 0) << reported.dump();
  EXPECT_EQ(::kill(*relaunched, 0), 0) << "the new copy still runs after answering: " << log();
}

}  // namespace
}  // namespace tandrel::testing
