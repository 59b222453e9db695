/*
 * Checks how a menu snapshot turns into the layout the menu shows. The first test edits a fully
 * set-up snapshot one condition at a time, makes the matching edit to a baseline layout and
 * compares the whole structs, so an unrelated field that changes also fails. The second goes
 * through the four permission pairs and checks which permission is made prominent.
 */
#include "ui/core/companion_menu_layout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace tandrel::ui {
namespace {

using app::CompanionPermissionState;

TEST(CompanionMenuLayoutTest, SectionsFollowTheSnapshot) {
  struct Case {
    const char* name;
    // change edits a copy of the snapshot and expected edits a copy of the layout; a field that
    // expected leaves alone must keep its baseline value.
    std::function<void(CompanionMenuSnapshot&)> change;
    std::function<void(CompanionMenuLayout&)> expected;
  };
  const Case cases[] = {
      {"both granted: no setup card", [](CompanionMenuSnapshot&) {}, [](CompanionMenuLayout&) {}},
      {"no device: the placeholder above New code", [](CompanionMenuSnapshot& s) { s.devices.clear(); },
       [](CompanionMenuLayout& l) { l.showsNoDevices = true; }},
      {"six devices", [](CompanionMenuSnapshot& s) { s.moreDeviceCount = 1; },
       [](CompanionMenuLayout& l) { l.moreDevicesText = "1 more in Settings"; }},
      {"a code: no New code row", [](CompanionMenuSnapshot& s) { s.pairingCode = {{"123456", {}}}; },
       [](CompanionMenuLayout& l) { l.showsNewCodeRow = false; }},
      {"pairing cannot begin", [](CompanionMenuSnapshot& s) { s.canBeginPairing = false; },
       [](CompanionMenuLayout& l) { l.newCodeEnabled = false; }},
      {"no updater: no feed address", [](CompanionMenuSnapshot& s) {
         // hasUpdateFeedAddress keeps its default here; the next case differs by setting it, and
         // that alone selects the other note.
         s.isUpdaterConfigured = false;
         s.canCheckForUpdates = false;
       }, [](CompanionMenuLayout& l) {
         l.updaterNote = "Updates come with the package or build that installed this copy.";
         l.checkForUpdatesEnabled = false;
       }},
      {"no updater: a faulty feed or key", [](CompanionMenuSnapshot& s) {
         s.isUpdaterConfigured = false;
         s.hasUpdateFeedAddress = true;
         s.canCheckForUpdates = false;
       }, [](CompanionMenuLayout& l) {
         l.updaterNote = "Updater disabled: feed and signature are not configured.";
         l.checkForUpdatesEnabled = false;
       }},
      {"login item awaits approval", [](CompanionMenuSnapshot& s) { s.openAtLoginAwaitsApproval = true; },
       [](CompanionMenuLayout& l) { l.showsLoginItemApproval = true; }},
  };
  CompanionMenuSnapshot base;
  base.screenRecording = CompanionPermissionState::granted;
  base.accessibility = CompanionPermissionState::granted;
  base.devices = {{"fp", "iPad", {}}};
  base.canBeginPairing = true;
  base.isUpdaterConfigured = true;
  base.canCheckForUpdates = true;
  // Parts not set here, such as showsFinishSetup and the prominence flags, stay at their defaults,
  // so with both permissions granted nothing asks for setup.
  CompanionMenuLayout baseLayout;
  baseLayout.screenRecordingGranted = true;
  baseLayout.accessibilityGranted = true;
  baseLayout.showsNewCodeRow = true;
  baseLayout.newCodeEnabled = true;
  baseLayout.checkForUpdatesEnabled = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies keep one case's edits out of the next.
    CompanionMenuSnapshot s = base;
    c.change(s);
    CompanionMenuLayout expected = baseLayout;
    c.expected(expected);
    EXPECT_EQ(menuLayout(s), expected);
  }
}

TEST(CompanionMenuLayoutTest, ScreenRecordingIsAskedForFirst) {
  struct Case {
    CompanionPermissionState screenRecording, accessibility;
    bool finishSetup, screenProminent, accessibilityProminent;
  };
  constexpr auto G = CompanionPermissionState::granted;
  constexpr auto R = CompanionPermissionState::required;
  // With both missing, screen recording alone is prominent; accessibility becomes prominent once
  // screen recording is granted, so the two are not highlighted together.
  const Case cases[] = {
      {R, R, true, true, false},
      {G, R, true, false, true},
      {R, G, true, true, false},
      {G, G, false, false, false},
  };
  for (const Case& c : cases) {
    // The enums are cast so the trace can print them: a failing row shows as two numbers run
    // together, screen recording first.
    SCOPED_TRACE(testing::Message() << int(c.screenRecording) << int(c.accessibility));
    CompanionMenuSnapshot s;
    s.screenRecording = c.screenRecording;
    s.accessibility = c.accessibility;
    const CompanionMenuLayout l = menuLayout(s);
    EXPECT_EQ(l.showsFinishSetup, c.finishSetup);
    EXPECT_EQ(l.screenRecordingProminent, c.screenProminent);
    EXPECT_EQ(l.accessibilityProminent, c.accessibilityProminent);
  }
}

}  // namespace
}  // namespace tandrel::ui
