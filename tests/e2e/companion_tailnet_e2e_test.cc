// The built tandrel-companion as a paired device meets it: a private copy
// with fresh state and the file secret store, started inside a network
// namespace with tailscale TUN devices on a private Xvfb and session bus;
// the independent Python device, already in the paired list, reads the
// hello, authenticates, pings, sends input, uses the clipboard, wakes a
// machine and sleeps the desktop through dbusmock's logind. SIGTERM ends it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/companion_configuration.h"
#include "base/json.h"
#include "base/uuid.h"
#include "platform/sysinfo/companion_hardware_model.h"
#include "support/child_process.h"
#include "support/companion_app_process.h"
#include "support/interactive_device.h"
#include "support/netns_lab.h"
#include "support/polling.h"
#include "support/private_dbus.h"
#include "support/test_environment.h"
#include "support/x11_event_log.h"
#include "support/xvfb_server.h"
#include "ui_rig/accessible_elements.h"
#include "ui_rig/pairing_code_on_screen.h"
#include "ui_rig/screen_capture.h"
#include "ui_rig/session_helpers.h"

namespace tandrel::testing {
namespace {

using base::Json;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::uint64_t kLargestPing = 18446744073709551615ULL;  // the device pings with 2^64 - 1
constexpr seconds kLimit{20};

std::string python() { return "/usr/bin/python3"; }
std::string deviceScript() { return (sourceDir() / "tests/e2e/tailnet_device_peer.py").string(); }
std::string wakeScript() { return (sourceDir() / "tests/e2e/wake_device_peer.py").string(); }

unsigned permissions(const std::filesystem::path& path) {
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

std::string dump(const std::vector<AccessibleElement>& elements) {
  std::string all;
  for (const auto& element : elements) all += element.role + ": " + element.name + "\n";
  return all;
}

bool offers(const Json& hello, const char* capability) {
  return hello.contains("capabilities") &&
         std::ranges::any_of(hello["capabilities"], [&](const Json& c) { return c == capability; });
}

class CompanionOverTheTailnetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TANDREL_REQUIRE_NETNS_DEVICE_PEER();
    ASSERT_TRUE(sessionBus.ok());
    lab = std::make_unique<NetnsLab>("ct");
    app = std::make_unique<CompanionAppProcess>(TANDREL_COMPANION, temp.path() / "app");
    device = app->addPairedDevice("Python iPad");
  }

  void TearDown() override {
    app.reset();  // ended before its namespace goes
    lab.reset();
  }

  // A namespace with tailscale0 carrying `addresses`.
  std::string makeHost(const std::string& suffix, const std::vector<std::string>& addresses) {
    std::string ns = lab->add(suffix);
    EXPECT_TRUE(lab->addTailnetInterface(ns, "tailscale0", addresses)) << lab->failures();
    return ns;
  }

  // The app on `xvfb` in `ns`, listening on `host`; its hello.
  Json startApp(const std::string& ns, const XvfbServer& xvfb, const std::string& host,
                const std::string& systemBus = "", std::vector<std::string> extra = {}) {
    CompanionAppProcess::Environment environment{ns, xvfb.displayName(), sessionBus.address()};
    if (!systemBus.empty()) environment.systemBus = systemBus;
    environment.extra = std::move(extra);
    EXPECT_TRUE(app->start(environment));
    Json hello = app->waitForHello(ns, host);
    EXPECT_FALSE(hello.is_null()) << "the app did not listen on " << host << ": " << log();
    return hello;
  }

  // The device peer's result line, run inside `ns` against `host` as the
  // paired device; `arguments` follow the pairing.
  Json runDevice(const std::string& ns, const std::string& host, const std::string& arguments = "",
                 const std::string& environment = "", const std::string& script = deviceScript()) {
    std::string output;
    runShell("timeout 120 " + NetnsLab::exec(ns) + environment + python() + " " + script + " " + host + " " +
                 std::to_string(port) + " @" + device.pairingFile.string() + arguments,
             &output);
    auto json = base::parseJson(output.substr(0, output.find('\n')));
    return json ? *json : Json{{"ok", false}, {"error", "unreadable output: " + output}};
  }

  void expectSessionsAnswered(const Json& result, const std::string& fingerprint) {
    ASSERT_EQ(result.value("ok", false), true) << result.dump() << "\n" << log();
    EXPECT_EQ(result["hello"]["identityFingerprint"], fingerprint);
    EXPECT_EQ(result["hello"]["version"], 2);
    for (const char* form : {"legacy", "extensions", "clientList"}) {
      SCOPED_TRACE(form);
      ASSERT_TRUE(result["sessions"].contains(form)) << result.dump();
      EXPECT_EQ(result["sessions"][form]["pong"], kLargestPing);
    }
    EXPECT_EQ(result["sessions"]["legacy"]["leakedExtensions"], Json::array());
  }

  // The secret store's files, each checked to be the owner's alone.
  int ownerOnlySecrets() {
    EXPECT_EQ(permissions(app->secretsFolder()), 0700u);
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(app->secretsFolder())) {
      SCOPED_TRACE(entry.path().string());
      EXPECT_EQ(permissions(entry.path()), 0600u);
      ++files;
    }
    return files;
  }

  void expectCleanStop() { EXPECT_EQ(app->stop(), 0) << log(); }

  std::string log() const { return app->logText(); }

  TempDir temp;
  PrivateDBus sessionBus;
  std::unique_ptr<NetnsLab> lab;
  std::unique_ptr<CompanionAppProcess> app;
  AppPairedDevice device;
  std::uint16_t port = kDefaultPort;  // where runDevice connects
};

TEST_F(CompanionOverTheTailnetTest, APairedDeviceIsAnsweredOnTheTailnetAddressOnly) {
  XvfbServer xvfb;
  TANDREL_REQUIRE_XVFB(xvfb);
  const std::string ns = makeHost("a", {"100.64.0.1", "fd7a:115c:a1e0::1"});
  const Json hello = startApp(ns, xvfb, "100.64.0.1");
  ASSERT_FALSE(hello.is_null());
  // One address per interface, IPv4 first: the IPv6 address stays closed.
  EXPECT_TRUE(tailnetHello(ns, "fd7a:115c:a1e0::1", kDefaultPort).is_null());

  // The hello: this machine's name, our fingerprint, input through XTest.
  EXPECT_EQ(hello.value("machineName", ""), app::CompanionConfiguration::defaults().bonjourName) << hello.dump();
  const std::string fingerprint = hello.value("identityFingerprint", "");
  EXPECT_EQ(fingerprint.size(), 29u);
  EXPECT_EQ(hello.value("vncFallbackAvailable", true), false);
  EXPECT_TRUE(offers(hello, "accessibilityInput")) << hello.dump();
  EXPECT_TRUE(offers(hello, "securePairing")) << hello.dump();
  if (const auto& model = platform::companionHardwareModel()) {
    EXPECT_EQ(hello.value("hardwareModel", ""), *model);
  } else {
    EXPECT_FALSE(hello.contains("hardwareModel"));
  }

  expectSessionsAnswered(runDevice(ns, "100.64.0.1"), fingerprint);
  expectCleanStop();
}

// Pairing as a user does it: without a tray host the app's window opens at
// launch; a real click on its "New code" (found over AT-SPI) shows a code,
// the device pairs with the code read there, and the pairing, kept in the
// file secret store and the paired list, lets it in again after a restart.
TEST_F(CompanionOverTheTailnetTest, ADevicePairsWithTheCodeTheWindowShowsAndIsKeptAcrossRuns) {
  TANDREL_REQUIRE_PYATSPI();
  TANDREL_REQUIRE_TOOL("xdotool");
  XvfbServer xvfb(XvfbServer::Options{1280, 800, 24, {}});
  TANDREL_REQUIRE_XVFB(xvfb);
  AccessibilityBus accessibility(xvfb.displayName(), sessionBus.address());
  ASSERT_TRUE(accessibility.ready) << accessibility.process->log();
  const std::string ns = makeHost("p", {"100.64.0.8"});
  const std::vector<std::string> exported = {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "QT_SCALE_FACTOR=1"};
  const Json hello = startApp(ns, xvfb, "100.64.0.8", "", exported);
  ASSERT_FALSE(hello.is_null());
  ASSERT_TRUE(app->waitForWindow(xvfb.displayName())) << log();

  const std::string name = kCompanionApplicationName;
  std::vector<AccessibleElement> elements;
  std::optional<AccessibleElement> newCode;
  ASSERT_TRUE(eventually(
      [&] {
        elements = accessibleElements(sessionBus.address(), name, seconds(5));
        newCode = findAccessible(elements, "push button", "New code");
        return newCode && newCode->showing && newCode->enabled;
      },
      kLimit))
      << dump(elements) << log();
  EXPECT_EQ(shownPairingCode(elements), "") << "no code before it is asked for";
  ASSERT_TRUE(clickAt(xvfb.displayName(), newCode->centre()));
  std::string code;
  ASSERT_TRUE(eventually(
      [&] { return !(code = shownPairingCode(accessibleElements(sessionBus.address(), name, seconds(5)))).empty(); }, kLimit))
      << dump(accessibleElements(sessionBus.address(), name)) << log();

  const auto pairing = temp.path() / "paired-by-code.json";
  std::string newDevice;
  {
    InteractiveDevice peer(ns, "100.64.0.8", kDefaultPort, code, pairing, temp.path() / "pairing.log");
    ASSERT_EQ(peer.opened().value("ok", false), true) << peer.opened().dump() << log();
    newDevice = base::parseJson(readFile(pairing)).value().value("fingerprint", "");
    peer.close();
  }
  EXPECT_EQ(newDevice.size(), 29u);
  expectCleanStop();

  // The identity, the fixture's key and the new device's key, owner only.
  EXPECT_EQ(ownerOnlySecrets(), 3);
  const auto list = app->pairedDevices();
  EXPECT_TRUE(std::ranges::any_of(list, [&](const auto& d) { return d.fingerprint == newDevice; }))
      << "in the paired list";
  EXPECT_EQ(list.size(), 2u);

  // The used code is gone: the device cannot pair with it again, and it
  // needs no code to get in.
  ASSERT_FALSE(startApp(ns, xvfb, "100.64.0.8", "", exported).is_null());
  InteractiveDevice again(ns, "100.64.0.8", kDefaultPort, "-", pairing, temp.path() / "again.log");
  EXPECT_EQ(again.opened().value("ok", false), true) << again.opened().dump() << log();
  again.close();
  std::string output;
  runShell("timeout 120 " + NetnsLab::exec(ns) + python() + " " + deviceScript() + " 100.64.0.8 " +
               std::to_string(kDefaultPort) + " " + code,
           &output);
  EXPECT_NE(output.find("\"ok\": false"), std::string::npos) << output;
  expectCleanStop();
}

TEST_F(CompanionOverTheTailnetTest, EveryTailnetInterfaceListensOnTheSamePort) {
  // Each interface with a tailnet address gets one listener, IPv4
  // preferred: tailscale0's IPv4 and tailscale1's IPv6.
  XvfbServer xvfb;
  TANDREL_REQUIRE_XVFB(xvfb);
  const std::string ns = makeHost("b", {"100.64.0.2", "fd7a:115c:a1e0::2"});
  ASSERT_TRUE(lab->addTailnetInterface(ns, "tailscale1", {"fd7a:115c:a1e0::9"})) << lab->failures();
  const Json hello = startApp(ns, xvfb, "100.64.0.2");
  ASSERT_FALSE(hello.is_null());
  ASSERT_FALSE(app->waitForHello(ns, "fd7a:115c:a1e0::9").is_null()) << log();
  expectSessionsAnswered(runDevice(ns, "fd7a:115c:a1e0::9"), hello.value("identityFingerprint", ""));
  expectCleanStop();
}

TEST_F(CompanionOverTheTailnetTest, KeepsItsIdentityInThePrivateSecretStoreAcrossRuns) {
  XvfbServer xvfb;
  TANDREL_REQUIRE_XVFB(xvfb);
  const std::string ns = makeHost("c", {"100.64.0.3"});
  const Json first = startApp(ns, xvfb, "100.64.0.3");
  ASSERT_FALSE(first.is_null());
  expectCleanStop();

  EXPECT_EQ(ownerOnlySecrets(), 2) << "the identity key and the device's shared key";

  // The same folders give the same identity, and the device still gets in.
  const Json second = startApp(ns, xvfb, "100.64.0.3");
  ASSERT_FALSE(second.is_null());
  EXPECT_EQ(second.value("identityFingerprint", ""), first.value("identityFingerprint", ""));
  expectSessionsAnswered(runDevice(ns, "100.64.0.3"), first.value("identityFingerprint", ""));
  expectCleanStop();
}

// No tailnet at launch: the app waits, and once an address comes it
// listens there on the port of its settings.
TEST_F(CompanionOverTheTailnetTest, WaitsForTheTailnetAndListensOnThePortOfItsSettings) {
  XvfbServer xvfb;
  TANDREL_REQUIRE_XVFB(xvfb);
  const std::string ns = makeHost("t", {});
  port = 47123;
  app->setListenPort(port);
  ASSERT_TRUE(app->start({ns, xvfb.displayName(), sessionBus.address()}));
  ASSERT_TRUE(eventually([&] { return log().find("Tailnet listener waiting for a Tailscale interface.") !=
                                      std::string::npos; },
                         kLimit))
      << log();
  ASSERT_TRUE(lab->addAddress(ns, "tailscale0", "100.64.0.5")) << lab->failures();
  const Json hello = app->waitForHello(ns, "100.64.0.5", port);
  ASSERT_FALSE(hello.is_null()) << log();
  EXPECT_TRUE(tailnetHello(ns, "100.64.0.5", kDefaultPort).is_null()) << "nothing on the default port";
  expectSessionsAnswered(runDevice(ns, "100.64.0.5"), hello.value("identityFingerprint", ""));
  expectCleanStop();
}

TEST_F(CompanionOverTheTailnetTest, DeviceInputReachesAnXClientAndIsAcknowledged) {
  XvfbServer xvfb;
  TANDREL_REQUIRE_XVFB(xvfb);
  ASSERT_EQ(xvfb.run("setxkbmap us"), 0);
  // Two monitors side by side; the primary, where device points start, is
  // the right one.
  ASSERT_EQ(xvfb.run("xrandr --setmonitor left 960/254x1080/286+0+0 screen"), 0);
  ASSERT_EQ(xvfb.run("xrandr --setmonitor '*right' 960/254x1080/286+960+0 none"), 0);
  X11EventLog client(xvfb.displayName());
  ASSERT_EQ(client.failure(), "");
  const std::string ns = makeHost("i", {"100.64.0.6"});
  ASSERT_FALSE(startApp(ns, xvfb, "100.64.0.6").is_null());
  // Without a tray host the app's window opens at launch and takes the
  // focus; the test's client takes it back, as a user would click into it.
  ASSERT_TRUE(app->waitForWindow(xvfb.displayName())) << log();
  client.raiseAndFocus();

  const Json result = runDevice(ns, "100.64.0.6", " --input");
  ASSERT_EQ(result.value("ok", false), true) << result.dump() << "\n" << log();
  const Json expectedAcks =
      Json::array({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "Invalid keyboard text."});
  EXPECT_EQ(result["acks"], expectedAcks);

  // a, Control+c, the text, then the click on the primary monitor.
  ASSERT_TRUE(client.waitUntil([](const std::vector<XInputRecord>& records) {
    return std::ranges::any_of(records, [](const XInputRecord& r) { return r.kind == XInputRecord::Kind::buttonRelease; });
  })) << log();
  std::vector<std::string> typed;
  bool controlC = false;
  for (const auto& r : client.records()) {
    if (r.kind != XInputRecord::Kind::keyPress) continue;
    if (!r.text.empty()) typed.push_back(r.text);
    if (r.keysym == "c" && (r.state & 4) != 0) controlC = true;
  }
  EXPECT_EQ(typed, (std::vector<std::string>{"a", "c", "h", "\u00e9", "l", "l", "o", " ", "\u4e2d"}));
  EXPECT_TRUE(controlC) << "command+C arrives as Control+c";
  const auto records = client.records();
  EXPECT_EQ(records.back().kind, XInputRecord::Kind::buttonRelease);
  EXPECT_EQ(records.back().rootX, 960 + 50);
  EXPECT_EQ(records.back().rootY, 60);
  expectCleanStop();
}

TEST_F(CompanionOverTheTailnetTest, WithoutXTestInputIsNotOfferedAndIsRefused) {
  XvfbServer xvfb(XvfbServer::Options{1024, 768, 24, {"-extension", "XTEST"}});
  TANDREL_REQUIRE_XVFB(xvfb);
  const std::string ns = makeHost("x", {"100.64.0.7"});
  const Json hello = startApp(ns, xvfb, "100.64.0.7");
  ASSERT_TRUE(hello.contains("capabilities")) << hello.dump();
  EXPECT_FALSE(offers(hello, "accessibilityInput")) << hello.dump();

  const Json result = runDevice(ns, "100.64.0.7", " --input");
  ASSERT_EQ(result.value("ok", false), true) << result.dump() << "\n" << log();
  for (const auto& ack : result["acks"]) EXPECT_EQ(ack, "Accessibility permission is missing on the computer.");
  expectCleanStop();
}

// What the device sets, xclip reads, and what xclip copies reaches the
// device.
TEST_F(CompanionOverTheTailnetTest, ServesTheDisplaysClipboardToADevice) {
  XvfbServer xvfb;
  TANDREL_REQUIRE_XVFB(xvfb);
  TANDREL_REQUIRE_TOOL("xclip");
  const std::string ns = makeHost("k", {"100.64.0.6"});
  ASSERT_FALSE(startApp(ns, xvfb, "100.64.0.6").is_null());

  InteractiveDevice peer(ns, "100.64.0.6", kDefaultPort, "-", device.pairingFile, temp.path() / "device.log");
  ASSERT_EQ(peer.opened().value("ok", false), true) << peer.opened().dump() << log();

  const std::string text = "vom Tablet: Gr\u00fc\u00dfe \u6771\u4eac \U0001F642";
  const Json id = newRequestID();
  const Json acknowledged = peer.exchange({{"type", "clipboardSet"}, {"payload", {{"requestID", id}, {"text", text}}}});
  EXPECT_EQ(acknowledged.value("type", ""), "acknowledgement") << acknowledged.dump();
  EXPECT_EQ(acknowledged["payload"]["requestID"], id) << acknowledged.dump();
  std::string pasted;
  EXPECT_EQ(xvfb.run("timeout 20 xclip -selection clipboard -o -t UTF8_STRING", &pasted), 0);
  EXPECT_EQ(pasted, text);

  const auto copied = temp.path() / "copied.rtf";
  std::ofstream(copied) << "{\\rtf1 from the desktop}";
  ChildProcess owner({"/usr/bin/env", "DISPLAY=" + xvfb.displayName(), "xclip", "-selection", "clipboard", "-t",
                      "text/rtf", "-i", "-quiet", copied.string()},
                     ChildProcess::Options{});
  // The app learns of the new owner from its X events; ask until it has.
  Json update;
  eventually(
      [&] {
        update = peer.exchange({{"type", "richClipboardGet"}, {"payload", {{"requestID", id}}}});
        return update["payload"].contains("content") && update["payload"]["content"].value("kind", "") == "rtf";
      },
      kLimit);
  ASSERT_EQ(update.value("type", ""), "richClipboardUpdate") << update.dump();
  EXPECT_EQ(update["payload"]["requestID"], id);
  const auto& content = update["payload"]["content"];
  EXPECT_EQ(content.value("kind", ""), "rtf") << update.dump();
  EXPECT_EQ(content.value("uniformTypeIdentifier", ""), "public.rtf");
  EXPECT_EQ(content.value("payload", ""), "e1xydGYxIGZyb20gdGhlIGRlc2t0b3B9");  // Base64 of the file
  peer.close();
  expectCleanStop();
}

// The device has the app wake a machine across a veth pair to a second
// namespace, where a UDP socket of the test receives the packet; the app
// refuses to send to itself or into the tailnet.
TEST_F(CompanionOverTheTailnetTest, WakesAMachineOnTheLocalSubnetOnly) {
  XvfbServer xvfb;
  TANDREL_REQUIRE_XVFB(xvfb);
  const std::string ns = makeHost("w", {"100.64.0.1"});
  const std::string lan = lab->add("l");
  ASSERT_TRUE(lab->run("ip link add veth-w netns " + ns + " type veth peer name veth-l netns " + lan));
  ASSERT_TRUE(lab->ip(ns, "addr add 10.202.0.1/24 dev veth-w") && lab->ip(ns, "link set veth-w up"));
  ASSERT_TRUE(lab->ip(lan, "addr add 10.202.0.2/24 dev veth-l") && lab->ip(lan, "link set veth-l up"));
  const std::string receiver =
      "import socket,sys\n"
      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.bind(('0.0.0.0',9));print('ready',flush=True)\n"
      "data,source=s.recvfrom(2048);print(data.hex(),source[0],flush=True)";
  ChildProcess listening({"ip", "netns", "exec", lan, python(), "-c", receiver}, ChildProcess::Options{true, ""});
  ASSERT_TRUE(listening.waitForLine("ready", milliseconds(15000)));

  ASSERT_FALSE(startApp(ns, xvfb, "100.64.0.1").is_null());
  const Json result =
      runDevice(ns, "100.64.0.1", " 52-54-00-AB-CD-EF 10.202.0.2 127.0.0.1 100.64.0.9", "", wakeScript());
  ASSERT_EQ(result.value("ok", false), true) << result.dump() << log();
  EXPECT_FALSE(result["configured"].contains("errorMessage")) << result.dump();
  const auto& responses = result["responses"];
  EXPECT_EQ(responses["10.202.0.2"].value("acceptedByRelaySocket", false), true) << result.dump();
  EXPECT_EQ(responses["10.202.0.2"].value("byteCount", 0), 102) << result.dump();
  for (const char* refused : {"127.0.0.1", "100.64.0.9"}) {
    EXPECT_EQ(responses[refused].value("errorMessage", ""), "The Wake-on-LAN target is not authorized for this session.")
        << refused << ": " << result.dump();
  }

  std::string packet = "ffffffffffff";
  for (int repetition = 0; repetition < 16; ++repetition) packet += "525400abcdef";
  EXPECT_TRUE(listening.waitForLine(packet + " 10.202.0.1", milliseconds(15000)));
  expectCleanStop();
}

// With a system bus (python3-dbusmock's logind here), the app reports our
// session's lock state and sleeps through logind.
TEST_F(CompanionOverTheTailnetTest, ServesLockStateAndSystemCommandsOverLogind) {
  TANDREL_REQUIRE_DBUSMOCK();
  XvfbServer xvfb;
  TANDREL_REQUIRE_XVFB(xvfb);
  PrivateDBus systemBus;
  ASSERT_TRUE(systemBus.ok());
  DBusMockService logind(systemBus, true, {"--template", "logind"}, "org.freedesktop.login1");
  ASSERT_TRUE(logind.ok());
  ASSERT_TRUE(addLogindSession(systemBus, "c7"));
  ASSERT_EQ(runShell(logindCall(systemBus, "/org/freedesktop/login1/session/c7",
                                "org.freedesktop.login1.Session.SetLockedHint", "true")),
            0);

  const std::string ns = makeHost("d", {"100.64.0.1"});
  ASSERT_FALSE(startApp(ns, xvfb, "100.64.0.1", systemBus.address(), {"XDG_SESSION_ID=c7"}).is_null());
  // The device's session that asked for the lock state is told it is locked.
  const Json result = runDevice(ns, "100.64.0.1", "", "env TANDREL_PEER_WAIT_LOCK_STATE=1 ");
  ASSERT_EQ(result.value("ok", false), true) << result.dump() << log();
  EXPECT_EQ(result["sessions"]["clientList"].value("sessionLockState", false), true) << result.dump();
  EXPECT_FALSE(result["sessions"]["extensions"].contains("sessionLockState")) << result.dump();

  const Json command = runDevice(ns, "100.64.0.1", " --system-command sleep", "", wakeScript());
  ASSERT_EQ(command.value("ok", false), true) << command.dump() << log();
  EXPECT_FALSE(command["acknowledgement"].contains("errorMessage")) << command.dump();
  EXPECT_TRUE(logind.waitForCall("Suspend False")) << logind.callLog();
  expectCleanStop();
}

}  // namespace
}  // namespace tandrel::testing
