// Twenty hostile tailnet nodes, each holding its two unauthenticated
// connections and reopening whatever closes, while a paired device keeps
// connecting: idle, refused, naming the device's own fingerprint and never
// answering its challenge, or waiting in a pairing with a code open beside
// a new device whose person takes a while to type the code. A place is kept
// by what its holder proved, so the device and the new device get in.
// The long attack with every mode is bench/admission.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include "base/json.h"
#include "support/admission_flood_rig.h"
#include "support/private_dbus.h"
#include "support/test_environment.h"
#include "support/xvfb_server.h"
#include "ui_rig/pairing_code_on_screen.h"
#include "ui_rig/session_helpers.h"

namespace tandrel::testing {
namespace {

using std::chrono::seconds;

constexpr int kNodes = 20;
constexpr int kTries = 60;
constexpr int kRequired = 57;  // 95 %
constexpr int kTypingSeconds = 5;

void expectDeviceGetsIn(AdmissionFloodRig& rig, const std::string& mode) {
  auto device = rig.startDevice(kTries, 0);
  const auto result = AdmissionFloodRig::result(*device, seconds(280));
  ASSERT_FALSE(result.is_null()) << readFile(rig.floodLog(mode));
  // The figure for the record, whatever it is.
  std::cout << "[ flood ] " << mode << ": " << result.dump() << "\n";
  EXPECT_GE(result.value("authenticated", 0), kRequired) << result.dump();
}

TEST(CompanionAdmissionFloodTest, APairedDeviceGetsInPastTwentyFloodingNodes) {
  TANDREL_REQUIRE_NETNS_DEVICE_PEER();
  XvfbServer xvfb;
  TANDREL_REQUIRE_XVFB(xvfb);
  TempDir temp;
  PrivateDBus sessionBus;
  ASSERT_TRUE(sessionBus.ok());
  AdmissionFloodRig rig(TANDREL_COMPANION, temp.path(), kNodes);
  ASSERT_TRUE(rig.build()) << rig.failures();
  ASSERT_TRUE(rig.start(xvfb.displayName(), sessionBus.address())) << rig.app().logText();

  for (const char* mode : {"idle", "refused", "claim"}) {
    SCOPED_TRACE(mode);
    auto flood = rig.flood(mode);
    ASSERT_TRUE(flood) << readFile(rig.floodLog(mode));
    expectDeviceGetsIn(rig, mode);
    EXPECT_TRUE(flood->isRunning()) << "the flood went on throughout";
  }
  EXPECT_EQ(rig.app().stop(), 0) << rig.app().logText();
}

// With a code on screen the nodes send pairing requests and wait; a new
// device sends its own, waits as a person typing would, and pairs.
TEST(CompanionAdmissionFloodTest, ANewDevicePairsAndAPairedOneGetsInPastNodesWaitingInPairing) {
  TANDREL_REQUIRE_NETNS_DEVICE_PEER();
  TANDREL_REQUIRE_PYATSPI();
  TANDREL_REQUIRE_TOOL("xdotool");
  XvfbServer xvfb(XvfbServer::Options{1280, 800, 24, {}});
  TANDREL_REQUIRE_XVFB(xvfb);
  TempDir temp;
  PrivateDBus sessionBus;
  ASSERT_TRUE(sessionBus.ok());
  AccessibilityBus accessibility(xvfb.displayName(), sessionBus.address());
  ASSERT_TRUE(accessibility.ready) << accessibility.process->log();
  AdmissionFloodRig rig(TANDREL_COMPANION, temp.path(), kNodes);
  ASSERT_TRUE(rig.build()) << rig.failures();
  ASSERT_TRUE(rig.start(xvfb.displayName(), sessionBus.address(),
                        {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "QT_SCALE_FACTOR=1"}))
      << rig.app().logText();
  ASSERT_TRUE(rig.app().waitForWindow(xvfb.displayName())) << rig.app().logText();
  const std::string code = clickForNewPairingCode(sessionBus.address(), xvfb.displayName());
  ASSERT_FALSE(code.empty()) << rig.app().logText();

  auto flood = rig.flood("pairing");
  ASSERT_TRUE(flood) << readFile(rig.floodLog("pairing"));
  auto newDevice = rig.startNewDevice(code, kTypingSeconds);
  expectDeviceGetsIn(rig, "pairing");
  const auto paired = AdmissionFloodRig::result(*newDevice, seconds(120));
  EXPECT_EQ(paired.value("paired", false), true) << paired.dump() << rig.app().logText();
  EXPECT_TRUE(flood->isRunning()) << "the flood went on throughout";
  EXPECT_EQ(rig.app().pairedDevices().size(), 2u);
  flood.reset();
  EXPECT_EQ(rig.app().stop(), 0) << rig.app().logText();
}

}  // namespace
}  // namespace tandrel::testing
