// The built tandrel-companion over a real gnome-keyring whose login
// collection the test locks once two devices have paired, as a screen
// locker would: the next device that reconnects makes the keyring show
// gcr's password prompt on the test's Xvfb, and nobody answers it. An
// authenticated session keeps answering pings and receiving frames, the
// waiting connections end at their authentication deadline, SIGTERM ends
// the app, and after a restart with the keyring unlocked both devices
// still get in.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "support/child_process.h"
#include "support/companion_app_process.h"
#include "support/gnome_keyring.h"
#include "support/interactive_device.h"
#include "support/netns_lab.h"
#include "support/polling.h"
#include "support/session_during_wait.h"
#include "support/test_environment.h"
#include "support/xvfb_server.h"
#include "ui_rig/accessible_elements.h"
#include "ui_rig/pairing_code_on_screen.h"
#include "ui_rig/session_helpers.h"

namespace tandrel::testing {
namespace {

using base::Json;
using namespace std::chrono_literals;

constexpr const char* kHost = "100.64.0.1";

// A device process authenticating as the device paired in `pairing`; it
// ends when its connection does.
std::unique_ptr<ChildProcess> authenticatingDevice(const std::string& ns, const std::filesystem::path& pairing,
                                                   const std::filesystem::path& log) {
  return std::make_unique<ChildProcess>(
      std::vector<std::string>{"ip", "netns", "exec", ns, "/usr/bin/python3", interactiveDevicePeerScript(), kHost,
                               std::to_string(kDefaultPort), "-", "--pairing", pairing.string()},
      ChildProcess::Options{true, log.string()});
}

TEST(CompanionKeyringPromptTest, ALockedKeyringsPromptHoldsOnlyTheConnectionWaitingForIt) {
  TANDREL_REQUIRE_NETNS_DEVICE_PEER();
  TANDREL_REQUIRE_GNOME_KEYRING();
  TANDREL_REQUIRE_PYATSPI();
  TANDREL_REQUIRE_TOOL("xsetroot");
  XvfbServer xvfb(XvfbServer::Options{1280, 800, 24, {}});
  TANDREL_REQUIRE_XVFB(xvfb);
  TempDir temp;
  GnomeKeyring keyring(temp.path() / "keyring", xvfb.displayName());
  ASSERT_TRUE(keyring.ok()) << keyring.log();
  AccessibilityBus accessibility(xvfb.displayName(), keyring.busAddress());
  ASSERT_TRUE(accessibility.ready) << accessibility.process->log();
  NetnsLab lab("kp");
  const std::string host = lab.add("h");
  ASSERT_TRUE(lab.addTailnetInterface(host, "tailscale0", {kHost})) << lab.failures();
  CompanionAppProcess app(TANDREL_COMPANION, temp.path() / "app");
  CompanionAppProcess::Environment environment{host, xvfb.displayName(), keyring.busAddress()};
  environment.fileSecretStore = false;
  environment.extra = {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "QT_SCALE_FACTOR=1"};
  ASSERT_TRUE(app.start(environment));
  ASSERT_FALSE(app.waitForHello(host, kHost).is_null()) << app.logText();
  ASSERT_TRUE(app.waitForWindow(xvfb.displayName())) << app.logText();

  // Two devices pair with codes from the window; their keys go to the keyring.
  const auto first = temp.path() / "first.json";
  const auto second = temp.path() / "second.json";
  const std::string firstCode = clickForNewPairingCode(keyring.busAddress(), xvfb.displayName());
  ASSERT_FALSE(firstCode.empty()) << app.logText();
  InteractiveDevice session(host, kHost, kDefaultPort, firstCode, first, temp.path() / "session.log");
  ASSERT_EQ(session.opened().value("ok", false), true) << session.opened().dump() << app.logText();
  const std::string secondCode = clickForNewPairingCode(keyring.busAddress(), xvfb.displayName(), firstCode);
  ASSERT_FALSE(secondCode.empty()) << app.logText();
  {
    InteractiveDevice pairing(host, kHost, kDefaultPort, secondCode, second, temp.path() / "pairing.log");
    ASSERT_EQ(pairing.opened().value("ok", false), true) << pairing.opened().dump() << app.logText();
    pairing.close();
  }
  ASSERT_EQ(app.pairedDevices().size(), 2u);

  // Locked, the second device's next key read needs the password.
  ASSERT_TRUE(keyring.lock()) << keyring.log();
  ASSERT_EQ(keyring.promptsShowing(), 0);
  std::vector<std::unique_ptr<ChildProcess>> waiting;
  for (int i = 0; i < 2; ++i) {  // the most unauthenticated connections one address may hold
    waiting.push_back(authenticatingDevice(host, second, temp.path() / ("waiting-" + std::to_string(i) + ".log")));
  }
  ASSERT_TRUE(eventually([&] { return keyring.promptsShowing() > 0; }, 20s)) << "gcr's prompt\n" << app.logText();

  expectAnsweredAndStreaming(session, xvfb.displayName(), "gnome-keyring's prompt open, 2 connections waiting");
  EXPECT_GT(keyring.promptsShowing(), 0) << "nobody answered the prompt";

  // Closed at their authentication deadline, the prompt still open.
  for (auto& device : waiting) EXPECT_TRUE(device->waitForExit(60s)) << "closed by the companion";
  EXPECT_NE(app.logText().find("cancelled: awaitingAuthentication timed out."), std::string::npos) << app.logText();
  EXPECT_GT(keyring.promptsShowing(), 0);

  // SIGTERM while one more connection waits on the same prompt.
  auto last = authenticatingDevice(host, second, temp.path() / "last.log");
  std::this_thread::sleep_for(2s);  // its request on the way; the checks below hold either way
  EXPECT_EQ(keyring.promptsRequested(), 1) << "one prompt for every connection that waited";
  session.close();
  const auto signalled = std::chrono::steady_clock::now();
  const int status = app.stop(60s);
  std::cout << "[ keyring ] SIGTERM with gcr's prompt open: ended after "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count() << " s, status "
            << status << "\n";
  ASSERT_EQ(status, 0) << app.logText();

  // Unlocked again: the identity and both keys were kept.
  ASSERT_TRUE(keyring.restartUnlocked()) << keyring.log();
  ASSERT_TRUE(app.start(environment));
  ASSERT_FALSE(app.waitForHello(host, kHost).is_null()) << app.logText();
  for (const auto& pairing : {first, second}) {
    SCOPED_TRACE(pairing.filename().string());
    InteractiveDevice again(host, kHost, kDefaultPort, "-", pairing, temp.path() / "again.log");
    EXPECT_EQ(again.opened().value("ok", false), true) << again.opened().dump() << app.logText();
    again.close();
  }
  EXPECT_EQ(app.stop(), 0) << app.logText();
}

}  // namespace
}  // namespace tandrel::testing
