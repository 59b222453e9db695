// Twenty hostile tailnet nodes, each holding its two unauthenticated
// connections and reopening whatever closes, idle or with a refused
// authentication request, while a paired device keeps connecting: the
// admission evicts the connections that have come least far and never
// one that was answered with a challenge, so the device gets in.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/child_process.h"
#include "support/companion_app_process.h"
#include "support/netns_lab.h"
#include "support/private_dbus.h"
#include "support/test_environment.h"
#include "support/xvfb_server.h"

namespace tandrel::testing {
namespace {

using base::Json;
using std::chrono::seconds;

constexpr const char* kHost = "100.64.0.1";
constexpr int kAttackers = 20;
constexpr int kTries = 60;
constexpr int kRequired = 57;  // 95 %

std::string python() { return "/usr/bin/python3"; }
std::string floodScript() { return (sourceDir() / "tests/e2e/admission_flood_peer.py").string(); }
std::string attackerAddress(int n) { return "100.64.1." + std::to_string(n); }

// The device's connection is silent while its hello is on the way, and the
// nodes' newcomers keep arriving meanwhile: it stays only because the nodes
// opened far more connections lately and a lease just sent its hello is
// not yet one that has sent nothing.
TEST(CompanionAdmissionFloodTest, APairedDeviceGetsInPastTwentyFloodingNodes) {
  TANDREL_REQUIRE_NETNS_DEVICE_PEER();
  XvfbServer xvfb;
  TANDREL_REQUIRE_XVFB(xvfb);
  TempDir temp;
  PrivateDBus sessionBus;
  ASSERT_TRUE(sessionBus.ok());
  NetnsLab lab("af");
  CompanionAppProcess app(TANDREL_COMPANION, temp.path() / "app");
  const AppPairedDevice device = app.addPairedDevice("Python iPad");

  // The app's namespace, and the attackers' behind a veth pair, each
  // address routed to the other side.
  const std::string host = lab.add("h");
  const std::string attackers = lab.add("f");
  ASSERT_TRUE(lab.addTailnetInterface(host, "tailscale0", {kHost}) &&
              lab.run("ip link add veth-h netns " + host + " type veth peer name veth-f netns " + attackers) &&
              lab.ip(host, "addr add 10.202.0.1/24 dev veth-h") && lab.ip(host, "link set veth-h up") &&
              lab.ip(attackers, "addr add 10.202.0.2/24 dev veth-f") && lab.ip(attackers, "link set veth-f up") &&
              lab.ip(host, "route add 100.64.1.0/24 via 10.202.0.2") &&
              lab.ip(attackers, std::string("route add ") + kHost + "/32 via 10.202.0.1"))
      << lab.failures();
  std::vector<std::string> attack = {"ip", "netns", "exec", attackers, python(), floodScript(), "attack", kHost,
                                     std::to_string(kDefaultPort), "idle"};
  for (int n = 1; n <= kAttackers; ++n) {
    ASSERT_TRUE(lab.addAddress(attackers, "veth-f", attackerAddress(n))) << lab.failures();
    attack.push_back(attackerAddress(n));
  }

  ASSERT_TRUE(app.start({host, xvfb.displayName(), sessionBus.address()}));
  ASSERT_FALSE(app.waitForHello(host, kHost).is_null()) << app.logText();

  for (const char* mode : {"idle", "refused"}) {
    SCOPED_TRACE(mode);
    attack[9] = mode;
    ChildProcess flood(attack, ChildProcess::Options{true, (temp.path() / (std::string(mode) + ".log")).string()});
    ASSERT_TRUE(flood.waitForLine("flooding", seconds(20))) << readFile(temp.path() / (std::string(mode) + ".log"));

    std::string output;
    runShell("timeout 280 " + NetnsLab::exec(host) + python() + " " + floodScript() + " device " + kHost + " " +
                 std::to_string(kDefaultPort) + " @" + device.pairingFile.string() + " " + std::to_string(kTries),
             &output);
    auto result = base::parseJson(output.substr(0, output.find('\n')));
    ASSERT_TRUE(result) << output;
    // The figure for the record, whatever it is.
    std::cout << "[ flood ] " << mode << ": " << result->dump() << "\n";
    EXPECT_GE(result->value("authenticated", 0), kRequired) << result->dump();

    EXPECT_TRUE(flood.isRunning()) << "the flood went on throughout";
  }
  EXPECT_EQ(app.stop(), 0) << app.logText();
}

}  // namespace
}  // namespace tandrel::testing
