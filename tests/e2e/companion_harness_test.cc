// Pairing by code with the companion harness: started inside a network
// namespace with a tailscale TUN device, its invitation announced on
// stdout, paired with, authenticated against and pinged by the independent
// Python device, then stopped through its stdin. Everything a paired device
// does runs against the real app in companion_tailnet_e2e_test.cc.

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

// Above both the signed 64-bit maximum and the 2^53 up to which a double holds every integer, so a
// ping counter that passes through either type does not come back equal.
constexpr std::uint64_t kLargestPing = 18446744073709551615ULL;  // the device pings with 2^64 - 1
constexpr seconds kAnnouncementLimit{20};
constexpr seconds kExitLimit{10};

std::string harnessPath() { return TANDREL_COMPANION_HARNESS; }
std::string python() { return "/usr/bin/python3"; }
std::string deviceScript() { return (sourceDir() / "tests/e2e/tailnet_device_peer.py").string(); }

// Returns 0 when stat fails, so a path that does not exist fails a comparison with 0700 or 0600
// instead of passing unnoticed. The mask keeps the setuid, setgid and sticky bits, so a folder
// with mode 01700 is not accepted as 0700. stat follows symbolic links, so the mode is that of the
// target.
unsigned permissions(const std::filesystem::path& path) {
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// Polls a real process; its exit status, or -1 when it had to be killed.
int waitForExit(ChildProcess& child, seconds limit = kExitLimit) {
  // The steady clock keeps the limit right when the system time is changed during a test.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (child.isRunning() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  // Reached both when the child has ended and when the limit has passed, so terminate() supplies
  // the result in either case.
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

// Text that is not JSON and JSON with a missing or mistyped field both give nullopt, so callers
// have one failure to assert on. Other exception types pass through to the test.
std::optional<Announcement> parseAnnouncement(const std::string& line) {
  auto json = base::parseJson(line);
  if (!json) return std::nullopt;
  try {
    base::ObjectReader object(*json);
    // Aggregate initialisation follows the member order of Announcement. The code and the
    // fingerprint are both strings, so swapping those two members there without changing this list
    // would compile and exchange their values.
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

  // GoogleTest calls this even when SetUp returned early, so the pointers may still be null here;
  // reset() does nothing then.
  void TearDown() override {
    harness.reset();  // ended before its namespace goes
    portHolder.reset();
    lab.reset();
  }

  // A namespace with tailscale0 carrying `addresses` (none: no tailnet).
  std::string makeHost(const std::string& suffix, const std::vector<std::string>& addresses) {
    std::string ns = lab->add(suffix);
    if (!addresses.empty()) {
      // EXPECT, because the ASSERT macros return without a value and cannot be used in a function
      // that returns a string. A failure is recorded and the namespace name is still returned.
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
    // env takes its options before the first NAME=value, so this pair has to go in ahead of the
    // assignments below. After one of them, "-u" would be taken as the program to run.
    if (display.empty()) command.insert(command.end(), {"-u", "DISPLAY"});
    // Neither the machine's session bus nor its system bus (and logind):
    // a bus address where nothing listens, unless the test gives one.
    command.insert(command.end(), {"DBUS_SESSION_BUS_ADDRESS=disabled:",
                                   "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (temp.path() / "no-system-bus").string()});
    // env applies assignments from left to right and the last one for a name wins. Placed here, a
    // test's own DBUS_SYSTEM_BUS_ADDRESS replaces the default above, and its DISPLAY holds despite
    // the "-u", while a display passed as an argument still comes after it and wins.
    command.insert(command.end(), harnessEnvironment.begin(), harnessEnvironment.end());
    if (!display.empty()) command.push_back("DISPLAY=" + display);
    command.insert(command.end(), {harnessPath(), "--state", state.string(), "--port", std::to_string(port),
                                   "--no-bonjour"});
    // The tests end the harness with closeInput() and then wait for its exit status, which depends
    // on this flag.
    if (stopWhenStdinCloses) command.push_back("--stop-when-stdin-closes");
    // The new process is started before the assignment destroys the previous ChildProcess. A test
    // that starts the harness twice on one state folder must therefore stop the first and wait for
    // it, or the two overlap.
    harness = std::make_unique<ChildProcess>(command, ChildProcess::Options{true, log().string()});
    // A failed ASSERT returns from this helper alone; the calling test goes on to its next
    // statement.
    ASSERT_TRUE(harness->started());
  }

  std::optional<Announcement> readAnnouncement() {
    // Lines that do not begin with a brace are passed over. The empty check comes first because
    // front() on an empty string is undefined.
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
    // The command goes through a shell unquoted, so host, code and paths must hold no spaces or
    // shell characters. Nothing is inserted between environment and the interpreter, so a
    // non-empty environment has to end with its own space. The timeout bounds a device that hangs
    // to 120 seconds.
    runShell("timeout 120 " + NetnsLab::exec(ns) + environment + python() + " " + deviceScript() + " " + host + " " +
                 std::to_string(port) + " " + code,
             &output);
    // Without a newline find() gives npos and substr() takes the whole output.
    auto json = base::parseJson(output.substr(0, output.find('\n')));
    // Unreadable output becomes an object with ok set to false, the same form as a reported
    // failure, so callers test "ok" alone and the raw text shows up in their dump.
    return json ? *json : base::Json{{"ok", false}, {"error", "unreadable output: " + output}};
  }

  // The member hides the free function of the same name, so the call needs the namespace in front.
  // A harness must have been started.
  int waitForExit(seconds limit = kExitLimit) { return testing::waitForExit(*harness, limit); }

  // Polls the harness's stderr for `text`.
  bool logShows(const std::string& text, seconds limit = kAnnouncementLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The log is searched before the deadline is checked, so even a limit of zero looks once. Text
    // written before the call counts as well.
    while (readFile(log()).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return true;
  }

  // Built from logName at the time of the call, so changing logName after a start makes the
  // readers look at another file than the running harness writes.
  std::filesystem::path log() const { return temp.path() / logName; }

  void expectDeviceSucceeded(const base::Json& result, const Announcement& announcement) {
    ASSERT_EQ(result.value("ok", false), true) << result.dump() << "\n" << readFile(log());
    EXPECT_EQ(result["hello"]["identityFingerprint"], announcement.fingerprint);
    EXPECT_EQ(result["hello"]["version"], 2);
    for (const char* form : {"legacy", "extensions", "clientList"}) {
      SCOPED_TRACE(form);
      // Asserted before the lookup below, so a form the device did not report ends the check with
      // the full result printed.
      ASSERT_TRUE(result["sessions"].contains(form)) << result.dump();
      EXPECT_EQ(result["sessions"][form]["pong"], kLargestPing);
    }
    EXPECT_EQ(result["sessions"]["legacy"]["leakedExtensions"], base::Json::array());
  }

  // Members are destroyed in reverse order, so declaring the folder first removes it last, after
  // the processes whose state and log lie in it.
  TempDir temp;
  std::string logName = "harness.log";  // the harness's stderr, below temp
  std::vector<std::string> harnessEnvironment;  // NAME=value for the harness alone
  std::unique_ptr<NetnsLab> lab;
  std::unique_ptr<ChildProcess> harness;
  std::unique_ptr<ChildProcess> portHolder;
};

TEST_F(CompanionHarnessTest, DevicePairsAuthenticatesAndIsAnsweredOverTheTailnet) {
  // Both addresses sit on one interface, which is what lets the test see that IPv4 is preferred
  // and IPv6 left out of the announcement.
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
  // The fallback value is true, so a hello without this field fails the check too.
  EXPECT_EQ(hello.value("vncFallbackAvailable", true), false);
  ASSERT_TRUE(hello.contains("capabilities") && hello["capabilities"].is_array()) << hello.dump();
  EXPECT_FALSE(std::ranges::any_of(hello["capabilities"], [](const base::Json& c) { return c == "accessibilityInput"; }));
  EXPECT_TRUE(std::ranges::any_of(hello["capabilities"], [](const base::Json& c) { return c == "securePairing"; }))
      << hello.dump();
  // When no model can be determined the key has to be absent, not present with an empty value.
  if (const auto& model = platform::companionHardwareModel()) {
    EXPECT_EQ(hello.value("hardwareModel", ""), *model);
  } else {
    EXPECT_FALSE(hello.contains("hardwareModel"));
  }

  expectDeviceSucceeded(runDevice(ns, "100.64.0.1", announcement->port, announcement->code), *announcement);

  harness->closeInput();
  EXPECT_EQ(waitForExit(), 0) << readFile(log());
  // Counted after the exit, so a line printed during shutdown would be caught as well.
  EXPECT_EQ(harness->lines().size(), 1u) << "stdout carries the announcement alone";
}

TEST_F(CompanionHarnessTest, KeepsItsIdentityAndPairedDevicesInThePrivateStateFolder) {
  const std::string ns = makeHost("c", {"100.64.0.3"});
  // Neither level exists yet, so the harness has to create both itself.
  const auto state = temp.path() / "new" / "state";
  startHarness(ns, state, 0);
  auto first = readAnnouncement();
  ASSERT_TRUE(first) << readFile(log());
  const base::Json device = runDevice(ns, "100.64.0.3", first->port, first->code);
  ASSERT_EQ(device.value("ok", false), true) << device.dump();
  harness->closeInput();
  // The files are inspected after the exit, when the harness can no longer be writing them.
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
  // The fingerprint alone could match by reading the same announcement twice; a different
  // invitation shows that the second run made its own.
  EXPECT_NE(second->invitationID, first->invitationID);
  harness->closeInput();
  EXPECT_EQ(waitForExit(), 0) << readFile(log());
}

// Needs neither root nor a namespace: the harness stops before any socket.
TEST(CompanionHarnessArgumentsTest, RefusesWhatItCannotRunWith) {
  TempDir temp;
  const std::string folder = temp.path().string();
  const std::string file = (temp.path() / "file").string();
  // The temporary stream closes at the end of this statement, so the file is on disk before any
  // child starts.
  std::ofstream(file) << "x";
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    // In the table, 2 stands for arguments that are refused and must come with the usage text; 1
    // stands for well-formed arguments whose folder or display turns out to be unusable.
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
    // The path is shared by all cases, so a message left by an earlier one could otherwise satisfy
    // the search below.
    std::filesystem::remove(log);
    std::vector<std::string> argv{harnessPath()};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    ChildProcess child(argv, ChildProcess::Options{false, log.string()});
    // A harness that wrongly accepts its arguments keeps running until the limit and is killed;
    // the resulting -1 matches no expected status.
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
