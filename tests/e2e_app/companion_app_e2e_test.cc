// The built tandrel-companion as a user runs it: on a private Xvfb with a
// private session bus and the file secret store, inside a network namespace
// whose tailscale0 TUN the test gives and takes addresses. The independent
// Python device reads its hello, authenticates as a paired fixture,
// streams (ffmpeg decodes the frames) and sets the clipboard (xclip reads
// it); dbusmock's logind on a private system bus wakes it and activates
// its session; SIGTERM ends it.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/companion_configuration_store.h"
#include "base/json.h"
#include "platform/filestore/file_secret_store.h"
#include "support/child_process.h"
#include "support/interactive_device.h"
#include "support/netns_lab.h"
#include "support/paired_device_fixture.h"
#include "support/polling.h"
#include "support/private_dbus.h"
#include "support/test_environment.h"
#include "support/xvfb_server.h"
#include "support/private_companion_copy.h"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;
using base::Json;

constexpr const char* kHost = "100.64.0.1";
constexpr std::uint16_t kPort = 59590;
constexpr std::chrono::seconds kLimit{20};
constexpr const char* kWaiting = "Tailnet listener waiting for a Tailscale interface.";

std::string python() { return "/usr/bin/python3"; }

// How many of the process's threads carry the name `name`.
int threadsNamed(pid_t pid, const std::string& name) {
  int count = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    if (readFile(task.path() / "comm") == name + "\n") ++count;
  }
  return count;
}
std::string tailnetPeer() { return (sourceDir() / "tests/e2e/tailnet_device_peer.py").string(); }

using testing::eventually;
bool eventually(const std::function<bool()>& condition) { return testing::eventually(condition, kLimit); }

class CompanionAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TANDREL_REQUIRE_NETNS_DEVICE_PEER();
    xvfb = std::make_unique<XvfbServer>();
    TANDREL_REQUIRE_XVFB(*xvfb);
    ASSERT_TRUE(sessionBus.ok());
    lab = std::make_unique<NetnsLab>("app");
    ns = lab->add("h");
    ASSERT_TRUE(lab->addTailnetInterface(ns, "tailscale0", {})) << lab->failures();
    for (const char* folder : {"config", "data", "state", "run", "secrets"}) {
      std::filesystem::create_directories(temp.path() / folder);
      std::filesystem::permissions(temp.path() / folder, std::filesystem::perms::owner_all);
    }
  }

  void TearDown() override {
    app.reset();
    lab.reset();
  }

  std::filesystem::path log() const { return temp.path() / "app.log"; }
  std::filesystem::path defaultsFile() const { return temp.path() / "config/tandrel-companion/defaults.json"; }

  // `extra` (NAME=value) comes last and so wins over the fresh state's.
  void start(bool withDisplay = true, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> command{"ip", "netns", "exec", ns, "/usr/bin/env"};
    if (!withDisplay) command.insert(command.end(), {"-u", "DISPLAY"});
    command.insert(command.end(), {"DBUS_SESSION_BUS_ADDRESS=" + sessionBus.address(),
                                   "DBUS_SYSTEM_BUS_ADDRESS=" + systemBusAddress, "XDG_SESSION_ID=c7"});
    const auto state = freshCompanionStateEnvironment(temp.path());
    command.insert(command.end(), state.begin(), state.end());
    if (withDisplay) command.push_back("DISPLAY=" + xvfb->displayName());
    command.insert(command.end(), extra.begin(), extra.end());
    command.push_back(TANDREL_COMPANION);
    app = std::make_unique<ChildProcess>(command, ChildProcess::Options{false, log().string()});
    ASSERT_TRUE(app->started());
  }

  bool logShows(const std::string& text, std::size_t times = 1) {
    return eventually([&] { return occurrences(readFile(log()), text) >= times; });
  }

  // The hello the device reads on the tailnet address; null when none came.
  Json readHello() {
    std::string output;
    runShell("timeout 20 " + NetnsLab::exec(ns) + python() + " " + tailnetPeer() + " " + kHost + " " +
                 std::to_string(kPort) + " --hello 2>/dev/null",
             &output);
    auto json = base::parseJson(output.substr(0, output.find('\n')));
    return json && json->contains("identityFingerprint") ? *json : Json();
  }

  // What holds ports in the namespace, for a listener that does not come back.
  std::string namespaceSockets() const {
    std::string output;
    runShell(NetnsLab::exec(ns) + "ss -tanpe 2>&1", &output);
    return "sockets in the namespace:\n" + output;
  }

  // SIGTERM runs the termination once and the process exits 0.
  void expectCleanStop() {
    ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
    EXPECT_EQ(app->waitForExit(kLimit).value_or(-1), 0) << readFile(log());
    const std::string text = readFile(log());
    EXPECT_EQ(occurrences(text, "Terminating"), 1u) << text;
    EXPECT_EQ(text.find("runtime error"), std::string::npos) << "no sanitizer report";
    EXPECT_EQ(text.find("ERROR: "), std::string::npos) << "no sanitizer report";
  }

  TempDir temp;
  std::unique_ptr<XvfbServer> xvfb;
  PrivateDBus sessionBus;
  std::string systemBusAddress = "unix:path=/nonexistent/tandrel-no-system-bus";
  std::unique_ptr<NetnsLab> lab;
  std::string ns;
  std::unique_ptr<ChildProcess> app;
};

TEST_F(CompanionAppTest, FollowsTheTailnetAddressAndAPortHeldByAnotherSocket) {
  start();
  ASSERT_TRUE(logShows(kWaiting)) << readFile(log());

  // The listener comes up on the new address (that the path monitor's run
  // needs no wait for the loop, the model's tests show on virtual time).
  ASSERT_TRUE(lab->addAddress(ns, "tailscale0", kHost)) << lab->failures();
  Json hello;
  ASSERT_TRUE(eventually([&] { return !(hello = readHello()).is_null(); })) << readFile(log());
  EXPECT_EQ(hello.value("identityFingerprint", "").size(), 29u);
  EXPECT_EQ(hello.value("vncFallbackAvailable", true), false) << "no VNC server listens in the namespace";

  ASSERT_TRUE(lab->ip(ns, std::string("addr del ") + kHost + "/32 dev tailscale0")) << lab->failures();
  EXPECT_TRUE(logShows(kWaiting, 2)) << readFile(log());

  // Another socket holds the port on every address: the start fails with
  // its reason, and the listener comes back once the port is free.
  ChildProcess holder({"ip", "netns", "exec", ns, python(), "-c",
                       "import socket,sys\n"
                       "s=socket.socket();s.bind(('0.0.0.0'," + std::to_string(kPort) + "));s.listen()\n"
                       "print('held',flush=True);sys.stdin.read()"},
                      ChildProcess::Options{true, ""});
  ASSERT_TRUE(holder.waitForLine("held", kLimit));
  ASSERT_TRUE(lab->addAddress(ns, "tailscale0", kHost)) << lab->failures();
  EXPECT_TRUE(logShows("Address already in use")) << readFile(log());
  holder.closeInput();
  EXPECT_TRUE(holder.waitForExit(kLimit).has_value()) << "the holder kept the port";
  EXPECT_TRUE(eventually([&] { return !readHello().is_null(); })) << readFile(log()) << namespaceSockets();

  expectCleanStop();
}

TEST_F(CompanionAppTest, APairedDeviceStreamsAndSetsTheClipboard) {
  for (const char* tool : {"xclip", "ffmpeg"}) {
    if (!hasTool(tool)) GTEST_SKIP() << "needs " << tool;
  }
  TANDREL_REQUIRE_DBUSMOCK();
  PrivateDBus systemBus;
  ASSERT_TRUE(systemBus.ok());
  DBusMockService logind(systemBus, true, {"--template", "logind"}, "org.freedesktop.login1");
  ASSERT_TRUE(logind.ok());
  const std::string gdbus = "gdbus call --address " + systemBus.address() + " -d org.freedesktop.login1 ";
  ASSERT_TRUE(addLogindSession(systemBus, "c7"));
  systemBusAddress = systemBus.address();
  ASSERT_TRUE(lab->addAddress(ns, "tailscale0", kHost)) << lab->failures();

  // The fixture: a device's shared key in the file store, the device in
  // the paired list, and the same pairing in the device's own file.
  bool written = false;
  const auto fixture = writePairedDeviceFixture(temp.path() / "secrets", defaultsFile(), "Studio iPad", written);
  ASSERT_TRUE(written);
  const base::Bytes& sharedKey = fixture.sharedKey;
  const std::string& fingerprint = fixture.fingerprint;
  const auto pairingFile = temp.path() / "device.json";
  std::ofstream(pairingFile) << Json{{"fingerprint", fingerprint}, {"key", base::toHex(sharedKey)}}.dump();

  start();
  ASSERT_TRUE(eventually([&] { return !readHello().is_null(); })) << readFile(log());
  InteractiveDevice device(ns, kHost, kPort, "-", pairingFile, temp.path() / "device.log");
  ASSERT_EQ(device.opened().value("ok", false), true) << device.opened().dump() << readFile(log());

  {
    SCOPED_TRACE("stream");
    const auto annexB = temp.path() / "stream.h264";
    const Json streamed = device.exchange({{"command", "stream"},
                                           {"request", {{"framesPerSecond", 30}, {"bitrate", 4'000'000}}},
                                           {"frames", 6},
                                           {"annexB", annexB.string()}});
    ASSERT_EQ(streamed.value("frames", 0), 6) << streamed.dump() << readFile(log());
    std::string output;
    EXPECT_EQ(runShell("ffmpeg -hide_banner -nostdin -v error -i '" + annexB.string() + "' -f null - 2>&1", &output), 0);
    EXPECT_EQ(output, "") << "ffmpeg decodes without an error";
    EXPECT_EQ(threadsNamed(app->pid(), "tandrel-monitor"), 1)
        << "one source of monitors, with one watcher, serves capture, input and the catalog";

    // The command line, in the same namespace and runtime folder, while the
    // device streams and a VNC server listens.
    ChildProcess vnc({"ip", "netns", "exec", ns, python(), "-c",
                      "import socket,time;s=socket.create_server(('127.0.0.1',5900));print('ready',flush=True);"
                      "time.sleep(60)"},
                     ChildProcess::Options{true, {}});
    ASSERT_TRUE(vnc.waitForLine("ready", kLimit));
    std::string status;
    EXPECT_EQ(runShell(NetnsLab::exec(ns) + "/usr/bin/env XDG_CONFIG_HOME=" + (temp.path() / "config").string() +
                           " XDG_RUNTIME_DIR=" + (temp.path() / "run").string() + " " + TANDREL_COMPANION +
                           " --status 2>/dev/null",
                       &status),
              0);
    const auto report = base::parseJson(status);
    ASSERT_TRUE(report) << status;
    EXPECT_EQ(report->value("streamingClientCount", -1), 1) << status;
    EXPECT_TRUE(report->contains("lastStreamStartedAt")) << status;
    EXPECT_EQ(report->value("screenSharingEnabled", false), true) << status;
    device.exchange(acknowledgedCommand("stopStream", newRequestID()));
  }
  {
    SCOPED_TRACE("clipboard");
    const std::string text = "vom iPad \u2192 Tandrel";
    const Json set =
        device.exchange(acknowledgedCommand("clipboardSet", {{"requestID", newRequestID()}, {"text", text}}));
    EXPECT_FALSE(set["payload"].contains("errorMessage")) << set.dump();
    std::string pasted;
    EXPECT_EQ(xvfb->run("timeout 20 xclip -selection clipboard -o -t UTF8_STRING", &pasted), 0);
    EXPECT_EQ(pasted, text);
  }
  device.close();

  {
    SCOPED_TRACE("wake and session activation");
    auto emitSleep = [&](bool sleeping) {
      return runShell(gdbus + "-o /org/freedesktop/login1 -m org.freedesktop.DBus.Mock.EmitSignal "
                              "org.freedesktop.login1.Manager PrepareForSleep b '[<" +
                      std::string(sleeping ? "true" : "false") + ">]' >/dev/null");
    };
    auto setActive = [&](bool active) {
      return runShell(gdbus + "-o /org/freedesktop/login1/session/c7 -m org.freedesktop.DBus.Properties.Set "
                              "org.freedesktop.login1.Session Active '<" +
                      std::string(active ? "true" : "false") + ">' >/dev/null");
    };
    ASSERT_EQ(emitSleep(true), 0);
    ASSERT_EQ(emitSleep(false), 0);
    EXPECT_TRUE(logShows("Woke up: checking the service")) << readFile(log());
    ASSERT_EQ(setActive(false), 0);
    ASSERT_EQ(setActive(true), 0);
    EXPECT_TRUE(logShows("Session became active: checking the service")) << readFile(log());
    std::this_thread::sleep_for(300ms);
    const std::string text = readFile(log());
    EXPECT_EQ(occurrences(text, "Woke up: checking the service"), 1u) << "going to sleep checks nothing";
    EXPECT_EQ(occurrences(text, "Session became active: checking the service"), 1u);
  }
  expectCleanStop();
}

// Termination does not wait for a person: the identity's first write sits
// at a keyring prompt nobody answers when SIGTERM comes. The prompt holds
// the secret store's own thread, which is never waited for, so the pool's
// threads end at once.
TEST_F(CompanionAppTest, SigtermEndsItWhileAKeyringPromptIsUnanswered) {
  ChildProcess keyring({python(), (sourceDir() / "tests/peers/unanswered_secret_service.py").string(),
                        sessionBus.address()},
                       ChildProcess::Options{true, (temp.path() / "keyring.log").string()});
  ASSERT_TRUE(keyring.waitForLine("ready", kLimit)) << readFile(temp.path() / "keyring.log");
  start(true, {"TANDREL_SECRET_STORE_DIR="});  // the Secret Service
  ASSERT_TRUE(keyring.waitForLine("Prompt", kLimit)) << readFile(log());
  ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
  EXPECT_EQ(app->waitForExit(kLimit).value_or(-1), 0) << readFile(log());
  EXPECT_EQ(readFile(log()).find("ending without it"), std::string::npos) << readFile(log());
}

// A pairing that ended between its key write and its list save leaves a key
// of no device behind; the next start deletes it, and only it.
TEST_F(CompanionAppTest, AKeyLeftByAnUnfinishedPairingIsGoneAfterTheNextStart) {
  bool written = false;
  const auto paired = writePairedDeviceFixture(temp.path() / "secrets", defaultsFile(), "Anna", written);
  ASSERT_TRUE(written);
  // What a SIGKILL between the two writes leaves: the key, in no list.
  const std::string orphan = "0C:0C:0C:0C:0C:0C:0C:0C:0C:03";
  const auto orphanKey = temp.path() / "secrets" / ("pairing.shared-key." + orphan);
  const auto pairedKey = temp.path() / "secrets" / ("pairing.shared-key." + paired.fingerprint);
  ASSERT_TRUE(platform::FileSecretStore(temp.path() / "secrets").write(base::Bytes(32, 0x5A), orphanKey.filename().string()));

  ASSERT_TRUE(lab->addAddress(ns, "tailscale0", kHost)) << lab->failures();
  start();
  ASSERT_TRUE(logShows("Deleted the stored key of device " + orphan)) << readFile(log());
  EXPECT_FALSE(std::filesystem::exists(orphanKey));
  EXPECT_TRUE(std::filesystem::exists(pairedKey));
  EXPECT_FALSE(readHello().is_null()) << "it listens once the keys are sorted out";
  expectCleanStop();
  EXPECT_EQ(occurrences(readFile(log()), "Deleted the stored key"), 1u) << readFile(log());
}

TEST_F(CompanionAppTest, WithoutAnXDisplayItExitsHavingBuiltNothing) {
  ASSERT_TRUE(lab->addAddress(ns, "tailscale0", kHost)) << lab->failures();
  start(/*withDisplay=*/false);
  EXPECT_EQ(app->waitForExit(kLimit).value_or(-1), 1);
  EXPECT_EQ(readFile(log()), "tandrel-companion: needs an X session: DISPLAY is not set\n");
  std::string sockets;
  ASSERT_EQ(runShell(NetnsLab::exec(ns) + "ss -Hltnx", &sockets), 0);
  EXPECT_EQ(sockets, "") << "nothing listens";
  EXPECT_TRUE(std::filesystem::is_empty(temp.path() / "secrets")) << "no identity was made";
  EXPECT_FALSE(std::filesystem::exists(defaultsFile()));
}

}  // namespace
}  // namespace tandrel::testing
