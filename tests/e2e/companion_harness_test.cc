// The companion harness as a device meets it: started inside a network
// namespace with tailscale TUN devices, announced on stdout, paired with,
// authenticated against and pinged by the independent Python device, then
// stopped through its stdin or SIGTERM.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/companion_configuration.h"
#include "base/json.h"
#include "support/child_process.h"
#include "support/netns_lab.h"
#include "support/private_dbus.h"
#include "platform/sysinfo/companion_hardware_model.h"
#include "support/test_environment.h"
#include "support/x11_event_log.h"
#include "support/xvfb_server.h"

namespace tandrel::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::uint64_t kLargestPing = 18446744073709551615ULL;  // the device pings with 2^64 - 1
constexpr seconds kAnnouncementLimit{20};
constexpr seconds kExitLimit{10};

std::string harnessPath() { return TANDREL_COMPANION_HARNESS; }
std::string python() { return "/usr/bin/python3"; }
std::string deviceScript() { return (sourceDir() / "tests/e2e/tailnet_device_peer.py").string(); }

unsigned permissions(const std::filesystem::path& path) {
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// Polls a real process; its exit status, or -1 when it had to be killed.
int waitForExit(ChildProcess& child, seconds limit = kExitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (child.isRunning() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  return child.terminate();
}

// The harness's stdout line.
struct Announcement {
  std::uint16_t port = 0;
  std::vector<std::string> addresses;
  std::string code;
  std::string fingerprint;
  base::Uuid invitationID;
};

std::optional<Announcement> parseAnnouncement(const std::string& line) {
  auto json = base::parseJson(line);
  if (!json) return std::nullopt;
  try {
    base::ObjectReader object(*json);
    return Announcement{object.required<std::uint16_t>("port"),
                        object.required<std::vector<std::string>>("addresses"), object.required<std::string>("code"),
                        object.required<std::string>("fingerprint"), object.required<base::Uuid>("invitationID")};
  } catch (const base::JsonDecodeError&) {
    return std::nullopt;
  }
}

class CompanionHarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TANDREL_REQUIRE_NETNS_DEVICE_PEER();
    lab = std::make_unique<NetnsLab>("c");
  }

  void TearDown() override {
    harness.reset();  // ended before its namespace goes
    portHolder.reset();
    lab.reset();
  }

  // A namespace with tailscale0 carrying `addresses` (none: no tailnet).
  std::string makeHost(const std::string& suffix, const std::vector<std::string>& addresses) {
    std::string ns = lab->add(suffix);
    if (!addresses.empty()) {
      EXPECT_TRUE(lab->addTailnetInterface(ns, "tailscale0", addresses)) << lab->failures();
    }
    return ns;
  }

  // Input goes to `display`; none keeps the harness off every X display.
  void startHarness(const std::string& ns, const std::filesystem::path& state, std::uint16_t port,
                    bool stopWhenStdinCloses = true, const std::string& display = "") {
    // Without a display the harness stays off every X display, unless the
    // test's own environment names one.
    std::vector<std::string> command{"ip", "netns", "exec", ns, "/usr/bin/env"};
    if (display.empty()) command.insert(command.end(), {"-u", "DISPLAY"});
    // Neither the machine's session bus nor its system bus (and logind):
    // a bus address where nothing listens, unless the test gives one.
    command.insert(command.end(), {"DBUS_SESSION_BUS_ADDRESS=disabled:",
                                   "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (temp.path() / "no-system-bus").string()});
    command.insert(command.end(), harnessEnvironment.begin(), harnessEnvironment.end());
    if (!display.empty()) command.push_back("DISPLAY=" + display);
    command.insert(command.end(), {harnessPath(), "--state", state.string(), "--port", std::to_string(port),
                                   "--no-bonjour"});
    if (stopWhenStdinCloses) command.push_back("--stop-when-stdin-closes");
    harness = std::make_unique<ChildProcess>(command, ChildProcess::Options{true, log().string()});
    ASSERT_TRUE(harness->started());
  }

  std::optional<Announcement> readAnnouncement() {
    auto line = harness->waitFor([](const std::string& text) { return !text.empty() && text.front() == '{'; },
                                 kAnnouncementLimit);
    if (!line) return std::nullopt;
    return parseAnnouncement(*line);
  }

  // The device peer's result line, run inside `ns` against `host`; with
  // "--hello" for `code`, the hello it read.
  base::Json runDevice(const std::string& ns, const std::string& host, std::uint16_t port, const std::string& code,
                       const std::string& environment = "") {
    std::string output;
    runShell("timeout 120 " + NetnsLab::exec(ns) + environment + python() + " " + deviceScript() + " " + host + " " +
                 std::to_string(port) + " " + code,
             &output);
    auto json = base::parseJson(output.substr(0, output.find('\n')));
    return json ? *json : base::Json{{"ok", false}, {"error", "unreadable output: " + output}};
  }

  int waitForExit(seconds limit = kExitLimit) { return testing::waitForExit(*harness, limit); }

  // Polls the harness's stderr for `text`.
  bool logShows(const std::string& text, seconds limit = kAnnouncementLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (readFile(log()).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return true;
  }

  std::filesystem::path log() const { return temp.path() / logName; }

  void expectDeviceSucceeded(const base::Json& result, const Announcement& announcement) {
    ASSERT_EQ(result.value("ok", false), true) << result.dump() << "\n" << readFile(log());
    EXPECT_EQ(result["hello"]["identityFingerprint"], announcement.fingerprint);
    EXPECT_EQ(result["hello"]["version"], 2);
    for (const char* form : {"legacy", "extensions", "clientList"}) {
      SCOPED_TRACE(form);
      ASSERT_TRUE(result["sessions"].contains(form)) << result.dump();
      EXPECT_EQ(result["sessions"][form]["pong"], kLargestPing);
    }
    EXPECT_EQ(result["sessions"]["legacy"]["leakedExtensions"], base::Json::array());
  }

  TempDir temp;
  std::string logName = "harness.log";  // the harness's stderr, below temp
  std::vector<std::string> harnessEnvironment;  // NAME=value for the harness alone
  std::unique_ptr<NetnsLab> lab;
  std::unique_ptr<ChildProcess> harness;
  std::unique_ptr<ChildProcess> portHolder;
};

TEST_F(CompanionHarnessTest, DevicePairsAuthenticatesAndIsAnsweredOverTheTailnet) {
  const std::string ns = makeHost("a", {"100.64.0.1", "fd7a:115c:a1e0::1"});
  startHarness(ns, temp.path() / "state", 0);
  auto announcement = readAnnouncement();
  ASSERT_TRUE(announcement) << readFile(log());
  // One address per interface, IPv4 first; port 0 became a real port.
  EXPECT_EQ(announcement->addresses, std::vector<std::string>{"100.64.0.1"});
  EXPECT_NE(announcement->port, 0);
  EXPECT_EQ(announcement->code.size(), 6u);
  EXPECT_EQ(announcement->code.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(announcement->fingerprint.size(), 29u);

  // Each connection's hello: this machine's name, our fingerprint, the
  // capabilities without input (no injection yet).
  const base::Json hello = runDevice(ns, "100.64.0.1", announcement->port, "--hello");
  EXPECT_EQ(hello.value("machineName", ""), app::CompanionConfiguration::defaults().bonjourName) << hello.dump();
  EXPECT_EQ(hello.value("identityFingerprint", ""), announcement->fingerprint);
  EXPECT_EQ(hello.value("vncFallbackAvailable", true), false);
  ASSERT_TRUE(hello.contains("capabilities") && hello["capabilities"].is_array()) << hello.dump();
  EXPECT_FALSE(std::ranges::any_of(hello["capabilities"], [](const base::Json& c) { return c == "accessibilityInput"; }));
  EXPECT_TRUE(std::ranges::any_of(hello["capabilities"], [](const base::Json& c) { return c == "securePairing"; }))
      << hello.dump();
  if (const auto& model = platform::companionHardwareModel()) {
    EXPECT_EQ(hello.value("hardwareModel", ""), *model);
  } else {
    EXPECT_FALSE(hello.contains("hardwareModel"));
  }

  expectDeviceSucceeded(runDevice(ns, "100.64.0.1", announcement->port, announcement->code), *announcement);

  harness->closeInput();
  EXPECT_EQ(waitForExit(), 0) << readFile(log());
  EXPECT_EQ(harness->lines().size(), 1u) << "stdout carries the announcement alone";
}

TEST_F(CompanionHarnessTest, EveryTailnetInterfaceListensOnTheAnnouncedPort) {
  // Each interface with a tailnet IPv6 address gets one listener, IPv4
  // preferred: tailscale0's IPv4 and tailscale1's IPv6.
  const std::string ns = makeHost("b", {"100.64.0.2", "fd7a:115c:a1e0::2"});
  ASSERT_TRUE(lab->addTailnetInterface(ns, "tailscale1", {"fd7a:115c:a1e0::9"})) << lab->failures();
  // Started as by hand: the end of stdin does not stop it, SIGTERM does.
  startHarness(ns, temp.path() / "state", 0, /*stopWhenStdinCloses=*/false);
  harness->closeInput();
  auto announcement = readAnnouncement();
  ASSERT_TRUE(announcement) << readFile(log());
  EXPECT_EQ(announcement->addresses, (std::vector<std::string>{"100.64.0.2", "fd7a:115c:a1e0::9"}));

  expectDeviceSucceeded(runDevice(ns, "fd7a:115c:a1e0::9", announcement->port, announcement->code), *announcement);

  ASSERT_TRUE(harness->isRunning());
  ASSERT_EQ(::kill(harness->pid(), SIGTERM), 0);
  EXPECT_EQ(waitForExit(), 0) << readFile(log());
}

TEST_F(CompanionHarnessTest, KeepsItsIdentityAndPairedDevicesInThePrivateStateFolder) {
  const std::string ns = makeHost("c", {"100.64.0.3"});
  const auto state = temp.path() / "new" / "state";
  startHarness(ns, state, 0);
  auto first = readAnnouncement();
  ASSERT_TRUE(first) << readFile(log());
  const base::Json device = runDevice(ns, "100.64.0.3", first->port, first->code);
  ASSERT_EQ(device.value("ok", false), true) << device.dump();
  harness->closeInput();
  ASSERT_EQ(waitForExit(), 0) << readFile(log());

  EXPECT_EQ(permissions(state), 0700u);
  EXPECT_EQ(permissions(state / "secrets"), 0700u);
  int secretFiles = 0;
  for (const auto& entry : std::filesystem::directory_iterator(state / "secrets")) {
    SCOPED_TRACE(entry.path().string());
    EXPECT_EQ(permissions(entry.path()), 0600u);
    ++secretFiles;
  }
  EXPECT_EQ(secretFiles, 2) << "the identity key and the device's shared key";
  const std::string defaults = readFile(state / "defaults.json");
  EXPECT_NE(defaults.find("TandrelCompanion.paired-clients.v1"), std::string::npos) << defaults;

  // The same folder gives the same identity and a new invitation.
  startHarness(ns, state, 0);
  auto second = readAnnouncement();
  ASSERT_TRUE(second) << readFile(log());
  EXPECT_EQ(second->fingerprint, first->fingerprint);
  EXPECT_NE(second->invitationID, first->invitationID);
  harness->closeInput();
  EXPECT_EQ(waitForExit(), 0) << readFile(log());
}

TEST_F(CompanionHarnessTest, DeviceInputReachesAnXClientAndIsAcknowledged) {
  XvfbServer server;
  TANDREL_REQUIRE_XVFB(server);
  ASSERT_EQ(server.run("setxkbmap us"), 0);
  // Two monitors side by side; the primary, where device points start, is
  // the right one.
  ASSERT_EQ(server.run("xrandr --setmonitor left 960/254x1080/286+0+0 screen"), 0);
  ASSERT_EQ(server.run("xrandr --setmonitor '*right' 960/254x1080/286+960+0 none"), 0);
  X11EventLog client(server.displayName());
  ASSERT_EQ(client.failure(), "");
  const std::string ns = makeHost("i", {"100.64.0.6"});
  startHarness(ns, temp.path() / "state", 0, true, server.displayName());
  auto announcement = readAnnouncement();
  ASSERT_TRUE(announcement) << readFile(log());

  const base::Json hello = runDevice(ns, "100.64.0.6", announcement->port, "--hello");
  EXPECT_TRUE(std::ranges::any_of(hello["capabilities"], [](const base::Json& c) { return c == "accessibilityInput"; }))
      << hello.dump();

  std::string output;
  runShell("timeout 120 " + NetnsLab::exec(ns) + python() + " " + deviceScript() + " 100.64.0.6 " +
               std::to_string(announcement->port) + " " + announcement->code + " --input",
           &output);
  auto result = base::parseJson(output.substr(0, output.find('\n')));
  ASSERT_TRUE(result && result->value("ok", false)) << output << "\n" << readFile(log());
  const base::Json expectedAcks = base::Json::array({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                     nullptr, "Invalid keyboard text."});
  EXPECT_EQ((*result)["acks"], expectedAcks);

  // a, Control+c, the text, then the click on the primary monitor.
  ASSERT_TRUE(client.waitUntil([](const std::vector<XInputRecord>& records) {
    return std::ranges::any_of(records, [](const XInputRecord& r) { return r.kind == XInputRecord::Kind::buttonRelease; });
  })) << readFile(log());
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

  harness->closeInput();
  EXPECT_EQ(waitForExit(), 0) << readFile(log());
}

TEST_F(CompanionHarnessTest, WithoutXTestInputIsNotOfferedAndIsRefused) {
  XvfbServer server(XvfbServer::Options{1024, 768, 24, {"-extension", "XTEST"}});
  TANDREL_REQUIRE_XVFB(server);
  const std::string ns = makeHost("x", {"100.64.0.7"});
  startHarness(ns, temp.path() / "state", 0, true, server.displayName());
  auto announcement = readAnnouncement();
  ASSERT_TRUE(announcement) << readFile(log());
  const base::Json hello = runDevice(ns, "100.64.0.7", announcement->port, "--hello");
  ASSERT_TRUE(hello.contains("capabilities")) << hello.dump();
  EXPECT_FALSE(std::ranges::any_of(hello["capabilities"], [](const base::Json& c) { return c == "accessibilityInput"; }));

  std::string output;
  runShell("timeout 120 " + NetnsLab::exec(ns) + python() + " " + deviceScript() + " 100.64.0.7 " +
               std::to_string(announcement->port) + " " + announcement->code + " --input",
           &output);
  auto result = base::parseJson(output.substr(0, output.find('\n')));
  ASSERT_TRUE(result && result->value("ok", false)) << output << "\n" << readFile(log());
  for (const auto& ack : (*result)["acks"]) EXPECT_EQ(ack, "Accessibility permission is missing on the Mac.");
  harness->closeInput();
  EXPECT_EQ(waitForExit(), 0) << readFile(log());
}

TEST_F(CompanionHarnessTest, WaitsForTheTailnetAndListensOnceItComes) {
  struct Case {
    const char* name;
    std::uint16_t port;
  };
  const Case cases[] = {{"any port", 0}, {"fixed port", 47123}};
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ns = makeHost("w" + std::to_string(index), {});
    logName = "harness" + std::to_string(index) + ".log";
    startHarness(ns, temp.path() / ("state" + std::to_string(index++)), c.port);
    EXPECT_TRUE(logShows("Waiting for Tailscale on this Mac")) << readFile(log());
    EXPECT_TRUE(harness->isRunning());

    ASSERT_TRUE(lab->addTailnetInterface(ns, "tailscale0", {"100.64.0.5"})) << lab->failures();
    auto announcement = readAnnouncement();
    ASSERT_TRUE(announcement) << readFile(log());
    EXPECT_EQ(announcement->addresses, std::vector<std::string>{"100.64.0.5"});
    if (c.port != 0) {
      EXPECT_EQ(announcement->port, c.port);
    }

    harness->closeInput();
    EXPECT_EQ(waitForExit(), 0) << readFile(log());
    harness.reset();
  }
}

TEST_F(CompanionHarnessTest, ExitsWithTheReasonWhenThePortIsTaken) {
  const std::string ns = makeHost("p", {"100.64.0.4"});
  portHolder = std::make_unique<ChildProcess>(
      std::vector<std::string>{"ip", "netns", "exec", ns, python(), "-c",
                               "import socket,sys,time\n"
                               "s=socket.create_server(('100.64.0.4',47124))\n"
                               "print('ready',flush=True)\n"
                               "sys.stdin.read()"},
      ChildProcess::Options{true, {}});
  ASSERT_TRUE(portHolder->waitForLine("ready", seconds(10)));

  startHarness(ns, temp.path() / "state", 47124);
  EXPECT_EQ(waitForExit(kAnnouncementLimit), 1);
  EXPECT_NE(readFile(log()).find("cannot listen: Address already in use"), std::string::npos) << readFile(log());
  EXPECT_TRUE(harness->lines().empty()) << "nothing is announced";
}

// With a display the harness serves that display's clipboard: what the
// device sets, xclip reads, and what xclip copies reaches the device.
TEST_F(CompanionHarnessTest, ServesTheDisplaysClipboardToADevice) {
  XvfbServer xvfb;
  TANDREL_REQUIRE_XVFB(xvfb);
  TANDREL_REQUIRE_TOOL("xclip");
  const std::string ns = makeHost("x", {"100.64.0.6"});
  harnessEnvironment = {"DISPLAY=" + xvfb.displayName(), "DBUS_SESSION_BUS_ADDRESS=disabled:"};
  startHarness(ns, temp.path() / "state", 0);
  auto announcement = readAnnouncement();
  ASSERT_TRUE(announcement) << readFile(log());

  const std::string script = (sourceDir() / "tests/e2e/interactive_device_peer.py").string();
  ChildProcess device({"ip", "netns", "exec", ns, python(), script, "100.64.0.6", std::to_string(announcement->port),
                       announcement->code},
                      ChildProcess::Options{true, (temp.path() / "device.log").string()});
  auto exchange = [&](const base::Json& message) -> base::Json {
    const std::size_t seen = device.lines().size();
    device.send(message.dump());
    auto line = device.waitFor([](const std::string&) { return true; }, seconds(20), seen);
    auto reply = line ? base::parseJson(*line) : base::parseJson("null");
    return reply ? *reply : base::Json();
  };
  auto opened = device.waitFor([](const std::string&) { return true; }, seconds(30));
  ASSERT_TRUE(opened) << readFile(temp.path() / "device.log") << readFile(log());
  ASSERT_NE(opened->find("\"ok\": true"), std::string::npos) << *opened;

  const std::string text = "vom Tablet: Gr\u00fc\u00dfe \u6771\u4eac \U0001F642";
  const std::string id = base::Uuid::random().text();
  const base::Json set = {{"type", "clipboardSet"}, {"payload", {{"requestID", {{"rawValue", id}}}, {"text", text}}}};
  const base::Json acknowledged = exchange(set);
  EXPECT_EQ(acknowledged.value("type", ""), "acknowledgement") << acknowledged.dump();
  EXPECT_EQ(acknowledged["payload"]["requestID"]["rawValue"], id) << acknowledged.dump();
  std::string pasted;
  EXPECT_EQ(xvfb.run("timeout 20 xclip -selection clipboard -o -t UTF8_STRING", &pasted), 0);
  EXPECT_EQ(pasted, text);

  const auto copied = temp.path() / "copied.rtf";
  std::ofstream(copied) << "{\\rtf1 from the desktop}";
  ChildProcess owner({"/usr/bin/env", "DISPLAY=" + xvfb.displayName(), "xclip", "-selection", "clipboard", "-t",
                      "text/rtf", "-i", "-quiet", copied.string()},
                     ChildProcess::Options{});
  // The harness learns of the new owner from its X events; ask until it has.
  base::Json update;
  const auto deadline = std::chrono::steady_clock::now() + seconds(20);
  do {
    update = exchange({{"type", "richClipboardGet"}, {"payload", {{"requestID", {{"rawValue", id}}}}}});
    if (update["payload"].contains("content") && update["payload"]["content"].value("kind", "") == "rtf") break;
    std::this_thread::sleep_for(milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(update.value("type", ""), "richClipboardUpdate") << update.dump();
  EXPECT_EQ(update["payload"]["requestID"]["rawValue"], id);
  const auto& content = update["payload"]["content"];
  EXPECT_EQ(content.value("kind", ""), "rtf") << update.dump();
  EXPECT_EQ(content.value("uniformTypeIdentifier", ""), "public.rtf");
  EXPECT_EQ(content.value("payload", ""), "e1xydGYxIGZyb20gdGhlIGRlc2t0b3B9");  // Base64 of the file

  device.closeInput();
  harness->closeInput();
  EXPECT_EQ(waitForExit(), 0) << readFile(log());
}

// The independent device has the harness wake a machine across a veth pair
// to a second namespace, where a UDP socket of the test receives the packet;
// the harness refuses to send to itself or into the tailnet.
TEST_F(CompanionHarnessTest, WakesAMachineOnTheLocalSubnetOnly) {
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

  startHarness(ns, temp.path() / "state", 0);
  auto announcement = readAnnouncement();
  ASSERT_TRUE(announcement) << readFile(log());
  std::string output;
  runShell("timeout 120 " + NetnsLab::exec(ns) + python() + " " +
               (sourceDir() / "tests/e2e/wake_device_peer.py").string() + " 100.64.0.1 " +
               std::to_string(announcement->port) + " " + announcement->code +
               " 52-54-00-AB-CD-EF 10.202.0.2 127.0.0.1 100.64.0.9",
           &output);
  auto result = base::parseJson(output.substr(0, output.find('\n')));
  ASSERT_TRUE(result && result->value("ok", false)) << output << readFile(log());
  EXPECT_FALSE((*result)["configured"].contains("errorMessage")) << output;
  const auto& responses = (*result)["responses"];
  EXPECT_EQ(responses["10.202.0.2"].value("acceptedByRelaySocket", false), true) << output;
  EXPECT_EQ(responses["10.202.0.2"].value("byteCount", 0), 102) << output;
  for (const char* refused : {"127.0.0.1", "100.64.0.9"}) {
    EXPECT_EQ(responses[refused].value("errorMessage", ""), "The Wake-on-LAN target is not authorized for this session.")
        << refused << ": " << output;
  }

  std::string packet = "ffffffffffff";
  for (int repetition = 0; repetition < 16; ++repetition) packet += "525400abcdef";
  EXPECT_TRUE(listening.waitForLine(packet + " 10.202.0.1", milliseconds(15000)));
  harness->closeInput();
  EXPECT_EQ(waitForExit(), 0) << readFile(log());
}

// With a system bus (python3-dbusmock's logind here), the harness reports
// our session's lock state and sleeps through logind.
TEST_F(CompanionHarnessTest, ServesLockStateAndSystemCommandsOverLogind) {
  TANDREL_REQUIRE_DBUSMOCK();
  PrivateDBus systemBus;
  PrivateDBus sessionBus;  // no session manager
  ASSERT_TRUE(systemBus.ok() && sessionBus.ok());
  DBusMockService logind(systemBus, true, {"--template", "logind"}, "org.freedesktop.login1");
  ASSERT_TRUE(logind.ok());
  const std::string mock = "gdbus call --address " + systemBus.address() +
                           " -d org.freedesktop.login1 -o /org/freedesktop/login1 -m org.freedesktop.DBus.Mock.";
  ASSERT_EQ(runShell(mock + "AddSession c7 seat0 1000 user true >/dev/null"), 0);
  ASSERT_EQ(runShell("gdbus call --address " + systemBus.address() +
                     " -d org.freedesktop.login1 -o /org/freedesktop/login1/session/c7"
                     " -m org.freedesktop.login1.Session.SetLockedHint true >/dev/null"),
            0);

  const std::string ns = makeHost("d", {"100.64.0.1"});
  const auto launchHarness = [&] {
    harness = std::make_unique<ChildProcess>(
        std::vector<std::string>{"ip", "netns", "exec", ns, "/usr/bin/env",
                                 "DBUS_SYSTEM_BUS_ADDRESS=" + systemBus.address(),
                                 "DBUS_SESSION_BUS_ADDRESS=" + sessionBus.address(), "XDG_SESSION_ID=c7",
                                 harnessPath(), "--state", (temp.path() / "state").string(), "--port", "0",
                                 "--no-bonjour", "--stop-when-stdin-closes"},
        ChildProcess::Options{true, log().string()});
  };
  launchHarness();
  auto announcement = readAnnouncement();
  ASSERT_TRUE(announcement) << readFile(log());
  // The device's session that asked for the lock state is told it is locked.
  const base::Json result =
      runDevice(ns, "100.64.0.1", announcement->port, announcement->code, "env TANDREL_PEER_WAIT_LOCK_STATE=1 ");
  ASSERT_EQ(result.value("ok", false), true) << result.dump() << readFile(log());
  EXPECT_EQ(result["sessions"]["clientList"].value("sessionLockState", false), true) << result.dump();
  EXPECT_FALSE(result["sessions"]["extensions"].contains("sessionLockState")) << result.dump();

  // A second pairing for the command: the harness's invitation is used up.
  harness->closeInput();
  EXPECT_EQ(waitForExit(), 0) << readFile(log());
  launchHarness();
  announcement = readAnnouncement();
  ASSERT_TRUE(announcement) << readFile(log());
  std::string output;
  runShell("timeout 120 " + NetnsLab::exec(ns) + python() + " " +
               (sourceDir() / "tests/e2e/wake_device_peer.py").string() + " 100.64.0.1 " +
               std::to_string(announcement->port) + " " + announcement->code + " --system-command sleep",
           &output);
  auto command = base::parseJson(output.substr(0, output.find('\n')));
  ASSERT_TRUE(command && command->value("ok", false)) << output << readFile(log());
  EXPECT_FALSE((*command)["acknowledgement"].contains("errorMessage")) << output;
  EXPECT_NE(logind.callLog().find("Suspend False"), std::string::npos) << logind.callLog();
  harness->closeInput();
  EXPECT_EQ(waitForExit(), 0) << readFile(log());
}

// Needs neither root nor a namespace: the harness stops before any socket.
TEST(CompanionHarnessArgumentsTest, RefusesWhatItCannotRunWith) {
  TempDir temp;
  const std::string folder = temp.path().string();
  const std::string file = (temp.path() / "file").string();
  std::ofstream(file) << "x";
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"nothing", {}, 2, "--state is required"},
      {"no port", {"--state", folder}, 2, "--port is required"},
      {"no state", {"--port", "1"}, 2, "--state is required"},
      {"state without folder", {"--state"}, 2, "--state needs a folder"},
      {"port too large", {"--state", folder, "--port", "65536"}, 2, "--port needs a number from 0 to 65535"},
      {"port not a number", {"--state", folder, "--port", "12a"}, 2, "--port needs a number from 0 to 65535"},
      {"negative port", {"--state", folder, "--port", "-1"}, 2, "--port needs a number from 0 to 65535"},
      {"unknown argument", {"--state", folder, "--port", "1", "--verbose"}, 2, "unknown argument: --verbose"},
      {"state is a file", {"--state", file, "--port", "1"}, 1, "is not a folder"},
      {"display without name", {"--state", folder, "--port", "1", "--display"}, 2, "--display needs an X display name"},
      {"display that cannot be opened", {"--state", folder + "/display", "--port", "1", "--display", ":65000"}, 1,
       "cannot capture the display :65000: Cannot open the X display"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto log = temp.path() / "log";
    std::filesystem::remove(log);
    std::vector<std::string> argv{harnessPath()};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    ChildProcess child(argv, ChildProcess::Options{false, log.string()});
    EXPECT_EQ(waitForExit(child), c.status);
    const std::string text = readFile(log);
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    if (c.status == 2) {
      EXPECT_NE(text.find("usage: tandrel-companion-harness"), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace tandrel::testing
