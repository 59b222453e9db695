// The settings tabs' texts and rules as tables, byte for byte.

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "app/companion_settings_snapshots.h"
#include "app/companion_settings_stepper.h"

namespace tandrel::app {
namespace {

using Listener = network::CompanionListenerState;
using Status = CompanionLaunchAtLoginStatus;

TEST(CompanionSettingsTexts, LoginItemStatusToggleAndLoginItemsButton) {
  struct Case {
    Status status;
    const char* text;
    bool on;
    bool opensLoginItems;
  };
  const Case cases[] = {
      {Status::disabled, "Disabled", false, false},
      {Status::enabled, "Enabled", true, false},
      {Status::requiresApproval, "Permission required in System Settings", false, true},
      {Status::notFound, "Installed application not found", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(launchAtLoginStatusText(c.status), c.text);
    EXPECT_EQ(opensAtLoginToggleIsOn(c.status), c.on);
    EXPECT_EQ(showsOpenLoginItems(c.status), c.opensLoginItems);
  }
}

TEST(CompanionSettingsTexts, UpdatesValueAndEnablement) {
  struct Case {
    bool enabled, canCheck, feed;
    CompanionSettingsUpdatesRow row;
  };
  // Only a copy with a feed address checks once a day.
  const Case cases[] = {
      {false, false, false, {"Unavailable", false, false, true, false}},
      {false, false, true, {"Unavailable", false, false, true, true}},
      {true, false, true, {"Starting\u2026", true, false, false, true}},
      {true, true, true, {"Ready", true, true, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row.value + (c.feed ? " with a feed" : " without a feed"));
    CompanionSettingsGeneralSnapshot snapshot;
    snapshot.updatesEnabled = c.enabled;
    snapshot.canCheckForUpdates = c.canCheck;
    snapshot.hasUpdateFeedAddress = c.feed;
    EXPECT_EQ(updatesRow(snapshot), c.row);
  }
}

TEST(CompanionSettingsTexts, NetworkStatusByListenerState) {
  struct Case {
    Listener state;
    const char* text;
  };
  const Case cases[] = {
      {Listener::ready({}, 59590), "Reachable at  \u00B7 Tailscale only"},
      {Listener::ready({"100.64.1.2", "fd7a:115c:a1e0::1"}, 59590),
       "Reachable at 100.64.1.2, fd7a:115c:a1e0::1 \u00B7 Tailscale only"},
      {Listener::failed("Port 59590 is in use · try again"), "Error \u00B7 Port 59590 is in use · try again"},
      {Listener::failed(""), "Error \u00B7 "},
      {Listener::stopped(), "Stopped"},
      {Listener::waitingForTailnet(), "Waiting for Tailscale on this computer"},
      {Listener::starting(), "Starting\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(networkStatusText(c.state), c.text);
  }
}

TEST(CompanionSettingsTexts, RefusedCountIsGroupedTheEnglishWayUnderAnyLocale) {
  // A German process locale would group with "." if the locale leaked in.
  const char* before = std::setlocale(LC_ALL, nullptr);
  const std::string saved = before ? before : "C";
  ::setenv("LANG", "de_DE.UTF-8", 1);
  std::setlocale(LC_ALL, "de_DE.UTF-8");
  struct Case {
    std::int64_t count;
    const char* text;
  };
  const Case cases[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {1234, "1,234"}, {1234567, "1,234,567"},
                        {-1234, "-1,234"}, {INT64_MIN, "-9,223,372,036,854,775,808"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(groupedCount(c.count), c.text);
  }
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(CompanionSettingsTexts, VideoStatusAndTestButton) {
  using Button = CompanionSettingsTestButton;
  const capture::CaptureDisplayDescriptor display{1, "Studio Display", 5120, 2880};
  struct Case {
    capture::ScreenCapturePipelineState state;
    bool remote;
    bool canRun;
    const char* text;
    Button button;
  };
  const Case cases[] = {
      {capture::ScreenCapturePipelineCapturing{display}, true, true, "Streaming to a device \u00B7 Studio Display", {}},
      {capture::ScreenCapturePipelineCapturing{display}, false, true,
       "Running \u00B7 Studio Display \u00B7 5120\u00D72880", {Button::Kind::stop, true}},
      {capture::ScreenCapturePipelineCapturing{display}, false, false,
       "Running \u00B7 Studio Display \u00B7 5120\u00D72880", {Button::Kind::stop, true}},
      {capture::ScreenCapturePipelineFailed{"No display"}, false, true, "Error \u00B7 No display",
       {Button::Kind::run, true}},
      {capture::ScreenCapturePipelineFailed{"No display"}, true, true, "Error \u00B7 No display", {}},
      {capture::ScreenCapturePipelineIdle{}, false, false, "Stopped", {Button::Kind::run, false}},
      {capture::ScreenCapturePipelineIdle{}, false, true, "Stopped", {Button::Kind::run, true}},
      {capture::ScreenCapturePipelinePreparing{}, true, true, "Preparing\u2026", {}},
      {capture::ScreenCapturePipelinePreparing{}, false, true, "Preparing\u2026", {Button::Kind::run, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.remote ? " remote" : " local"));
    const CompanionSettingsVideoSnapshot snapshot{c.state, c.remote, c.canRun};
    EXPECT_EQ(videoStatusText(snapshot), c.text);
    EXPECT_EQ(videoTestButton(snapshot), c.button);
  }
}

TEST(CompanionSettingsTexts, FingerprintInItsThreeStates) {
  EXPECT_EQ(fingerprintText({"AB:CD:EF", true, {}, {}}), "AB:CD:EF");
  EXPECT_EQ(fingerprintText({std::nullopt, true, {}, {}}), "Initializing\u2026");
  EXPECT_EQ(fingerprintText({std::nullopt, false, {}, {}}), "Unavailable");
}

TEST(CompanionSettingsTexts, PermissionRowAllowsWithoutEllipsis) {
  EXPECT_EQ(settingsPermissionTrailing("Screen Recording", CompanionPermissionState::required),
            (CompanionSettingsPermissionTrailing{true, "Allow", "Allow Screen Recording", "exclamationmark.circle.fill"}));
  EXPECT_EQ(settingsPermissionTrailing("Accessibility", CompanionPermissionState::granted),
            (CompanionSettingsPermissionTrailing{false, "Granted", "", "checkmark.circle.fill"}));
}

TEST(CompanionSettingsTexts, SeededBitrateIsTruncatedTowardZero) {
  EXPECT_EQ(seededBitrateMegabits(16'000'000), 16);
  EXPECT_EQ(seededBitrateMegabits(1'500'000), 1);
  EXPECT_EQ(seededBitrateMegabits(500'000), 0);
}

TEST(CompanionSettingsStepper, StepsClampAndDisableTheirEnds) {
  const auto& fps = CompanionSettingsStepper::framesPerSecond();
  const auto& mbps = CompanionSettingsStepper::bitrateMbps();
  EXPECT_EQ(fps.incremented(58), 60);
  EXPECT_EQ(fps.decremented(7), 5);
  EXPECT_EQ(fps.incremented(55), 60);
  EXPECT_FALSE(fps.canIncrement(60));
  EXPECT_TRUE(fps.canIncrement(55));
  EXPECT_FALSE(fps.canDecrement(5));
  EXPECT_EQ(mbps.incremented(0), 1) << "a seed below the range steps into it";
  EXPECT_FALSE(mbps.canDecrement(0));
  EXPECT_FALSE(mbps.canDecrement(1));
  EXPECT_FALSE(mbps.canIncrement(50));
  EXPECT_EQ(mbps.decremented(70), 50) << "a seed above the range steps into it";
  EXPECT_EQ(fps.label(60), "60 fps");
  EXPECT_EQ(mbps.label(16), "16 Mbit/s");
}

}  // namespace
}  // namespace tandrel::app
