// The listener on real sockets in a network namespace with a tailscale0
// TUN device, its peers driven by tests/peers/listener_client.py.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "support/child_process.h"
#include "support/netns_lab.h"
#include "support/test_environment.h"

namespace tandrel::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kHostV4 = "100.100.7.1";
// One address per tunnel interface is listened on, IPv4 first: tailscale0
// carries both families (its IPv4 is chosen), tailscale1 IPv6 only.
constexpr const char* kHostV6Unused = "fd7a:115c:a1e0::7";
constexpr const char* kHostV6 = "fd7a:115c:a1e0::8";
constexpr int kPort = 41641;
// The harness prints one state line for both listeners, IPv4 before IPv6, so a change of wording
// or order in the product makes each wait for readiness time out.
const std::string kBothReady =
    "state Available \u00B7 100.100.7.1:41641, fd7a:115c:a1e0::8:41641 \u00B7 tailnet only";
// Can't be mistaken for the line above: after the first port this one goes on with the middle dot,
// the other with a comma, so neither text contains the other.
const std::string kV4Ready = "state Available \u00B7 100.100.7.1:41641 \u00B7 tailnet only";

std::string python() { return "/usr/bin/python3"; }
std::string clientScript() { return (sourceDir() / "tests/peers/listener_client.py").string(); }

class ListenerNamespaceTest : public ::testing::Test {
 protected:
  // Creates the namespace first, because the interfaces are added by the name that add returns.
  // tailscale0 gets both families and tailscale1 IPv6 only, which gives the listener one address
  // of each family to choose. A fatal failure here makes gtest skip the test body but still run
  // TearDown.
  void SetUp() override {
    TANDREL_REQUIRE_ROOT();
    TANDREL_REQUIRE_TOOL("ip");
    TANDREL_REQUIRE_TOOL("ss");
    TANDREL_REQUIRE_TOOL(python());
    lab = std::make_unique<NetnsLab>("l");
    host = lab->add("h");
    ASSERT_TRUE(lab->addTailnetInterface(host, "tailscale0", {kHostV4, kHostV6Unused}) &&
                lab->addTailnetInterface(host, "tailscale1", {kHostV6}))
        << lab->failures();
  }

  void TearDown() override {
    // The harness is null when SetUp failed or the test never got to start it, and a process that
    // has ended can't answer quit, so both cases skip the exit check.
    if (harness && harness->isRunning()) {
      // A clean exit also shows the harness had no sanitizer report.
      harness->send("quit");
      auto status = harness->waitForExit(seconds(10));
      EXPECT_EQ(status, 0) << readLog();
    }
    harness.reset();  // before the namespaces go
    lab.reset();
  }

  // Reads the same path that startHarness hands to the child process, so a non-zero exit can be
  // reported with what the harness wrote there.
  std::string readLog() const {
    std::string text;
    runShell("cat " + (temp.path() / "harness.log").string(), &text);
    return text;
  }

  // Runs the harness through ip netns exec, so it sees the interfaces and binds the sockets of the
  // host namespace. Without limits the option is left out and the harness keeps its own defaults.
  // Waiting for the first state line means that commands sent afterwards meet a process that is
  // already up.
  void startHarness(const std::string& limits = "") {
    std::vector<std::string> argv = {"ip", "netns", "exec", host, TANDREL_LISTENER_HARNESS, "--no-avahi"};
    if (!limits.empty()) {
      argv.push_back("--limits");
      argv.push_back(limits);
    }
    harness = std::make_unique<ChildProcess>(argv, ChildProcess::Options{true, (temp.path() / "harness.log").string()});
    ASSERT_TRUE(harness->started());
    ASSERT_TRUE(harness->waitForLine("state Stopped", seconds(10))) << dump();
  }

  // Sends a command and waits for its acknowledgement.
  void command(const std::string& line) {
    // The line count is taken before sending, so that the acknowledgement of an earlier command
    // with the same word can't satisfy this wait.
    std::size_t from = harness->lines().size();
    harness->send(line);
    // "start 41641 Studio" gives the word "start" and waits for "ok start". "refresh" has no
    // space, so find returns npos and substr keeps the whole line.
    auto word = line.substr(0, line.find(' '));
    ASSERT_TRUE(harness->waitForLine("ok " + word, seconds(10), from)) << dump();
  }

  // Searches the output from its beginning, which fits the first start of a harness. A restart
  // within a test has to pass its own starting index, or the ready line of the first start would
  // match at once.
  void startListening() {
    command("start " + std::to_string(kPort) + " Studio");
    ASSERT_TRUE(harness->waitForLine(kBothReady, seconds(10))) << dump();
  }

  // Waits for a line with the bare prefix, so a negative answer ends the wait as well. False
  // therefore stands for any answer other than yes and also for no answer within ten seconds.
  bool recovery() {
    std::size_t from = harness->lines().size();
    harness->send("recovery");
    auto answer = harness->waitFor([](const std::string& l) { return l.rfind("recovery ", 0) == 0; }, seconds(10), from);
    return answer && *answer == "recovery yes";
  }

  // Runs the client in `ns`, returns its JSON line.
  nlohmann::json client(const std::string& ns, const std::string& arguments) {
    std::string output;
    runShell(NetnsLab::exec(ns) + "timeout 120 " + python() + " " + clientScript() + " " + arguments, &output);
    auto parsed = nlohmann::json::parse(output, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << output;
    return parsed;
  }

  // The flags drop the header and list listening TCP sockets with numeric addresses and ports, so
  // callers can search the output for plain address text.
  std::string listening() {
    std::string output;
    runShell(NetnsLab::exec(host) + "ss -Hltn", &output);
    return output;
  }

  // Checks both pointers, so it can be streamed into a failure message at any stage of a test,
  // even before the harness exists.
  std::string dump() const {
    std::string text;
    if (harness) {
      for (const auto& line : harness->lines()) text += line + "\n";
    }
    return text + (lab ? lab->failures() : "");
  }

  std::size_t countLines(const std::string& exact) const {
    std::size_t n = 0;
    for (const auto& line : harness->lines()) n += line == exact ? 1 : 0;
    return n;
  }

  // Declared first and so destroyed last: the harness log lies in this directory and must outlast
  // the child that is given its path.
  TempDir temp;
  std::unique_ptr<NetnsLab> lab;
  std::string host;
  std::unique_ptr<ChildProcess> harness;
};

TEST_F(ListenerNamespaceTest, ReadyOnTheTailnetAddressesAndServesTheHello) {
  startHarness();
  startListening();

  auto sockets = listening();
  EXPECT_NE(sockets.find("100.100.7.1:41641"), std::string::npos) << sockets;
  EXPECT_NE(sockets.find("[fd7a:115c:a1e0::8]:41641"), std::string::npos) << sockets;
  EXPECT_EQ(sockets.find("0.0.0.0:41641"), std::string::npos) << "bound to the tailnet addresses only";
  EXPECT_EQ(sockets.find("*:41641"), std::string::npos);

  for (const char* address : {kHostV4, kHostV6}) {
    SCOPED_TRACE(address);
    auto result = client(host, std::string("hello ") + address + " " + std::to_string(kPort));
    // Has to be fatal: the lines below index into the hello object, and on a const JSON value that
    // isn't an object that access throws.
    ASSERT_EQ(result.value("result", ""), "hello") << result.dump();
    const auto& hello = result["hello"];
    EXPECT_EQ(hello["version"], 2);
    EXPECT_EQ(hello["machineName"], "Studio");
    EXPECT_EQ(hello["identityFingerprint"], "AA:BB:CC:DD:EE:FF:00:11:22:33");
    EXPECT_EQ(hello["vncFallbackAvailable"], true);
    EXPECT_EQ(hello["hardwareModel"], "Harness Model");
    EXPECT_TRUE(hello["capabilityExtensions"].is_array());
  }
  EXPECT_TRUE(harness->waitForLine("log listener info Listening on 100.100.7.1:41641", seconds(1))) << dump();
}

// Walks one harness through losing one address, getting it back, losing them all and getting them
// all back. The recovery answer is yes when a restart would change something: no with one listener
// left, yes once no address remains, no while already waiting, and yes when addresses return.
TEST_F(ListenerNamespaceTest, FollowsTheTailnetAddresses) {
  startHarness();
  startListening();

  // One address goes: a refresh drops its listener.
  ASSERT_TRUE(lab->ip(host, std::string("addr del ") + kHostV6 + "/128 dev tailscale1")) << lab->failures();
  command("refresh");
  ASSERT_TRUE(harness->waitForLine(kV4Ready, seconds(10))) << dump();
  EXPECT_EQ(listening().find(kHostV6), std::string::npos);
  EXPECT_FALSE(recovery());

  // It comes back: the next refresh listens on it again.
  ASSERT_TRUE(lab->addAddress(host, "tailscale1", kHostV6)) << lab->failures();
  // Both addresses were already reported ready by the first start, so the search must begin after
  // the output seen so far.
  std::size_t from = harness->lines().size();
  command("refresh");
  ASSERT_TRUE(harness->waitForLine(kBothReady, seconds(10), from)) << dump();

  // Every address goes: recovery restarts into waiting for the tailnet.
  ASSERT_TRUE(lab->ip(host, "addr flush dev tailscale0") && lab->ip(host, "addr flush dev tailscale1"))
      << lab->failures();
  command("refresh");
  EXPECT_TRUE(recovery());
  from = harness->lines().size();
  command("start " + std::to_string(kPort) + " Studio");
  EXPECT_TRUE(harness->waitForLine(
      "start-error Tailscale isn't connected on this computer. Tandrel Companion only works over your tailnet.", seconds(15),
      from))
      << dump();
  EXPECT_TRUE(harness->waitForLine("state Waiting for Tailscale on this computer", seconds(15), from)) << dump();
  // The addresses are still missing, but the failed start has put the listener into waiting, so
  // the same question that got a yes before the start now gets a no.
  EXPECT_FALSE(recovery());

  ASSERT_TRUE(lab->addAddress(host, "tailscale0", kHostV4) && lab->addAddress(host, "tailscale0", kHostV6Unused) &&
              lab->addAddress(host, "tailscale1", kHostV6))
      << lab->failures();
  // No refresh is sent after the addresses return, so this answer has to come from looking at the
  // interfaces afresh.
  EXPECT_TRUE(recovery());
  from = harness->lines().size();
  command("start " + std::to_string(kPort) + " Studio");
  EXPECT_TRUE(harness->waitForLine(kBothReady, seconds(10), from)) << dump();
  auto result = client(host, std::string("hello ") + kHostV4 + " " + std::to_string(kPort));
  EXPECT_EQ(result.value("result", ""), "hello") << result.dump();
}

TEST_F(ListenerNamespaceTest, PeerOutsideTheTailnetIsClosedBeforeAnyByte) {
  std::string peer = lab->add("p");
  ASSERT_TRUE(lab->run("ip link add veth-h netns " + host + " type veth peer name veth-p netns " + peer) &&
              lab->ip(host, "addr add 10.200.0.1/24 dev veth-h") && lab->ip(host, "link set veth-h up") &&
              lab->ip(peer, "addr add 10.200.0.2/24 dev veth-p") &&
              lab->ip(peer, "addr add 100.100.8.1/32 dev veth-p") && lab->ip(peer, "link set veth-p up") &&
              lab->ip(peer, std::string("route add ") + kHostV4 + "/32 via 10.200.0.1") &&
              lab->ip(host, "route add 100.100.8.1/32 via 10.200.0.2"))
      << lab->failures();
  startHarness();
  startListening();

  std::size_t from = harness->lines().size();
  auto outside = client(peer, std::string("hello ") + kHostV4 + " " + std::to_string(kPort));
  EXPECT_EQ(outside.value("result", ""), "closed") << outside.dump();
  // The fallback is -1 and not 0, so a result without the field fails instead of passing as zero
  // bytes.
  EXPECT_EQ(outside.value("bytes", -1), 0) << "closed before any byte";
  ASSERT_TRUE(harness->waitForLine("rejected 1", seconds(15), from)) << dump();

  // The same peer and the same link as before; the added last argument is the one difference, so
  // the source address decides between refusal and hello.
  auto inside = client(peer, std::string("hello ") + kHostV4 + " " + std::to_string(kPort) + " 100.100.8.1");
  EXPECT_EQ(inside.value("result", ""), "hello") << inside.dump();
  // Its acknowledgement comes after whatever the harness printed earlier, so a log line about the
  // refusal would be among the lines checked below.
  command("counts");
  for (std::size_t i = from; i < harness->lines().size(); ++i) {
    EXPECT_EQ(harness->lines()[i].rfind("log ", 0), std::string::npos) << "refused without a log: " << harness->lines()[i];
  }
}

TEST_F(ListenerNamespaceTest, BurstsFromOneAddressLeaveAtMostTwoWaiting) {
  // Long deadlines so the first two stay held for the whole run; one peer
  // address may hold only two connections that have not authenticated.
  startHarness("8,120,120,120");
  startListening();
  std::size_t from = harness->lines().size();

  auto result = client(host, std::string("burst ") + kHostV4 + " " + std::to_string(kPort) + " 200 25");
  // The two counts have to add up to the 200 connections of the burst: 2 held and 198 refused,
  // with none left partial, unresolved or failed to connect.
  EXPECT_EQ(result.value("admitted", -1), 2) << result.dump();
  EXPECT_EQ(result.value("refused", -1), 198) << result.dump();
  EXPECT_EQ(result.value("partial", -1), 0) << result.dump();
  EXPECT_EQ(result.value("unresolved", -1), 0) << result.dump();
  EXPECT_EQ(result.value("connectErrors", -1), 0) << result.dump();

  EXPECT_TRUE(harness->waitForLine("rejected 198", seconds(10), from)) << dump();
  EXPECT_TRUE(harness->waitForLine("active 2", seconds(10), from)) << dump();
  // With no time to wait this looks at the lines already received, which by now include "active
  // 2".
  EXPECT_FALSE(harness->waitForLine("active 3", milliseconds(0), from));
  // The peer leaving releases every lease.
  EXPECT_TRUE(harness->waitForLine("active 0", seconds(10), from)) << dump();
  // One line for the peer's first refusal; the rest are summarised when its
  // window ends.
  auto startsWith = [](std::string prefix) {
    return [prefix](const std::string& line) { return line.starts_with(prefix); };
  };
  // Of 198 refusals the first gets its own line, so the summary counts the remaining 197.
  EXPECT_TRUE(harness->waitFor(startsWith("log listener error 197 more connections from "), seconds(20), from))
      << dump();
  std::size_t full = 0;
  for (std::size_t i = from; i < harness->lines().size(); ++i) {
    const std::string& line = harness->lines()[i];
    // Adds the truth value of the match, 0 or 1. The text between prefix and suffix isn't
    // compared, since it names the connection.
    full += line.starts_with("log listener error Connection from ") &&
            line.ends_with(" rejected: unauthenticated connection limit for this address reached.");
  }
  EXPECT_EQ(full, 1u);
  EXPECT_TRUE(harness->isRunning());
  // Uses the other address after the burst, which shows that the listener still serves once the
  // held connections are gone.
  auto after = client(host, std::string("hello ") + kHostV6 + " " + std::to_string(kPort));
  EXPECT_EQ(after.value("result", ""), "hello") << after.dump();
}

TEST_F(ListenerNamespaceTest, SilentClientIsClosedAtItsDeadline) {
  startHarness("8,1,1.5,3");
  startListening();
  auto result = client(host, std::string("silent ") + kHostV4 + " " + std::to_string(kPort));
  ASSERT_EQ(result.value("result", ""), "closed") << result.dump();
  // Never before the deadline; how late a loaded machine runs it is not
  // bounded here: the log line below says the deadline closed it.
  EXPECT_GE(result.value("closedAfter", -1.0), 0.8);
  // Matches the start and the end of the line, because the connection named between them differs
  // from run to run.
  EXPECT_TRUE(harness->waitFor(
      [](const std::string& line) {
        return line.starts_with("log listener error Connection from ") &&
               line.ends_with(" cancelled: awaitingInitialMessage timed out.");
      },
      seconds(15)))
      << dump();
  EXPECT_TRUE(harness->waitForLine("active 0", seconds(15))) << dump();
}

}  // namespace
}  // namespace tandrel::testing
