// The Bonjour advertisement through a private avahi-daemon: two network
// namespaces joined by a veth pair, each with its own system bus and
// daemon; the listener runs in one, avahi-browse in the other.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/netns_lab.h"
#include "support/test_environment.h"

namespace tandrel::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// A file that does not exist yet reads as an empty string, so the pollers can start before the
// process has created its log.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The temporary stream closes at the end of the statement, so the text is written out before a
// child process is started on it.
void writeFile(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

// Polls a real external process's output; bounded.
bool waitForFile(const std::filesystem::path& path, const std::string& text, std::chrono::milliseconds timeout) {
  // The whole file is read again on each round, so text that arrives in two writes is still found.
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (readFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

// One side: a namespace, its bus and (when started) its avahi-daemon.
struct MdnsNode {
  // Set from the lab in SetUp; commands for this side run inside this namespace.
  std::string ns;
  std::filesystem::path dir;
  std::unique_ptr<ChildProcess> bus;
  std::unique_ptr<ChildProcess> daemon;

  // The same string goes into bus.conf as the listen address and into the environment of each
  // client, so the two cannot drift apart.
  std::string busAddress() const { return "unix:path=" + (dir / "system_bus_socket").string(); }
  // A prefix for shell command lines, hence the trailing space.
  std::string env() const { return "env DBUS_SYSTEM_BUS_ADDRESS=" + busAddress() + " "; }
};

// Node a hosts the harness and node b looks at it from outside. SetUp builds the link, both buses
// and b's daemon; a's daemon is left to each test, because the time at which it appears matters.
// Tests drive the harness with command(), follow its stdout lines, and check with browseUntil()
// what really crossed the link.
class BonjourAdvertisementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TANDREL_REQUIRE_ROOT();
    for (const char* tool : {"ip", "dbus-daemon", "avahi-daemon", "avahi-browse", "unshare"}) {
      if (!hasTool(tool)) GTEST_SKIP() << "needs " << tool << " on PATH";
    }
    // The daemon needs this account to exist even though startDaemon passes --no-drop-root.
    if (runShell("id avahi >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs the avahi user";
    lab = std::make_unique<NetnsLab>("b");
    a.ns = lab->add("a");
    b.ns = lab->add("b");
    // mDNS travels by multicast, so both veth ends have it switched on. Only a gets a tailnet
    // interface, whose address the harness is expected to listen on and advertise.
    ASSERT_TRUE(lab->run("ip link add veth-a netns " + a.ns + " type veth peer name veth-b netns " + b.ns) &&
                lab->ip(a.ns, "addr add 10.201.0.1/24 dev veth-a") && lab->ip(b.ns, "addr add 10.201.0.2/24 dev veth-b") &&
                lab->ip(a.ns, "link set veth-a multicast on up") && lab->ip(b.ns, "link set veth-b multicast on up") &&
                lab->addTailnetInterface(a.ns, "tailscale0", {"100.100.7.1"}))
        << lab->failures();
    // Both buses start here, so a test that has not started a's daemon sees a working bus without
    // Avahi on it, not a missing bus.
    for (auto* node : {&a, &b}) {
      std::string side = node == &a ? "a" : "b";
      node->dir = temp.path() / side;
      std::filesystem::create_directories(node->dir);
      writeFile(node->dir / "bus.conf",
                "<busconfig><type>system</type><listen>" + node->busAddress() +
                    "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                    "<allow own=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy>"
                    "</busconfig>\n");
      // allow-interfaces keeps each daemon on the veth link, and node-<side> becomes the host name
      // that the browse output shows, such as node-a.local.
      writeFile(node->dir / "avahi.conf", "[server]\nhost-name=node-" + side +
                                              "\nuse-ipv6=no\nallow-interfaces=veth-" + side +
                                              "\n[wide-area]\nenable-wide-area=no\n");
      // The timeout wrapper ends the process after 300 seconds even if the test never gets to stop
      // it.
      node->bus = std::make_unique<ChildProcess>(
          std::vector<std::string>{"timeout", "300", "dbus-daemon", "--config-file=" + (node->dir / "bus.conf").string(),
                                   "--nofork"},
          ChildProcess::Options{false, (node->dir / "bus.log").string()});
      // The socket file marks the bus as up; the daemon and the harness connect to it by this
      // path.
      ASSERT_TRUE(waitForSocket(node->dir / "system_bus_socket")) << readFile(node->dir / "bus.log");
    }
    startDaemon(b);
  }

  // Runs after a skipped or failed SetUp too, so harness may be null here. The harness quits while
  // its bus and daemon are still up, each daemon goes before its bus, and the namespaces go last
  // because the processes run inside them.
  void TearDown() override {
    if (harness && harness->isRunning()) {
      harness->send("quit");
      EXPECT_EQ(harness->waitForExit(seconds(10)), 0) << readFile(temp.path() / "harness.log");
    }
    harness.reset();
    for (auto* node : {&a, &b}) {
      node->daemon.reset();
      node->bus.reset();
    }
    lab.reset();
  }

  static bool waitForSocket(const std::filesystem::path& path) {
    auto deadline = Clock::now() + seconds(10);
    while (Clock::now() < deadline) {
      if (std::filesystem::exists(path)) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }

  void startDaemon(MdnsNode& node) {
    auto log = node.dir / "avahi.log";
    // A log left from an earlier start already holds "Server startup complete" and would end the
    // wait below before the new daemon is ready.
    std::filesystem::remove(log);
    // A private /run keeps its pid file apart from any other daemon.
    node.daemon = std::make_unique<ChildProcess>(
        std::vector<std::string>{"timeout", "300", "env", "DBUS_SYSTEM_BUS_ADDRESS=" + node.busAddress(), "ip",
                                 "netns", "exec", node.ns, "unshare", "--mount", "sh", "-c",
                                 "mount -t tmpfs tmpfs /run && exec avahi-daemon -f " +
                                     (node.dir / "avahi.conf").string() + " --no-drop-root --no-chroot --no-rlimits"},
        ChildProcess::Options{false, log.string()});
    ASSERT_TRUE(waitForFile(log, "Server startup complete", seconds(20))) << readFile(log);
  }

  void startHarness() {
    harness = std::make_unique<ChildProcess>(
        std::vector<std::string>{"env", "DBUS_SYSTEM_BUS_ADDRESS=" + a.busAddress(), "ip", "netns", "exec", a.ns,
                                 TANDREL_LISTENER_HARNESS},
        ChildProcess::Options{true, (temp.path() / "harness.log").string()});
    // Printed when the harness subscribes to the listener's state, before any command, so it shows
    // that setup has finished.
    ASSERT_TRUE(harness->waitForLine("state Stopped", seconds(10)));
  }

  void command(const std::string& line) {
    // Taken before sending, so the reply to an earlier command of the same name cannot satisfy the
    // wait.
    std::size_t from = harness->lines().size();
    harness->send(line);
    // The reply repeats only the first word: "pair open" is answered by "ok pair". Without a
    // space, find gives npos and substr keeps the whole line, as for "stop".
    ASSERT_TRUE(harness->waitForLine("ok " + line.substr(0, line.find(' ')), seconds(10), from)) << dump();
  }

  // The resolved "_tandrel._tcp" entries that b sees now.
  std::string browse() {
    std::string output;
    // Here -r resolves each service, -p prints fields separated by semicolons and -t exits once
    // the known entries are listed. The exit status is ignored: a failed browse looks like an
    // empty one, and browseUntil tries again.
    runShell(b.env() + NetnsLab::exec(b.ns) + "timeout 10 avahi-browse -rpt _tandrel._tcp 2>/dev/null", &output);
    std::string resolved;
    std::stringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
      // Lines that begin with "=" are resolved entries and carry host, address, port and TXT data;
      // the "+" lines only announce a name.
      if (line.rfind("=;", 0) == 0) resolved += line + "\n";
    }
    return resolved;
  }

  // Browses until `matches` holds for the output; returns how long it took.
  std::optional<Clock::duration> browseUntil(const std::function<bool(const std::string&)>& matches,
                                             std::chrono::milliseconds timeout, std::string* last = nullptr) {
    // The time is checked only between browses, so one that starts just before the limit can run
    // past it. last receives each output, matching or not, so a failed wait can still show what
    // was seen.
    auto began = Clock::now();
    while (Clock::now() - began < timeout) {
      std::string seen = browse();
      if (last) *last = seen;
      if (matches(seen)) return Clock::now() - began;
      std::this_thread::sleep_for(milliseconds(100));
    }
    return std::nullopt;
  }

  static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

  // The harness's stdout so far, for failure messages; empty when it was never started.
  std::string dump() const {
    std::string text;
    if (harness) {
      for (const auto& line : harness->lines()) text += line + "\n";
    }
    return text;
  }

  // Declared first and so destroyed last, after the processes that keep their logs and sockets in
  // it.
  TempDir temp;
  std::unique_ptr<NetnsLab> lab;
  MdnsNode a;
  MdnsNode b;
  std::unique_ptr<ChildProcess> harness;
};

// Follows one service through its whole life: no daemon, daemon appears, record changes, daemon
// restarts, listener stops. The steps build on each other, so their order matters.
TEST_F(BonjourAdvertisementTest, AdvertisesUpdatesAndWithdraws) {
  // The companion comes up before its responder: it logs that once, then
  // advertises as soon as the daemon appears.
  startHarness();
  command("start 41641 Studio");
  // The listener becomes available although no daemon runs in a yet; only the advertisement has to
  // wait.
  ASSERT_TRUE(harness->waitForLine("state Available \u00B7 100.100.7.1:41641 \u00B7 tailnet only", seconds(10)))
      << dump();
  const std::string missing = "log bonjour notice avahi-daemon is not running; the mDNS advertisement waits for it.";
  EXPECT_TRUE(harness->waitForLine(missing, seconds(15))) << dump();
  startDaemon(a);
  ASSERT_TRUE(harness->waitForLine("bonjour established Studio", seconds(20))) << dump();

  std::string seen;
  auto found = browseUntil([](const std::string& s) { return has(s, ";Studio;_tandrel._tcp;local;"); }, seconds(15), &seen);
  ASSERT_TRUE(found) << seen << dump();
  // These are the harness's starting values: its fixed fingerprint and model, pairing closed and
  // no permission bit set.
  for (const char* value : {"\"tailnet-host=100.100.7.1\"", "\"port=41641\"",
                            "\"fingerprint=AA:BB:CC:DD:EE:FF:00:11:22:33\"", "\"version=2\"", "\"perm=0\"",
                            "\"pair=closed\"", "\"model=Harness Model\""}) {
    EXPECT_TRUE(has(seen, value)) << value << "\n" << seen;
  }
  EXPECT_TRUE(has(seen, ";node-a.local;")) << seen;
  EXPECT_TRUE(has(seen, ";41641;")) << seen;

  // Opening pairing reaches the record without a restart of the service.
  command("pair open");
  ASSERT_TRUE(browseUntil([](const std::string& s) { return has(s, "\"pair=open\""); }, seconds(10), &seen)) << seen;
  command("perm 3");
  EXPECT_TRUE(browseUntil([](const std::string& s) { return has(s, "\"perm=3\""); }, seconds(10), &seen)) << seen;

  // The daemon restarts: the service comes back by itself.
  std::size_t from = harness->lines().size();
  a.daemon.reset();
  ASSERT_TRUE(harness->waitForLine("bonjour waitingForDaemon Studio", seconds(10), from)) << dump();
  startDaemon(a);
  ASSERT_TRUE(harness->waitForLine("bonjour established Studio", seconds(20), from)) << dump();
  // "pair open" is not sent again, so the new registration has to carry the current value, not the
  // one from the first start.
  EXPECT_TRUE(browseUntil([](const std::string& s) { return has(s, ";Studio;_tandrel._tcp;") && has(s, "\"pair=open\""); },
                          seconds(15), &seen))
      << seen;

  // Stopping withdraws it.
  command("stop");
  EXPECT_TRUE(browseUntil([](const std::string& s) { return !has(s, ";Studio;_tandrel._tcp;"); }, seconds(10), &seen))
      << seen;
  // One notice comes from the start without a daemon and one from the restart, which makes two.
  // The comparison is on the whole line, so a change in wording breaks the count.
  std::size_t notices = 0;
  for (const auto& line : harness->lines()) notices += line == missing ? 1 : 0;
  EXPECT_EQ(notices, 2u) << "once per absence of the daemon";
}

// The rival service is published through b's daemon and must be established before the harness
// starts; otherwise the harness could win the name and the rival would be the one renamed.
TEST_F(BonjourAdvertisementTest, TakesAnAlternativeNameWhenTheNameIsTaken) {
  TANDREL_REQUIRE_TOOL("avahi-publish");
  startDaemon(a);
  auto log = b.dir / "publish.log";
  ChildProcess other({"timeout", "120", "env", "DBUS_SYSTEM_BUS_ADDRESS=" + b.busAddress(), "ip", "netns", "exec", b.ns,
                      "avahi-publish", "-s", "Studio", "_tandrel._tcp", "1234", "other=1"},
                     ChildProcess::Options{false, log.string()});
  ASSERT_TRUE(waitForFile(log, "Established under name", seconds(15))) << readFile(log);

  startHarness();
  command("start 41641 Studio");
  ASSERT_TRUE(harness->waitForLine("bonjour established Studio #2", seconds(20))) << dump();
  std::string seen;
  // avahi-browse -p escapes the space and "#" in decimal: "Studio\032\0352".
  EXPECT_TRUE(browseUntil([](const std::string& s) { return has(s, ";Studio\\032\\0352;_tandrel._tcp;local;") &&
                                                             has(s, "\"tailnet-host=100.100.7.1\""); },
                          seconds(15), &seen))
      << seen;
  // browseUntil left its last output in seen, so both names are checked in the same listing.
  EXPECT_TRUE(has(seen, ";Studio;_tandrel._tcp;local;")) << "the other host keeps its name\n" << seen;
}

}  // namespace
}  // namespace tandrel::testing
