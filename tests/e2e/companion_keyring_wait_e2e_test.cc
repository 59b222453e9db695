// The built tandrel-companion over a Secret Service of the test's own that
// never answers the search for one paired device's key, as a locked
// keyring whose password prompt nobody answers: an authenticated session
// keeps answering pings and receiving its stream's frames, the connections
// naming that device share one search and are closed at their
// authentication deadline, and SIGTERM ends the app while the search still
// waits.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/json.h"
#include "network/secret_store.h"
#include "support/admission_flood_rig.h"
#include "support/child_process.h"
#include "support/companion_app_process.h"
#include "support/interactive_device.h"
#include "support/netns_lab.h"
#include "support/polling.h"
#include "support/private_dbus.h"
#include "support/session_during_wait.h"
#include "support/test_environment.h"
#include "support/xvfb_server.h"

namespace tandrel::testing {
namespace {

using base::Json;
using namespace std::chrono_literals;

constexpr const char* kHost = "100.64.0.1";
// The most unauthenticated connections one address may hold.
constexpr int kWaitingConnections = 2;
constexpr int kFloodAddresses = 10;
constexpr std::chrono::seconds kFloodSpan{10};

std::string python() { return "/usr/bin/python3"; }
std::string silentService() { return (sourceDir() / "tests/e2e/silent_secret_service.py").string(); }
std::string keyAccount(const AppPairedDevice& device) {
  return std::string(network::kPairingKeyPrefix) + device.keys.fingerprint;
}

std::string sharedKeyHex(const AppPairedDevice& device) {
  return base::toHex(base::Bytes(device.keys.sharedKey.begin(), device.keys.sharedKey.end()));
}

// The searches the service logged for `account`.
std::size_t searchesFor(const std::filesystem::path& log, const std::string& account) {
  return occurrences(readFile(log), Json{{"search", account}}.dump());
}

// The service on `bus` serving `items` ({account: hex}) and never answering
// a search for an account in `silent`; it logs its searches to `searches`.
std::unique_ptr<ChildProcess> startSilentService(const PrivateDBus& bus, const std::filesystem::path& folder,
                                                 Json items, std::vector<std::string> silent,
                                                 const std::filesystem::path& searches) {
  const auto identity = base::crypto::randomBytes(32);
  if (!identity) return nullptr;
  items[std::string(network::kIdentityAccount)] = base::toHex(*identity);
  std::ofstream(folder / "keyring.json") << Json{{"items", std::move(items)}, {"silent", std::move(silent)}}.dump();
  auto service =
      std::make_unique<ChildProcess>(std::vector<std::string>{python(), silentService(), bus.address(),
                                                              (folder / "keyring.json").string(), searches.string()},
                                     ChildProcess::Options{true, (folder / "keyring.err").string()});
  if (!service->waitForLine("ready", 20s)) {
    ADD_FAILURE() << "the Secret Service did not start: " << readFile(folder / "keyring.err");
    return nullptr;
  }
  return service;
}

// A device process authenticating as `device`; it ends when its connection does.
std::unique_ptr<ChildProcess> authenticatingDevice(const std::string& ns, const AppPairedDevice& device,
                                                   const std::filesystem::path& log) {
  return std::make_unique<ChildProcess>(
      std::vector<std::string>{"ip", "netns", "exec", ns, python(), interactiveDevicePeerScript(), kHost,
                               std::to_string(kDefaultPort), "-", "--pairing", device.pairingFile.string()},
      ChildProcess::Options{true, log.string()});
}

// The app's X session and the private bus its Secret Service runs on.
class CompanionKeyringWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TANDREL_REQUIRE_NETNS_DEVICE_PEER();
    TANDREL_REQUIRE_DBUSMOCK();  // dbus-python, which the service is written in
    TANDREL_REQUIRE_XVFB(xvfb);
    ASSERT_TRUE(sessionBus.ok());
  }

  XvfbServer xvfb;
  TempDir temp;
  PrivateDBus sessionBus;
};

TEST_F(CompanionKeyringWaitTest, ASilentKeyringHoldsOnlyTheConnectionsWaitingForIt) {
  TANDREL_REQUIRE_TOOL("xsetroot");
  NetnsLab lab("kw");
  CompanionAppProcess app(TANDREL_COMPANION, temp.path() / "app");
  const AppPairedDevice answered = app.addPairedDevice("Answered iPad");
  const AppPairedDevice silent = app.addPairedDevice("Silent iPad");

  // The identity and the first device's key are served; the second
  // device's search never returns.
  const auto searches = temp.path() / "searches.log";
  const auto keyring = startSilentService(sessionBus, temp.path(), {{keyAccount(answered), sharedKeyHex(answered)}},
                                          {keyAccount(silent)}, searches);
  ASSERT_TRUE(keyring);

  const std::string host = lab.add("h");
  ASSERT_TRUE(lab.addTailnetInterface(host, "tailscale0", {kHost})) << lab.failures();
  CompanionAppProcess::Environment environment{host, xvfb.displayName(), sessionBus.address()};
  environment.fileSecretStore = false;
  ASSERT_TRUE(app.start(environment));
  ASSERT_FALSE(app.waitForHello(host, kHost).is_null()) << app.logText();

  InteractiveDevice session(host, kHost, kDefaultPort, "-", answered.pairingFile, temp.path() / "session.log");
  ASSERT_EQ(session.opened().value("ok", false), true) << session.opened().dump() << app.logText();

  std::vector<std::unique_ptr<ChildProcess>> waiting;
  for (int i = 0; i < kWaitingConnections; ++i) {
    waiting.push_back(authenticatingDevice(host, silent, temp.path() / ("waiting-" + std::to_string(i) + ".log")));
  }
  ASSERT_TRUE(eventually([&] { return searchesFor(searches, keyAccount(silent)) >= 1; }, 20s)) << app.logText();

  expectAnsweredAndStreaming(session, xvfb.displayName(),
                             "silent Secret Service, " + std::to_string(kWaitingConnections) + " connections waiting");

  // Every waiting connection ends at its authentication deadline, refused
  // by nothing but time; they all shared one search.
  for (auto& device : waiting) EXPECT_TRUE(device->waitForExit(60s)) << "closed by the companion";
  EXPECT_EQ(searchesFor(searches, keyAccount(silent)), 1u);
  EXPECT_NE(app.logText().find("timed out."), std::string::npos) << app.logText();
  for (auto& device : waiting) {
    const auto said = device->waitFor([](const std::string&) { return true; }, 10s);
    EXPECT_TRUE(said && said->find("\"ok\": false") != std::string::npos) << said.value_or("nothing");
  }
  // Still answering; the companion's own liveness pings meanwhile are answered by the device.
  EXPECT_EQ(session.exchange(untilCommand("pong", Json{{"type", "ping"}, {"payload", 0}}), 30s),
            (Json{{"type", "pong"}, {"payload", 0}}));

  // SIGTERM while another connection waits on the search, which the
  // service still has not answered.
  auto last = authenticatingDevice(host, silent, temp.path() / "last.log");
  std::this_thread::sleep_for(2s);  // its request on the way; the check below holds either way
  const auto signalled = std::chrono::steady_clock::now();
  const int status = app.stop(60s);
  const auto ended = std::chrono::steady_clock::now() - signalled;
  std::cout << "[ keyring ] SIGTERM while the keyring waits: ended after "
            << std::chrono::duration<double>(ended).count() << " s, status " << status << "\n";
  EXPECT_EQ(status, 0) << app.logText();
  EXPECT_TRUE(keyring->isRunning()) << "the search was never answered";
  EXPECT_EQ(searchesFor(searches, keyAccount(silent)), 1u);
  session.close();
}

// Ten addresses each holding two connections and reopening whatever closes,
// every connection naming one paired device whose key read never returns
// (admission keeps 2 unauthenticated connections per address): they all
// join the one search, and the companion keeps closing them and answering
// an authenticated session meanwhile.
TEST_F(CompanionKeyringWaitTest, ConnectionsFromTenAddressesNamingOneDeviceShareOneSearch) {
  AdmissionFloodRig rig(TANDREL_COMPANION, temp.path(), kFloodAddresses);
  ASSERT_TRUE(rig.build()) << rig.failures();
  const AppPairedDevice answered = rig.app().addPairedDevice("Answered iPad");
  const auto searches = temp.path() / "searches.log";
  const auto keyring = startSilentService(sessionBus, temp.path(), {{keyAccount(answered), sharedKeyHex(answered)}},
                                          {keyAccount(rig.device())}, searches);
  ASSERT_TRUE(keyring);
  ASSERT_TRUE(rig.start(xvfb.displayName(), sessionBus.address(), {}, false)) << rig.app().logText();

  // Authenticated before the flood: a key read behind the silent one waits
  // too, as every secret-store call runs on one queue.
  InteractiveDevice session(rig.hostNamespace(), AdmissionFloodRig::kHost, kDefaultPort, "-", answered.pairingFile,
                            temp.path() / "session.log");
  ASSERT_EQ(session.opened().value("ok", false), true) << session.opened().dump() << rig.app().logText();

  auto flood = rig.flood("claim");
  ASSERT_TRUE(flood) << readFile(rig.floodLog("claim"));
  for (int n = 1; n <= kFloodSpan.count(); ++n) {
    ASSERT_EQ(session.exchange(untilCommand("pong", Json{{"type", "ping"}, {"payload", n}}), 30s),
              (Json{{"type", "pong"}, {"payload", n}}))
        << rig.app().logText();
    std::this_thread::sleep_for(1s);
  }
  ::kill(flood->pid(), SIGTERM);
  const Json counts = AdmissionFloodRig::result(*flood, 20s);
  std::cout << "[ keyring ] " << kFloodAddresses << " addresses naming one device for " << kFloodSpan.count()
            << " s: " << counts.dump() << ", " << searchesFor(searches, keyAccount(rig.device())) << " search\n";
  EXPECT_GE(counts.value("closed", 0), 2 * kFloodAddresses) << counts.dump() << rig.app().logText();
  EXPECT_EQ(searchesFor(searches, keyAccount(rig.device())), 1u) << readFile(searches);
  session.close();
  EXPECT_EQ(rig.app().stop(60s), 0) << rig.app().logText();
}

}  // namespace
}  // namespace tandrel::testing
